// Sample memory: alignment, zero fill, and resizes that keep the content up
// to the smaller size and zero-fill growth on request, across both kinds of
// block (heap and mapped) and the moves between them; threads that never
// share a block, and, under the address sanitizer, bytes past a block's size
// that stay off limits.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "memory/memory.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZ_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KZ_TEST_ADDRESS_SANITIZER 1
#endif

namespace {

using kz::memory::kZeroInit;

unsigned char pattern(std::size_t i) { return static_cast<unsigned char>(i * 7 + 3); }

void fillPattern(void *block, std::uint32_t bytes) {
  auto *p = static_cast<unsigned char *>(block);
  for (std::uint32_t i = 0; i < bytes; ++i) p[i] = pattern(i);
}

// Index of the first byte in [from, to) that breaks the pattern, or to.
std::uint32_t patternHoldsUntil(const void *block, std::uint32_t from, std::uint32_t to) {
  const auto *p = static_cast<const unsigned char *>(block);
  for (std::uint32_t i = from; i < to; ++i) {
    if (p[i] != pattern(i)) return i;
  }
  return to;
}

bool allZero(const void *block, std::uint32_t from, std::uint32_t to) {
  const auto *p = static_cast<const unsigned char *>(block);
  for (std::uint32_t i = from; i < to; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

const std::uint32_t kSizes[] = {0,    1,      63,     64,     65,     1000,
                                4096, 100000, 262143, 262144, 300000, 1u << 22};

TEST(SampleMemory, BlocksAreAlignedWritableAndZeroFilledOnRequest) {
  for (std::uint32_t bytes : kSizes) {
    SCOPED_TRACE(bytes);
    void *dirty = kz::memory::allocBlock(0, bytes);
    ASSERT_NE(dirty, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(dirty) % 64, 0u);
    std::memset(dirty, 0xFF, bytes);
    kz::memory::freeBlock(dirty, bytes);
    void *block = kz::memory::allocBlock(kZeroInit | 0x2, bytes);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(allZero(block, 0, bytes));
    kz::memory::freeBlock(block, bytes);
  }
}

TEST(SampleMemory, ZeroByteBlocksHaveAddressesOfTheirOwn) {
  void *a = kz::memory::allocBlock(0, 0);
  void *b = kz::memory::allocBlock(0, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  kz::memory::freeBlock(a, 0);
  kz::memory::freeBlock(b, 0);
}

// Every pair of sizes, with and without zero fill of the growth.
TEST(SampleMemory, ResizeKeepsTheSmallerSizeAndZeroFillsGrowth) {
  const std::size_t liveBefore = kz::memory::liveBlocks();
  for (std::uint32_t from : kSizes) {
    for (std::uint32_t to : kSizes) {
      for (std::uint32_t flags : {0u, kZeroInit}) {
        SCOPED_TRACE(testing::Message() << from << " -> " << to << " flags " << flags);
        void *block = kz::memory::allocBlock(0, from);
        ASSERT_NE(block, nullptr);
        fillPattern(block, from);
        void *resized = kz::memory::resizeBlock(block, from, to, flags);
        ASSERT_NE(resized, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(resized) % 64, 0u);
        const std::uint32_t kept = std::min(from, to);
        EXPECT_EQ(patternHoldsUntil(resized, 0, kept), kept);
        if (flags & kZeroInit) {
          EXPECT_TRUE(allZero(resized, kept, to));
        }
        std::memset(resized, 0x11, to);
        kz::memory::freeBlock(resized, to);
      }
    }
  }
  EXPECT_EQ(kz::memory::liveBlocks(), liveBefore);
}

// After a shrink the bytes past the new size may still hold old data in the
// same page; growing again with zero fill must not bring them back.
TEST(SampleMemory, GrowthAfterAShrinkIsZeroNotStale) {
  for (std::uint32_t big : {4096u, 300000u, 1u << 22}) {
    SCOPED_TRACE(big);
    void *block = kz::memory::allocBlock(0, big);
    std::memset(block, 0xAB, big);
    const std::uint32_t small = big == 4096u ? 100 : 262144 + 10;
    block = kz::memory::resizeBlock(block, big, small, 0);
    ASSERT_NE(block, nullptr);
    block = kz::memory::resizeBlock(block, small, big, kZeroInit);
    ASSERT_NE(block, nullptr);
    const auto *p = static_cast<const unsigned char *>(block);
    EXPECT_EQ(p[small - 1], 0xAB);
    EXPECT_TRUE(allZero(block, small, big));
    kz::memory::freeBlock(block, big);
  }
}

TEST(SampleMemory, InjectedFailuresLeaveTheBlockAsItWas) {
  void *block = kz::memory::allocBlock(0, 5000);
  fillPattern(block, 5000);
  const std::size_t live = kz::memory::liveBlocks();
  kz::memory::fault::failAllocation(1, true);
  EXPECT_EQ(kz::memory::allocBlock(0, 10), nullptr);
  EXPECT_EQ(kz::memory::resizeBlock(block, 5000, 400000, kZeroInit), nullptr);
  kz::memory::fault::disarm();
  EXPECT_EQ(kz::memory::liveBlocks(), live);
  EXPECT_EQ(patternHoldsUntil(block, 0, 5000), 5000u);
  kz::memory::freeBlock(block, 5000);
}

// Each thread stamps its blocks with its own number and checks the stamp
// before it releases or resizes them: two threads holding one block show up
// as a broken stamp (and as a race under the thread sanitizer).
TEST(SampleMemory, ConcurrentThreadsNeverShareABlockAndTheCountBalances) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 1000;
  constexpr int kHeld = 16;
  const std::size_t liveBefore = kz::memory::liveBlocks();
  std::vector<int> broken(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &broken] {
      void *held[kHeld];
      const auto stamp = static_cast<unsigned char>(t + 1);
      for (int round = 0; round < kRounds; ++round) {
        const auto bytes = static_cast<std::uint32_t>(64 + (round % 5) * 1000);
        for (void *&block : held) {
          block = kz::memory::allocBlock(0, bytes);
          if (block == nullptr) {
            ++broken[t];
            return;
          }
          std::memset(block, stamp, bytes);
        }
        for (void *&block : held) {
          block = kz::memory::resizeBlock(block, bytes, bytes + 100, 0);
          const auto *p = static_cast<const unsigned char *>(block);
          if (p == nullptr || p[0] != stamp || p[bytes - 1] != stamp) {
            ++broken[t];
            return;
          }
          kz::memory::freeBlock(block, bytes + 100);
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(broken[t], 0) << "thread " << t;
  EXPECT_EQ(kz::memory::liveBlocks(), liveBefore);
}

// A thread's latest releases serve its next requests of the same size, zero
// filled when asked; the sizes must match exactly, and large blocks are not
// kept.
TEST(SampleMemory, AReleasedBlockServesTheSameThreadsNextRequestOfItsSize) {
  void *block = kz::memory::allocBlock(0, 4096);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xEE, 4096);
  kz::memory::freeBlock(block, 4096);
  void *other = kz::memory::allocBlock(0, 4097);
  void *again = kz::memory::allocBlock(kZeroInit, 4096);
  EXPECT_NE(other, block) << "another size";
  EXPECT_EQ(again, block);
  EXPECT_TRUE(allZero(again, 0, 4096));
  kz::memory::freeBlock(other, 4097);
  kz::memory::freeBlock(again, 4096);
}

// Blocks a thread kept go back when it exits: the count balances, and a
// block released on one thread serves no other thread while it is kept.
TEST(SampleMemory, AThreadsKeptBlocksAreItsOwnAndGoBackAtItsExit) {
  const std::size_t liveBefore = kz::memory::liveBlocks();
  void *released = nullptr;
  std::thread([&] {
    void *block = kz::memory::allocBlock(0, 1000);
    kz::memory::freeBlock(block, 1000);
    released = block;
  }).join();
  EXPECT_EQ(kz::memory::liveBlocks(), liveBefore);
  std::vector<void *> mine;
  std::thread([&] {
    void *block = kz::memory::allocBlock(0, 777);
    void *kept = block;
    kz::memory::freeBlock(block, 777);
    std::thread([&] { mine.push_back(kz::memory::allocBlock(0, 777)); }).join();
    EXPECT_NE(mine.back(), kept) << "held in the releasing thread's cache";
  }).join();
  for (void *block : mine) kz::memory::freeBlock(block, 777);
  EXPECT_EQ(kz::memory::liveBlocks(), liveBefore);
  EXPECT_NE(released, nullptr);
}

#if !defined(_WIN32)
// The C library's bytes in use, where it says.
std::size_t heapInUse() {
#if defined(__GLIBC__)
  return mallinfo2().uordblks;
#else
  return 0;
#endif
}

// The fork may catch another thread in the middle of a change to its cache,
// so the child frees none of the blocks that cache names (its heap in use
// shrinks by less than one of them: only the cache's own bookkeeping goes)
// and never hands one out: its own requests of the same size get other
// blocks.
TEST(SampleMemory, TheChildOfAForkLeavesOtherThreadsKeptBlocksUnused) {
  constexpr std::uint32_t kBytes = 1000;
  std::mutex lock;
  std::condition_variable changed;
  bool keeping = false, done = false;
  std::vector<void *> kept;
  std::thread holder([&] {
    for (int i = 0; i < 4; ++i) kept.push_back(kz::memory::allocBlock(0, kBytes));
    for (void *block : kept) kz::memory::freeBlock(block, kBytes);
    std::unique_lock<std::mutex> guard(lock);
    keeping = true;
    changed.notify_all();
    changed.wait(guard, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return keeping; });
  }
  const std::size_t live = kz::memory::liveBlocks();
  const std::size_t inUse = heapInUse();
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);
    const std::size_t inUseNow = heapInUse();
    if (inUseNow < inUse && inUse - inUseNow >= kBytes) _exit(4);
    std::vector<void *> mine;
    for (int i = 0; i < 16; ++i) {
      void *block = kz::memory::allocBlock(0, kBytes);
      if (block == nullptr) _exit(1);
      if (std::find(kept.begin(), kept.end(), block) != kept.end()) _exit(2);
      mine.push_back(block);
    }
    for (void *block : mine) kz::memory::freeBlock(block, kBytes);
    _exit(kz::memory::liveBlocks() == live ? 0 : 3);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: allocation, 2: a kept block handed out, 3: count, "
                                       "4: kept blocks freed";
  {
    std::lock_guard<std::mutex> guard(lock);
    done = true;
  }
  changed.notify_all();
  holder.join();
}
#endif

#if defined(KZ_TEST_ADDRESS_SANITIZER)
TEST(SampleMemoryDeathTest, BytesPastTheSizeAndReleasedBlocksAreReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto *block = static_cast<volatile unsigned char *>(kz::memory::allocBlock(0, 100));
        block[100] = 1;
      },
      "AddressSanitizer");
  EXPECT_DEATH(
      {
        auto *block = static_cast<volatile unsigned char *>(kz::memory::allocBlock(0, 100));
        block[-9] = 1;
      },
      "AddressSanitizer");
  EXPECT_DEATH(
      {
        auto *block = static_cast<volatile unsigned char *>(kz::memory::allocBlock(0, 100));
        kz::memory::freeBlock(const_cast<unsigned char *>(block), 100);
        block[40] = 1;
      },
      "AddressSanitizer");
  EXPECT_DEATH(
      {
        void *block = kz::memory::allocBlock(0, 100);
        block = kz::memory::resizeBlock(block, 100, 80, 0);
        static_cast<volatile unsigned char *>(block)[90] = 1;
      },
      "AddressSanitizer");
}
#endif

}  // namespace
