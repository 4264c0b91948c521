#include "memory/reserve.hpp"

#include <cstdint>
#include <new>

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

TEST(Reserve, OrdinaryMemoryIsNotTakenForTheReserves) {
  int local = 0;
  auto* heap = new int(1);
  EXPECT_FALSE(from_reserve(&local));
  EXPECT_FALSE(from_reserve(heap));
  delete heap;
}

}  // namespace
}  // namespace tarnwick::memory
