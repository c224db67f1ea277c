// The simulated acquisition device: the driver side of the run, on a thread
// of its own. It takes empty buffers into driver custody, fills them with a
// noisy sine of 12-bit samples, sets what the driver sets (significant bits,
// valid samples, stamp, tag) and appends them to the filled list. A buffer
// is filled in pieces, with a look at the stop request between them, so that
// a stop is honoured quickly whatever the buffer size.
#ifndef KZMEM32_TOOLS_ACQUIRE_DEVICE_H
#define KZMEM32_TOOLS_ACQUIRE_DEVICE_H

#include <atomic>
#include <cstdint>
#include <exception>
#include <span>
#include <stop_token>
#include <thread>

#include "kzmem32.h"
#include "options.h"
#include "time_tally.h"

namespace kz::acquire {

// A sine of the chosen frequency at the chosen rate, three quarters of full
// scale, with Gaussian-like noise; its phase runs on from buffer to buffer.
class SignalSource {
 public:
  SignalSource(double rate, double frequency) noexcept;
  void generate(std::span<std::int16_t> samples) noexcept;

 private:
  double noise() noexcept;

  double phase_ = 0.0;  // radians, kept within one turn
  double step_;         // radians per sample
  std::uint64_t random_ = 0x9E3779B97F4A7C15u;
};

// Each side waits in the library's waiting take for the buffers the other
// side appends, so neither needs a signal of its own.
struct Handoff {
  ListHandle empty;   // where the device takes buffers to fill
  ListHandle filled;  // where it appends them
};

// Samples generated between two looks at the stop request: about a
// millisecond of the generator's work on a desktop processor, and still far
// below the 100 ms a stop may take on a slow or emulated one.
inline constexpr std::uint32_t kPieceSamples = 16384;

// Where the device thread's time went; read once the device has stopped.
struct DeviceTimes {
  TimeTally library;          // inside library calls
  TimeTally generator;        // computing the samples and their checksum
  TimeTally waitingForEmpty;  // no empty buffer: waiting for the application
  TimeTally pacing;           // --realtime: sleeping until the samples are due
  // --realtime: how late the device was at its stop against the time its
  // samples were due, 0 if it kept up.
  double behindSeconds = 0.0;
};

class Device {
 public:
  Device(const Options &options, Handoff handoff);
  ~Device();  // stops and joins
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  void start();
  // Asks the device to stop and waits for it. A buffer it was filling goes
  // back to the empty list unsent (its samples are counted in
  // abandonedSamples), so the device ends holding none.
  void stop();

  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
  // Rethrows the error that ended the device thread, if any.
  void rethrowFailure() const;

  std::uint64_t buffersProduced() const noexcept {
    return buffers_.load(std::memory_order_relaxed);
  }
  // Times the device found no empty buffer and had to wait for one.
  std::uint64_t stalls() const noexcept { return stalls_.load(std::memory_order_relaxed); }

  // Only after stop().
  const DeviceTimes &times() const noexcept { return times_; }
  // Samples made into a buffer the stop cut short, 0 if none was. Paced,
  // only the samples already due at the stop count as made.
  std::uint64_t abandonedSamples() const noexcept { return abandoned_; }

 private:
  void run(const std::stop_token &stop) noexcept;
  BufferHandle takeEmpty(const std::stop_token &stop);
  // False when the stop came first; the buffer is then still held.
  bool fill(BufferHandle buffer, const std::stop_token &stop);
  bool pace(const std::stop_token &stop);
  std::uint64_t dueBy(Clock::time_point moment) const noexcept;
  void send(BufferHandle buffer, std::span<const std::int16_t> samples, std::uint32_t checksum);

  Options options_;
  Handoff handoff_;
  SignalSource signal_;
  std::uint32_t sequence_ = 0;
  std::uint32_t piece_;        // samples per piece
  Clock::time_point started_;  // of the device thread, the origin of pacing
  std::uint64_t generated_ = 0;
  std::uint64_t abandoned_ = 0;
  DeviceTimes times_;  // kept by the device thread
  std::atomic<std::uint64_t> buffers_{0};
  std::atomic<std::uint64_t> stalls_{0};
  std::atomic<bool> failed_{false};
  std::exception_ptr failure_;  // written before failed_ is set
  std::jthread thread_;
};

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_DEVICE_H
