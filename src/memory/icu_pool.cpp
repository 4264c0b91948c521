#include "memory/icu_pool.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unicode/uclean.h>
#include <unicode/utypes.h>

namespace tarnwick::memory {

namespace {

// Each piece starts with its size, for reallocate.
constexpr std::size_t kHeader = alignof(std::max_align_t);

unsigned char* base = nullptr;
std::size_t used = 0;
std::atomic<bool> installed{false};
std::atomic<bool> serving{false};

bool owns(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return base != nullptr && b >= base && b < base + kIcuPoolSize;
}

void* from_pool(std::size_t size) {
  const std::size_t need = kHeader + ((size + kHeader - 1) & ~(kHeader - 1));
  if (!serving || need < size || need > kIcuPoolSize - used) return nullptr;
  unsigned char* piece = base + used;
  used += need;
  std::memcpy(piece, &size, sizeof size);
  return piece + kHeader;
}

void* allocate(const void*, std::size_t size) {
  if (void* p = std::malloc(size)) return p;
  return from_pool(size);
}

void* reallocate(const void*, void* p, std::size_t size) {
  if (!owns(p)) {
    if (void* q = std::realloc(p, size)) return q;
    if (p == nullptr) return from_pool(size);
    void* q = from_pool(size);
    if (q == nullptr) return nullptr;
    std::memcpy(q, p, std::min(size, malloc_usable_size(p)));
    std::free(p);
    return q;
  }
  std::size_t old_size;
  std::memcpy(&old_size, static_cast<unsigned char*>(p) - kHeader, sizeof old_size);
  void* q = allocate(nullptr, size);
  if (q != nullptr) std::memcpy(q, p, std::min(size, old_size));
  return q;
}

// What the pool gave stays in it.
void release(const void*, void* p) {
  if (!owns(p)) std::free(p);
}

}  // namespace

void install_icu_pool() noexcept {
  UErrorCode status = U_ZERO_ERROR;
  u_setMemoryFunctions(nullptr, allocate, reallocate, release, &status);
  installed = U_SUCCESS(status);
}

IcuPoolWindow::IcuPoolWindow() {
  if (!installed) return;
  if (base == nullptr) {
    base = static_cast<unsigned char*>(std::malloc(kIcuPoolSize));
    if (base == nullptr) throw std::bad_alloc();
  }
  serving = true;
}

IcuPoolWindow::~IcuPoolWindow() { serving = false; }

}  // namespace tarnwick::memory
