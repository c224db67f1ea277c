// The recursive lock behind the platform's critical sections.
#ifndef KZMEM32_SRC_PLATFORM_RECURSIVE_LOCK_H
#define KZMEM32_SRC_PLATFORM_RECURSIVE_LOCK_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/thread_identity.h"

namespace kz::platform {

// The recursive lock behind createLock and enterLock. Its word holds the id
// of the holding thread (0 when free), so that a waiter can ask the kernel
// to lend the holder its priority while it waits: a real-time thread waiting
// for a lock that a normal thread holds is delayed only by the rest of that
// hold, however many other threads want the processor. The depth of the
// holder's holds beyond the first is a field of its own that only the holder
// reads or writes.
//
// Entering a free lock costs one compare-and-swap, leaving it another; a
// waiter spins briefly (queue operations hold a list's lock for a few
// stores), then sleeps in the kernel until the lock is handed to it.
//
// Two 32-bit fields, naturally aligned: the lock fits the storage of a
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
    std::uint32_t word = word_.load(std::memory_order_relaxed);
    if ((word & kOwnerBits) == me) {
      ++depth_;
      return;
    }
    word = kFree;
    if (!word_.compare_exchange_strong(word, me, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      waitAndEnter(me);
    }
  }
  void leave() noexcept {
    if (depth_ != 0) {
      --depth_;
      return;
    }
    // Fails only when a waiter sleeps in the kernel, which then hands the
    // lock over.
    std::uint32_t word = currentThreadId();
    if (!word_.compare_exchange_strong(word, kFree, std::memory_order_release,
                                       std::memory_order_relaxed)) {
      handOver();
    }
  }

  // For the child of a fork, on the forking thread, for a lock that thread
  // held at the fork: the child's thread has an id of its own, which becomes
  // the holder's, depth unchanged. No other thread exists to wait for it.
  void holdInChild() noexcept { word_.store(currentThreadId(), std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t kFree = 0;

  void waitAndEnter(std::uint32_t me) noexcept;
  void handOver() noexcept;

  std::atomic<std::uint32_t> word_{kFree};  // holder's id, and the kernel's waiter bit
  std::uint32_t depth_ = 0;                 // holds beyond the first; the holder's alone
};

static_assert(sizeof(RecursiveLock) <= sizeof(pthread_mutex_t) &&
              alignof(RecursiveLock) <= alignof(pthread_mutex_t));
static_assert(sizeof(RecursiveLock) <= 24 && alignof(RecursiveLock) <= 4,
              "fits a pthread_mutex_t of 32-bit x86 as well");

}  // namespace kz::platform

#endif  // KZMEM32_SRC_PLATFORM_RECURSIVE_LOCK_H
