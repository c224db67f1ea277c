// The application side of the run: takes filled buffers into application
// custody, checks them, measures them, optionally writes their samples to a
// file, and hands them back to the device through the empty list.
#ifndef KZMEM32_TOOLS_ACQUIRE_APPLICATION_H
#define KZMEM32_TOOLS_ACQUIRE_APPLICATION_H

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "device.h"
#include "kzmem32.h"
#include "output_files.h"
#include "time_tally.h"

namespace kz::acquire {

struct SignalStatistics {
  std::uint64_t samples = 0;
  std::int16_t minimum = std::numeric_limits<std::int16_t>::max();
  std::int16_t maximum = std::numeric_limits<std::int16_t>::min();
  double sum = 0.0;
  double sumOfSquares = 0.0;

  void add(std::span<const std::int16_t> block) noexcept;
  double mean() const noexcept;
  double rms() const noexcept;
};

// What the checks of every received buffer found. A buffer that arrives
// after a gap in the sequence counts the buffers of the gap as missing; one
// whose sequence number was already seen counts as repeated.
struct BufferChecks {
  std::uint64_t received = 0;
  std::uint64_t missing = 0;
  std::uint64_t repeated = 0;
  std::uint64_t wrongCount = 0;    // valid samples not the buffer size
  std::uint64_t wrongFormat = 0;   // width not 2 bytes or significant bits not 12
  std::uint64_t badChecksum = 0;   // samples changed after the device tagged them
  std::uint64_t unstamped = 0;     // no time and date stamp
  std::uint64_t wrongCustody = 0;  // not in application custody after the take

  std::uint64_t damaged() const noexcept {
    return wrongCount + wrongFormat + badChecksum + unstamped + wrongCustody;
  }
  bool clean() const noexcept { return missing == 0 && repeated == 0 && damaged() == 0; }
};

// Where the application's time went while it had buffers to take.
struct ApplicationTimes {
  TimeTally library;  // inside library calls
  TimeTally work;     // checking, measuring and writing the samples
};

// Where checked buffers go instead of straight back to the empty list: a
// sink that takes one returns true and sees it back to the empty list itself.
class BufferSink {
 public:
  virtual bool send(BufferHandle buffer) = 0;
  // Called when a take found nothing to take.
  virtual void idle() {}

 protected:
  ~BufferSink() = default;
};

class Application {
 public:
  Application(const Options &options, Handoff handoff, SampleFile *output);

  // Buffers go to sink (null: back to the empty list) from the next take on.
  void sendTo(BufferSink *sink) noexcept { sink_ = sink; }

  // Takes, checks and recycles the buffers on the filled list, at most limit
  // of them, so that a device faster than the application cannot keep it
  // here for ever; returns how many it took. When the list is empty, it
  // first waits up to waitMs milliseconds in the library for a buffer.
  std::uint32_t takeFilled(std::uint32_t limit, std::uint32_t waitMs = 0);

  const SignalStatistics &statistics() const noexcept { return statistics_; }
  const BufferChecks &checks() const noexcept { return checks_; }
  const ApplicationTimes &times() const noexcept { return times_; }
  // The valid samples of the last buffer received; kept only when a plot was
  // asked for.
  std::span<const std::int16_t> lastBuffer() const noexcept { return last_; }

 private:
  struct Received {
    std::uint32_t valid = 0;
    std::uint32_t width = 0;
    std::uint32_t checksum = 0;  // the device's, from the tag
    const std::int16_t *data = nullptr;
  };

  // The library calls of one received buffer, then the work on its samples.
  Received inspect(BufferHandle buffer);
  void examine(const Received &buffer);
  void checkSequence(std::uint32_t sequence) noexcept;

  Options options_;
  Handoff handoff_;
  SampleFile *output_;
  BufferSink *sink_ = nullptr;
  SignalStatistics statistics_;
  BufferChecks checks_;
  ApplicationTimes times_;
  std::uint32_t nextSequence_ = 0;
  std::vector<std::int16_t> last_;
};

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_APPLICATION_H
