// The wire format of one buffer: a header part of kHeaderBytes, then a
// sample part of exactly sampleBytes (the valid samples). All numbers are
// little-endian whatever the machine; docs/stream.md gives the layout.
#ifndef KZMEM32_STREAM_WIRE_FORMAT_H
#define KZMEM32_STREAM_WIRE_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "kzmem32.h"

namespace kzstream {

inline constexpr uint32_t kMagic = 0x5453'5A4Bu;  // "KZST" read as bytes
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kHeaderBytes = 72;

struct WireHeader {
  uint64_t streamId = 0;
  uint64_t sequence = 0;
  uint32_t dataWidth = 0;
  int32_t dataBits = 0;
  uint32_t maxSamples = 0;
  uint32_t validSamples = 0;
  int32_t eCode = 0;
  int32_t extra1 = 0;
  int32_t extra2 = 0;
  TimeDateStamp stamp{};
  uint64_t sampleBytes = 0;
};

// The widths the wire carries: those of the integer and floating-point
// sample types a reader can name. The core also holds widths 3, 5, 6, 7.
inline bool wireWidth(uint32_t width) {
  return width == 1 || width == 2 || width == 4 || width == 8;
}

// Writes exactly kHeaderBytes to out.
void encodeHeader(const WireHeader &header, uint8_t *out);

// Decodes and checks a header part of size bytes: DM_OK with *header
// written, KZ_STREAM_ERR_VERSION for a known magic with another version,
// KZ_STREAM_ERR_MALFORMED for anything else that is not a header this
// version writes (size, magic, width other than 1, 2, 4 or 8, valid count above the
// capacity, sample bytes other than valid count x width, a stamp the core
// never writes). Reads no byte beyond size; *header is untouched on refusal.
DmStatus decodeHeader(const uint8_t *part, size_t size, WireHeader *header);

// The length of the part that ends a message whose header has gone but
// whose samples cannot follow (a send that failed half-way): never the
// header's sample bytes, so every receiver refuses the message, also one
// of 0 valid samples, for which an empty part would be the right one.
size_t abandonedPartBytes(uint64_t sampleBytes);

}  // namespace kzstream

#endif
