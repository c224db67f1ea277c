// The recursive lock behind the platform's critical sections.
#ifndef KZMEM32_SRC_PLATFORM_POSIX_RECURSIVE_LOCK_H
#define KZMEM32_SRC_PLATFORM_POSIX_RECURSIVE_LOCK_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/posix/thread_identity.h"

namespace kz::platform {

// True while the platform can make every running thread of the process pass
// a full memory barrier on request (processWideBarrier). Chosen while the
// library is being loaded and no other thread can use its locks yet; turned
// false for good, and barrierLost set, should the barrier fail later (a
// sandbox that forbids it installed after the load).
extern std::atomic<bool> leaveWithPlainStore __attribute__((visibility("hidden")));
extern std::atomic<bool> barrierLost __attribute__((visibility("hidden")));

// The recursive lock behind createLock and enterLock. Its word holds the id
// of the holding thread, 0 when free, and a flag while the holder holds it
// more than once; the depth of the holder's holds beyond the first is a field
// that only the holder reads or writes, and only in nested holds, so that an
// enter and a leave of a lock held once touch only the word and sleepers.
// (With 64-bit addresses a list's lock begins 8 bytes before the end of its
// record's first cache line: those two words are on that line, with the
// record's queue fields, and the other two on the next.) sleepers counts
// the threads that have gone, or are about to go, to sleep, with a flag for
// a wake that is on its way; they sleep on a word of their own, wakes, that
// each wake moves on.
//
// Entering a free lock costs one compare-and-swap. Leaving it costs a plain
// store and a load of sleepers: a thread about to sleep first counts itself
// and then makes every running thread of the process pass a full barrier,
// so a holder that leaves either sees the count or has its store seen before
// the sleeper rechecks the word. The waiter, not the holder, pays for the
// barrier, and it is about to sleep anyway. Where the platform offers no
// such barrier, leaving is an exchange instead; where the barrier fails
// after the load, leaves turn to the exchange from then on, and a waiter
// sleeps no more than a millisecond at its first sleep, so that a leave
// made with a plain store just as the barrier failed cannot leave it
// asleep.
//
// A leave that finds sleepers wakes one, unless a wake is on its way
// already: one wake per round of sleeping, not one per leave, so that holders
// do not queue up in the kernel while a woken thread is being scheduled. A
// sleeper clears the flag after it has read wakes and before it sleeps, and
// again when it wakes; so a leave that skips its wake for the flag comes
// after a wake that moved wakes past what every sleeper read, and one of
// them is on its way to try the lock (and to clear the flag) already.
//
// A waiter spins while the lock keeps changing hands, and only briefly
// behind any one holder (queue operations hold a list's lock for a few
// stores); then it sleeps in the kernel until a leave wakes it, so a long
// hold costs it nothing and a holder that was preempted gets the processor.
//
// Four 32-bit fields, naturally aligned: the lock fits the storage of a
// pthread_mutex_t on every system the library builds for.
class RecursiveLock {
 public:
  constexpr RecursiveLock() noexcept = default;
  RecursiveLock(const RecursiveLock &) = delete;
  RecursiveLock &operator=(const RecursiveLock &) = delete;

  // The lock that createLock placed in this storage.
  static RecursiveLock &in(pthread_mutex_t &storage) noexcept {
    return *std::launder(reinterpret_cast<RecursiveLock *>(&storage));
  }

  void enter() noexcept {
    const std::uint32_t me = currentThreadId();
    std::uint32_t holder = kFree;
    if (word_.compare_exchange_strong(holder, me, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return;
    }
    if ((holder & kOwnerBits) == me) {
      enterAgain(me);
      return;
    }
    waitAndEnter(me);
  }
  // Enters the lock when it is free or this thread holds it already; false,
  // nothing changed, when another thread holds it or it is retired. Never
  // waits and never touches the words that waiters sleep on.
  bool tryEnter() noexcept {
    const std::uint32_t me = currentThreadId();
    std::uint32_t holder = kFree;
    if (word_.compare_exchange_strong(holder, me, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return true;
    }
    if ((holder & kOwnerBits) != me) return false;
    enterAgain(me);
    return true;
  }
  // Enters the lock when it is free, as me (currentThreadId()); false,
  // nothing changed, when any thread holds it, this one included, or it is
  // retired. A lock entered so is held once, and leaveHeldOnceLeavingWake()
  // may leave it.
  bool tryEnterFree(std::uint32_t me) noexcept {
    std::uint32_t holder = kFree;
    return word_.compare_exchange_strong(holder, me, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  // By the holder, once, instead of its last leave: the lock stays held for
  // good by no thread, so that every later tryEnter fails. Nobody may wait
  // for the lock then (no enter may come after the retirement).
  void retire() noexcept { word_.store(kRetired, std::memory_order_relaxed); }
  void leave() noexcept {
    if (leaveLeavingWake()) wakeSleeper();
  }
  // leave(), but a wake that is due (true) is left to the caller, who makes
  // it with wakeAfterLeave() before it returns: so that a caller's fast path
  // makes no call of its own and the wake stays out of its way.
  [[nodiscard]] bool leaveLeavingWake() noexcept {
    // Only the holder writes the word while the lock is held, so this reads
    // back its own last store.
    const std::uint32_t word = word_.load(std::memory_order_relaxed);
    if ((word & kNested) != 0) [[unlikely]] {
      if (--depth_ == 0) word_.store(word & ~kNested, std::memory_order_relaxed);
      return false;
    }
    return leaveHeldOnceLeavingWake();
  }
  // The same for a holder that knows it holds the lock once (tryEnterFree).
  [[nodiscard]] bool leaveHeldOnceLeavingWake() noexcept {
    if (leaveWithPlainStore.load(std::memory_order_relaxed)) {
      word_.store(kFree, std::memory_order_release);
      // The barrier argument above needs the load after the store in the
      // instructions the processor runs; the language alone would let the
      // compiler load first. The fence emits nothing.
      std::atomic_signal_fence(std::memory_order_seq_cst);
      return (sleepers_.load(std::memory_order_relaxed) & kSleeperCount) != 0;
    }
    word_.exchange(kFree, std::memory_order_seq_cst);
    return (sleepers_.load(std::memory_order_seq_cst) & kSleeperCount) != 0;
  }
  // The wake that leaveLeavingWake() left due.
  void wakeAfterLeave() noexcept { wakeSleeper(); }

  // For the child of a fork, on the forking thread, for a lock that thread
  // held at the fork: the child's thread has an id of its own, which becomes
  // the holder's, depth unchanged; the sleepers were other threads, which
  // the child does not have.
  void holdInChild() noexcept {
    word_.store(currentThreadId() | (depth_ != 0 ? kNested : 0), std::memory_order_relaxed);
    sleepers_.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  // The two bits above a thread id (ids stay within kOwnerBits): set beside
  // the holder's id while it holds the lock more than once, so that a leave
  // learns whether it is the last from the word it rewrites anyway; and,
  // alone, the word of a retired lock, which matches no thread.
  static constexpr std::uint32_t kNested = kOwnerBits + 1;
  static constexpr std::uint32_t kRetired = kNested << 1;
  static_assert((kNested & kOwnerBits) == 0 && (kRetired & kOwnerBits) == 0);

  // A hold beyond the first, by the holder.
  void enterAgain(std::uint32_t me) noexcept {
    if (depth_++ == 0) word_.store(me | kNested, std::memory_order_relaxed);
  }
  static constexpr std::uint32_t kWakeOnItsWay = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kSleeperCount = kWakeOnItsWay - 1;

  void waitAndEnter(std::uint32_t me) noexcept;
  void wakeSleeper() noexcept;

  std::atomic<std::uint32_t> word_{kFree};  // the holder's id, with kNested
  std::atomic<std::uint32_t> sleepers_{0};  // kWakeOnItsWay | count
  std::atomic<std::uint32_t> wakes_{0};     // what sleepers sleep on
  std::uint32_t depth_ = 0;                 // holds beyond the first; the holder's alone
};

static_assert(sizeof(RecursiveLock) <= sizeof(pthread_mutex_t) &&
              alignof(RecursiveLock) <= alignof(pthread_mutex_t));
static_assert(sizeof(RecursiveLock) <= 24 && alignof(RecursiveLock) <= 4,
              "fits a pthread_mutex_t of 32-bit x86 as well");

}  // namespace kz::platform

#endif  // KZMEM32_SRC_PLATFORM_POSIX_RECURSIVE_LOCK_H
