// Calls on a list racing its release on another thread. Each round one
// thread makes a call on the list while another releases it, their starts
// scattered over a few hundred processor cycles so that the call lands
// before, inside and after the release in turn; every round then checks
// that the two results tell one story: either the call came first and the
// release saw what it did, or the release came first and the call was
// refused with 210 and changed nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "kzmem32.h"
#include "lists/list_guard.h"
#include "lists/list_test_support.h"
#include "support/racer.h"

namespace {

using kz::test::Racer;

#if !defined(_WIN32)
// The end of the race that the rounds below reach only now and then: a call
// whose handle check passed just before a release that then ran to its end
// meets the list's lock retired. Its try fails, its count finds the guard
// closed, and it is refused having written nothing of the record but its
// count: the lock's words are as the release left them. (The slot stays out
// of use, its bytes as the release left them, until many releases later.)
TEST(ReleaseRace, ACallThatReachesTheLockOnlyAfterTheReleaseIsRefusedWithoutTakingIt) {
  ListHandle list = nullptr;
  ASSERT_EQ(kzDmCreateList(&list, 0, nullptr, nullptr), DM_OK);
  ASSERT_EQ(kzDmFreeList(list), DM_OK);
  unsigned char lockBefore[sizeof list->lock];
  std::memcpy(lockBefore, &list->lock, sizeof lockBefore);
  const std::uint32_t entered = kz::lists::enteredOf(*list).load();
  {
    kz::lists::ListHold hold(*list);
    EXPECT_FALSE(hold.held());
  }
  EXPECT_EQ(std::memcmp(lockBefore, &list->lock, sizeof lockBefore), 0)
      << "the refused call changed the lock";
  EXPECT_EQ(kz::lists::enteredOf(*list).load(), entered + kz::lists::kCallStep)
      << "the refused call did not come by the counted way";
  EXPECT_NE(entered & kz::lists::kReleasing, 0u);
}
#endif

constexpr int kRounds = 3000;
// The releasing side's stretch is the longer: the other side starts late,
// from a yield.
constexpr int kReleaseSpan = 65536;

ListHandle ownerOf(BufferHandle buffer) {
  ListHandle owner = kz::test::kListSentinel;
  EXPECT_EQ(kzDmGetListHandle(buffer, &owner), DM_OK);
  return owner;
}

// An append racing the release of the empty list it appends to, from the
// application's side and from the driver's. Either the append came first
// (DM_OK; the release then refused with 211 and the buffer is on the list),
// or the release did (DM_OK; the append refused with 210, and the buffer is
// still in its caller's custody and can be freed). Never both DM_OK, which
// would leave the buffer queued on a list that is gone.
TEST(ReleaseRace, AnAppendAndTheReleaseOfItsListTellOneStory) {
  struct Case {
    const char *what;
    DmStatus(KZ_CALL *put)(ListHandle, BufferHandle);
    uintptr_t custody;  // the buffer's custody before the append
  };
  const Case cases[] = {{"application side", kzDmPutBufferToList, 0},
                        {"driver side", drvDmPutBufferToListForDriver, DM_IN_DRIVER}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A list the buffer goes through to reach driver custody and to come
    // back from it.
    kz::test::OwnedList home;
    kz::test::OwnedBuffer owned;
    BufferHandle buffer = owned.get();
    if (c.custody == DM_IN_DRIVER) {
      ASSERT_EQ(kzDmPutBufferToList(home, buffer), DM_OK);
      ASSERT_EQ(drvDmGetBufferFromListForDriver(home, &buffer), DM_OK);
      ASSERT_EQ(buffer, owned.get());
    }
    std::atomic<ListHandle> list{nullptr};
    Racer appender([&] { return c.put(list.load(std::memory_order_relaxed), buffer); });
    for (int round = 1; round <= kRounds; ++round) {
      ListHandle handle = nullptr;
      ASSERT_EQ(kzDmCreateList(&handle, 0, nullptr, nullptr), DM_OK);
      list.store(handle, std::memory_order_relaxed);
      appender.start(round);
      appender.scatterBeforeOwnCall(round, kReleaseSpan);
      const DmStatus released = kzDmFreeList(handle);
      const DmStatus appended = appender.finish(round);
      if (appended == DM_OK) {
        ASSERT_EQ(released, DM_ERR_LIST_NOT_EMPTY) << "round " << round;
        ASSERT_EQ(ownerOf(buffer), handle) << "round " << round;
        BufferHandle taken = nullptr;
        ASSERT_EQ((c.custody == DM_IN_DRIVER ? drvDmGetBufferFromListForDriver
                                             : kzDmGetBufferFromList)(handle, &taken),
                  DM_OK);
        ASSERT_EQ(taken, buffer);
        ASSERT_EQ(kzDmFreeList(handle), DM_OK) << "round " << round;
      } else {
        ASSERT_EQ(appended, DM_ERR_BAD_LIST) << "round " << round;
        ASSERT_EQ(released, DM_OK) << "round " << round;
        ASSERT_EQ(reinterpret_cast<uintptr_t>(ownerOf(buffer)), c.custody) << "round " << round;
      }
    }
    // Both orders are checked in every run: the racer fixes the order of
    // some rounds (support/racer.h) whatever the scheduler does.
    if (c.custody == DM_IN_DRIVER) {
      ASSERT_EQ(drvDmPutBufferToListForDriver(home, buffer), DM_OK);
      ASSERT_EQ(kzDmGetBufferFromList(home, &buffer), DM_OK);
    }
    // Still the application's, whole and freeable (the owner frees it).
    ASSERT_EQ(ownerOf(buffer), nullptr);
  }
}

// The calls that read or take from a list racing its release, on a list
// that holds one buffer which the releasing thread takes just before it
// releases the list. A call that comes after the release is refused with
// 210 and writes nothing; one that comes before succeeds; a take that wins
// the buffer makes the release refuse with 211, and the list then works on.
TEST(ReleaseRace, ReadsAndTakesRacingTheReleaseEndInDmOkOr210) {
  struct Case {
    const char *what;
    // The call; taken is set when it took the buffer.
    DmStatus (*call)(ListHandle list, BufferHandle &taken);
  };
  const Case cases[] = {
      {"plain take",
       [](ListHandle list, BufferHandle &taken) { return kzDmGetBufferFromList(list, &taken); }},
      {"driver-side take",
       [](ListHandle list, BufferHandle &taken) {
         return drvDmGetBufferFromListForDriver(list, &taken);
       }},
      {"waiting take", [](ListHandle list,
                          BufferHandle &taken) { return kzDmWaitBufferFromList(list, 1, &taken); }},
      {"statistics",
       [](ListHandle list, BufferHandle &) {
         KzDmListStats stats{};
         stats.structSize = sizeof stats;
         return kzDmGetListStats(list, &stats, 1);
       }},
      {"event descriptor",
       [](ListHandle list, BufferHandle &) {
         int32_t fd = -1;
         return kzDmGetListEventFd(list, &fd);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kz::test::OwnedBuffer owned;
    std::atomic<ListHandle> list{nullptr};
    BufferHandle taken = kz::test::kBufferSentinel;
    Racer caller([&] { return c.call(list.load(std::memory_order_relaxed), taken); });
    int refused = 0;
    for (int round = 1; round <= kRounds; ++round) {
      ListHandle handle = nullptr;
      ASSERT_EQ(kzDmCreateList(&handle, 0, nullptr, nullptr), DM_OK);
      ASSERT_EQ(kzDmPutBufferToList(handle, owned), DM_OK);
      list.store(handle, std::memory_order_relaxed);
      taken = kz::test::kBufferSentinel;
      caller.start(round);
      caller.scatterBeforeOwnCall(round, kReleaseSpan);
      BufferHandle mine = nullptr;
      ASSERT_EQ(kzDmGetBufferFromList(handle, &mine), DM_OK);
      const DmStatus released = kzDmFreeList(handle);
      const DmStatus called = caller.finish(round);
      if (mine == nullptr) {
        // The racing take had the buffer: the list was not empty when the
        // release looked, or was emptied just before it.
        ASSERT_EQ(called, DM_OK) << "round " << round;
        ASSERT_EQ(taken, owned.get()) << "round " << round;
        if (released == DM_ERR_LIST_NOT_EMPTY) {
          uint32_t count = kz::test::kCountSentinel;
          ASSERT_EQ(kzDmGetListCount(handle, &count), DM_OK);
          ASSERT_EQ(count, 0u);
          ASSERT_EQ(kzDmFreeList(handle), DM_OK);
        } else {
          ASSERT_EQ(released, DM_OK) << "round " << round;
        }
        if (ownerOf(taken) != nullptr) {
          // Taken for the driver: home again through a list of its own.
          kz::test::OwnedList back;
          ASSERT_EQ(drvDmPutBufferToListForDriver(back, taken), DM_OK);
          kz::test::drain(back);
        }
      } else {
        ASSERT_EQ(mine, owned.get());
        ASSERT_EQ(released, DM_OK) << "round " << round;
        if (called == DM_ERR_BAD_LIST) {
          ++refused;
          ASSERT_EQ(taken, kz::test::kBufferSentinel) << "a refused call wrote its result";
        } else {
          ASSERT_EQ(called, DM_OK) << "round " << round;
          ASSERT_TRUE(taken == kz::test::kBufferSentinel || taken == nullptr) << "round " << round;
        }
      }
      ASSERT_EQ(ownerOf(owned), nullptr) << "round " << round;
    }
    EXPECT_GT(refused, 0) << "no call came after the release";
  }
}

// A release that finds its list holding a buffer refuses with 211 and
// changes nothing, also for the appends racing it: none of them is ever
// refused with 210, and each buffer appended is on the list afterwards.
TEST(ReleaseRace, ARefusedReleaseTurnsNoAppendAway) {
  kz::test::OwnedList list;
  kz::test::OwnedBuffer first, second;
  Racer appender([&] { return kzDmPutBufferToList(list, second); });
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_EQ(kzDmPutBufferToList(list, first), DM_OK);
    appender.start(round);
    appender.scatterBeforeOwnCall(round, kReleaseSpan);
    ASSERT_EQ(kzDmFreeList(list), DM_ERR_LIST_NOT_EMPTY) << "round " << round;
    ASSERT_EQ(appender.finish(round), DM_OK) << "round " << round;
    uint32_t count = kz::test::kCountSentinel;
    ASSERT_EQ(kzDmGetListCount(list, &count), DM_OK);
    ASSERT_EQ(count, 2u);
    kz::test::drain(list);
  }
}

}  // namespace
