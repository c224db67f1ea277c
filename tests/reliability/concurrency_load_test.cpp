// Eight threads at once: application threads allocate, resize and release
// buffers and hand them to the driver through one list; driver threads take
// them, fill and stamp them and hand them back through another; one thread
// creates and releases lists while two others walk the registry and read
// every list they meet. The work is bounded by iterations, not by time. At
// the end every buffer has been accounted for exactly once, every list is
// empty and gone, and the library holds nothing more than before.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/meeting.h"

namespace {

using kz::test::LiveCounts;

constexpr int kApplicationThreads = 3;
constexpr int kDriverThreads = 2;
constexpr int kWalkerThreads = 2;
constexpr int kBuffersPerThread = 48;
constexpr int kRounds = 250;  // trips through the driver before a buffer is released
constexpr int kListCycles = 3000;
// Waiting on an empty list yields; a buffer that never comes back ends the
// test instead of hanging it.
constexpr long kMaxIdleSpins = 20'000'000;

// What the driver writes into a buffer on a round trip: a few bytes that
// name the buffer and the round, so the application can tell a stale or
// foreign fill.
uint32_t fillWord(int32_t owner, int32_t round) {
  return static_cast<uint32_t>(owner) * 2654435761u ^ static_cast<uint32_t>(round) * 40503u;
}

struct Shared {
  ListHandle toDriver = nullptr;
  ListHandle toApplication = nullptr;
  std::atomic<int> released{0};
  std::atomic<long> transfers{0};  // custody changes: appends and takes
  std::atomic<long> walks{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> driversDone{false};
  const int total = kApplicationThreads * kBuffersPerThread;

  void fail(const char *what) {
    if (!failed.exchange(true)) std::fprintf(stderr, "concurrency load: %s\n", what);
  }
};

// Takes into driver custody, yielding while the list is empty; null once
// told to stop or when nothing came for far too long.
BufferHandle takeWaiting(Shared &s, ListHandle list, const std::atomic<bool> &stop) {
  for (long spins = 0; spins < kMaxIdleSpins; ++spins) {
    BufferHandle taken = nullptr;
    if (drvDmGetBufferFromListForDriver(list, &taken) != DM_OK) {
      s.fail("a take was refused");
      return nullptr;
    }
    if (taken != nullptr) {
      s.transfers.fetch_add(1, std::memory_order_relaxed);
      return taken;
    }
    if (stop.load(std::memory_order_acquire) || s.failed.load()) return nullptr;
    std::this_thread::yield();
  }
  s.fail("no buffer came back: one was lost");
  return nullptr;
}

void applicationThread(Shared &s, int id) {
  // Allocate the thread's buffers and send each on its first trip.
  for (int i = 0; i < kBuffersPerThread; ++i) {
    BufferHandle b = nullptr;
    if (kzDmAllocBuffer(0, 16 + i, &b) != DM_OK ||
        kzDmSetExtraBytes(b, 0, id * 1000 + i) != DM_OK) {
      return s.fail("allocation failed");
    }
    if (kzDmPutBufferToList(s.toDriver, b) != DM_OK) return s.fail("append refused");
    s.transfers.fetch_add(1, std::memory_order_relaxed);
  }
  while (s.released.load() < s.total && !s.failed.load()) {
    // Another application thread may release the last buffer meanwhile.
    for (long spins = 0;; ++spins) {
      if (s.released.load() >= s.total || s.failed.load()) return;
      BufferHandle taken = nullptr;
      if (kzDmGetBufferFromList(s.toApplication, &taken) != DM_OK) return s.fail("take refused");
      if (taken == nullptr) {
        if (spins > kMaxIdleSpins) return s.fail("no buffer came back: one was lost");
        std::this_thread::yield();
        continue;
      }
      s.transfers.fetch_add(1, std::memory_order_relaxed);
      int32_t round = 0, owner = 0;
      ListHandle custody = reinterpret_cast<ListHandle>(1);
      uint32_t word = 0;
      if (kzDmGetExtraBytes(taken, &round, &owner) != DM_OK ||
          kzDmGetListHandle(taken, &custody) != DM_OK || custody != nullptr ||
          kzDmCopyFromBuffer(taken, &word, 2) != DM_OK || word != fillWord(owner, round)) {
        return s.fail("a buffer came back in the wrong state");
      }
      if (round >= kRounds) {
        if (kzDmFreeBuffer(taken) != DM_OK) return s.fail("release refused");
        s.released.fetch_add(1);
        break;
      }
      // Now and then a new size on the way; the handle stays.
      if (round % 7 == 3) {
        BufferHandle same = taken;
        if (kzDmReAllocBuffer(DM_ZEROINIT, 8 + static_cast<uint32_t>(round), &same) != DM_OK ||
            same != taken) {
          return s.fail("resize failed");
        }
      }
      if (kzDmPutBufferToList(s.toDriver, taken) != DM_OK) return s.fail("append refused");
      s.transfers.fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
}

void driverThread(Shared &s) {
  while (true) {
    BufferHandle b = takeWaiting(s, s.toDriver, s.driversDone);
    if (b == nullptr) return;
    int32_t round = 0, owner = 0;
    ListHandle custody = nullptr;
    if (kzDmGetExtraBytes(b, &round, &owner) != DM_OK || kzDmGetListHandle(b, &custody) != DM_OK ||
        custody != reinterpret_cast<ListHandle>(DM_IN_DRIVER)) {
      return s.fail("the driver got a buffer in the wrong state");
    }
    ++round;
    const uint32_t word = fillWord(owner, round);
    if (kzDmCopyToBuffer(b, &word, 2) != DM_OK || kzDmSetExtraBytes(b, round, owner) != DM_OK ||
        drvDmSetDataBits(b, 12) != DM_OK || drvDmSetCurrentTDS(b) != DM_OK) {
      return s.fail("the driver could not fill a buffer");
    }
    if (drvDmPutBufferToListForDriver(s.toApplication, b) != DM_OK) {
      return s.fail("the driver's append was refused");
    }
    s.transfers.fetch_add(1, std::memory_order_relaxed);
  }
}

void listChurnThread(Shared &s) {
  for (int i = 0; i < kListCycles && !s.failed.load(); ++i) {
    ListHandle list = nullptr;
    const std::string id = "churn " + std::to_string(i % 5);
    if (kzDmCreateList(&list, i, id.c_str(), nullptr) != DM_OK) return s.fail("create refused");
    if (kzDmFreeList(list) != DM_OK) return s.fail("release refused");
  }
}

int32_t KZ_CALL readVisitedList(ListHandle list, uintptr_t shared) {
  auto &s = *reinterpret_cast<Shared *>(shared);
  char id1[32], id2[32];
  uint32_t count = 0;
  // The registry lock is held: no list can be released under this call.
  if (kzDmGetListIds(list, id1, sizeof id1, id2, sizeof id2) != DM_OK ||
      kzDmGetListCount(list, &count) != DM_OK) {
    s.fail("a list met in a walk was not live");
  }
  return 1;
}

void walkerThread(Shared &s) {
  while (!s.driversDone.load(std::memory_order_acquire) && !s.failed.load()) {
    kzDmEnumLists(readVisitedList, reinterpret_cast<uintptr_t>(&s));
    s.walks.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::yield();
  }
}

TEST(ConcurrencyLoad, EveryBufferIsAccountedForExactlyOnce) {
  const LiveCounts baseline = LiveCounts::now();
  Shared s;
  ASSERT_EQ(kzDmCreateList(&s.toDriver, 1, "to the driver", nullptr), DM_OK);
  ASSERT_EQ(kzDmCreateList(&s.toApplication, 2, "to the application", nullptr), DM_OK);

  std::vector<std::thread> threads;
  for (int i = 0; i < kApplicationThreads; ++i)
    threads.emplace_back(applicationThread, std::ref(s), i);
  std::vector<std::thread> drivers, walkers;
  for (int i = 0; i < kDriverThreads; ++i) drivers.emplace_back(driverThread, std::ref(s));
  for (int i = 0; i < kWalkerThreads; ++i) walkers.emplace_back(walkerThread, std::ref(s));
  std::thread churn(listChurnThread, std::ref(s));

  for (std::thread &t : threads) t.join();
  churn.join();
  s.driversDone.store(true, std::memory_order_release);
  for (std::thread &t : drivers) t.join();
  for (std::thread &t : walkers) t.join();

  ASSERT_FALSE(s.failed.load());
  EXPECT_EQ(s.released.load(), s.total);
  // Each buffer: one append to start, then per round a take by the driver,
  // its append, a take by the application and (but for the last) an append.
  const long expected = static_cast<long>(s.total) * (1 + 3L * kRounds + (kRounds - 1));
  EXPECT_EQ(s.transfers.load(), expected);
  uint32_t count = 1;
  EXPECT_EQ(kzDmGetListCount(s.toDriver, &count), DM_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(kzDmGetListCount(s.toApplication, &count), DM_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(kz::test::registeredLists(), (std::vector<ListHandle>{s.toApplication, s.toDriver}));
  EXPECT_EQ(kzDmFreeList(s.toDriver), DM_OK);
  EXPECT_EQ(kzDmFreeList(s.toApplication), DM_OK);
  EXPECT_EQ(LiveCounts::now(), baseline);
  RecordProperty("transfers", static_cast<int>(s.transfers.load()));
  std::printf("[ load     ] %ld custody transfers, %d buffers, %ld registry walks\n",
              s.transfers.load(), s.total, s.walks.load());
}

// A breach of custody by the caller: two threads append the same buffer at
// the same moment. The library cannot prevent the breach, but it must not
// let the buffer into two chains or twice into one: exactly one append
// succeeds, the other is refused with DM_ERR_BUFFER_IN_USE.
TEST(ConcurrencyLoad, TwoThreadsAppendingOneBufferAtOnceQueueItOnce) {
  constexpr int kTrials = 10000;
  const LiveCounts baseline = LiveCounts::now();
  ListHandle lists[2] = {};
  ASSERT_EQ(kzDmCreateList(&lists[0], 0, nullptr, nullptr), DM_OK);
  ASSERT_EQ(kzDmCreateList(&lists[1], 0, nullptr, nullptr), DM_OK);
  BufferHandle buffer = nullptr;
  ASSERT_EQ(kzDmAllocBuffer(0, 4, &buffer), DM_OK);

  // Each trial: all three meet, the two contenders append, all three meet
  // again and the main thread checks and takes the buffer back.
  kz::test::Meeting meeting(3);
  DmStatus results[2] = {};
  const auto contender = [&](int side) {
    for (int trial = 0; trial < kTrials; ++trial) {
      meeting.arrive_and_wait();
      results[side] = kzDmPutBufferToList(lists[side], buffer);
      meeting.arrive_and_wait();
    }
  };
  std::thread a(contender, 0), b(contender, 1);
  int failures = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    meeting.arrive_and_wait();
    meeting.arrive_and_wait();
    const int ok = (results[0] == DM_OK) + (results[1] == DM_OK);
    const int refused = (results[0] == DM_ERR_BUFFER_IN_USE) + (results[1] == DM_ERR_BUFFER_IN_USE);
    uint32_t counts[2] = {};
    EXPECT_EQ(kzDmGetListCount(lists[0], &counts[0]), DM_OK);
    EXPECT_EQ(kzDmGetListCount(lists[1], &counts[1]), DM_OK);
    if (ok != 1 || refused != 1 || counts[0] + counts[1] != 1) ++failures;
    BufferHandle taken = nullptr;
    for (ListHandle list : lists) EXPECT_EQ(kzDmGetBufferFromList(list, &taken), DM_OK);
  }
  a.join();
  b.join();
  EXPECT_EQ(failures, 0) << "a buffer was queued twice or not at all";
  EXPECT_EQ(kzDmFreeBuffer(buffer), DM_OK);
  for (ListHandle list : lists) EXPECT_EQ(kzDmFreeList(list), DM_OK);
  EXPECT_EQ(LiveCounts::now(), baseline);
}

}  // namespace
