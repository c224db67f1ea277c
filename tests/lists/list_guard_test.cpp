// The release guard of a list (lists/list_guard.h): every call that finds
// the list's lock held counts itself in before it waits and out as it
// leaves, on every path, refusals included; a path that left a call counted
// in would make the list's release wait for it for ever. A call that gets
// the lock at its first try is not counted at all. The two counts are 32-bit words
// that wrap: the guard only ever compares them for equality, so the wrap is
// no seam, and each case here starts them just below it, so that the
// case's first count-in wraps them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "kzmem32.h"
#include "lists/list_guard.h"
#include "lists/list_test_support.h"
#include "memory/memory.h"
#include "support/racer.h"

namespace {

using kz::test::OwnedBuffer;
using kz::test::OwnedList;

// Even, as the counts always are while no release has begun.
constexpr std::uint32_t kBelowWrap = 0xFFFFFFFEu;

void startBelowWrap(ListHandle list) {
  kz::lists::enteredOf(*list).store(kBelowWrap, std::memory_order_relaxed);
  kz::lists::leftOf(*list).store(kBelowWrap, std::memory_order_relaxed);
}

// Read under the list's lock, as the release reads them.
struct Counts {
  std::uint32_t entered, left;
};
Counts countsOf(ListHandle list) {
  kz::platform::LockGuard guard(list->lock);
  return {kz::lists::enteredOf(*list).load(std::memory_order_relaxed),
          kz::lists::leftOf(*list).load(std::memory_order_relaxed)};
}

uint32_t waitersOn(ListHandle list) {
  KzDmListStats stats{};
  stats.structSize = sizeof stats;
  EXPECT_EQ(kzDmGetListStats(list, &stats, 0), DM_OK);
  return stats.waiting;
}

// Each path of each call that counts itself in, and the refusals that come
// before the count; each leaves the list empty and its buffer in
// application custody.
TEST(ReleaseGuard, EveryPathOfEveryCallLeavesTheCountsEqualAcrossTheirWrap) {
  struct Case {
    const char *what;
    DmStatus expected;
    DmStatus (*call)(ListHandle list, BufferHandle buffer);
  };
  const Case cases[] = {
      {"an append and a take", DM_OK,
       [](ListHandle list, BufferHandle buffer) {
         BufferHandle taken = nullptr;
         EXPECT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
         const DmStatus status = kzDmGetBufferFromList(list, &taken);
         EXPECT_EQ(taken, buffer);
         return status;
       }},
      {"an append of a bad buffer to a good list", DM_ERR_BAD_BUFFER,
       [](ListHandle list, BufferHandle) {
         return kzDmPutBufferToList(list, reinterpret_cast<BufferHandle>(list));
       }},
      {"a driver-side append of the application's buffer", DM_ERR_BUFFER_IN_USE,
       [](ListHandle list, BufferHandle buffer) {
         return drvDmPutBufferToListForDriver(list, buffer);
       }},
      {"a take from the empty list", DM_OK,
       [](ListHandle list, BufferHandle) {
         BufferHandle taken = kz::test::kBufferSentinel;
         const DmStatus status = kzDmGetBufferFromList(list, &taken);
         EXPECT_EQ(taken, nullptr);
         return status;
       }},
      {"a take into a null address", DM_ERR_BAD_ARGUMENT,
       [](ListHandle list, BufferHandle buffer) {
         EXPECT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
         const DmStatus status = kzDmGetBufferFromList(list, nullptr);
         kz::test::drain(list);
         return status;
       }},
      {"a waiting take that finds a buffer", DM_OK,
       [](ListHandle list, BufferHandle buffer) {
         EXPECT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
         BufferHandle taken = nullptr;
         return kzDmWaitBufferFromList(list, DM_WAIT_FOREVER, &taken);
       }},
      {"a waiting take that times out", DM_OK,
       [](ListHandle list, BufferHandle) {
         BufferHandle taken = kz::test::kBufferSentinel;
         const DmStatus status = drvDmWaitBufferFromListForDriver(list, 1, &taken);
         EXPECT_EQ(taken, nullptr);
         return status;
       }},
      {"a waiting take woken by an append", DM_OK,
       [](ListHandle list, BufferHandle buffer) {
         BufferHandle taken = nullptr;
         DmStatus status = DM_ERR_BAD_LIST;
         std::thread waiter(
             [&] { status = kzDmWaitBufferFromList(list, DM_WAIT_FOREVER, &taken); });
         while (waitersOn(list) == 0) std::this_thread::yield();
         EXPECT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
         waiter.join();
         EXPECT_EQ(taken, buffer);
         return status;
       }},
      {"a waiting take with no memory for the wait state", DM_ERR_LIST_ALLOC,
       [](ListHandle list, BufferHandle) {
         BufferHandle taken = kz::test::kBufferSentinel;
         kz::memory::fault::failAllocation(1, true);
         const DmStatus status = kzDmWaitBufferFromList(list, 1, &taken);
         kz::memory::fault::disarm();
         EXPECT_EQ(taken, kz::test::kBufferSentinel);
         return status;
       }},
      {"the event descriptor", DM_OK,
       [](ListHandle list, BufferHandle) {
         int32_t fd = -1;
         return kzDmGetListEventFd(list, &fd);
       }},
      {"the event descriptor with no memory for the wait state", DM_ERR_LIST_ALLOC,
       [](ListHandle list, BufferHandle) {
         int32_t fd = -1;
         kz::memory::fault::failAllocation(1, true);
         const DmStatus status = kzDmGetListEventFd(list, &fd);
         kz::memory::fault::disarm();
         EXPECT_EQ(fd, -1);
         return status;
       }},
      {"the event descriptor into a null address", DM_ERR_BAD_ARGUMENT,
       [](ListHandle list, BufferHandle) { return kzDmGetListEventFd(list, nullptr); }},
      {"the statistics, reset", DM_OK,
       [](ListHandle list, BufferHandle) {
         KzDmListStats stats{};
         stats.structSize = sizeof stats;
         return kzDmGetListStats(list, &stats, 1);
       }},
      {"the statistics of a wrong size", DM_ERR_BAD_ARGUMENT,
       [](ListHandle list, BufferHandle) {
         KzDmListStats stats{};
         stats.structSize = 3;
         return kzDmGetListStats(list, &stats, 0);
       }},
      {"a release refused while the list holds a buffer", DM_ERR_LIST_NOT_EMPTY,
       [](ListHandle list, BufferHandle buffer) {
         EXPECT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
         const DmStatus status = kzDmFreeList(list);
         kz::test::drain(list);
         return status;
       }},
  };
  // Each case twice: with the lock free, and with its first lock found held
  // by another thread, which leaves it once the call has counted itself in
  // (or has returned without taking the lock), so that the call takes the
  // counted way.
  for (const bool lockHeld : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(lockHeld ? "its first lock found held" : "the lock free");
      OwnedList list;
      OwnedBuffer buffer;
      ListHandle handle = list;
      startBelowWrap(list);
      std::atomic<bool> returned{false};
      std::thread holder;
      if (lockHeld) {
        std::promise<void> holding;
        std::future<void> held = holding.get_future();
        holder = std::thread([&] {
          kz::platform::enterLock(handle->lock);
          holding.set_value();
          while (kz::lists::enteredOf(*handle).load() == kBelowWrap && !returned.load()) {
            std::this_thread::yield();
          }
          kz::platform::leaveLock(handle->lock);
        });
        held.wait();
      }
      const DmStatus status = c.call(list, buffer);
      returned.store(true);
      if (holder.joinable()) holder.join();
      ASSERT_EQ(status, c.expected);
#if !defined(_WIN32)
      // Left on every path: a thread of its own finds the lock free (the
      // calling thread would enter it again even if the call had kept it).
      EXPECT_TRUE(std::async(std::launch::async,
                             [&] {
                               if (!kz::platform::tryEnterLock(handle->lock)) return false;
                               kz::platform::leaveLock(handle->lock);
                               return true;
                             })
                      .get())
          << "the call kept the list's lock";
#endif
      const Counts counts = countsOf(list);
      EXPECT_EQ(counts.entered, counts.left) << "a call is still counted in";
      EXPECT_EQ(counts.entered & kz::lists::kReleasing, 0u);
      ListHandle owner = kz::test::kListSentinel;
      ASSERT_EQ(kzDmGetListHandle(buffer, &owner), DM_OK);
      ASSERT_EQ(owner, nullptr);
      // OwnedList's release at the end must not wait.
    }
  }
}

// The paths that only a race reaches, with the counts at the wrap: an
// append whose buffer another append claims between its custody test and
// the lock (205 under the lock), and an append that meets the release
// (refused with 210 after it counted itself in, or waited for). Every round
// ends with equal counts, or with the release gone through.
TEST(ReleaseGuard, RacingPathsLeaveTheCountsEqualAcrossTheirWrap) {
  constexpr int kRounds = 2000;
  {
    OwnedList list;
    OwnedBuffer buffer;
    kz::test::Racer other([&] { return kzDmPutBufferToList(list, buffer); });
    for (int round = 1; round <= kRounds; ++round) {
      startBelowWrap(list);
      other.start(round);
      other.scatterBeforeOwnCall(round, 512);
      const DmStatus mine = kzDmPutBufferToList(list, buffer);
      const DmStatus theirs = other.finish(round);
      ASSERT_TRUE((mine == DM_OK) != (theirs == DM_OK)) << mine << " " << theirs;
      const Counts counts = countsOf(list);
      ASSERT_EQ(counts.entered, counts.left) << "round " << round;
      kz::test::drain(list);
    }
  }
  OwnedBuffer buffer;
  std::atomic<ListHandle> list{nullptr};
  kz::test::Racer appender(
      [&] { return kzDmPutBufferToList(list.load(std::memory_order_relaxed), buffer); });
  for (int round = 1; round <= kRounds; ++round) {
    ListHandle handle = nullptr;
    ASSERT_EQ(kzDmCreateList(&handle, 0, nullptr, nullptr), DM_OK);
    startBelowWrap(handle);
    list.store(handle, std::memory_order_relaxed);
    appender.start(round);
    appender.scatterBeforeOwnCall(round, 4096);
    const DmStatus released = kzDmFreeList(handle);
    const DmStatus appended = appender.finish(round);
    if (appended == DM_OK) {
      ASSERT_EQ(released, DM_ERR_LIST_NOT_EMPTY) << "round " << round;
      const Counts counts = countsOf(handle);
      ASSERT_EQ(counts.entered, counts.left) << "round " << round;
      kz::test::drain(handle);
      ASSERT_EQ(kzDmFreeList(handle), DM_OK) << "round " << round;
    } else {
      ASSERT_EQ(appended, DM_ERR_BAD_LIST) << "round " << round;
      ASSERT_EQ(released, DM_OK) << "round " << round;
    }
  }
}

#if !defined(_WIN32)
// The state letter of thread tid of this process, as the kernel shows it
// ('S' while it sleeps in a system call).
char stateOfThread(long tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::string::size_type end = line.rfind(')');
  return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
}

// An append or a take that gets the lock at its first try must wake a
// thread that sleeps for the lock, as every leave must: here the thread that
// held the lock before it has stored its leave and not yet come to its wake
// (preempted there, say), so the call's own leave is the only one that
// finds the sleeper. The sleeper is an append of a thread of its own; it
// must get through while the earlier holder's wake is still to come.
TEST(ListLockSleepers, AFastPutOrTakeWakesAThreadSleepingForTheLock) {
  struct Case {
    const char *what;
    int buffersBefore;  // queued before the sleeper comes; two keep the take fast
    DmStatus (*call)(ListHandle list, BufferHandle spare);
  };
  const Case cases[] = {
      {"an append", 0,
       [](ListHandle list, BufferHandle spare) { return kzDmPutBufferToList(list, spare); }},
      {"a take", 2,
       [](ListHandle list, BufferHandle) {
         BufferHandle taken = nullptr;
         const DmStatus status = kzDmGetBufferFromList(list, &taken);
         EXPECT_NE(taken, nullptr);
         return status;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    OwnedBuffer sleepers, spare;
    std::vector<OwnedBuffer> queued(2);
    OwnedList list;  // drained before the buffers go
    for (int i = 0; i < c.buffersBefore; ++i) {
      ASSERT_EQ(kzDmPutBufferToList(list, queued[static_cast<std::size_t>(i)]), DM_OK);
    }
    ListHandle handle = list;
    kz::platform::enterLock(handle->lock);
    const std::uint32_t enteredBefore = kz::lists::enteredOf(*handle).load();
    std::promise<long> tidOfSleeper;
    std::future<long> tid = tidOfSleeper.get_future();
    std::future<DmStatus> slept = std::async(std::launch::async, [&] {
      tidOfSleeper.set_value(static_cast<long>(syscall(SYS_gettid)));
      return kzDmPutBufferToList(handle, sleepers);
    });
    // Counted in (so past everything but the lock) and asleep in the kernel.
    const long sleeper = tid.get();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (
        (kz::lists::enteredOf(*handle).load() == enteredBefore || stateOfThread(sleeper) != 'S') &&
        std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::yield();
    }
    if (stateOfThread(sleeper) != 'S') {
      kz::platform::leaveLock(handle->lock);
      EXPECT_EQ(slept.get(), DM_OK);
      FAIL() << "the append never slept for the lock";
    }
    // The earlier holder's leave, its wake held back.
    ASSERT_TRUE(kz::platform::leaveLockHeldOnce(handle->lock)) << "nobody sleeps for the lock";
    EXPECT_EQ(c.call(list, spare), DM_OK);
    const bool through = slept.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    kz::platform::wakeAfterLeave(handle->lock);
    EXPECT_TRUE(through) << "the call left the sleeper asleep";
    EXPECT_EQ(slept.get(), DM_OK);
  }
}
#endif

}  // namespace
