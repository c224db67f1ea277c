// kzDmGetMemoryStats: the figures follow allocations, resizes (in place, by
// the system and moved, across the size where sample memory becomes mapped
// pages) and releases of buffers and lists; the record pools' resident
// bytes cover every live record; read while records are allocated on one
// thread and released on another, no figure passes what can be alive; and
// the structSize rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "kzmem32.h"
#include "memory/memory.h"
#include "platform/platform.h"

namespace {

KzDmMemoryStats readMemory() {
  KzDmMemoryStats stats;
  std::memset(&stats, 0xEE, sizeof stats);
  stats.structSize = sizeof stats;
  EXPECT_EQ(kzDmGetMemoryStats(&stats), DM_OK);
  EXPECT_EQ(stats.reserved, 0u);
  return stats;
}

TEST(MemoryStats, FollowAllocationsResizesAndReleases) {
  const KzDmMemoryStats start = readMemory();
  BufferHandle small = nullptr, large = nullptr;
  ListHandle list = nullptr;
  ASSERT_EQ(kzDmMallocBuffer(0, 0, 1000, &small), DM_OK);
  ASSERT_EQ(kzDmCallocBuffer(DM_ZEROINIT, 0, 1u << 20, 4, &large), DM_OK);
  ASSERT_EQ(kzDmCreateList(&list, 0, "memory", nullptr), DM_OK);
  KzDmMemoryStats now = readMemory();
  EXPECT_EQ(now.liveBuffers, start.liveBuffers + 2);
  EXPECT_EQ(now.liveLists, start.liveLists + 1);
  EXPECT_EQ(now.sampleBytes, start.sampleBytes + 1000 + (4u << 20));

  // Each resize leaves the count and moves the bytes: a small block grown in
  // the C library's heap, one grown into mapped pages, mapped pages grown by
  // the system and shrunk back into the heap.
  struct Resize {
    uint32_t bytes;
  };
  const Resize resizes[] = {{3000}, {8u << 20}, {16u << 20}, {100}, {0}};
  for (const Resize &resize : resizes) {
    SCOPED_TRACE(resize.bytes);
    ASSERT_EQ(kzDmReMallocBuffer(0, 0, resize.bytes, &small), DM_OK);
    now = readMemory();
    EXPECT_EQ(now.liveBuffers, start.liveBuffers + 2);
    EXPECT_EQ(now.sampleBytes, start.sampleBytes + resize.bytes + (4u << 20));
  }
  // A refused resize changes nothing.
  ASSERT_EQ(kzDmReCallocBuffer(0, 0, 0x10000000, 0x100, &small), DM_ERR_REALLOC);
  EXPECT_EQ(readMemory().sampleBytes, start.sampleBytes + (4u << 20));

  ASSERT_EQ(kzDmFreeBuffer(large), DM_OK);
  ASSERT_EQ(kzDmFreeList(list), DM_OK);
  now = readMemory();
  EXPECT_EQ(now.liveBuffers, start.liveBuffers + 1);
  EXPECT_EQ(now.liveLists, start.liveLists);
  EXPECT_EQ(now.sampleBytes, start.sampleBytes);
  ASSERT_EQ(kzDmFreeBuffer(small), DM_OK);
  EXPECT_EQ(readMemory().liveBuffers, start.liveBuffers);
}

TEST(MemoryStats, ResidentRecordBytesCoverEveryLiveRecord) {
  constexpr std::size_t kBuffers = 20000;
  std::vector<BufferHandle> buffers(kBuffers);
  for (BufferHandle &buffer : buffers) ASSERT_EQ(kzDmMallocBuffer(0, 0, 8, &buffer), DM_OK);
  const KzDmMemoryStats stats = readMemory();
  EXPECT_GE(stats.liveBuffers, kBuffers);
  EXPECT_GE(stats.recordBytesResident, kBuffers * kz::memory::kRecordSlot);
  EXPECT_LE(stats.recordBytesResident, stats.recordBytesReserved);
  EXPECT_EQ(stats.recordBytesReserved % kz::platform::pageSize(), 0u);
  for (BufferHandle buffer : buffers) ASSERT_EQ(kzDmFreeBuffer(buffer), DM_OK);
  EXPECT_EQ(readMemory().liveBuffers, stats.liveBuffers - kBuffers);
}

// A bounded hand-over from one producer thread to one consumer thread: the
// producer allocates a buffer (and, every kListEvery items, a list), waits
// for room and queues them; the consumer takes them and frees them. So no
// more than kDepth + 2 items of a pair are alive at any moment: one the
// producer holds, kDepth queued, one the consumer holds. The shares of the
// threads that met the library first are summed last, so a pair whose
// consumer starts first is read consumer after producer, and one whose
// producer starts first the other way round.
class HandOver {
 public:
  static constexpr std::size_t kDepth = 4;
  static constexpr std::size_t kListEvery = 16;
  static constexpr std::size_t kMostAlive = kDepth + 2;
  static constexpr std::uint32_t kSampleBytes = 64;

  struct Item {
    BufferHandle buffer = nullptr;
    ListHandle list = nullptr;
  };

  explicit HandOver(bool consumerFirst) : consumerFirst_(consumerFirst) {}

  void produce(std::size_t items) {
    if (consumerFirst_) {
      while (!consumerStarted_.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    for (std::size_t i = 0; i < items; ++i) {
      Item item;
      if (kzDmMallocBuffer(0, 0, kSampleBytes, &item.buffer) != DM_OK) ++failures;
      if (i % kListEvery == 0 && kzDmCreateList(&item.list, 0, nullptr, nullptr) != DM_OK) {
        ++failures;
      }
      const std::size_t tail = tail_.load(std::memory_order_relaxed);
      // Room is made by the consumer's release of head_ after its frees.
      while (tail - head_.load(std::memory_order_acquire) == kDepth) std::this_thread::yield();
      ring_[tail % kDepth] = item;
      tail_.store(tail + 1, std::memory_order_release);
    }
  }

  void consume(std::size_t items) {
    if (consumerFirst_) {
      // Both record pools and the sample memory meet this thread first.
      Item own;
      if (kzDmMallocBuffer(0, 0, kSampleBytes, &own.buffer) != DM_OK ||
          kzDmCreateList(&own.list, 0, nullptr, nullptr) != DM_OK ||
          kzDmFreeBuffer(own.buffer) != DM_OK || kzDmFreeList(own.list) != DM_OK) {
        ++failures;
      }
      consumerStarted_.store(true, std::memory_order_release);
    }
    for (std::size_t i = 0; i < items; ++i) {
      const std::size_t head = head_.load(std::memory_order_relaxed);
      while (tail_.load(std::memory_order_acquire) == head) std::this_thread::yield();
      const Item item = ring_[head % kDepth];
      if (kzDmFreeBuffer(item.buffer) != DM_OK) ++failures;
      if (item.list != nullptr && kzDmFreeList(item.list) != DM_OK) ++failures;
      head_.store(head + 1, std::memory_order_release);
    }
  }

  std::atomic<int> failures{0};

 private:
  const bool consumerFirst_;
  std::atomic<bool> consumerStarted_{false};
  Item ring_[kDepth];
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
};

// Each thread keeps its share of the counts, and a record allocated on one
// thread and released on another leaves one share up and the other down: a
// read that sums the shares while such pairs run must still never show
// more than can be alive (a sum that went below zero read as a count near
// 2^64). The internal count of sample blocks is summed the same way.
TEST(MemoryStats, AReadDuringHandOversNeverPassesWhatCanBeAlive) {
  constexpr std::size_t kPairs = 4;
  constexpr std::size_t kItems = 400'000;
  const KzDmMemoryStats start = readMemory();
  const std::size_t startBlocks = kz::memory::liveBlocks();
  // Each figure, how to read it from a read, and the most it can show.
  struct Figure {
    const char *name;
    std::uint64_t (*of)(const KzDmMemoryStats &read, std::size_t blocks);
    std::uint64_t most;
    std::size_t over = 0;
    std::uint64_t largest = 0;
  };
  constexpr std::uint64_t kMostItems = kPairs * HandOver::kMostAlive;
  Figure figures[] = {
      {"live buffers", [](const KzDmMemoryStats &r, std::size_t) { return r.liveBuffers; },
       start.liveBuffers + kMostItems},
      {"live lists", [](const KzDmMemoryStats &r, std::size_t) { return r.liveLists; },
       start.liveLists + kMostItems},
      {"sample bytes", [](const KzDmMemoryStats &r, std::size_t) { return r.sampleBytes; },
       start.sampleBytes + kMostItems * HandOver::kSampleBytes},
      {"live sample blocks",
       [](const KzDmMemoryStats &, std::size_t blocks) { return std::uint64_t{blocks}; },
       startBlocks + kMostItems},
  };

  std::vector<std::unique_ptr<HandOver>> pairs;
  for (std::size_t i = 0; i < kPairs; ++i) pairs.push_back(std::make_unique<HandOver>(i % 2 == 1));
  std::atomic<std::size_t> working{2 * kPairs};
  std::vector<std::thread> threads;
  for (const std::unique_ptr<HandOver> &owned : pairs) {
    HandOver &pair = *owned;
    threads.emplace_back([&] {
      pair.produce(kItems);
      --working;
    });
    threads.emplace_back([&] {
      pair.consume(kItems);
      --working;
    });
  }
  std::size_t reads = 0;
  while (working.load() != 0) {
    KzDmMemoryStats now;
    now.structSize = sizeof now;
    ASSERT_EQ(kzDmGetMemoryStats(&now), DM_OK);
    const std::size_t blocks = kz::memory::liveBlocks();
    ++reads;
    for (Figure &figure : figures) {
      const std::uint64_t value = figure.of(now, blocks);
      if (value > figure.most) ++figure.over;
      if (value > figure.largest) figure.largest = value;
    }
  }
  for (std::thread &thread : threads) thread.join();
  for (const std::unique_ptr<HandOver> &pair : pairs) EXPECT_EQ(pair->failures.load(), 0);
  for (const Figure &figure : figures) {
    EXPECT_EQ(figure.over, 0u) << figure.name << ": of " << reads << " reads, the largest "
                               << figure.largest << "; at most " << figure.most << " can be";
  }
  // Once every thread has joined, the figures are exact again.
  const KzDmMemoryStats end = readMemory();
  EXPECT_EQ(end.liveBuffers, start.liveBuffers);
  EXPECT_EQ(end.liveLists, start.liveLists);
  EXPECT_EQ(end.sampleBytes, start.sampleBytes);
  EXPECT_EQ(kz::memory::liveBlocks(), startBlocks);
}

TEST(MemoryStats, StructSizeRules) {
  struct Later {
    KzDmMemoryStats known;
    uint64_t later[2];
  };
  const uint32_t refused[] = {0, 4, sizeof(KzDmMemoryStats) - 1};
  for (uint32_t size : refused) {
    Later stats;
    std::memset(&stats, 0xAB, sizeof stats);
    stats.known.structSize = size;
    const Later before = stats;
    EXPECT_EQ(kzDmGetMemoryStats(&stats.known), DM_ERR_BAD_ARGUMENT) << size;
    EXPECT_EQ(std::memcmp(&stats, &before, sizeof stats), 0) << size;
  }
  EXPECT_EQ(kzDmGetMemoryStats(nullptr), DM_ERR_BAD_ARGUMENT);
  Later stats;
  std::memset(&stats, 0xAB, sizeof stats);
  stats.known.structSize = sizeof stats;
  const Later before = stats;
  ASSERT_EQ(kzDmGetMemoryStats(&stats.known), DM_OK);
  EXPECT_EQ(stats.known.structSize, sizeof stats);
  EXPECT_EQ(stats.known.reserved, 0u);
  EXPECT_NE(stats.known.recordBytesReserved, before.known.recordBytesReserved);
  EXPECT_EQ(std::memcmp(stats.later, before.later, sizeof stats.later), 0);
}

}  // namespace
