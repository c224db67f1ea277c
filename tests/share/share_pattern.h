// The samples' pattern of the round trip: each sample holds a value made
// from its index, inverted on the way back, so that a sample moved, lost,
// repeated or left unwritten is seen.
#ifndef KZMEM32_TESTS_SHARE_PATTERN_H
#define KZMEM32_TESTS_SHARE_PATTERN_H

#include <cstdint>
#include <cstring>

namespace kztest {

inline uint64_t patternValue(uint64_t index, bool inverted) {
  const uint64_t v = (index + 1) * 0x9E3779B97F4A7C15ULL;
  return inverted ? ~v : v;
}

inline void fillPattern(void *data, uint32_t width, uint32_t count, bool inverted) {
  auto *bytes = static_cast<uint8_t *>(data);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t v = patternValue(i, inverted);
    std::memcpy(bytes + uint64_t{i} * width, &v, width);
  }
}

inline bool checkPattern(const void *data, uint32_t width, uint32_t count, bool inverted) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t v = patternValue(i, inverted);
    if (std::memcmp(bytes + uint64_t{i} * width, &v, width) != 0) return false;
  }
  return true;
}

}  // namespace kztest

#endif  // KZMEM32_TESTS_SHARE_PATTERN_H
