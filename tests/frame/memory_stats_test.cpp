// kzDmGetMemoryStats: the figures follow allocations, resizes (in place, by
// the system and moved, across the size where sample memory becomes mapped
// pages) and releases of buffers and lists; the record pools' resident
// bytes cover every live record; and the structSize rules.
#include <gtest/gtest.h>

#include <cstring>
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
