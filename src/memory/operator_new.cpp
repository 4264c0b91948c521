// The program's global operator new and delete, in every form: malloc's
// memory, with the emergency reserve of reserve.hpp once malloc has failed.
// This file is linked into each executable as an object of its own, since a
// replacement inside a static library is only taken when something else
// pulls its object in.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "memory/reserve.hpp"

#ifdef TARNWICK_COUNT_OPERATOR_NEW
// Defined so for the test binary only, which declares the counter itself:
// the calls of every form on this thread, so that a test can show that some
// work allocates nothing.
namespace tarnwick::memory {
constinit thread_local std::size_t operator_new_calls = 0;
}  // namespace tarnwick::memory
#endif

namespace {

using tarnwick::memory::from_reserve;
using tarnwick::memory::on_allocation_failure;
using tarnwick::memory::release;

void count_call() noexcept {
#ifdef TARNWICK_COUNT_OPERATOR_NEW
  ++tarnwick::memory::operator_new_calls;
#endif
}

void* allocate(std::size_t size) {
  count_call();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  return on_allocation_failure(size, alignof(std::max_align_t));
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  count_call();
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = size == 0 ? a : (size + a - 1) & ~(a - 1);
  if (rounded >= size) {
    if (void* p = std::aligned_alloc(a, rounded)) return p;
  }
  return on_allocation_failure(size, a);
}

// The nothrow forms report a failure to their caller, who copes: they never
// draw on the reserve.
void* allocate_nothrow(std::size_t size) noexcept {
  count_call();
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned_nothrow(std::size_t size, std::align_val_t align) noexcept {
  count_call();
  const auto a = static_cast<std::size_t>(align);
  const std::size_t rounded = size == 0 ? a : (size + a - 1) & ~(a - 1);
  return rounded >= size ? std::aligned_alloc(a, rounded) : nullptr;
}

void deallocate(void* p) noexcept {
  if (from_reserve(p)) {
    release(p);
  } else {
    std::free(p);
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned_nothrow(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned_nothrow(size, align);
}

void operator delete(void* p) noexcept { deallocate(p); }
void operator delete[](void* p) noexcept { deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { deallocate(p); }
void operator delete(void* p, std::align_val_t) noexcept { deallocate(p); }
void operator delete[](void* p, std::align_val_t) noexcept { deallocate(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { deallocate(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { deallocate(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { deallocate(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { deallocate(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { deallocate(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { deallocate(p); }
