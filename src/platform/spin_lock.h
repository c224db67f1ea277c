// A lock for the platform layer's own short critical sections (a few loads
// and stores, never a call that can block for long). Taking it costs one
// atomic exchange and leaving it one plain store, half the atomic work of a
// mutex; a waiter spins briefly and then yields its processor, so a holder
// that was preempted is not starved by spinning waiters.
#ifndef KZMEM32_SRC_PLATFORM_SPIN_LOCK_H
#define KZMEM32_SRC_PLATFORM_SPIN_LOCK_H

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kz::platform {

class SpinLock {
 public:
  constexpr SpinLock() noexcept = default;
  SpinLock(const SpinLock &) = delete;
  SpinLock &operator=(const SpinLock &) = delete;

  void lock() noexcept {
    while (held_.exchange(true, std::memory_order_acquire)) waitUntilFree();
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  void waitUntilFree() noexcept {
    for (int spins = 0; held_.load(std::memory_order_relaxed); ++spins) {
      if (spins < 64) {
#if defined(__x86_64__)
        _mm_pause();
#endif
      } else {
        sched_yield();
      }
    }
  }

  std::atomic<bool> held_{false};
};

// Holds a SpinLock for a scope.
class SpinGuard {
 public:
  explicit SpinGuard(SpinLock &lock) noexcept : lock_(lock) { lock_.lock(); }
  ~SpinGuard() { lock_.unlock(); }
  SpinGuard(const SpinGuard &) = delete;
  SpinGuard &operator=(const SpinGuard &) = delete;

 private:
  SpinLock &lock_;
};

// The recursive lock behind createLock and enterLock. owner is the holding
// thread, 0 when free; depth is read and written only by the holder. A
// waiter spins briefly, then yields, then sleeps in short steps, so that a
// long hold (a registry walk running its callbacks) does not keep waiters
// busy.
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
    const std::uintptr_t me = currentThread();
    if (owner_.load(std::memory_order_relaxed) != me) {
      std::uintptr_t expected = 0;
      if (!owner_.compare_exchange_strong(expected, me, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        waitAndEnter(me);
      }
    }
    ++depth_;
  }
  void leave() noexcept {
    if (--depth_ == 0) owner_.store(0, std::memory_order_release);
  }

 private:
  // The thread's own control block: unique among live threads, never 0, and
  // one load away where the compiler can name it.
  static std::uintptr_t currentThread() noexcept {
#if defined(__x86_64__) || defined(__aarch64__)
    return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
#else
    return static_cast<std::uintptr_t>(pthread_self());
#endif
  }
  void waitAndEnter(std::uintptr_t me) noexcept;

  std::atomic<std::uintptr_t> owner_{0};
  std::uint32_t depth_ = 0;
};

static_assert(sizeof(RecursiveLock) <= sizeof(pthread_mutex_t) &&
              alignof(RecursiveLock) <= alignof(pthread_mutex_t));

}  // namespace kz::platform

#endif  // KZMEM32_SRC_PLATFORM_SPIN_LOCK_H
