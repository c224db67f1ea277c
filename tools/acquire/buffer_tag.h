// What the device writes into a buffer's two caller values, and the
// application reads back: the buffer's sequence number (so a lost or repeated
// buffer shows as a gap or a step back) and a checksum of its valid samples
// (so samples changed on the way show too).
#ifndef KZMEM32_TOOLS_ACQUIRE_BUFFER_TAG_H
#define KZMEM32_TOOLS_ACQUIRE_BUFFER_TAG_H

#include <bit>
#include <cstdint>
#include <span>

namespace kz::acquire {

// The significant bits of every simulated sample, stored in 16-bit words.
constexpr std::int32_t kSampleBits = 12;
constexpr std::int16_t kSampleMin = -(1 << (kSampleBits - 1));
constexpr std::int16_t kSampleMax = (1 << (kSampleBits - 1)) - 1;

struct BufferTag {
  std::uint32_t sequence;  // 0 for the first buffer of a run, wrapping at 2^32
  std::uint32_t checksum;

  // The caller values are 32-bit signed; the tag travels in them bit for bit.
  std::int32_t extra1() const noexcept { return std::bit_cast<std::int32_t>(sequence); }
  std::int32_t extra2() const noexcept { return std::bit_cast<std::int32_t>(checksum); }
  static BufferTag fromExtra(std::int32_t extra1, std::int32_t extra2) noexcept {
    return {std::bit_cast<std::uint32_t>(extra1), std::bit_cast<std::uint32_t>(extra2)};
  }
};

// FNV-1a over the sample words, the count included, so that a buffer cut
// short by whole zero samples does not keep its checksum. It can be taken
// piece by piece, as the device fills a buffer.
class SampleChecksum {
 public:
  explicit SampleChecksum(std::size_t count) noexcept
      : hash_(2166136261u ^ static_cast<std::uint32_t>(count)) {}

  void add(std::span<const std::int16_t> samples) noexcept {
    std::uint32_t hash = hash_;
    for (const std::int16_t sample : samples) {
      hash = (hash ^ static_cast<std::uint16_t>(sample)) * 16777619u;
    }
    hash_ = hash;
  }
  std::uint32_t value() const noexcept { return hash_; }

 private:
  std::uint32_t hash_;
};

inline std::uint32_t sampleChecksum(std::span<const std::int16_t> samples) noexcept {
  SampleChecksum checksum(samples.size());
  checksum.add(samples);
  return checksum.value();
}

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_BUFFER_TAG_H
