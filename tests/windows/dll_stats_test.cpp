// The statistics on Windows, each function reached by its ordinal: a list's
// counters follow an append and a take on either side, and the memory
// figures follow a buffer's allocation and release.
#include <gtest/gtest.h>
#include <windows.h>

#include "dll_support.h"

namespace {

using kz::test::LoadedLibrary;

TEST(DllStats, ListAndMemoryStatisticsByOrdinal) {
  LoadedLibrary library;
  ASSERT_NE(library.get(), nullptr);
  const auto createList = library.byOrdinal<decltype(&kzDmCreateList)>(35);
  const auto freeList = library.byOrdinal<decltype(&kzDmFreeList)>(39);
  const auto allocBuffer = library.byOrdinal<decltype(&kzDmAllocBuffer)>(29);
  const auto freeBuffer = library.byOrdinal<decltype(&kzDmFreeBuffer)>(38);
  const auto putBuffer = library.byOrdinal<decltype(&kzDmPutBufferToList)>(56);
  const auto driverTake = library.byOrdinal<decltype(&drvDmGetBufferFromListForDriver)>(11);
  const auto driverPut = library.byOrdinal<decltype(&drvDmPutBufferToListForDriver)>(21);
  const auto take = library.byOrdinal<decltype(&kzDmGetBufferFromList)>(41);
  const auto listStats = library.byOrdinal<decltype(&kzDmGetListStats)>(91);
  const auto memoryStats = library.byOrdinal<decltype(&kzDmGetMemoryStats)>(92);
  // A lookup that failed would leave a null pointer, so the test stops here before calling through
  // one.
  ASSERT_TRUE(createList && freeList && allocBuffer && freeBuffer && putBuffer && driverTake &&
              driverPut && take && listStats && memoryStats);

  // Memory figures are compared with this first reading, not with zero, so whatever the library
  // already holds does not matter. Each statistics structure gets its own size before it is
  // passed.
  KzDmMemoryStats before{};
  before.structSize = sizeof before;
  ASSERT_EQ(memoryStats(&before), DM_OK);
  ListHandle list = nullptr;
  BufferHandle buffer = nullptr, taken = nullptr;
  ASSERT_EQ(createList(&list, 0, "stats", nullptr), DM_OK);
  ASSERT_EQ(allocBuffer(0, 100, &buffer), DM_OK);
  KzDmMemoryStats during{};
  during.structSize = sizeof during;
  ASSERT_EQ(memoryStats(&during), DM_OK);
  EXPECT_EQ(during.liveBuffers, before.liveBuffers + 1);
  EXPECT_EQ(during.liveLists, before.liveLists + 1);
  // The buffer was asked for with 100 samples and adds 200 bytes, two for each sample.
  EXPECT_EQ(during.sampleBytes, before.sampleBytes + 200);
  EXPECT_GE(during.recordBytesReserved, during.recordBytesResident);
  EXPECT_GT(during.recordBytesResident, 0u);

  ASSERT_EQ(putBuffer(list, buffer), DM_OK);
  ASSERT_EQ(driverTake(list, &taken), DM_OK);
  // The driver already holds the only buffer, so this take finds nothing. It still returns DM_OK
  // and reports the empty list by setting taken to null.
  ASSERT_EQ(driverTake(list, &taken), DM_OK);  // empty: an overrun
  ASSERT_EQ(taken, nullptr);
  ASSERT_EQ(driverPut(list, buffer), DM_OK);
  ASSERT_EQ(take(list, &taken), DM_OK);
  ASSERT_EQ(taken, buffer);
  KzDmListStats stats{};
  stats.structSize = sizeof stats;
  // The last argument of 1 clears the counters once they are read. Index 0 counts the
  // application's calls and index 1 the driver's: one append and one take each, and one empty take
  // by the driver.
  ASSERT_EQ(listStats(list, &stats, 1), DM_OK);
  EXPECT_EQ(stats.count, 0u);
  // The buffer was appended twice but was never in the list twice at once, so the peak is 1.
  EXPECT_EQ(stats.peakCount, 1u);
  EXPECT_EQ(stats.appended[0], 1u);
  EXPECT_EQ(stats.appended[1], 1u);
  EXPECT_EQ(stats.taken[0], 1u);
  EXPECT_EQ(stats.taken[1], 1u);
  EXPECT_EQ(stats.foundEmpty[0], 0u);
  EXPECT_EQ(stats.foundEmpty[1], 1u);
  KzDmListStats afterReset{};
  afterReset.structSize = sizeof afterReset;
  ASSERT_EQ(listStats(list, &afterReset, 0), DM_OK);
  // One counter from each group stands for the reset; the sum is zero only if all three were
  // cleared.
  EXPECT_EQ(afterReset.appended[0] + afterReset.taken[1] + afterReset.foundEmpty[1], 0u);

  ASSERT_EQ(freeBuffer(buffer), DM_OK);
  ASSERT_EQ(freeList(list), DM_OK);
  KzDmMemoryStats after{};
  after.structSize = sizeof after;
  ASSERT_EQ(memoryStats(&after), DM_OK);
  // With the buffer freed, both figures must be back at the first reading, which shows that its
  // record and its samples were released.
  EXPECT_EQ(after.liveBuffers, before.liveBuffers);
  EXPECT_EQ(after.sampleBytes, before.sampleBytes);
}

}  // namespace
