// Recursive locks of the library's own, placed in the storage of the
// pthread_mutex_t that the public records name: the thread that holds one may
// enter it again, as the registry walk's callbacks rely on.
#include <time.h>

#include <new>

#include "platform/platform.h"

namespace kz::platform {

void createLock(pthread_mutex_t &lock) noexcept { new (&lock) RecursiveLock(); }

void destroyLock(pthread_mutex_t &lock) noexcept { RecursiveLock::in(lock).~RecursiveLock(); }

// Spinning suits the queue operations, whose holds last a few stores; a
// waiter that still finds the lock held yields, and then sleeps in steps of
// 50 microseconds, so a long hold costs the waiters almost nothing.
void RecursiveLock::waitAndEnter(std::uint64_t me) noexcept {
  for (unsigned attempt = 0;; ++attempt) {
    std::uint64_t expected = 0;
    if (word_.load(std::memory_order_relaxed) == 0 &&
        word_.compare_exchange_weak(expected, me | kOneHold, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return;
    }
    if (attempt < 64) {
#if defined(__x86_64__)
      _mm_pause();
#endif
    } else if (attempt < 256) {
      sched_yield();
    } else {
      const timespec step{0, 50'000};
      nanosleep(&step, nullptr);
    }
  }
}

}  // namespace kz::platform
