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

// A fixed block of memory with a first-fit list of free ranges, kept in
// address order and merged with their neighbours as pieces come back. A
// piece that stays out for good (a table or a constant built while malloc
// failed) costs only its own bytes: the rest serves every later shortage
// as it served the first. The one policy for memory held back for when
// malloc fails: the reserve below and ICU's pool (icu_pool.hpp) are each an
// Arena. Holds no lock: the caller serialises.
class Arena {
 public:
  constexpr Arena(unsigned char* base, std::size_t size) : base_(base), size_(size) {}

  // `size` bytes aligned to `align` (a power of two), or nullptr when no
  // free range holds them.
  [[nodiscard]] void* allocate(std::size_t size, std::size_t align) noexcept;
  // REQUIRES: `p` came from allocate and has not been given back.
  void deallocate(void* p) noexcept;
  // The bytes from `p` to the end of its piece: at least the size asked for.
  // REQUIRES: as for deallocate.
  [[nodiscard]] std::size_t usable_size(const void* p) const noexcept;

  [[nodiscard]] bool owns(const void* p) const noexcept {
    const auto* b = static_cast<const unsigned char*>(p);
    return b >= base_ && b < base_ + size_;
  }
  // The bytes handed out and not given back, their headers included.
  [[nodiscard]] std::size_t in_use() const noexcept { return used_; }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};

  // A free range starts with the offset of the next free range and its own
  // length; a piece handed out is preceded by the offset and length of the
  // range it takes.
  struct Span {
    std::size_t link;
    std::size_t length;
  };
  [[nodiscard]] Span span_at(std::size_t at) const noexcept;
  void put_span(std::size_t at, Span span) noexcept;
  void start() noexcept;

  unsigned char* base_;
  std::size_t size_;
  bool started_ = false;       // the first free range is written on first use
  std::size_t first_ = kNone;  // offset of the first free range
  std::size_t used_ = 0;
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
