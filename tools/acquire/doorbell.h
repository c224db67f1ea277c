// The library has no notifications of its own: a party that finds a list
// empty waits on the other party's doorbell, which rings each time that
// party has appended a buffer. The count read before looking at the list
// makes the wait race-free: a ring between the look and the wait is not
// missed.
#ifndef KZMEM32_TOOLS_ACQUIRE_DOORBELL_H
#define KZMEM32_TOOLS_ACQUIRE_DOORBELL_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace kz::acquire {

class Doorbell {
 public:
  std::uint64_t rings() const {
    std::lock_guard lock(mutex_);
    return rings_;
  }

  void ring() {
    {
      std::lock_guard lock(mutex_);
      ++rings_;
    }
    changed_.notify_all();
  }

  // Returns once the bell has rung since seen was read, a stop is requested
  // or the timeout has passed; the caller looks at its list again in every
  // case.
  void waitPast(std::uint64_t seen, const std::stop_token &stop,
                std::chrono::microseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, stop, timeout, [&] { return rings_ != seen; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t rings_ = 0;  // guarded by mutex_
};

// Sleeps until deadline, or less if a stop is requested.
template <typename Clock, typename Duration>
void sleepUntil(std::chrono::time_point<Clock, Duration> deadline, const std::stop_token &stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_until(lock, stop, deadline, [] { return false; });
}

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_DOORBELL_H
