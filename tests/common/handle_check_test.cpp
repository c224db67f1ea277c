// The handle checks refuse everything that is not the first byte of a live
// record of the expected kind, without reading memory that is not the
// library's and without writing anything.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/handle_check.h"
#include "kzmem32.h"

namespace {

// A live list record made the way list creation makes one, so that these
// tests need no more than the record memory.
struct ListSlot {
  ListSlot() : record(static_cast<ListRecord *>(kz::memory::listRecords().allocate())) {
    record->recordSize = sizeof(ListRecord);
    record->self = record;
  }
  ~ListSlot() {
    record->recordSize = 0;
    record->self = nullptr;
    kz::memory::listRecords().release(record);
  }
  ListRecord *record;
};

class HandleCheck : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kzDmAllocBuffer(0, 16, &live), DM_OK);
    ASSERT_EQ(kzDmAllocBuffer(0, 16, &released), DM_OK);
    ASSERT_EQ(kzDmFreeBuffer(released), DM_OK);
    forged.recordSize = sizeof(BufferRecord);
    forged.self = &forged;
    forgedList.recordSize = sizeof(ListRecord);
    forgedList.self = &forgedList;
  }
  void TearDown() override { EXPECT_EQ(kzDmFreeBuffer(live), DM_OK); }

  std::vector<BufferHandle> badBufferHandles() {
    std::vector<BufferHandle> handles = {
        nullptr,
        &forged,
        released,
        reinterpret_cast<BufferHandle>(reinterpret_cast<char *>(live) + 1),
        reinterpret_cast<BufferHandle>(reinterpret_cast<char *>(live) + 8),
        reinterpret_cast<BufferHandle>(reinterpret_cast<char *>(live) + sizeof(BufferRecord) / 2),
        reinterpret_cast<BufferHandle>(list.record),
        reinterpret_cast<BufferHandle>(&live->self),
    };
    std::mt19937_64 random(20261222);
    for (int i = 0; i < 256; ++i) handles.push_back(reinterpret_cast<BufferHandle>(random()));
    for (uintptr_t value :
         {uintptr_t{1}, uintptr_t{0xFFFFFFFF}, ~uintptr_t{0}, ~uintptr_t{0} - 95}) {
      handles.push_back(reinterpret_cast<BufferHandle>(value));
    }
    for (uintptr_t alias : aliasesAboveTheAddressBits(live)) {
      handles.push_back(reinterpret_cast<BufferHandle>(alias));
    }
    return handles;
  }

  // A live record's address with bits set above the address width of user
  // space, the kernel's half included: the directory finds the record's own
  // chunk under each of them, and the check must still refuse it.
  static std::vector<uintptr_t> aliasesAboveTheAddressBits(const void *record) {
    std::vector<uintptr_t> aliases;
    if constexpr (sizeof(void *) == 8) {
      const auto address = reinterpret_cast<uintptr_t>(record);
      for (unsigned bit : {48u, 52u, 56u, 62u, 63u}) {
        aliases.push_back(address | (uint64_t{1} << bit));
      }
      aliases.push_back(address | ~((uint64_t{1} << 48) - 1));
    }
    return aliases;
  }

  BufferHandle live = nullptr;
  BufferHandle released = nullptr;
  BufferRecord forged{};
  ListRecord forgedList{};
  ListSlot list;
};

TEST_F(HandleCheck, PassesLiveRecordsOfTheirOwnKind) {
  EXPECT_TRUE(kz::common::isLiveBuffer(live));
  EXPECT_TRUE(kz::common::isLiveList(list.record));
}

TEST_F(HandleCheck, RefusesEveryOtherBufferHandle) {
  const BufferRecord forgedBefore = forged;
  const BufferRecord liveBefore = *live;
  for (BufferHandle handle : badBufferHandles()) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(handle));
    EXPECT_FALSE(kz::common::isLiveBuffer(handle));
    EXPECT_EQ(kzDmFreeBuffer(handle), DM_ERR_BAD_BUFFER);
  }
  EXPECT_EQ(std::memcmp(&forgedBefore, &forged, sizeof forged), 0);
  EXPECT_EQ(std::memcmp(&liveBefore, live, sizeof liveBefore), 0);
}

TEST_F(HandleCheck, RefusesEveryOtherListHandle) {
  std::vector<ListHandle> handles = {
      nullptr,
      &forgedList,
      reinterpret_cast<ListHandle>(live),
      reinterpret_cast<ListHandle>(released),
      reinterpret_cast<ListHandle>(reinterpret_cast<char *>(list.record) + 8),
  };
  for (BufferHandle handle : badBufferHandles()) {
    handles.push_back(reinterpret_cast<ListHandle>(handle));
  }
  for (uintptr_t alias : aliasesAboveTheAddressBits(list.record)) {
    handles.push_back(reinterpret_cast<ListHandle>(alias));
  }
  for (ListHandle handle : handles) {
    if (handle == list.record) continue;
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(handle));
    EXPECT_FALSE(kz::common::isLiveList(handle));
  }
}

// A record whose size field was damaged no longer passes, even in place.
TEST_F(HandleCheck, NeedsTheKindsRecordSize) {
  live->recordSize = sizeof(BufferRecord) - 1;
  EXPECT_FALSE(kz::common::isLiveBuffer(live));
  EXPECT_EQ(kzDmFreeBuffer(live), DM_ERR_BAD_BUFFER);
  live->recordSize = sizeof(BufferRecord);
  EXPECT_TRUE(kz::common::isLiveBuffer(live));
}

// A released record whose bytes are written back whole, its self and
// recordSize included, is still refused: the check asks the pool, whose
// bookkeeping callers cannot write. Nothing is written and nothing crashes.
TEST(ForgedReleasedRecords, AreRefusedByEveryOperationAndChangeNothing) {
  BufferHandle buffer = nullptr;
  ASSERT_EQ(kzDmMallocBuffer(0, 0, 100, &buffer), DM_OK);
  const BufferRecord bufferBytes = *buffer;
  ASSERT_EQ(kzDmFreeBuffer(buffer), DM_OK);
  std::memcpy(static_cast<void *>(buffer), &bufferBytes, sizeof bufferBytes);

  ListHandle list = nullptr;
  ASSERT_EQ(kzDmCreateList(&list, 0, "forged", nullptr), DM_OK);
  ListRecord listBytes;
  std::memcpy(static_cast<void *>(&listBytes), list, sizeof listBytes);
  ASSERT_EQ(kzDmFreeList(list), DM_OK);
  std::memcpy(static_cast<void *>(list), &listBytes, sizeof listBytes);

  BufferHandle held = nullptr;
  ASSERT_EQ(kzDmMallocBuffer(0, 0, 16, &held), DM_OK);
  ListHandle liveList = nullptr;
  ASSERT_EQ(kzDmCreateList(&liveList, 0, nullptr, nullptr), DM_OK);
  constexpr uint32_t kUntouched = 0xC0FFEE;
  uint32_t value = kUntouched;
  BufferHandle taken = held;
  BufferHandle resized = buffer;
  struct Row {
    const char *what;
    DmStatus status;
    DmStatus expected;
  };
  const Row rows[] = {
      {"buffer size", kzDmGetBufferSize(buffer, &value), DM_ERR_BAD_BUFFER},
      {"valid samples", kzDmGetValidSamples(buffer, &value), DM_ERR_BAD_BUFFER},
      {"resize", kzDmReMallocBuffer(0, 0, 200, &resized), DM_ERR_BAD_BUFFER},
      {"put the buffer", kzDmPutBufferToList(liveList, buffer), DM_ERR_BAD_BUFFER},
      {"free the buffer", kzDmFreeBuffer(buffer), DM_ERR_BAD_BUFFER},
      {"list count", kzDmGetListCount(list, &value), DM_ERR_BAD_LIST},
      {"put into the list", kzDmPutBufferToList(list, held), DM_ERR_BAD_LIST},
      {"take from the list", kzDmGetBufferFromList(list, &taken), DM_ERR_BAD_LIST},
      {"free the list", kzDmFreeList(list), DM_ERR_BAD_LIST},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.status, row.expected);
  }
  EXPECT_EQ(value, kUntouched);
  EXPECT_EQ(taken, held);
  EXPECT_EQ(resized, buffer);
  EXPECT_EQ(std::memcmp(buffer, &bufferBytes, sizeof bufferBytes), 0);
  EXPECT_EQ(std::memcmp(list, &listBytes, sizeof listBytes), 0);
  EXPECT_EQ(held->owner, 0u);
  EXPECT_EQ(kzDmGetListCount(liveList, &value), DM_OK);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(kzDmFreeList(liveList), DM_OK);
  // The forged bytes are cleared again so that no later test meets them.
  std::memset(static_cast<void *>(buffer), 0, sizeof bufferBytes);
  std::memset(static_cast<void *>(list), 0, sizeof listBytes);
  EXPECT_EQ(kzDmFreeBuffer(held), DM_OK);
}

}  // namespace
