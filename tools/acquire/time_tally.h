// Time spent in one kind of work, summed over a run on one thread: a tally
// is read by another thread only after the thread that keeps it has ended
// (or is the reader).
#ifndef KZMEM32_TOOLS_ACQUIRE_TIME_TALLY_H
#define KZMEM32_TOOLS_ACQUIRE_TIME_TALLY_H

#include <chrono>

namespace kz::acquire {

using Clock = std::chrono::steady_clock;

struct TimeTally {
  Clock::duration total{};

  // Adds the time since begin and returns the present time, so that
  // consecutive stretches of work can be tallied with one clock read each.
  Clock::time_point addSince(Clock::time_point begin) noexcept {
    const Clock::time_point now = Clock::now();
    total += now - begin;
    return now;
  }
  double seconds() const noexcept { return std::chrono::duration<double>(total).count(); }
};

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_TIME_TALLY_H
