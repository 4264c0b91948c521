#include "memory/reserve.hpp"

#include <cstdint>
#include <new>

#include <gtest/gtest.h>

namespace tarnwick::memory {
namespace {

TEST(Arena, HandsOutAlignedPiecesAndStartsAfreshWhenAllAreBack) {
  alignas(64) unsigned char bytes[256];
  Arena arena(bytes, sizeof bytes);
  void* a = arena.allocate(10, 16);
  void* b = arena.allocate(10, 64);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 64, 0u);
  EXPECT_TRUE(arena.owns(a));
  EXPECT_TRUE(arena.owns(b));
  EXPECT_FALSE(arena.owns(bytes + sizeof bytes));
  EXPECT_EQ(arena.allocate(200, 16), nullptr) << "what does not fit is refused";

  arena.deallocate(a);
  EXPECT_NE(arena.in_use(), 0u) << "one piece is still out";
  arena.deallocate(b);
  EXPECT_EQ(arena.in_use(), 0u);
  EXPECT_EQ(arena.allocate(200, 16), bytes) << "with every piece back, the whole block is free again";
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
