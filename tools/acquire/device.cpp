#include "device.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "buffer_tag.h"
#include "library_status.h"

namespace kz::acquire {

namespace {
constexpr double kAmplitude = 0.75 * kSampleMax;
constexpr double kNoiseDeviation = 12.0;  // in sample units
constexpr double kTurn = 2.0 * std::numbers::pi;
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
    : options_(options), handoff_(handoff), signal_(options.rate, options.frequency) {}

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
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::uint64_t samples = 0;
  BufferHandle held = nullptr;
  try {
    while (!stop.stop_requested()) {
      held = takeEmpty(stop);
      if (held == nullptr) break;  // stopped while waiting
      fill(held);
      held = nullptr;
      buffers_.fetch_add(1, std::memory_order_relaxed);
      samples += options_.bufferSamples;
      if (options_.realtime) {
        // Paced by the total so far, not buffer by buffer, so that rounding
        // and wake-up delays do not add up.
        sleepUntil(
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(samples) / options_.rate)),
            stop);
      }
    }
  } catch (...) {
    // A buffer the device could not finish goes back as empty, unreported
    // if that fails too, so the application can still release it.
    if (held != nullptr) (void)drvDmPutBufferToListForDriver(handoff_.empty, held);
    failure_ = std::current_exception();
    failed_.store(true, std::memory_order_release);
    handoff_.produced.ring();  // so the application notices at once
  }
}

BufferHandle Device::takeEmpty(const std::stop_token &stop) {
  for (bool waited = false;; waited = true) {
    const std::uint64_t seen = handoff_.recycled.rings();
    BufferHandle buffer = nullptr;
    check(drvDmGetBufferFromListForDriver(handoff_.empty, &buffer),
          "drvDmGetBufferFromListForDriver");
    if (buffer != nullptr) return buffer;
    if (stop.stop_requested()) return nullptr;
    if (!waited) stalls_.fetch_add(1, std::memory_order_relaxed);
    handoff_.recycled.waitPast(seen, stop, std::chrono::milliseconds(20));
  }
}

// The buffer is in driver custody here: the driver alone may touch it, and
// the valid-sample count may be set (it may not while the buffer is queued).
void Device::fill(BufferHandle buffer) {
  void *data = nullptr;
  std::uint32_t capacity = 0;
  check(kzDmGetBufferPtr(buffer, &data), "kzDmGetBufferPtr");
  check(kzDmGetMaxSamples(buffer, &capacity), "kzDmGetMaxSamples");
  const std::span samples(static_cast<std::int16_t *>(data),
                          std::min(capacity, options_.bufferSamples));
  signal_.generate(samples);

  const BufferTag tag{sequence_++, sampleChecksum(samples)};
  check(drvDmSetDataBits(buffer, kSampleBits), "drvDmSetDataBits");
  check(kzDmSetValidSamples(buffer, static_cast<std::uint32_t>(samples.size())),
        "kzDmSetValidSamples");
  check(drvDmSetCurrentTDS(buffer), "drvDmSetCurrentTDS");
  check(kzDmSetExtraBytes(buffer, tag.extra1(), tag.extra2()), "kzDmSetExtraBytes");
  check(drvDmPutBufferToListForDriver(handoff_.filled, buffer), "drvDmPutBufferToListForDriver");
  handoff_.produced.ring();
}

}  // namespace kz::acquire
