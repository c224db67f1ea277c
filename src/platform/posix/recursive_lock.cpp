// Recursive locks of the library's own, placed in the storage of the
// pthread_mutex_t that the public records name: the thread that holds one may
// enter it again, as the registry walk's callbacks rely on.
#include <new>

#include "platform/platform.h"
#include "platform/spin_pause.h"

namespace kz::platform {
namespace {

// A waiter spins for as long as the lock keeps changing hands: its holders
// are running, each leave is a chance to enter, and a holder's queue
// operation takes a few stores. It sleeps once one holder has kept the lock
// for kSpinsPerHolder spins (that holder is preempted, or in a long hold),
// or after kMostSpins spins in all, so that a waiter that keeps losing the
// race to others does not spin on. On the processors of the lock rows in
// docs/performance.md a spin takes about 50 ns.
//
// With many threads on a busy list, the lock passes through several holders
// while one waiter waits. A waiter that gave up after a fixed count of spins
// would count itself a sleeper and have the kernel interrupt every processor
// of the process (the barrier below) for a wait that the next few leaves end.
constexpr int kSpinsPerHolder = 100;
constexpr int kMostSpins = 300;

// A waiter's first sleep once the barrier has failed (recursive_lock.h).
constexpr std::int64_t kFirstSleepWithoutBarrierNs = 1'000'000;

}  // namespace

void createLock(pthread_mutex_t &lock) noexcept { new (&lock) RecursiveLock(); }

void destroyLock(pthread_mutex_t &lock) noexcept { RecursiveLock::in(lock).~RecursiveLock(); }

void RecursiveLock::waitAndEnter(std::uint32_t me) noexcept {
  std::uint32_t lastSeen = word_.load(std::memory_order_relaxed);
  for (int sinceChange = 0, spins = 0; sinceChange < kSpinsPerHolder && spins < kMostSpins;
       ++sinceChange, ++spins) {
    spinPause();
    std::uint32_t holder = word_.load(std::memory_order_relaxed);
    if (holder == kFree && word_.compare_exchange_weak(holder, me, std::memory_order_acquire,
                                                       std::memory_order_relaxed)) {
      return;
    }
    if (holder != lastSeen) {
      lastSeen = holder;
      sinceChange = 0;
    }
  }
  // Counted before the word is looked at again: a leave either sees the
  // count and wakes a sleeper, or its store is seen here (after the barrier,
  // when leaves are plain stores) and this thread does not sleep on it.
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  bool firstSleep = true;
  for (;;) {
    std::uint32_t holder = kFree;
    if (word_.compare_exchange_strong(holder, me, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      break;
    }
    // wakes first, then the flag: any wake skipped from here on for the
    // flag follows a wake that moves wakes past this value.
    const std::uint32_t seen = wakes_.load(std::memory_order_seq_cst);
    sleepers_.fetch_and(~kWakeOnItsWay, std::memory_order_seq_cst);
    bool barrierHeld = true;
    if (leaveWithPlainStore.load(std::memory_order_relaxed)) barrierHeld = processWideBarrier();
    if (word_.load(std::memory_order_seq_cst) != kFree) {
      const bool bounded =
          !barrierHeld || (firstSleep && barrierLost.load(std::memory_order_relaxed));
      waitOnWord(wakes_, seen, bounded ? kFirstSleepWithoutBarrierNs : -1);
      firstSleep = false;
      // Woken (or not sleeping after all): the wake on its way was this one,
      // or was passed already; the next leave may send another.
      sleepers_.fetch_and(~kWakeOnItsWay, std::memory_order_seq_cst);
    }
  }
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void RecursiveLock::wakeSleeper() noexcept {
  std::uint32_t sleepers = sleepers_.load(std::memory_order_seq_cst);
  while ((sleepers & kSleeperCount) != 0 && (sleepers & kWakeOnItsWay) == 0) {
    if (sleepers_.compare_exchange_weak(sleepers, sleepers | kWakeOnItsWay,
                                        std::memory_order_seq_cst)) {
      wakes_.fetch_add(1, std::memory_order_seq_cst);
      wakeOne(wakes_);
      return;
    }
  }
}

}  // namespace kz::platform
