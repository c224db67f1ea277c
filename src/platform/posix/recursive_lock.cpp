// Recursive locks of the library's own, placed in the storage of the
// pthread_mutex_t that the public records name: the thread that holds one may
// enter it again, as the registry walk's callbacks rely on.
#include <new>

#include "platform/platform.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kz::platform {
namespace {

inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Long enough to outlast a queue operation's hold on another processor,
// short enough that a waiter whose holder is not running soon sleeps.
constexpr int kSpins = 100;

}  // namespace

void createLock(pthread_mutex_t &lock) noexcept { new (&lock) RecursiveLock(); }

void destroyLock(pthread_mutex_t &lock) noexcept { RecursiveLock::in(lock).~RecursiveLock(); }

void RecursiveLock::waitAndEnter(std::uint32_t me) noexcept {
  for (int spin = 0; spin < kSpins; ++spin) {
    relax();
    std::uint32_t holder = word_.load(std::memory_order_relaxed);
    if (holder == kFree && word_.compare_exchange_weak(holder, me, std::memory_order_acquire,
                                                       std::memory_order_relaxed)) {
      return;
    }
  }
  // Counted before the word is looked at again: a leave either sees the
  // count and wakes a sleeper, or its store is seen here (after the barrier,
  // when leaves are plain stores) and this thread does not sleep on it.
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    std::uint32_t holder = kFree;
    if (word_.compare_exchange_strong(holder, me, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      break;
    }
    if (leaveWithPlainStore) processWideBarrier();
    holder = word_.load(std::memory_order_seq_cst);
    // Sleeps only while the word still names that holder.
    if (holder != kFree) waitOnWord(word_, holder, -1);
  }
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void RecursiveLock::wakeSleeper() noexcept { wakeOne(word_); }

}  // namespace kz::platform
