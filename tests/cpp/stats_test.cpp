// The C++ binding's statistics: ListStats follows both sides' puts and takes
// and starts again on reset; MemoryStats follows an owned buffer's life; a
// released list's statistics are refused with kz::Error.
#include <gtest/gtest.h>

#include "kzmem32.hpp"

namespace {

TEST(CppStats, ListStatsFollowBothSidesAndReset) {
  kz::List list = kz::List::create("stats");
  // The list is still empty, so this take returns an empty Buffer and counts once in foundEmpty[1]
  // and once as an overrun.
  EXPECT_FALSE(list.takeForDriver());  // an overrun
  list.put(kz::Buffer::create16(4));
  kz::Buffer held = list.takeForDriver();
  ASSERT_TRUE(held);
  list.putForDriver(std::move(held));
  held = list.take();
  ASSERT_TRUE(held);
  // Passing true reads the counters and then restarts them. In each pair index 0 is the
  // application and 1 the driver: put and putForDriver give appended {1, 1}, takeForDriver and
  // take give taken {1, 1}.
  const kz::ListStats stats = list.stats(true);
  EXPECT_EQ(stats.count, 0u);
  EXPECT_EQ(stats.peakCount, 1u);
  EXPECT_EQ(stats.waiting, 0u);
  EXPECT_EQ(stats.appended, (std::array<uint64_t, 2>{1, 1}));
  EXPECT_EQ(stats.taken, (std::array<uint64_t, 2>{1, 1}));
  EXPECT_EQ(stats.foundEmpty, (std::array<uint64_t, 2>{0, 1}));
  EXPECT_EQ(stats.overruns(), 1u);
  EXPECT_EQ(stats.waits, 0u);
  const kz::ListStats after = list.stats();
  // The counters are unsigned, so a sum of 0 means that each one restarted. The peak is 0 too,
  // because held is off the list.
  EXPECT_EQ(after.appended[0] + after.taken[1] + after.foundEmpty[1] + after.peakCount, 0u);
}

TEST(CppStats, MemoryStatsFollowABuffersLife) {
  // The figures cover the whole process, so the test compares differences from this baseline
  // rather than absolute values.
  const kz::MemoryStats before = kz::memoryStats();
  {
    kz::Buffer buffer = kz::Buffer::create(100, 4);
    const kz::MemoryStats during = kz::memoryStats();
    EXPECT_EQ(during.liveBuffers, before.liveBuffers + 1);
    // 100 samples of 4 bytes each add 400 bytes.
    EXPECT_EQ(during.sampleBytes, before.sampleBytes + 400);
    EXPECT_LE(during.recordBytesResident, during.recordBytesReserved);
  }
  const kz::MemoryStats after = kz::memoryStats();
  EXPECT_EQ(after.liveBuffers, before.liveBuffers);
  EXPECT_EQ(after.sampleBytes, before.sampleBytes);
}

TEST(CppStats, AReleasedListIsRefused) {
  kz::List list = kz::List::create();
  const kz::ListRef ref = list.ref();
  // ref does not keep the list alive; it still carries the old handle, which stats() must refuse.
  list.reset();
  try {
    (void)ref.stats();
    FAIL() << "no kz::Error";
  } catch (const kz::Error &error) {
    EXPECT_EQ(error.code(), DM_ERR_BAD_LIST);
  }
}

}  // namespace
