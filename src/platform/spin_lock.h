// A lock for the platform layer's own short critical sections (a few loads
// and stores, never a call that can block for long). Taking it costs one
// atomic exchange and leaving it one plain store, half the atomic work of a
// mutex; a waiter spins briefly and then yields its processor, so a holder
// that was preempted is not starved by spinning waiters.
#ifndef KZMEM32_SRC_PLATFORM_SPIN_LOCK_H
#define KZMEM32_SRC_PLATFORM_SPIN_LOCK_H

#include <sched.h>

#include <atomic>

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

}  // namespace kz::platform

#endif  // KZMEM32_SRC_PLATFORM_SPIN_LOCK_H
