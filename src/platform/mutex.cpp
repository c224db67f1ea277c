// The slow paths of the short-held lock (the classic three-state futex lock).
#include "platform/mutex.h"

#include "platform/platform.h"
#include "platform/spin_pause.h"

namespace kz::platform {
namespace {

// Long enough to cover a hold of a few stores on another processor, short
// enough that a waiter whose holder is not running goes to sleep at once.
constexpr int kSpins = 100;

}  // namespace

void Mutex::lockContended() noexcept {
  for (int spin = 0; spin < kSpins; ++spin) {
    spinPause();
    std::uint32_t state = state_.load(std::memory_order_relaxed);
    if (state == kFree && state_.compare_exchange_weak(state, kHeld, std::memory_order_acquire,
                                                       std::memory_order_relaxed)) {
      return;
    }
    if (state == kHeldWithSleepers) break;
  }
  // From here on this thread counts as a sleeper until it holds the lock: it
  // takes the lock as "held with sleepers", so that its own unlock wakes the
  // next one even when it cannot tell whether anyone still sleeps.
  while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
    waitOnWord(state_, kHeldWithSleepers, -1);
  }
}

void Mutex::wakeSleeper() noexcept { wakeOne(state_); }

}  // namespace kz::platform
