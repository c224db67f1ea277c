#include "device.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>

#include "buffer_tag.h"
#include "library_status.h"

namespace kz::acquire {

namespace {
constexpr double kAmplitude = 0.75 * kSampleMax;
constexpr double kNoiseDeviation = 12.0;  // in sample units
constexpr double kTurn = 2.0 * std::numbers::pi;

// Paced, a piece covers at most 10 ms of the signal, so that samples become
// available about as a device's would; unpaced, the whole piece size.
std::uint32_t piecesFor(const Options &options) {
  if (!options.realtime) return kPieceSamples;
  const double tenMilliseconds = std::ceil(options.rate / 100.0);
  return static_cast<std::uint32_t>(std::clamp(tenMilliseconds, 1.0, double{kPieceSamples}));
}

// Each wait for an empty buffer lasts at most this long, so that a stop
// request is noticed within it: the library's wait ends only by a buffer or
// its time.
constexpr std::uint32_t kEmptyWaitMs = 20;

// Sleeps until deadline, or less if a stop is requested.
void sleepUntil(Clock::time_point deadline, const std::stop_token &stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_until(lock, stop, deadline, [] { return false; });
}
}  // namespace

SignalSource::SignalSource(double rate, double frequency) noexcept
    : step_(std::fmod(kTurn * frequency / rate, kTurn)) {}

// The sum of four uniform values, centred: close enough to Gaussian for a
// simulated front end, and far cheaper.
double SignalSource::noise() noexcept {
  double sum = 0.0;
  for (int i = 0; i < 4; ++i) {
    random_ ^= random_ >> 12;
    random_ ^= random_ << 25;
    random_ ^= random_ >> 27;
    sum += static_cast<double>((random_ * 2685821657736338717u) >> 11) * 0x1.0p-53;
  }
  // Four uniforms on [0, 1) have variance 4/12.
  return (sum - 2.0) * std::sqrt(3.0) * kNoiseDeviation;
}

void SignalSource::generate(std::span<std::int16_t> samples) noexcept {
  for (std::int16_t &sample : samples) {
    const double value =
        std::clamp(kAmplitude * std::sin(phase_) + noise(), double{kSampleMin}, double{kSampleMax});
    sample = static_cast<std::int16_t>(std::lround(value));
    phase_ += step_;
    if (phase_ >= kTurn) phase_ -= kTurn;
  }
}

Device::Device(const Options &options, Handoff handoff)
    : options_(options),
      handoff_(handoff),
      signal_(options.rate, options.frequency),
      piece_(piecesFor(options)) {}

Device::~Device() { stop(); }

void Device::start() {
  thread_ = std::jthread([this](const std::stop_token &stop) { run(stop); });
}

void Device::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void Device::rethrowFailure() const {
  if (failed()) std::rethrow_exception(failure_);
}

void Device::run(const std::stop_token &stop) noexcept {
  started_ = Clock::now();
  BufferHandle held = nullptr;
  try {
    while (!stop.stop_requested()) {
      held = takeEmpty(stop);
      if (held == nullptr) break;  // stopped while waiting
      if (!fill(held, stop)) break;
      held = nullptr;
      buffers_.fetch_add(1, std::memory_order_relaxed);
    }
    if (held != nullptr) {
      // Cut short by the stop: back to the empty list, as it was taken.
      const Clock::time_point begin = Clock::now();
      check(drvDmPutBufferToListForDriver(handoff_.empty, held), "drvDmPutBufferToListForDriver");
      held = nullptr;
      times_.library.addSince(begin);
    }
    if (options_.realtime) {
      const double late = std::chrono::duration<double>(Clock::now() - started_).count() -
                          static_cast<double>(generated_) / options_.rate;
      times_.behindSeconds = std::max(late, 0.0);
    }
  } catch (...) {
    // A buffer the device could not finish goes back as empty, unreported
    // if that fails too, so the application can still release it.
    if (held != nullptr) (void)drvDmPutBufferToListForDriver(handoff_.empty, held);
    failure_ = std::current_exception();
    // The application notices when its next wait for a filled buffer ends.
    failed_.store(true, std::memory_order_release);
  }
}

// A plain take first (timeout 0); finding the list empty, the device sleeps
// in the library's waiting take until the application recycles a buffer.
BufferHandle Device::takeEmpty(const std::stop_token &stop) {
  for (std::uint32_t timeoutMs = 0;; timeoutMs = kEmptyWaitMs) {
    BufferHandle buffer = nullptr;
    const Clock::time_point begin = Clock::now();
    check(drvDmWaitBufferFromListForDriver(handoff_.empty, timeoutMs, &buffer),
          "drvDmWaitBufferFromListForDriver");
    (timeoutMs == 0 ? times_.library : times_.waitingForEmpty).addSince(begin);
    if (buffer != nullptr) return buffer;
    if (stop.stop_requested()) return nullptr;
    if (timeoutMs == 0) stalls_.fetch_add(1, std::memory_order_relaxed);
  }
}

// The buffer is in driver custody here: the driver alone may touch it, and
// the valid-sample count may be set (it may not while the buffer is queued).
bool Device::fill(BufferHandle buffer, const std::stop_token &stop) {
  void *data = nullptr;
  std::uint32_t capacity = 0;
  const Clock::time_point begin = Clock::now();
  check(kzDmGetBufferPtr(buffer, &data), "kzDmGetBufferPtr");
  check(kzDmGetMaxSamples(buffer, &capacity), "kzDmGetMaxSamples");
  times_.library.addSince(begin);
  const std::span samples(static_cast<std::int16_t *>(data),
                          std::min(capacity, options_.bufferSamples));
  SampleChecksum checksum(samples.size());
  for (std::size_t done = 0; done < samples.size();) {
    if (stop.stop_requested()) {
      abandoned_ = done;
      return false;
    }
    const auto piece = samples.subspan(done, std::min<std::size_t>(piece_, samples.size() - done));
    const Clock::time_point started = Clock::now();
    signal_.generate(piece);
    checksum.add(piece);
    times_.generator.addSince(started);
    done += piece.size();
    generated_ += piece.size();
    // Samples whose time has not come when the stop does are never sent,
    // and were never made as far as the run is concerned: a buffer whose
    // last piece was generated but not yet due is not complete.
    if (options_.realtime && !pace(stop)) {
      abandoned_ = done - std::min<std::uint64_t>(done, generated_ - dueBy(Clock::now()));
      return false;
    }
  }
  send(buffer, samples, checksum.value());
  return true;
}

// Samples due from the start of the device thread up to a moment, at most
// all those generated (a sample is due at the end of its sample period).
std::uint64_t Device::dueBy(Clock::time_point moment) const noexcept {
  const double elapsed = std::chrono::duration<double>(moment - started_).count();
  const double due = std::floor(std::max(elapsed, 0.0) * options_.rate);
  if (due >= static_cast<double>(generated_)) return generated_;
  return static_cast<std::uint64_t>(due);
}

// Sleeps until the samples generated so far are due (each at the end of its
// sample period); false if the stop came first. Due times run from the
// start and the total so far, not piece by piece, so that rounding and
// wake-up delays do not add up; they are capped far past any run's end, so
// that the conversion to clock ticks cannot overflow.
bool Device::pace(const std::stop_token &stop) {
  const double due = std::min(static_cast<double>(generated_) / options_.rate, 4 * kMaxDuration);
  const Clock::time_point deadline =
      started_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(due));
  const Clock::time_point begin = Clock::now();
  if (deadline <= begin) return true;
  sleepUntil(deadline, stop);
  return times_.pacing.addSince(begin) >= deadline;
}

void Device::send(BufferHandle buffer, std::span<const std::int16_t> samples,
                  std::uint32_t checksum) {
  const BufferTag tag{sequence_++, checksum};
  const Clock::time_point begin = Clock::now();
  check(drvDmSetDataBits(buffer, kSampleBits), "drvDmSetDataBits");
  check(kzDmSetValidSamples(buffer, static_cast<std::uint32_t>(samples.size())),
        "kzDmSetValidSamples");
  check(drvDmSetCurrentTDS(buffer), "drvDmSetCurrentTDS");
  check(kzDmSetExtraBytes(buffer, tag.extra1(), tag.extra2()), "kzDmSetExtraBytes");
  check(drvDmPutBufferToListForDriver(handoff_.filled, buffer), "drvDmPutBufferToListForDriver");
  times_.library.addSince(begin);
}

}  // namespace kz::acquire
