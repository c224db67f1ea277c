#include "application.h"

#include <algorithm>
#include <cmath>

#include "buffer_tag.h"
#include "library_status.h"

namespace kz::acquire {

void SignalStatistics::add(std::span<const std::int16_t> block) noexcept {
  // Whole-block sums in 64-bit integers are exact; only the run totals are
  // floating point.
  std::int64_t blockSum = 0;
  std::uint64_t blockSquares = 0;
  std::int16_t low = minimum;
  std::int16_t high = maximum;
  for (const std::int16_t sample : block) {
    low = std::min(low, sample);
    high = std::max(high, sample);
    blockSum += sample;
    blockSquares += static_cast<std::uint64_t>(std::int64_t{sample} * sample);
  }
  minimum = low;
  maximum = high;
  samples += block.size();
  sum += static_cast<double>(blockSum);
  sumOfSquares += static_cast<double>(blockSquares);
}

double SignalStatistics::mean() const noexcept {
  return samples == 0 ? 0.0 : sum / static_cast<double>(samples);
}

double SignalStatistics::rms() const noexcept {
  return samples == 0 ? 0.0 : std::sqrt(sumOfSquares / static_cast<double>(samples));
}

Application::Application(const Options &options, Handoff handoff, SampleFile *output)
    : options_(options), handoff_(handoff), output_(output) {}

std::uint32_t Application::takeFilled(std::uint32_t limit, std::uint32_t waitMs) {
  std::uint32_t taken = 0;
  while (taken < limit) {
    BufferHandle buffer = nullptr;
    Clock::time_point begin = Clock::now();
    // Only the first take may wait; once a buffer has come, the rest are
    // taken as they are (a timeout of 0 is a plain take). Time spent asleep
    // is not library time.
    const std::uint32_t timeoutMs = taken == 0 ? waitMs : 0;
    check(kzDmWaitBufferFromList(handoff_.filled, timeoutMs, &buffer), "kzDmWaitBufferFromList");
    if (timeoutMs != 0) begin = Clock::now();
    if (buffer == nullptr) {
      times_.library.addSince(begin);
      if (sink_ != nullptr) sink_->idle();
      return taken;
    }
    ++taken;
    const Received received = inspect(buffer);
    begin = times_.library.addSince(begin);
    examine(received);
    begin = times_.work.addSince(begin);
    if (!options_.plot.empty() && received.width == sizeof(std::int16_t)) {
      last_.resize(received.valid);
      check(kzDmCopyFromBuffer(buffer, last_.data(), received.valid), "kzDmCopyFromBuffer");
    }
    if (sink_ != nullptr && sink_->send(buffer)) {
      times_.library.addSince(begin);
      continue;
    }
    // Marked empty before it goes back, so a device that failed to set the
    // count again could not pass old samples off as new ones.
    check(kzDmSetValidSamples(buffer, 0), "kzDmSetValidSamples");
    check(kzDmPutBufferToList(handoff_.empty, buffer), "kzDmPutBufferToList");
    times_.library.addSince(begin);
  }
  return taken;
}

void Application::checkSequence(std::uint32_t sequence) noexcept {
  // Differences modulo 2^32: ahead by less than half the range is a gap,
  // anything else a number already seen.
  const std::uint32_t ahead = sequence - nextSequence_;
  if (ahead < 0x8000'0000u) {
    checks_.missing += ahead;
    nextSequence_ = sequence + 1;
  } else {
    ++checks_.repeated;
  }
}

Application::Received Application::inspect(BufferHandle buffer) {
  ListHandle custody = nullptr;
  std::int32_t bits = 0;
  TimeDateStamp stamp{};
  std::int32_t extra1 = 0;
  std::int32_t extra2 = 0;
  void *data = nullptr;
  Received received;
  check(kzDmGetListHandle(buffer, &custody), "kzDmGetListHandle");
  check(kzDmGetDataWidth(buffer, &received.width), "kzDmGetDataWidth");
  check(kzDmGetValidSamples(buffer, &received.valid), "kzDmGetValidSamples");
  check(kzDmGetDataBits(buffer, &bits), "kzDmGetDataBits");
  check(kzDmGetTimeDateStamp(buffer, &stamp), "kzDmGetTimeDateStamp");
  check(kzDmGetExtraBytes(buffer, &extra1, &extra2), "kzDmGetExtraBytes");
  check(kzDmGetBufferPtr(buffer, &data), "kzDmGetBufferPtr");

  ++checks_.received;
  if (custody != nullptr) ++checks_.wrongCustody;
  if (received.valid != options_.bufferSamples) ++checks_.wrongCount;
  // Years count from 1900 and days from 1: a stamped buffer has neither 0.
  if (stamp.year == 0 || stamp.day == 0) ++checks_.unstamped;
  const BufferTag tag = BufferTag::fromExtra(extra1, extra2);
  checkSequence(tag.sequence);
  if (bits != kSampleBits || received.width != sizeof(std::int16_t)) ++checks_.wrongFormat;
  received.checksum = tag.checksum;
  received.data = static_cast<const std::int16_t *>(data);
  return received;
}

void Application::examine(const Received &buffer) {
  if (buffer.width != sizeof(std::int16_t)) return;  // the samples are not 16-bit words
  // valid never exceeds the capacity, and the width is the pool's 2 bytes.
  const std::span samples(buffer.data, buffer.valid);
  if (sampleChecksum(samples) != buffer.checksum) ++checks_.badChecksum;
  statistics_.add(samples);
  if (output_ != nullptr) output_->write(samples);
}

}  // namespace kz::acquire
