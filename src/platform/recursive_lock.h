// The recursive lock behind the platform's critical sections.
#ifndef KZMEM32_SRC_PLATFORM_RECURSIVE_LOCK_H
#define KZMEM32_SRC_PLATFORM_RECURSIVE_LOCK_H

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kz::platform {

// The recursive lock behind createLock and enterLock: one word holding the
// holding thread (0 when free) in its low 48 bits and the depth of its holds
// in the high 16, so that entering and leaving touch a single word, and with
// it a single cache line of the record that holds the lock. Only the holder
// changes the depth. A waiter spins briefly, then yields, then sleeps in short
// steps, so that a long hold (a registry walk running its callbacks) does not
// keep waiters busy.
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
    const std::uint64_t me = currentThread();
    const std::uint64_t word = word_.load(std::memory_order_relaxed);
    if ((word & kHolder) == me) {
      word_.store(word + kOneHold, std::memory_order_relaxed);
      return;
    }
    std::uint64_t expected = 0;
    if (!word_.compare_exchange_strong(expected, me | kOneHold, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      waitAndEnter(me);
    }
  }
  void leave() noexcept {
    const std::uint64_t word = word_.load(std::memory_order_relaxed);
    if ((word & ~kHolder) == kOneHold) {
      word_.store(0, std::memory_order_release);
    } else {
      word_.store(word - kOneHold, std::memory_order_relaxed);
    }
  }

 private:
  static constexpr std::uint64_t kHolder = (std::uint64_t{1} << 48) - 1;
  static constexpr std::uint64_t kOneHold = std::uint64_t{1} << 48;

  // The thread's own control block: unique among live threads, never 0, an
  // address of the process's lower half (so within kHolder), and one load
  // away where the compiler can name it.
  static std::uint64_t currentThread() noexcept {
#if defined(__x86_64__) || defined(__aarch64__)
    return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
#else
    return static_cast<std::uint64_t>(pthread_self());
#endif
  }
  void waitAndEnter(std::uint64_t me) noexcept;

  std::atomic<std::uint64_t> word_{0};
};

static_assert(sizeof(RecursiveLock) <= sizeof(pthread_mutex_t) &&
              alignof(RecursiveLock) <= alignof(pthread_mutex_t));

}  // namespace kz::platform

#endif  // KZMEM32_SRC_PLATFORM_RECURSIVE_LOCK_H
