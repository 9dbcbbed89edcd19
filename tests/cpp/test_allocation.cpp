// The allocator behind every matrix and result buffer: large blocks released
// are handed out again, small ones are not kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t large = std::size_t{8} << 20;

TEST(Allocation, LargeBlocksAreHugePageAlignedAndWritable) {
  void* block = drem::allocate_block(large);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (std::size_t{2} << 20), 0u);
  std::memset(block, 0xab, large);
  drem::release_block(block);
}

TEST(Allocation, ReleasedLargeBlockServesTheNextRequestItFits) {
  void* first = drem::allocate_block(large);
  drem::release_block(first);
  void* again = drem::allocate_block(large - 4096);
  EXPECT_EQ(again, first);
  // A block much larger than the request is not handed out for it.
  drem::release_block(again);
  void* smaller = drem::allocate_block(large / 4);
  EXPECT_NE(smaller, first);
  std::memset(smaller, 0, large / 4);
  drem::release_block(smaller);
}

TEST(Allocation, BlocksInUseAreNeverHandedOutTwice) {
  void* a = drem::allocate_block(large);
  void* b = drem::allocate_block(large);
  drem::release_block(a);
  void* c = drem::allocate_block(large);
  void* d = drem::allocate_block(large);
  EXPECT_NE(c, b);
  EXPECT_NE(d, b);
  EXPECT_NE(c, d);
  for (void* block : {b, c, d}) drem::release_block(block);
  drem::release_block(nullptr);
}

}  // namespace
