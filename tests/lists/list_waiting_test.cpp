// The waiting takes and the list's event descriptor: a waiter woken by an
// append, the clock, or the list's release; several waiters sharing the
// buffers of one list; the descriptor following the list's emptiness.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "kzmem32.h"
#include "lists/list_test_support.h"
#include "lists/list_waiting.h"
#include "memory/memory.h"
#include "platform/platform.h"
#include "support/every_descriptor_taken.h"

namespace {

using kz::test::kBufferSentinel;
using kz::test::OwnedBuffer;
using kz::test::OwnedList;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using WaitFunction = DmStatus (*)(ListHandle, uint32_t, BufferHandle *);

struct Side {
  const char *name;
  WaitFunction wait;
  uintptr_t custody;  // what the taken buffer's owner becomes
};
const Side kSides[] = {{"application", kzDmWaitBufferFromList, 0},
                       {"driver", drvDmWaitBufferFromListForDriver, DM_IN_DRIVER}};

// Threads counted in as waiters on list, read under its lock as the
// library reads it.
uint32_t waitersOn(ListHandle list) {
  kz::platform::LockGuard guard(list->lock);
  kz::lists::WaitState *state = kz::lists::stateOf(kz::lists::watchWord(*list));
  return state == nullptr ? 0 : state->waiters;
}

// Until n threads sleep on list (or, should they never, for long enough to
// fail the test rather than hang it).
void untilWaiting(ListHandle list, uint32_t n) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (waitersOn(list) < n && Clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(waitersOn(list), n);
}

// Appends a buffer that the application holds (driver = false) or, taking
// it through the driver's side first, one that the driver holds.
DmStatus putAs(bool driver, ListHandle list, BufferHandle buffer) {
  return driver ? drvDmPutBufferToListForDriver(list, buffer) : kzDmPutBufferToList(list, buffer);
}

std::chrono::nanoseconds threadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// ---- Refusals ---------------------------------------------------------------

TEST(WaitingRefusals, BadListsAreRefusedWith210AndNothingWritten) {
  OwnedBuffer buffer;
  ListHandle released = nullptr;
  ASSERT_EQ(kzDmCreateList(&released, 0, nullptr, nullptr), DM_OK);
  ASSERT_EQ(kzDmFreeList(released), DM_OK);
  const ListHandle bad[] = {nullptr, released, reinterpret_cast<ListHandle>(buffer.get()),
                            reinterpret_cast<ListHandle>(0x1000)};
  for (ListHandle list : bad) {
    for (const Side &side : kSides) {
      for (uint32_t timeout : {0u, 20u, DM_WAIT_FOREVER}) {
        BufferHandle out = kBufferSentinel;
        EXPECT_EQ(side.wait(list, timeout, &out), DM_ERR_BAD_LIST) << side.name << timeout;
        EXPECT_EQ(out, kBufferSentinel);
      }
    }
    int32_t fd = 77;
    EXPECT_EQ(kzDmGetListEventFd(list, &fd), DM_ERR_BAD_LIST);
    EXPECT_EQ(fd, 77);
  }
}

TEST(WaitingRefusals, ANullResultAddressIsRefusedWith219AndTheBufferStaysQueued) {
  OwnedBuffer buffer;
  OwnedList list;
  ASSERT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
  for (const Side &side : kSides) {
    for (uint32_t timeout : {0u, 20u, DM_WAIT_FOREVER}) {
      EXPECT_EQ(side.wait(list, timeout, nullptr), DM_ERR_BAD_ARGUMENT) << side.name << timeout;
      EXPECT_EQ(buffer.get()->owner, reinterpret_cast<uintptr_t>(list.get()));
    }
  }
  EXPECT_EQ(kzDmGetListEventFd(list, nullptr), DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(kz::lists::watchWord(*list), 0u) << "a refused call made a wait state";
}

TEST(WaitingRefusals, NoMemoryForTheWaitStateIs209WithNothingWritten) {
  OwnedList list;
  BufferHandle out = kBufferSentinel;
  int32_t fd = 77;
  kz::memory::fault::failAllocation(1, true);
  EXPECT_EQ(kzDmWaitBufferFromList(list, 10, &out), DM_ERR_LIST_ALLOC);
  EXPECT_EQ(kzDmGetListEventFd(list, &fd), DM_ERR_LIST_ALLOC);
  kz::memory::fault::disarm();
  EXPECT_EQ(out, kBufferSentinel);
  EXPECT_EQ(fd, 77);
  // With memory again, both work.
  EXPECT_EQ(kzDmWaitBufferFromList(list, 1, &out), DM_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(kzDmGetListEventFd(list, &fd), DM_OK);
}

// ---- One waiter ---------------------------------------------------------------

TEST(Waiting, ATimeoutOfZeroIsAPlainTake) {
  for (const Side &side : kSides) {
    OwnedBuffer a, b;
    OwnedList list;
    BufferHandle out = kBufferSentinel;
    EXPECT_EQ(side.wait(list, 0, &out), DM_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(kz::lists::watchWord(*list), 0u) << "a plain take made a wait state";
    ASSERT_EQ(kzDmPutBufferToList(list, a), DM_OK);
    ASSERT_EQ(kzDmPutBufferToList(list, b), DM_OK);
    EXPECT_EQ(side.wait(list, 0, &out), DM_OK);
    EXPECT_EQ(out, a.get()) << side.name;
    EXPECT_EQ(a.get()->owner, side.custody);
    if (side.custody == DM_IN_DRIVER) {
      EXPECT_EQ(drvDmPutBufferToListForDriver(list, a), DM_OK);
    }
  }
}

TEST(Waiting, AQueuedBufferIsTakenAtOnceWhateverTheTimeout) {
  OwnedBuffer a;
  OwnedList list;
  ASSERT_EQ(kzDmPutBufferToList(list, a), DM_OK);
  BufferHandle out = nullptr;
  const auto start = Clock::now();
  EXPECT_EQ(kzDmWaitBufferFromList(list, DM_WAIT_FOREVER, &out), DM_OK);
  EXPECT_EQ(out, a.get());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

// A waiter woken by an append gets the buffer in its side's custody; the
// buffer was appended by the other side, as a buffer's round trip goes.
TEST(Waiting, AnAppendWakesAWaiterThatTakesTheBufferIntoItsCustody) {
  for (const Side &side : kSides) {
    for (uint32_t timeout : {DM_WAIT_FOREVER, 60'000u}) {
      SCOPED_TRACE(side.name);
      OwnedBuffer buffer;
      OwnedList list;
      const bool driverPuts = side.custody == 0;
      if (driverPuts) {
        OwnedList staging;
        BufferHandle out = nullptr;
        ASSERT_EQ(kzDmPutBufferToList(staging, buffer), DM_OK);
        ASSERT_EQ(drvDmGetBufferFromListForDriver(staging, &out), DM_OK);
      }
      BufferHandle taken = kBufferSentinel;
      DmStatus status = 1;
      std::thread waiter([&] { status = side.wait(list, timeout, &taken); });
      untilWaiting(list, 1);
      EXPECT_EQ(taken, kBufferSentinel) << "written before the wait ended";
      ASSERT_EQ(putAs(driverPuts, list, buffer), DM_OK);
      waiter.join();
      EXPECT_EQ(status, DM_OK);
      EXPECT_EQ(taken, buffer.get());
      EXPECT_EQ(buffer.get()->owner, side.custody);
      EXPECT_EQ(waitersOn(list), 0u);
      if (side.custody == DM_IN_DRIVER) {
        ASSERT_EQ(drvDmPutBufferToListForDriver(list, buffer), DM_OK);
      }
    }
  }
}

// The time passes with the list empty: DM_OK, null, no sooner than asked and
// not much later, and the sleeping thread used next to no processor time.
TEST(Waiting, ATimeoutReturnsNullAfterAtLeastTheTimeWithoutSpinning) {
  for (const Side &side : kSides) {
    for (uint32_t timeout : {1u, 150u}) {
      OwnedList list;
      BufferHandle out = kBufferSentinel;
      const auto cpuBefore = threadCpuTime();
      const auto start = Clock::now();
      EXPECT_EQ(side.wait(list, timeout, &out), DM_OK);
      const auto elapsed = Clock::now() - start;
      const auto cpu = threadCpuTime() - cpuBefore;
      EXPECT_EQ(out, nullptr);
      EXPECT_GE(elapsed, milliseconds(timeout)) << side.name;
      EXPECT_LT(elapsed, milliseconds(timeout + 1000)) << side.name;
      if (timeout > 100) {
        EXPECT_LT(cpu, milliseconds(timeout / 10)) << side.name;
      }
      EXPECT_EQ(waitersOn(list), 0u);
    }
  }
}

// ---- Many waiters ---------------------------------------------------------

// Waiters take until the list is released; one producer appends buffers
// numbered in order. Every buffer is taken once, each waiter sees its
// buffers in the order they were appended, and the release ends them all.
TEST(ManyWaiters, EachBufferGoesToOneWaiterInTheListsOrder) {
  constexpr int kWaiters = 4;
  constexpr int kRounds = 2000;
  constexpr int kBuffers = 8;
  ListHandle list = nullptr;
  ASSERT_EQ(kzDmCreateList(&list, 0, nullptr, nullptr), DM_OK);
  OwnedList returns;
  std::vector<std::unique_ptr<OwnedBuffer>> buffers;
  for (int i = 0; i < kBuffers; ++i) buffers.push_back(std::make_unique<OwnedBuffer>());
  std::atomic<int> taken{0};
  std::vector<std::vector<int32_t>> seen(kWaiters);
  std::vector<DmStatus> last(kWaiters, DM_OK);
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&, w] {
      const Side &side = kSides[w % 2];
      for (;;) {
        BufferHandle buffer = nullptr;
        const DmStatus status = side.wait(list, DM_WAIT_FOREVER, &buffer);
        if (status != DM_OK || buffer == nullptr) {
          last[w] = status;
          return;
        }
        int32_t sequence = 0, unused = 0;
        kzDmGetExtraBytes(buffer, &sequence, &unused);
        seen[w].push_back(sequence);
        // Back to the producer through the other list, from either side.
        const bool driver = side.custody == DM_IN_DRIVER;
        if (putAs(driver, returns, buffer) != DM_OK) last[w] = 1;
        taken.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  untilWaiting(list, kWaiters);
  // The producer circulates kBuffers buffers: it takes one back (from
  // either side's custody), numbers it and appends it.
  int next = 0;
  for (int i = 0; i < kBuffers; ++i) {
    ASSERT_EQ(kzDmSetExtraBytes(*buffers[i], next++, 0), DM_OK);
    ASSERT_EQ(kzDmPutBufferToList(list, *buffers[i]), DM_OK);
  }
  while (next < kRounds) {
    BufferHandle back = nullptr;
    ASSERT_EQ(kzDmWaitBufferFromList(returns, DM_WAIT_FOREVER, &back), DM_OK);
    const bool driver = back->owner == DM_IN_DRIVER;
    ASSERT_EQ(kzDmSetExtraBytes(back, next++, 0), DM_OK);
    ASSERT_EQ(putAs(driver, list, back), DM_OK);
  }
  while (taken.load() < kRounds) std::this_thread::sleep_for(milliseconds(1));
  untilWaiting(list, kWaiters);
  ASSERT_EQ(kzDmFreeList(list), DM_OK);
  for (std::thread &t : waiters) t.join();

  std::map<int32_t, int> deliveries;
  for (int w = 0; w < kWaiters; ++w) {
    EXPECT_EQ(last[w], DM_ERR_BAD_LIST) << "waiter " << w;
    for (std::size_t i = 1; i < seen[w].size(); ++i) {
      EXPECT_LT(seen[w][i - 1], seen[w][i]) << "waiter " << w << " out of order";
    }
    for (int32_t s : seen[w]) ++deliveries[s];
  }
  ASSERT_EQ(deliveries.size(), std::size_t{kRounds});
  for (const auto &[sequence, times] : deliveries) EXPECT_EQ(times, 1) << sequence;
  // Back in application custody for the owners to free.
  BufferHandle back = nullptr;
  do {
    ASSERT_EQ(kzDmGetBufferFromList(returns, &back), DM_OK);
  } while (back != nullptr);
}

// ---- Release ----------------------------------------------------------------

// Every waiter wakes and returns 210 with its storage untouched; the
// release neither waits for the timeouts nor leaves anyone blocked.
TEST(ReleaseWhileWaiting, WakesEveryWaiterWith210) {
  constexpr int kWaiters = 6;
  const uint32_t statesBefore = kz::lists::listsWithWaitState.load();
  ListHandle list = nullptr;
  ASSERT_EQ(kzDmCreateList(&list, 0, nullptr, nullptr), DM_OK);
  int32_t fd = -1;
  ASSERT_EQ(kzDmGetListEventFd(list, &fd), DM_OK);
  std::vector<DmStatus> status(kWaiters, DM_OK);
  std::vector<BufferHandle> out(kWaiters, kBufferSentinel);
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&, w] {
      status[w] = kSides[w % 2].wait(list, w < 3 ? DM_WAIT_FOREVER : 600'000u, &out[w]);
    });
  }
  untilWaiting(list, kWaiters);
  const auto start = Clock::now();
  ASSERT_EQ(kzDmFreeList(list), DM_OK);
  for (std::thread &t : waiters) t.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  for (int w = 0; w < kWaiters; ++w) {
    EXPECT_EQ(status[w], DM_ERR_BAD_LIST) << w;
    EXPECT_EQ(out[w], kBufferSentinel) << w;
  }
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor outlived its list";
  EXPECT_EQ(errno, EBADF);
  // Every other list's appends go back to learning from the count alone.
  EXPECT_EQ(kz::lists::listsWithWaitState.load(), statesBefore);
}

// A list that still holds a buffer is not released: its wait state and
// descriptor stay as they were.
TEST(ReleaseWhileWaiting, ARefusedReleaseKeepsTheWaitStateAndTheDescriptor) {
  OwnedBuffer buffer;
  OwnedList list;
  int32_t fd = -1;
  ASSERT_EQ(kzDmGetListEventFd(list, &fd), DM_OK);
  ASSERT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
  const uintptr_t word = kz::lists::watchWord(*list);
  EXPECT_EQ(kzDmFreeList(list), DM_ERR_LIST_NOT_EMPTY);
  EXPECT_EQ(kz::lists::watchWord(*list), word);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  BufferHandle out = nullptr;
  EXPECT_EQ(kzDmWaitBufferFromList(list, DM_WAIT_FOREVER, &out), DM_OK);
  EXPECT_EQ(out, buffer.get());
}

// ---- The event descriptor -------------------------------------------------

bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(EventDescriptor, IsReadableExactlyWhileTheListHoldsABuffer) {
  OwnedBuffer a, b;
  OwnedList list;
  int32_t fd = -1;
  ASSERT_EQ(kzDmGetListEventFd(list, &fd), DM_OK);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readable(fd));
  ASSERT_EQ(kzDmPutBufferToList(list, a), DM_OK);
  EXPECT_TRUE(readable(fd));
  ASSERT_EQ(kzDmPutBufferToList(list, b), DM_OK);
  EXPECT_TRUE(readable(fd));
  BufferHandle out = nullptr;
  ASSERT_EQ(kzDmGetBufferFromList(list, &out), DM_OK);
  EXPECT_TRUE(readable(fd)) << "cleared while a buffer is left";
  // The waiting take and the driver's take clear it as the plain one does.
  ASSERT_EQ(kzDmWaitBufferFromList(list, 100, &out), DM_OK);
  EXPECT_FALSE(readable(fd)) << "still readable after the last take";
  ASSERT_EQ(kzDmPutBufferToList(list, a), DM_OK);
  EXPECT_TRUE(readable(fd)) << "not readable again after the next append";
  ASSERT_EQ(drvDmGetBufferFromListForDriver(list, &out), DM_OK);
  EXPECT_FALSE(readable(fd));
  ASSERT_EQ(drvDmPutBufferToListForDriver(list, a), DM_OK);
  EXPECT_TRUE(readable(fd));
}

TEST(EventDescriptor, IsTheSameOnEveryCallNonblockingAndNotInherited) {
  OwnedList list, other;
  int32_t fd = -1, again = -1, theOther = -1;
  ASSERT_EQ(kzDmGetListEventFd(list, &fd), DM_OK);
  ASSERT_EQ(kzDmGetListEventFd(list, &again), DM_OK);
  ASSERT_EQ(kzDmGetListEventFd(other, &theOther), DM_OK);
  EXPECT_EQ(fd, again);
  EXPECT_NE(fd, theOther);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(EventDescriptor, AskedForOnAListThatHoldsABufferIsReadableAtOnce) {
  OwnedBuffer a;
  OwnedList list;
  ASSERT_EQ(kzDmPutBufferToList(list, a), DM_OK);
  int32_t fd = -1;
  ASSERT_EQ(kzDmGetListEventFd(list, &fd), DM_OK);
  EXPECT_TRUE(readable(fd));
}

TEST(EventDescriptor, IsClosedWhenTheListIsReleased) {
  ListHandle list = nullptr;
  ASSERT_EQ(kzDmCreateList(&list, 0, nullptr, nullptr), DM_OK);
  int32_t fd = -1;
  ASSERT_EQ(kzDmGetListEventFd(list, &fd), DM_OK);
  ASSERT_NE(fcntl(fd, F_GETFD), -1);
  ASSERT_EQ(kzDmFreeList(list), DM_OK);
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// A poll on the descriptor sleeps until another thread appends.
TEST(EventDescriptor, APollWakesOnAnAppendFromAnotherThread) {
  OwnedBuffer a;
  OwnedList list;
  int32_t fd = -1;
  ASSERT_EQ(kzDmGetListEventFd(list, &fd), DM_OK);
  std::thread producer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(kzDmPutBufferToList(list, a), DM_OK);
  });
  pollfd entry{fd, POLLIN, 0};
  EXPECT_EQ(poll(&entry, 1, 10'000), 1);
  producer.join();
  BufferHandle out = nullptr;
  EXPECT_EQ(kzDmGetBufferFromList(list, &out), DM_OK);
  EXPECT_EQ(out, a.get());
}

// A consumer stopped by releasing its list while it waits for ever, the
// release racing its call at every point (before its handle check, between
// the check and the list's lock, asleep): the waiter always returns 210, and
// the thread sanitizer sees no race between the release and the waiter.
TEST(ReleaseWhileWaiting, AReleaseRacingAWaitForeverEndsItWith210) {
  for (int round = 0; round < 300; ++round) {
    ListHandle list = nullptr;
    ASSERT_EQ(kzDmCreateList(&list, 0, nullptr, nullptr), DM_OK);
    std::atomic<bool> started{false};
    DmStatus status = DM_OK;
    BufferHandle result = kBufferSentinel;
    std::thread waiter([&] {
      started.store(true);
      status = kzDmWaitBufferFromList(list, DM_WAIT_FOREVER, &result);
    });
    // Sleeps while it waits: a spin here would keep the waiter off the one
    // processor that memcheck runs the threads on.
    while (!started.load()) std::this_thread::sleep_for(std::chrono::microseconds(20));
    // Now and then let the waiter get to sleep first.
    if (round % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(kzDmFreeList(list), DM_OK);
    waiter.join();
    ASSERT_EQ(status, DM_ERR_BAD_LIST) << "round " << round;
    ASSERT_EQ(result, kBufferSentinel);
  }
}

// After a fork, parent and child each have a list of their own, and so each
// its own descriptor: under the number the parent had, readable exactly
// while that process's copy of the list holds a buffer, whatever the other
// process does with its copy.
TEST(EventDescriptor, ParentAndChildOfAForkEachHaveTheirOwn) {
  struct Case {
    const char *what;
    bool queuedAtFork;  // the list holds a buffer at the fork
  };
  const Case cases[] = {{"the child empties its copy", true},
                        {"the child appends to its copy", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    OwnedList list;
    OwnedBuffer buffer;
    int32_t fd = -1;
    ASSERT_EQ(kzDmGetListEventFd(list, &fd), DM_OK);
    if (c.queuedAtFork) {
      ASSERT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
    }
    int toParent[2];
    ASSERT_EQ(pipe(toParent), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(20);
      int32_t again = -1;
      if (kzDmGetListEventFd(list, &again) != DM_OK || again != fd) _exit(1);
      if (readable(fd) != c.queuedAtFork) _exit(2);
      if (fcntl(fd, F_GETFD) != FD_CLOEXEC || (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0) _exit(3);
      BufferHandle taken = nullptr;
      if (c.queuedAtFork) {
        if (kzDmGetBufferFromList(list, &taken) != DM_OK || taken != buffer.get()) _exit(4);
      } else if (kzDmPutBufferToList(list, buffer) != DM_OK) {
        _exit(4);
      }
      if (readable(fd) == c.queuedAtFork) _exit(5);
      // The parent looks at its own descriptor now, then lets the child go.
      char done = 1;
      if (write(toParent[1], &done, 1) != 1) _exit(6);
      _exit(0);
    }
    close(toParent[1]);
    char done = 0;
    EXPECT_EQ(read(toParent[0], &done, 1), 1);
    close(toParent[0]);
    EXPECT_EQ(readable(fd), c.queuedAtFork) << "the parent's descriptor followed the child's list";
    uint32_t count = kz::test::kCountSentinel;
    EXPECT_EQ(kzDmGetListCount(list, &count), DM_OK);
    EXPECT_EQ(count, c.queuedAtFork ? 1u : 0u);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: number, 2: level at the fork, 3: flags, 4: queue, "
                                         "5: level after the child's change, 6: pipe";
    // The parent's list and descriptor work on as before.
    kz::test::drain(list);
    EXPECT_FALSE(readable(fd));
    ASSERT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
    EXPECT_TRUE(readable(fd));
    kz::test::drain(list);
  }
}

// A child forked with every descriptor of the process in use cannot have a
// descriptor of its own made: its list then leaves the inherited number (the
// parent's) alone, and a later call in the child, once a descriptor is free,
// opens one of its own under another number.
TEST(EventDescriptor, AChildWithNoDescriptorLeftLeavesTheParentsAlone) {
  OwnedList list;
  OwnedBuffer buffer;
  int32_t fd = -1;
  ASSERT_EQ(kzDmGetListEventFd(list, &fd), DM_OK);
  int toParent[2];
  ASSERT_EQ(pipe(toParent), 0);
  kz::test::EveryDescriptorTaken descriptors;
  ASSERT_TRUE(descriptors.lowered());
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);
    if (kzDmPutBufferToList(list, buffer) != DM_OK) _exit(1);
    if (readable(fd)) _exit(2);
    int32_t again = -1;
    if (kzDmGetListEventFd(list, &again) != DM_ERR_LIST_ALLOC || again != -1) _exit(3);
    descriptors.giveOne();
    if (kzDmGetListEventFd(list, &again) != DM_OK || again == fd || !readable(again)) _exit(4);
    char done = 1;
    _exit(write(toParent[1], &done, 1) == 1 ? 0 : 5);
  }
  descriptors.give();
  ASSERT_GT(child, 0);
  close(toParent[1]);
  char done = 0;
  EXPECT_EQ(read(toParent[0], &done, 1), 1);
  close(toParent[0]);
  EXPECT_FALSE(readable(fd)) << "the child's append set the parent's descriptor";
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: append, 2: the parent's descriptor set, 3: no 209 "
                                       "without a descriptor, 4: no descriptor of its own, 5: pipe";
  ASSERT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
  EXPECT_TRUE(readable(fd));
  kz::test::drain(list);
}

// The library's own writes and reads of a list's descriptor (made under the
// list's lock) and its close of it (in the release) are cancellation points
// of the system. A thread cancelled while it uses such a list must not be
// cancelled there, where the lock is held and the frames cannot be unwound
// (the process would end), but at its own next cancellation point: each
// round's thread runs the calls in a loop that has one such point, after the
// calls, and is cancelled while it loops; afterwards the list and the buffer
// are as that point finds them.
TEST(EventDescriptor, AThreadIsNeverCancelledInsideTheLibrary) {
  struct Case {
    const char *what;
    // One turn of the loop; the buffer is the thread's own again at its end.
    void (*turn)(ListHandle list, BufferHandle buffer);
  };
  const Case cases[] = {
      {"appends that set the descriptor and takes that clear it",
       [](ListHandle list, BufferHandle buffer) {
         BufferHandle taken = nullptr;
         if (kzDmPutBufferToList(list, buffer) != DM_OK ||
             kzDmGetBufferFromList(list, &taken) != DM_OK || taken != buffer) {
           std::abort();
         }
       }},
      {"releases that close the descriptor",
       [](ListHandle, BufferHandle) {
         ListHandle own = nullptr;
         int32_t fd = -1;
         if (kzDmCreateList(&own, 0, nullptr, nullptr) != DM_OK ||
             kzDmGetListEventFd(own, &fd) != DM_OK || kzDmFreeList(own) != DM_OK) {
           std::abort();
         }
       }},
  };
  constexpr int kRounds = 20;
  constexpr long kTurnsBeforeCancel = 2000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t listsBefore = kz::test::registeredLists().size();
    for (int round = 0; round < kRounds; ++round) {
      OwnedList list;
      OwnedBuffer buffer;
      int32_t fd = -1;
      ASSERT_EQ(kzDmGetListEventFd(list, &fd), DM_OK);
      struct Loop {
        const Case *c;
        ListHandle list;
        BufferHandle buffer;
        std::atomic<long> turns{0};
      } loop{&c, list, buffer};
      pthread_t thread;
      ASSERT_EQ(pthread_create(
                    &thread, nullptr,
                    [](void *arg) -> void * {
                      auto &loop = *static_cast<Loop *>(arg);
                      for (;;) {
                        loop.c->turn(loop.list, loop.buffer);
                        loop.turns.fetch_add(1, std::memory_order_release);
                        pthread_testcancel();
                      }
                    },
                    &loop),
                0);
      while (loop.turns.load(std::memory_order_acquire) < kTurnsBeforeCancel) {
        std::this_thread::yield();
      }
      ASSERT_EQ(pthread_cancel(thread), 0);
      void *result = nullptr;
      ASSERT_EQ(pthread_join(thread, &result), 0);
      ASSERT_EQ(result, PTHREAD_CANCELED) << "round " << round;
      uint32_t count = kz::test::kCountSentinel;
      ASSERT_EQ(kzDmGetListCount(list, &count), DM_OK);
      ASSERT_EQ(count, 0u) << "round " << round;
      ListHandle owner = kz::test::kListSentinel;
      ASSERT_EQ(kzDmGetListHandle(buffer, &owner), DM_OK);
      ASSERT_EQ(owner, nullptr) << "round " << round;
      EXPECT_FALSE(readable(fd));
      // The list's lock was left: the list still takes and gives.
      ASSERT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
      EXPECT_TRUE(readable(fd));
      kz::test::drain(list);
    }
    EXPECT_EQ(kz::test::registeredLists().size(), listsBefore) << "a release did not finish";
  }
}

}  // namespace
