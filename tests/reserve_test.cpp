#include "memory/reserve.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::memory {
namespace {

TEST(Arena, HandsOutAlignedPiecesAndTakesThemBack) {
  alignas(64) unsigned char bytes[512];
  Arena arena(bytes, sizeof bytes);
  void* a = arena.allocate(10, 16);
  void* b = arena.allocate(10, 64);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 64, 0u);
  EXPECT_TRUE(arena.owns(a));
  EXPECT_TRUE(arena.owns(b));
  EXPECT_FALSE(arena.owns(bytes + sizeof bytes));
  EXPECT_EQ(arena.allocate(500, 16), nullptr) << "what does not fit is refused";

  arena.deallocate(a);
  EXPECT_NE(arena.in_use(), 0u) << "one piece is still out";
  arena.deallocate(b);
  EXPECT_EQ(arena.in_use(), 0u);
  EXPECT_NE(arena.allocate(400, 16), nullptr) << "with every piece back, the ranges have merged again";
}

// A piece kept for good (a table built while malloc failed) must not cost
// the shortages that follow more than its own bytes.
TEST(Arena, APieceThatStaysOutLeavesTheRestForEveryLaterShortage) {
  alignas(64) unsigned char bytes[4096];
  Arena arena(bytes, sizeof bytes);
  void* kept = arena.allocate(100, 16);
  ASSERT_NE(kept, nullptr);
  const std::size_t pinned = arena.in_use();
  for (int round = 0; round < 50; ++round) {
    // Freed in another order than taken, so that ranges merge on both sides.
    void* p[4];
    for (void*& q : p) {
      q = arena.allocate(700, 16);
      ASSERT_NE(q, nullptr) << "round " << round;
    }
    for (const int i : {2, 0, 3, 1}) arena.deallocate(p[i]);
    ASSERT_EQ(arena.in_use(), pinned) << "round " << round;
    void* rest = arena.allocate(3900, 16);
    ASSERT_NE(rest, nullptr) << "round " << round << ": the rest is one range again";
    arena.deallocate(rest);
  }
  arena.deallocate(kept);
  EXPECT_EQ(arena.in_use(), 0u);
}

TEST(Arena, AlignsAddressesWhateverTheBlocksOwnAlignment) {
  alignas(64) unsigned char bytes[512];
  for (const std::size_t offset : {1u, 8u, 16u, 40u}) {
    Arena arena(bytes + offset, sizeof bytes - offset);
    for (const std::size_t align : {16u, 32u, 64u, 128u}) {
      void* p = arena.allocate(3, align);
      ASSERT_NE(p, nullptr) << offset << " " << align;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u) << offset << " " << align;
    }
  }
}

TEST(Arena, RefusesSizesThatWouldWrapAround) {
  alignas(16) unsigned char bytes[64];
  Arena arena(bytes, sizeof bytes);
  ASSERT_NE(arena.allocate(8, 16), nullptr);
  EXPECT_EQ(arena.allocate(SIZE_MAX, 16), nullptr);
  EXPECT_EQ(arena.allocate(SIZE_MAX - 4, 16), nullptr);
}

// Random allocations, frees and reallocations, checked against a record of
// what is out: every piece lies inside the block, aligned as asked, apart
// from every other (its usable bytes included), and keeps its bytes whatever
// is done to the others; with everything back, the block is one free range
// again.
TEST(Arena, RandomUseKeepsPiecesApartAlignedAndWholeAndMergesBack) {
  constexpr std::uint32_t kSeed = 0x7a3c91u;
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  std::mt19937 random(kSeed);
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };

  alignas(64) static unsigned char bytes[64 * 1024];
  Arena arena(bytes, sizeof bytes);
  constexpr std::size_t kAlignments[] = {1, 8, 16, 32, 64, 256, 4096};
  struct Piece {
    std::size_t size;
    std::size_t align;
    unsigned char fill;
  };
  std::map<unsigned char*, Piece> out;
  unsigned char next_fill = 1;

  auto allocate = [&](std::size_t size, std::size_t align) -> unsigned char* {
    auto* p = static_cast<unsigned char*>(arena.allocate(size, align));
    if (p == nullptr) return nullptr;
    const std::size_t usable = arena.usable_size(p);
    EXPECT_GE(usable, size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u) << size << " " << align;
    EXPECT_TRUE(p >= bytes && p + usable <= bytes + sizeof bytes) << size << " " << align;
    const auto after = out.lower_bound(p);
    if (after != out.end()) {
      EXPECT_LE(p + usable, after->first) << "overlaps the next piece";
    }
    if (after != out.begin()) {
      const auto before = std::prev(after);
      EXPECT_LE(before->first + arena.usable_size(before->first), p) << "overlaps the previous piece";
    }
    const unsigned char fill = next_fill++ | 1;  // never 0, what untouched bytes hold
    std::memset(p, fill, size);
    out[p] = {size, align, fill};
    return p;
  };
  auto intact = [](unsigned char* p, std::size_t size, unsigned char fill) {
    return std::all_of(p, p + size, [&](unsigned char b) { return b == fill; });
  };
  auto random_piece = [&] { return std::next(out.begin(), static_cast<std::ptrdiff_t>(below(out.size()))); };
  // Mostly small pieces, as unwinding asks for, now and then a large one.
  auto random_size = [&] { return below(8) == 0 ? below(8192) : below(96); };

  std::size_t refused = 0;
  for (int step = 0; step < 20000 && !testing::Test::HasFailure(); ++step) {
    const std::size_t action = out.empty() ? 0 : below(10);
    if (action < 5) {
      if (allocate(random_size(), kAlignments[below(std::size(kAlignments))]) == nullptr) ++refused;
    } else if (action < 8) {
      const auto it = random_piece();
      ASSERT_TRUE(intact(it->first, it->second.size, it->second.fill)) << "step " << step;
      arena.deallocate(it->first);
      out.erase(it);
    } else {
      // As ICU's pool reallocates: a new piece, the bytes copied, the old one given back.
      const auto it = random_piece();
      unsigned char* old = it->first;
      const Piece piece = it->second;
      ASSERT_TRUE(intact(old, piece.size, piece.fill)) << "step " << step;
      const std::size_t size = random_size();
      unsigned char* moved = allocate(size, piece.align);
      if (moved == nullptr) {
        ++refused;
        continue;
      }
      const std::size_t kept = std::min(size, piece.size);
      std::memcpy(moved, old, kept);
      arena.deallocate(old);
      out.erase(old);
      ASSERT_TRUE(intact(moved, kept, piece.fill)) << "step " << step;
      std::memset(moved, out[moved].fill, size);
    }
  }
  EXPECT_GT(refused, 0u) << "the block never filled up: the run tried too little";

  while (!out.empty()) {
    const auto it = random_piece();
    ASSERT_TRUE(intact(it->first, it->second.size, it->second.fill));
    arena.deallocate(it->first);
    out.erase(it);
  }
  EXPECT_EQ(arena.in_use(), 0u);
  // A piece costs one header of the fundamental alignment: the whole block
  // less that is one piece only when every range has merged back.
  EXPECT_NE(arena.allocate(sizeof bytes - alignof(std::max_align_t), 1), nullptr);
}

// The first failure is reported, so that the code in charge gives up its
// work; what follows until the line is answered is served from the reserve.
TEST(Reserve, TheFirstFailureThrowsAndTheNextAreServedUntilRearmed) {
  rearm();
  EXPECT_THROW((void)on_allocation_failure(64, alignof(std::max_align_t)), std::bad_alloc);
  EXPECT_TRUE(tripped());
  void* p = on_allocation_failure(64, alignof(std::max_align_t));
  void* q = on_allocation_failure(100, 64);
  EXPECT_TRUE(from_reserve(p));
  EXPECT_TRUE(from_reserve(q));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % 64, 0u);
  EXPECT_THROW((void)on_allocation_failure(std::size_t{1} << 40, 16), std::bad_alloc) << "more than the reserve holds";
  release(p);
  release(q);

  rearm();
  EXPECT_FALSE(tripped());
  EXPECT_THROW((void)on_allocation_failure(64, alignof(std::max_align_t)), std::bad_alloc);
  rearm();
}

// Once a failure has been met, the reserve serves only what malloc cannot:
// while malloc works again, every form of operator new takes from it, and
// the reserve stays whole for the next shortage.
TEST(Reserve, OperatorNewTakesFromMallocWhileMallocServesEvenAfterAFailure) {
  rearm();
  EXPECT_THROW((void)on_allocation_failure(64, alignof(std::max_align_t)), std::bad_alloc);
  ASSERT_TRUE(tripped());
  std::vector<std::unique_ptr<char[]>> plain;
  for (const std::size_t size : {1u, 24u, 100u, 4096u}) {
    plain.emplace_back(new char[size]);
    EXPECT_FALSE(from_reserve(plain.back().get())) << size;
  }
  auto value = std::make_unique<std::string>(200, 'x');
  EXPECT_FALSE(from_reserve(value.get()));
  EXPECT_FALSE(from_reserve(value->data()));
  for (const std::size_t align : {32u, 64u, 4096u}) {
    void* p = ::operator new(100, std::align_val_t{align});
    EXPECT_FALSE(from_reserve(p)) << align;
    ::operator delete(p, std::align_val_t{align});
  }
  void* q = ::operator new(100, std::nothrow);
  EXPECT_FALSE(from_reserve(q));
  ::operator delete(q);
  rearm();
}

}  // namespace
}  // namespace tarnwick::memory
