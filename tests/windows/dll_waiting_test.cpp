// The waiting takes and the list's event on Windows, each function reached
// by its ordinal: a waiter sleeps until an append wakes it, a timeout passes
// with nothing taken, and the event is a waitable handle signalled exactly
// while the list holds a buffer.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "dll_support.h"

namespace {

using kz::test::LoadedLibrary;

struct Waiting {
  explicit Waiting(const LoadedLibrary &library)
      : createList(library.byOrdinal<decltype(&kzDmCreateList)>(35)),
        freeList(library.byOrdinal<decltype(&kzDmFreeList)>(39)),
        allocBuffer(library.byOrdinal<decltype(&kzDmAllocBuffer)>(29)),
        freeBuffer(library.byOrdinal<decltype(&kzDmFreeBuffer)>(38)),
        putBuffer(library.byOrdinal<decltype(&kzDmPutBufferToList)>(56)),
        getOwner(library.byOrdinal<decltype(&kzDmGetListHandle)>(47)),
        waitBuffer(library.byOrdinal<decltype(&kzDmWaitBufferFromList)>(88)),
        driverWait(library.byOrdinal<decltype(&drvDmWaitBufferFromListForDriver)>(89)),
        eventOf(library.byOrdinal<decltype(&kzDmGetListEventFd)>(90)) {}

  bool complete() const {
    return createList && freeList && allocBuffer && freeBuffer && putBuffer && getOwner &&
           waitBuffer && driverWait && eventOf;
  }

  decltype(&kzDmCreateList) createList;
  decltype(&kzDmFreeList) freeList;
  decltype(&kzDmAllocBuffer) allocBuffer;
  decltype(&kzDmFreeBuffer) freeBuffer;
  decltype(&kzDmPutBufferToList) putBuffer;
  decltype(&kzDmGetListHandle) getOwner;
  decltype(&kzDmWaitBufferFromList) waitBuffer;
  decltype(&drvDmWaitBufferFromListForDriver) driverWait;
  decltype(&kzDmGetListEventFd) eventOf;
};

class DllWaiting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(library_.get(), nullptr) << "LoadLibrary failed: " << GetLastError();
    ASSERT_TRUE(api_.complete());
    ASSERT_EQ(api_.createList(&list_, 0, "waiting", nullptr), DM_OK);
    ASSERT_EQ(api_.allocBuffer(0, 8, &buffer_), DM_OK);
  }
  void TearDown() override {
    if (buffer_ != nullptr) {
      EXPECT_EQ(api_.freeBuffer(buffer_), DM_OK);
    }
    if (list_ != nullptr) {
      EXPECT_EQ(api_.freeList(list_), DM_OK);
    }
  }

  LoadedLibrary library_;
  const Waiting api_{library_};
  ListHandle list_ = nullptr;
  BufferHandle buffer_ = nullptr;
};

TEST_F(DllWaiting, AWaitingDriverIsWokenByAnAppendAndTakesTheBuffer) {
  BufferHandle taken = nullptr;
  DmStatus status = DM_ERR_BAD_LIST;
  std::thread driver([&] { status = api_.driverWait(list_, DM_WAIT_FOREVER, &taken); });
  Sleep(50);  // most likely asleep by now; if not, it finds the buffer at once
  ASSERT_EQ(api_.putBuffer(list_, buffer_), DM_OK);
  driver.join();
  EXPECT_EQ(status, DM_OK);
  EXPECT_EQ(taken, buffer_);
  ListHandle owner = nullptr;
  ASSERT_EQ(api_.getOwner(buffer_, &owner), DM_OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(owner), DM_IN_DRIVER);
  // The driver's buffer cannot be freed by the application; give it a way back.
  const auto driverPut = library_.byOrdinal<decltype(&drvDmPutBufferToListForDriver)>(21);
  ASSERT_EQ(driverPut(list_, buffer_), DM_OK);
  ASSERT_EQ(api_.waitBuffer(list_, 0, &taken), DM_OK);
  EXPECT_EQ(taken, buffer_);
}

TEST_F(DllWaiting, ATimeoutPassesWithNothingTakenAndNoSooner) {
  BufferHandle taken = buffer_;
  const ULONGLONG before = GetTickCount64();
  ASSERT_EQ(api_.waitBuffer(list_, 60, &taken), DM_OK);
  const ULONGLONG waited = GetTickCount64() - before;
  EXPECT_EQ(taken, nullptr);
  // The tick count has a resolution of about 16 ms.
  EXPECT_GE(waited + 16, 60u);
}

TEST_F(DllWaiting, TheEventIsSignalledExactlyWhileTheListHoldsABuffer) {
  int32_t value = -1;
  ASSERT_EQ(api_.eventOf(list_, &value), DM_OK);
  int32_t again = -1;
  ASSERT_EQ(api_.eventOf(list_, &again), DM_OK);
  EXPECT_EQ(again, value) << "the same event on every call";
  const HANDLE event = LongToHandle(value);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  ASSERT_EQ(api_.putBuffer(list_, buffer_), DM_OK);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "a wait does not reset it";

  BufferHandle taken = nullptr;
  ASSERT_EQ(api_.waitBuffer(list_, 0, &taken), DM_OK);
  EXPECT_EQ(taken, buffer_);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

}  // namespace
