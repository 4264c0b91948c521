// The emergency reserve behind operator new. When malloc fails, the first
// request still fails with std::bad_alloc, so that the code in charge gives
// up its work; from then on until the request loop has finished the line,
// allocations that malloc cannot serve come from a fixed arena, so that
// unwinding and the small error answer that follows can still allocate.
// SQLite and ICU allocate with malloc directly: the reserve does not cover
// them, and they report a failure as a value.
#pragma once

#include <cstddef>

namespace tarnwick::memory {

// A fixed block of memory handed out front to back; it starts afresh once
// every piece has been given back. Holds no lock: the caller serialises.
class Arena {
 public:
  constexpr Arena(unsigned char* base, std::size_t size) : base_(base), size_(size) {}

  // `size` bytes aligned to `align` (a power of two), or nullptr when they
  // do not fit in what is left.
  [[nodiscard]] void* allocate(std::size_t size, std::size_t align) noexcept;
  // REQUIRES: `p` came from allocate and has not been given back.
  void deallocate(void* p) noexcept;

  [[nodiscard]] bool owns(const void* p) const noexcept {
    const auto* b = static_cast<const unsigned char*>(p);
    return b >= base_ && b < base_ + size_;
  }
  [[nodiscard]] std::size_t in_use() const noexcept { return live_ == 0 ? 0 : top_; }

 private:
  unsigned char* base_;
  std::size_t size_;
  std::size_t top_ = 0;   // first byte not yet handed out
  std::size_t live_ = 0;  // pieces handed out and not given back
};

// What operator new does when malloc has failed for `size` bytes aligned to
// `align`: the first time since the last rearm() it throws std::bad_alloc;
// after that it gives memory from the reserve, and throws only when the
// reserve is spent.
[[nodiscard]] void* on_allocation_failure(std::size_t size, std::size_t align);

// True when `p` lies in the reserve; operator delete then gives it back
// with release() instead of free().
[[nodiscard]] bool from_reserve(const void* p) noexcept;
void release(void* p) noexcept;

// Called by the request loop once a line has been answered: the next
// failure of malloc throws again.
void rearm() noexcept;

// Whether an allocation failure has been met since the last rearm().
[[nodiscard]] bool tripped() noexcept;

}  // namespace tarnwick::memory
