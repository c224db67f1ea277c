// State made once, on first use, for what cannot be constant-initialised:
// the first caller runs the making under the platform's short-held lock and
// every later one sees it made with one load. A local static with a dynamic
// initialiser does the same through the C++ runtime's guard, which in
// kzmem32.dll goes to the thread runtime linked into it: that keeps a
// thread-local index and a record of two handles for the first thread that
// comes through, and such a record stays behind when its thread outlives an
// unload. This one needs nothing of either runtime.
#ifndef KZMEM32_SRC_PLATFORM_ONCE_H
#define KZMEM32_SRC_PLATFORM_ONCE_H

#include <atomic>

#include "platform/mutex.h"

namespace kz::platform {

class Once {
 public:
  constexpr Once() noexcept = default;
  Once(const Once &) = delete;
  Once &operator=(const Once &) = delete;

  // Runs make unless it has run; returns once it has, on every thread.
  template <typename Make>
  void run(Make &&make) noexcept {
    if (done_.load(std::memory_order_acquire)) return;
    MutexGuard guard(lock_);
    if (done_.load(std::memory_order_relaxed)) return;
    make();
    done_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> done_{false};
  Mutex lock_;
};

}  // namespace kz::platform

#endif  // KZMEM32_SRC_PLATFORM_ONCE_H
