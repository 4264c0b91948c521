#include "memory/reserve.hpp"

#include <atomic>
#include <cstdint>
#include <new>

namespace tarnwick::memory {

void* Arena::allocate(std::size_t size, std::size_t align) noexcept {
  if (live_ == 0) top_ = 0;
  // Aligned as an address: the block itself may be aligned less.
  const auto at = reinterpret_cast<std::uintptr_t>(base_) + top_;
  const std::uintptr_t aligned = (at + align - 1) & ~(std::uintptr_t{align} - 1);
  if (aligned < at) return nullptr;
  const std::size_t start = top_ + static_cast<std::size_t>(aligned - at);
  if (start > size_ || size > size_ - start) return nullptr;
  top_ = start + (size == 0 ? 1 : size);
  ++live_;
  return base_ + start;
}

void Arena::deallocate(void* /*p*/) noexcept {
  if (live_ > 0) --live_;
}

namespace {

// Enough for unwinding, for an error answer and its serialisation, and for
// a burst of failures in between; it lies in untouched zero pages (costing
// no resident memory) until a failure draws on it.
constexpr std::size_t kReserveSize = 1024 * 1024;

alignas(std::max_align_t) unsigned char reserve_bytes[kReserveSize];
constinit Arena reserve(reserve_bytes, kReserveSize);

// The server serves one line at a time, but the tests run threads; the
// reserve is only touched after a failure, so a spin lock costs nothing on
// the common path.
std::atomic_flag reserve_lock = ATOMIC_FLAG_INIT;
std::atomic<bool> failure_met{false};

class ReserveLock {
 public:
  ReserveLock() noexcept {
    while (reserve_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~ReserveLock() { reserve_lock.clear(std::memory_order_release); }
  ReserveLock(const ReserveLock&) = delete;
  ReserveLock& operator=(const ReserveLock&) = delete;
};

}  // namespace

void* on_allocation_failure(std::size_t size, std::size_t align) {
  if (!failure_met.exchange(true, std::memory_order_relaxed)) throw std::bad_alloc();
  void* p = nullptr;
  {
    ReserveLock lock;
    p = reserve.allocate(size, align < alignof(std::max_align_t) ? alignof(std::max_align_t) : align);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

bool from_reserve(const void* p) noexcept { return reserve.owns(p); }

void release(void* p) noexcept {
  ReserveLock lock;
  reserve.deallocate(p);
}

void rearm() noexcept { failure_met.store(false, std::memory_order_relaxed); }

bool tripped() noexcept { return failure_met.load(std::memory_order_relaxed); }

}  // namespace tarnwick::memory
