#include "memory/reserve.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

namespace tarnwick::memory {

namespace {

// Every range starts and ends on this grain, counted from the first aligned
// byte of the block; a free range's record and a piece's header fit in one.
constexpr std::size_t kGrain = alignof(std::max_align_t);
static_assert(2 * sizeof(std::size_t) <= kGrain);

constexpr std::size_t round_up(std::size_t n, std::size_t to) noexcept { return (n + to - 1) & ~(to - 1); }

}  // namespace

// Records are copied in and out bytewise: the block itself may be aligned less.
Arena::Span Arena::span_at(std::size_t at) const noexcept {
  Span span;
  std::memcpy(&span, base_ + at, sizeof span);
  return span;
}

void Arena::put_span(std::size_t at, Span span) noexcept { std::memcpy(base_ + at, &span, sizeof span); }

void Arena::start() noexcept {
  started_ = true;
  const auto address = reinterpret_cast<std::uintptr_t>(base_);
  const std::size_t lead = static_cast<std::size_t>(round_up(address, kGrain) - address);
  if (lead >= size_ || size_ - lead < 2 * kGrain) return;
  first_ = lead;
  put_span(lead, {kNone, (size_ - lead) & ~(kGrain - 1)});
}

void* Arena::allocate(std::size_t size, std::size_t align) noexcept {
  if (!started_) start();
  if (align < kGrain) align = kGrain;
  if (size == 0) size = 1;
  const auto address = reinterpret_cast<std::uintptr_t>(base_);
  std::size_t previous = kNone;
  for (std::size_t at = first_; at != kNone; previous = at, at = span_at(at).link) {
    const Span free = span_at(at);
    const std::size_t end = at + free.length;
    // The piece's address, aligned as an address, after its header.
    const std::uintptr_t header_end = address + at + kGrain;
    const std::uintptr_t aligned = (header_end + align - 1) & ~(std::uintptr_t{align} - 1);
    if (aligned < header_end) return nullptr;
    const std::size_t user = at + static_cast<std::size_t>(aligned - header_end) + kGrain;
    if (user > end || size > end - user) continue;
    std::size_t piece_end = end - (end - user - size) / kGrain * kGrain;
    // A rest too small to hold its own record goes with the piece.
    if (end - piece_end < 2 * kGrain) piece_end = end;
    std::size_t next = free.link;
    if (piece_end < end) {
      put_span(piece_end, {free.link, end - piece_end});
      next = piece_end;
    }
    if (previous == kNone) {
      first_ = next;
    } else {
      put_span(previous, {next, span_at(previous).length});
    }
    put_span(user - kGrain, {at, piece_end - at});
    used_ += piece_end - at;
    return base_ + user;
  }
  return nullptr;
}

std::size_t Arena::usable_size(const void* p) const noexcept {
  const std::size_t user = static_cast<std::size_t>(static_cast<const unsigned char*>(p) - base_);
  const Span piece = span_at(user - kGrain);
  return piece.link + piece.length - user;
}

void Arena::deallocate(void* p) noexcept {
  const std::size_t user = static_cast<std::size_t>(static_cast<unsigned char*>(p) - base_);
  const Span piece = span_at(user - kGrain);
  std::size_t at = piece.link;
  std::size_t length = piece.length;
  used_ -= length;
  std::size_t previous = kNone;
  std::size_t next = first_;
  while (next != kNone && next < at) {
    previous = next;
    next = span_at(next).link;
  }
  if (next != kNone && at + length == next) {
    const Span following = span_at(next);
    length += following.length;
    next = following.link;
  }
  if (previous != kNone) {
    const Span before = span_at(previous);
    if (previous + before.length == at) {
      put_span(previous, {next, before.length + length});
      return;
    }
    put_span(previous, {at, before.length});
  } else {
    first_ = at;
  }
  put_span(at, {next, length});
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
