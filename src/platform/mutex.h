// The platform layer's own short-held lock: a word that is 0 when free, 1
// when held and 2 when held with sleepers. Taking a free lock costs one
// compare-and-swap and leaving it one exchange; a waiter spins briefly (the
// holds it guards last a few loads and stores) and then sleeps in the kernel
// on the word, so a holder that was preempted, even one of lower priority, is
// given the processor instead of being starved by spinning waiters.
#ifndef KZMEM32_SRC_PLATFORM_MUTEX_H
#define KZMEM32_SRC_PLATFORM_MUTEX_H

#include <atomic>
#include <cstdint>

namespace kz::platform {

class Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;

  void lock() noexcept {
    std::uint32_t state = kFree;
    if (!state_.compare_exchange_strong(state, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      lockContended();
    }
  }
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) wakeSleeper();
  }
  // For the child of a fork, where no thread but the forking one exists: the
  // lock the forking thread took before the fork becomes free again.
  void resetInChild() noexcept { state_.store(kFree, std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kHeldWithSleepers = 2;

  void lockContended() noexcept;
  void wakeSleeper() noexcept;

  std::atomic<std::uint32_t> state_{kFree};
};

// Holds a Mutex for a scope.
class MutexGuard {
 public:
  explicit MutexGuard(Mutex &lock) noexcept : lock_(lock) { lock_.lock(); }
  ~MutexGuard() { lock_.unlock(); }
  MutexGuard(const MutexGuard &) = delete;
  MutexGuard &operator=(const MutexGuard &) = delete;

 private:
  Mutex &lock_;
};

}  // namespace kz::platform

#endif  // KZMEM32_SRC_PLATFORM_MUTEX_H
