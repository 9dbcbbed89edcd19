// The allocator behind every matrix and result buffer: large blocks released
// are handed out again until the process idles, small ones are not kept.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "allocation.h"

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

// Releases `count` blocks of `bytes` held at once; returns the bytes kept after.
std::size_t kept_after_releasing(int count, std::size_t bytes) {
  std::vector<void*> held;
  for (int i = 0; i < count; ++i) held.push_back(drem::allocate_block(bytes));
  for (void* block : held) drem::release_block(block);
  return drem::kept_block_bytes();
}

TEST(Allocation, OnlyLargeBlocksAreKeptWithinTheLimits) {
  const std::size_t before = drem::kept_block_bytes();
  // Just under the large-block size: the ordinary path, whatever its usable size.
  void* small = drem::allocate_block((std::size_t{4} << 20) - 64);
  drem::release_block(small);
  EXPECT_EQ(drem::kept_block_bytes(), before);
  // At most eight blocks; beyond the three most recent, within 256 MiB in all.
  EXPECT_EQ(kept_after_releasing(10, large), 8 * large);
  constexpr std::size_t big = std::size_t{64} << 20;
  EXPECT_EQ(kept_after_releasing(6, big), 4 * big);
  constexpr std::size_t huge = std::size_t{100} << 20;
  EXPECT_EQ(kept_after_releasing(5, huge), 3 * huge);
}

TEST(Allocation, KeptBlocksAreUnmappedOnceIdle) {
  drem::release_block(drem::allocate_block(large));
  EXPECT_GT(drem::kept_block_bytes(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  EXPECT_EQ(drem::kept_block_bytes(), 0u);
}

TEST(Allocation, AForkedChildStartsWithoutKeptBlocks) {
  drem::release_block(drem::allocate_block(large));  // kept, with the trimming thread asleep
  ASSERT_GT(drem::kept_block_bytes(), 0u);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // No trimming thread here, and the lock must be free.
    const bool none_kept = drem::kept_block_bytes() == 0;
    void* block = drem::allocate_block(large);
    drem::release_block(block);
    _exit(none_kept && block != nullptr && drem::kept_block_bytes() == large ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Allocation, ThreadsShareTheCacheSafely) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const std::size_t bytes = large + static_cast<std::size_t>((t * 7 + i) % 5) * (1 << 20);
        auto* block = static_cast<unsigned char*>(drem::allocate_block(bytes));
        ASSERT_NE(block, nullptr);
        block[0] = block[bytes - 1] = static_cast<unsigned char>(t);
        EXPECT_EQ(block[0], t);
        drem::release_block(block);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(drem::kept_block_bytes(), 8 * (large + (4 << 20)));
}

}  // namespace
