#include "application.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <system_error>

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

SampleFile::SampleFile(const std::string &path)
    : path_(path), file_(std::fopen(path.c_str(), "wb")) {
  if (file_ == nullptr) {
    throw std::runtime_error("cannot open " + path + ": " + std::generic_category().message(errno));
  }
}

SampleFile::~SampleFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void SampleFile::write(std::span<const std::int16_t> samples) {
  const void *bytes = samples.data();
  if constexpr (std::endian::native != std::endian::little) {
    scratch_.resize(samples.size_bytes());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto word = static_cast<std::uint16_t>(samples[i]);
      scratch_[2 * i] = static_cast<std::uint8_t>(word & 0xFF);
      scratch_[2 * i + 1] = static_cast<std::uint8_t>(word >> 8);
    }
    bytes = scratch_.data();
  }
  if (std::fwrite(bytes, 1, samples.size_bytes(), file_) != samples.size_bytes()) {
    throw std::runtime_error("cannot write " + path_ + ": " +
                             std::generic_category().message(errno));
  }
  bytes_ += samples.size_bytes();
}

void SampleFile::close() {
  std::FILE *file = file_;
  file_ = nullptr;
  if (file != nullptr && std::fclose(file) != 0) {
    throw std::runtime_error("cannot write " + path_ + ": " +
                             std::generic_category().message(errno));
  }
}

Application::Application(const Options &options, Handoff handoff, SampleFile *output)
    : options_(options), handoff_(handoff), output_(output) {}

std::uint32_t Application::takeFilled(std::uint32_t limit) {
  std::uint32_t taken = 0;
  while (taken < limit) {
    BufferHandle buffer = nullptr;
    check(kzDmGetBufferFromList(handoff_.filled, &buffer), "kzDmGetBufferFromList");
    if (buffer == nullptr) return taken;
    ++taken;
    receive(buffer);
    // Marked empty before it goes back, so a device that failed to set the
    // count again could not pass old samples off as new ones.
    check(kzDmSetValidSamples(buffer, 0), "kzDmSetValidSamples");
    check(kzDmPutBufferToList(handoff_.empty, buffer), "kzDmPutBufferToList");
    handoff_.recycled.ring();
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

void Application::receive(BufferHandle buffer) {
  ListHandle custody = nullptr;
  std::uint32_t width = 0;
  std::uint32_t valid = 0;
  std::int32_t bits = 0;
  TimeDateStamp stamp{};
  std::int32_t extra1 = 0;
  std::int32_t extra2 = 0;
  void *data = nullptr;
  check(kzDmGetListHandle(buffer, &custody), "kzDmGetListHandle");
  check(kzDmGetDataWidth(buffer, &width), "kzDmGetDataWidth");
  check(kzDmGetValidSamples(buffer, &valid), "kzDmGetValidSamples");
  check(kzDmGetDataBits(buffer, &bits), "kzDmGetDataBits");
  check(kzDmGetTimeDateStamp(buffer, &stamp), "kzDmGetTimeDateStamp");
  check(kzDmGetExtraBytes(buffer, &extra1, &extra2), "kzDmGetExtraBytes");
  check(kzDmGetBufferPtr(buffer, &data), "kzDmGetBufferPtr");

  ++checks_.received;
  if (custody != nullptr) ++checks_.wrongCustody;
  if (valid != options_.bufferSamples) ++checks_.wrongCount;
  // Years count from 1900 and days from 1: a stamped buffer has neither 0.
  if (stamp.year == 0 || stamp.day == 0) ++checks_.unstamped;
  const BufferTag tag = BufferTag::fromExtra(extra1, extra2);
  checkSequence(tag.sequence);
  if (bits != kSampleBits || width != sizeof(std::int16_t)) ++checks_.wrongFormat;
  if (width != sizeof(std::int16_t)) return;  // the samples are not 16-bit words

  // valid never exceeds the capacity, and the width is the pool's 2 bytes.
  const std::span samples(static_cast<const std::int16_t *>(data), valid);
  if (sampleChecksum(samples) != tag.checksum) ++checks_.badChecksum;
  statistics_.add(samples);
  if (output_ != nullptr) output_->write(samples);
  if (!options_.plot.empty()) {
    last_.resize(valid);
    check(kzDmCopyFromBuffer(buffer, last_.data(), valid), "kzDmCopyFromBuffer");
  }
}

}  // namespace kz::acquire
