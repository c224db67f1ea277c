// Helpers shared by the reliability tests: the library's live counts, and a
// buffer's and the registry's state read back through the exported getters,
// so that "nothing changed" is checked the way a caller would see it.
#ifndef KZMEM32_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H
#define KZMEM32_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kzmem32.h"
#include "lists/list_test_support.h"
#include "memory/memory.h"

namespace kz::test {

// Everything the library holds: records of both kinds, sample blocks and
// atom references.
struct LiveCounts {
  std::size_t buffers, lists, blocks, atomReferences;
  static LiveCounts now() {
    return {memory::bufferRecords().liveCount(), memory::listRecords().liveCount(),
            memory::liveBlocks(), memory::atomReferences(0)};
  }
  bool operator==(const LiveCounts &) const = default;
};
inline std::ostream &operator<<(std::ostream &out, const LiveCounts &c) {
  return out << "{buffers " << c.buffers << ", lists " << c.lists << ", blocks " << c.blocks
             << ", atom references " << c.atomReferences << "}";
}

// A buffer as its getters report it, samples included.
struct BufferState {
  int32_t dataBits = 0;
  uint32_t dataWidth = 0, maxSamples = 0, validSamples = 0, bufferSize = 0;
  void *data = nullptr;
  TimeDateStamp stamp{};
  int32_t extra1 = 0, extra2 = 0;
  ListHandle owner = nullptr;
  std::vector<unsigned char> samples;

  static BufferState of(BufferHandle buffer) {
    BufferState s;
    EXPECT_EQ(kzDmGetDataBits(buffer, &s.dataBits), DM_OK);
    EXPECT_EQ(kzDmGetDataWidth(buffer, &s.dataWidth), DM_OK);
    EXPECT_EQ(kzDmGetMaxSamples(buffer, &s.maxSamples), DM_OK);
    EXPECT_EQ(kzDmGetValidSamples(buffer, &s.validSamples), DM_OK);
    EXPECT_EQ(kzDmGetBufferSize(buffer, &s.bufferSize), DM_OK);
    EXPECT_EQ(kzDmGetBufferPtr(buffer, &s.data), DM_OK);
    EXPECT_EQ(kzDmGetTimeDateStamp(buffer, &s.stamp), DM_OK);
    EXPECT_EQ(kzDmGetExtraBytes(buffer, &s.extra1, &s.extra2), DM_OK);
    EXPECT_EQ(kzDmGetListHandle(buffer, &s.owner), DM_OK);
    s.samples.resize(s.bufferSize);
    EXPECT_EQ(kzDmCopyBuffer(buffer, s.samples.data()), DM_OK);
    return s;
  }
  bool operator==(const BufferState &o) const {
    return dataBits == o.dataBits && dataWidth == o.dataWidth && maxSamples == o.maxSamples &&
           validSamples == o.validSamples && bufferSize == o.bufferSize && data == o.data &&
           std::memcmp(&stamp, &o.stamp, sizeof stamp) == 0 && extra1 == o.extra1 &&
           extra2 == o.extra2 && owner == o.owner && samples == o.samples;
  }
};
inline std::ostream &operator<<(std::ostream &out, const BufferState &s) {
  return out << "{width " << s.dataWidth << ", bits " << s.dataBits << ", max " << s.maxSamples
             << ", valid " << s.validSamples << ", size " << s.bufferSize << ", data " << s.data
             << ", extra " << s.extra1 << "/" << s.extra2 << ", owner " << s.owner << "}";
}

// A list's first or second identifier as kzDmGetListIds delivers it.
inline std::string idOf(ListHandle list, bool first) {
  char text[64];
  std::memset(text, 'Z', sizeof text);
  EXPECT_EQ(kzDmGetListIds(list, first ? text : nullptr, sizeof text, first ? nullptr : text,
                           sizeof text),
            DM_OK);
  return text;
}

inline std::vector<unsigned char> pattern(std::size_t bytes, unsigned seed) {
  std::vector<unsigned char> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) {
    out[i] = static_cast<unsigned char>((i * 131u + seed * 17u + (i >> 8)) | 1u);
  }
  return out;
}

}  // namespace kz::test

#endif  // KZMEM32_TESTS_RELIABILITY_RELIABILITY_SUPPORT_H
