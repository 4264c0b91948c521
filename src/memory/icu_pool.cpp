#include "memory/icu_pool.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <unicode/uclean.h>
#include <unicode/utypes.h>

#include "memory/reserve.hpp"

namespace tarnwick::memory {

namespace {

// Made over the block when the first window takes it, and not moved again:
// once `taken` is seen, owns() may be asked without the lock.
constinit Arena pool(nullptr, 0);
std::atomic<bool> taken{false};
std::atomic<bool> installed{false};
std::atomic<bool> serving{false};
// ICU may allocate and free on any thread; the pool is only locked for its
// own pieces and while malloc fails.
constinit std::mutex pool_lock;

bool in_pool(const void* p) { return taken.load(std::memory_order_acquire) && pool.owns(p); }

void* from_pool(std::size_t size) {
  if (!serving.load(std::memory_order_acquire)) return nullptr;
  const std::lock_guard lock(pool_lock);
  return pool.allocate(size, alignof(std::max_align_t));
}

void* allocate(const void*, std::size_t size) {
  if (void* p = std::malloc(size)) return p;
  return from_pool(size);
}

void release(const void*, void* p) {
  if (!in_pool(p)) {
    std::free(p);
    return;
  }
  const std::lock_guard lock(pool_lock);
  pool.deallocate(p);
}

void* reallocate(const void*, void* p, std::size_t size) {
  if (!in_pool(p)) {
    if (void* q = std::realloc(p, size)) return q;
    if (p == nullptr) return from_pool(size);
    void* q = from_pool(size);
    if (q == nullptr) return nullptr;
    std::memcpy(q, p, std::min(size, malloc_usable_size(p)));
    std::free(p);
    return q;
  }
  // A piece of the pool moves to malloc's memory when malloc can serve it,
  // which leaves the pool to the next shortage.
  std::size_t old_size;
  {
    const std::lock_guard lock(pool_lock);
    old_size = pool.usable_size(p);
  }
  void* q = allocate(nullptr, size);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(size, old_size));
  release(nullptr, p);
  return q;
}

}  // namespace

void install_icu_pool() noexcept {
  UErrorCode status = U_ZERO_ERROR;
  u_setMemoryFunctions(nullptr, allocate, reallocate, release, &status);
  installed = U_SUCCESS(status);
}

IcuPoolWindow::IcuPoolWindow() {
  if (!installed) return;
  if (!taken.load(std::memory_order_acquire)) {
    auto* block = static_cast<unsigned char*>(std::malloc(kIcuPoolSize));
    if (block == nullptr) throw std::bad_alloc();
    {
      const std::lock_guard lock(pool_lock);
      pool = Arena(block, kIcuPoolSize);
    }
    taken.store(true, std::memory_order_release);
  }
  serving.store(true, std::memory_order_release);
}

IcuPoolWindow::~IcuPoolWindow() { serving.store(false, std::memory_order_release); }

}  // namespace tarnwick::memory
