#include "httpc/base/block_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace httpc {
namespace {

struct Region {
  alignas(BlockPool::kAlignment) std::byte bytes[512 * 1024];
};

bool aligned(const void* block) {
  return reinterpret_cast<std::uintptr_t>(block) % BlockPool::kAlignment == 0;
}

// Sizes at each edge of a class: every block is aligned, holds at least what was asked, and
// filling each one to its capacity disturbs no other block nor any header.
TEST(BlockPool, BlocksOfEveryClassAreAlignedAndApart) {
  static Region region;
  BlockPool pool(region.bytes);
  const std::size_t sizes[] = {
      0,    1,    8,    9,    24,   25,    100,   1015,
      1016, 1017, 2040, 2041, 4096, 16384, 16377, BlockPool::kMaxBlockBytes};
  struct Given {
    unsigned char* block;
    std::size_t capacity;
    unsigned char fill;
  };
  std::vector<Given> given;
  for (const std::size_t size : sizes) {
    for (int copy = 0; copy < 2; ++copy) {
      auto* block = static_cast<unsigned char*>(pool.allocate(size));
      ASSERT_NE(block, nullptr) << size;
      EXPECT_TRUE(aligned(block)) << size;
      EXPECT_TRUE(pool.holds(block)) << size;
      const std::size_t capacity = pool.capacity(block);
      EXPECT_GE(capacity, size);
      EXPECT_LE(capacity, 2 * size + 16) << size;
      const auto fill = static_cast<unsigned char>(given.size() + 1);
      std::memset(block, fill, capacity);
      given.push_back({block, capacity, fill});
    }
  }
  for (const Given& g : given) {
    EXPECT_EQ(pool.capacity(g.block), g.capacity);
    EXPECT_TRUE(
        std::all_of(g.block, g.block + g.capacity, [&](unsigned char b) { return b == g.fill; }))
        << "block of " << g.capacity;
  }
}

TEST(BlockPool, LeavesWhatIsOverItsLargestClassToTheCaller) {
  static Region region;
  BlockPool pool(region.bytes);
  EXPECT_EQ(pool.allocate(BlockPool::kMaxBlockBytes + 1), nullptr);
  EXPECT_EQ(pool.allocate(std::numeric_limits<std::size_t>::max()), nullptr);
  EXPECT_EQ(pool.allocate(std::numeric_limits<std::size_t>::max() - 7), nullptr);
}

TEST(BlockPool, AFreedBlockIsGivenAgainToItsClassOnly) {
  static Region region;
  BlockPool pool(region.bytes);
  void* first = pool.allocate(17);
  pool.release(first);
  const std::size_t used = pool.used_bytes();
  EXPECT_EQ(pool.allocate(24), first);  // 17 and 24 bytes share a class
  EXPECT_EQ(pool.used_bytes(), used);
  pool.release(first);
  void* other = pool.allocate(40);
  EXPECT_NE(other, first);
  EXPECT_GT(pool.used_bytes(), used);
  EXPECT_EQ(pool.allocate(20), first);
}

TEST(BlockPool, AFullRegionGivesOnlyItsFreedBlocks) {
  alignas(BlockPool::kAlignment) std::byte small[200];
  BlockPool pool(small);
  std::vector<void*> blocks;
  while (void* block = pool.allocate(40)) {  // 48 bytes a block
    blocks.push_back(block);
    ASSERT_LE(blocks.size(), 4U);
  }
  ASSERT_EQ(blocks.size(), 4U);
  EXPECT_LE(pool.used_bytes(), sizeof small);
  EXPECT_EQ(pool.allocate(0), nullptr);
  pool.release(blocks[1]);
  EXPECT_EQ(pool.allocate(100), nullptr);
  EXPECT_EQ(pool.allocate(33), blocks[1]);

  alignas(BlockPool::kAlignment) std::byte tiny[8];
  BlockPool none(tiny);
  EXPECT_EQ(none.allocate(0), nullptr);
}

TEST(BlockPool, HoldsOnlyItsRegion) {
  static Region region;
  const std::span<std::byte> inner(region.bytes + 64, 1024);
  BlockPool pool(inner);
  EXPECT_TRUE(pool.holds(inner.data()));
  EXPECT_TRUE(pool.holds(inner.data() + inner.size() - 1));
  EXPECT_FALSE(pool.holds(inner.data() + inner.size()));
  EXPECT_FALSE(pool.holds(inner.data() - 1));
  EXPECT_FALSE(pool.holds(nullptr));
}

// What the C library's allocator also refuses ends the process before a list is corrupted: a
// block freed twice (here or from another thread), a pointer not at a block's start, a header that
// an underflow overwrote.
TEST(BlockPoolDeathTest, AHeldBlockIsCheckedBeforeItIsTakenBack) {
  static Region region;
  BlockPool pool(region.bytes);
  auto* block = static_cast<unsigned char*>(pool.allocate(100));
  pool.release(block);
  EXPECT_DEATH(pool.release(block), "");
  EXPECT_DEATH(pool.release_from_any_thread(block), "");
  EXPECT_DEATH((void)pool.capacity(block), "");
  block = static_cast<unsigned char*>(pool.allocate(100));
  EXPECT_DEATH(pool.release(block + 8), "");
  std::memset(block - 8, 0x41, 8);
  EXPECT_DEATH(pool.release(block), "");
}

// Blocks that other threads free, all at once, come back whole to the owner once its own list
// of that class runs dry, and no new block is carved while they last.
TEST(BlockPool, BlocksFreedOnOtherThreadsComeBackToTheOwner) {
  static Region region;
  BlockPool pool(region.bytes);
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kEach = 200;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < kThreads * kEach; ++i) {
    blocks.push_back(pool.allocate(100));
    ASSERT_NE(blocks.back(), nullptr);
  }
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t * kEach; i < (t + 1) * kEach; ++i) {
        pool.release_from_any_thread(blocks[i]);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::size_t used = pool.used_bytes();
  std::set<void*> again;
  for (std::size_t i = 0; i < kThreads * kEach; ++i) {
    again.insert(pool.allocate(90));
  }
  EXPECT_EQ(pool.used_bytes(), used);
  EXPECT_EQ(again, std::set<void*>(blocks.begin(), blocks.end()));
}

}  // namespace
}  // namespace httpc
