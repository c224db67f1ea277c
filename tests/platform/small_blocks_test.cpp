// The size classes behind small sample blocks: sizes that share a class
// share its blocks, reuse is immediate, threads allocating and releasing at
// once never receive the same block, and under the address sanitizer the
// bytes past a block's size and a released block stay off limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/small_blocks.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZ_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KZ_TEST_ADDRESS_SANITIZER 1
#endif

namespace {

namespace small = kz::platform::small;

TEST(SmallBlocks, ClassLengthsAreWholeGranules) {
  const std::pair<std::uint32_t, std::size_t> rows[] = {{0, 64},   {1, 64},      {64, 64},
                                                        {65, 128}, {4095, 4096}, {4096, 4096}};
  for (const auto &[bytes, length] : rows) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(small::classLength(bytes), length);
  }
}

TEST(SmallBlocks, AReleasedBlockServesTheNextRequestOfItsClass) {
  void *block = small::allocate(100, false);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xEE, 100);
  small::release(block, 100);
  // 128 is in the same class as 100; a request of another class gets
  // another block.
  void *other = small::allocate(200, false);
  void *again = small::allocate(128, true);
  EXPECT_EQ(again, block);
  EXPECT_NE(other, block);
  const auto *bytes = static_cast<const unsigned char *>(again);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(bytes[i], 0) << i;
  small::release(again, 128);
  small::release(other, 200);
}

// Each thread stamps its blocks with its own number and checks the stamp
// before it releases them: two threads holding one block show up as a
// broken stamp (and as a race under the thread sanitizer).
TEST(SmallBlocks, ConcurrentThreadsNeverShareABlock) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  constexpr int kHeld = 16;
  const std::size_t liveBefore = small::liveCount();
  std::vector<int> broken(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &broken] {
      void *held[kHeld];
      for (int round = 0; round < kRounds; ++round) {
        const auto bytes = static_cast<std::uint32_t>(64 + (round % 3) * 64);
        for (void *&block : held) {
          block = small::allocate(bytes, false);
          if (block == nullptr) {
            ++broken[t];
            return;
          }
          std::memset(block, t + 1, bytes);
        }
        for (void *block : held) {
          const auto *p = static_cast<const unsigned char *>(block);
          if (p[0] != t + 1 || p[bytes - 1] != t + 1) ++broken[t];
          small::release(block, bytes);
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(broken[t], 0) << "thread " << t;
  EXPECT_EQ(small::liveCount(), liveBefore);
}

#if defined(KZ_TEST_ADDRESS_SANITIZER)
TEST(SmallBlocksDeathTest, BytesPastTheSizeAndReleasedBlocksAreReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto *block = static_cast<volatile unsigned char *>(kz::platform::allocBlock(0, 100));
        block[100] = 1;
      },
      "AddressSanitizer");
  EXPECT_DEATH(
      {
        auto *block = static_cast<volatile unsigned char *>(kz::platform::allocBlock(0, 100));
        kz::platform::freeBlock(const_cast<unsigned char *>(block), 100);
        block[40] = 1;
      },
      "AddressSanitizer");
  EXPECT_DEATH(
      {
        void *block = kz::platform::allocBlock(0, 100);
        block = kz::platform::resizeBlock(block, 100, 80, 0);
        static_cast<volatile unsigned char *>(block)[90] = 1;
      },
      "AddressSanitizer");
}
#endif

}  // namespace
