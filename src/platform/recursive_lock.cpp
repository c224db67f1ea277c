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
    std::uint32_t word = word_.load(std::memory_order_relaxed);
    if (word == kFree && word_.compare_exchange_weak(word, me, std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
      return;
    }
    // Others sleep already: the lock will be handed to one of them, not
    // left free for a spinner to catch.
    if ((word & ~kOwnerBits) != 0) break;
  }
  waitToOwnWord(word_);
  // The kernel made this thread the holder. The load pairs with the release
  // in handOver, so that tools which do not see into the kernel see the
  // hand-over too; the kernel's own operations order the memory already.
  static_cast<void>(word_.load(std::memory_order_acquire));
}

void RecursiveLock::handOver() noexcept {
  word_.fetch_or(0, std::memory_order_release);
  handOverWord(word_);
}

}  // namespace kz::platform
