// A reusable meeting point for a fixed number of threads, on a mutex and a
// condition variable. It stands in for std::barrier, whose wait in the
// C++ library of MinGW-w64's GCC 12 never wakes under wine.
#ifndef KZMEM32_TESTS_SUPPORT_MEETING_H
#define KZMEM32_TESTS_SUPPORT_MEETING_H

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kz::test {

class Meeting {
 public:
  explicit Meeting(std::size_t parties) : parties_(parties) {}

  // Returns once all parties have arrived at this round.
  void arrive_and_wait() {
    std::unique_lock<std::mutex> hold(lock_);
    const std::size_t round = round_;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++round_;
      allHere_.notify_all();
      return;
    }
    allHere_.wait(hold, [&] { return round_ != round; });
  }

 private:
  const std::size_t parties_;
  std::mutex lock_;
  std::condition_variable allHere_;
  std::size_t arrived_ = 0;  // guarded by lock_
  std::size_t round_ = 0;    // guarded by lock_
};

}  // namespace kz::test

#endif  // KZMEM32_TESTS_SUPPORT_MEETING_H
