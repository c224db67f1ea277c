/*
 * Decodes the bytes once and judges either outcome: a refusal must carry one of two statuses and
 * leave streamId alone, an acceptance must pass the range rules and then encode back to identical
 * bytes.
 */
#include "stream_header_check.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "kzmem32_stream.h"
#include "wire_format.h"

bool checkStreamHeader(const uint8_t *data, size_t size) {
  // A copy of exactly size bytes, so that AddressSanitizer sees a read
  // beyond the part as the overflow it would be on the wire.
  std::vector<uint8_t> part(data, data + size);
  kzstream::WireHeader header;
  // A marker value: if it changes although the header is refused, the decoder wrote its result too
  // early.
  header.streamId = 0x5EED;
  const DmStatus status = kzstream::decodeHeader(part.data(), part.size(), &header);
  if (status != DM_OK) {
    if (status != KZ_STREAM_ERR_MALFORMED && status != KZ_STREAM_ERR_VERSION) {
      std::fprintf(stderr, "decodeHeader returned %u\n", status);
      return false;
    }
    if (header.streamId != 0x5EED) {
      std::fprintf(stderr, "a refused header wrote its result\n");
      return false;
    }
    return true;
  }
  // Widened before multiplying: 0x20000000 samples of width 8 make 2^32, which a 32-bit product
  // would wrap to 0 and let pass.
  const bool keepsRules =
      kzstream::wireWidth(header.dataWidth) && header.validSamples <= header.maxSamples &&
      static_cast<uint64_t>(header.maxSamples) * header.dataWidth <= UINT32_MAX &&
      header.sampleBytes == static_cast<uint64_t>(header.validSamples) * header.dataWidth;
  // The size test also keeps the memcmp below inside part.
  if (!keepsRules || size != kzstream::kHeaderBytes) {
    std::fprintf(stderr, "an accepted header breaks the receiver's rules\n");
    return false;
  }
  uint8_t again[kzstream::kHeaderBytes];
  kzstream::encodeHeader(header, again);
  if (std::memcmp(again, part.data(), sizeof again) != 0) {
    std::fprintf(stderr, "an accepted header does not encode back to its bytes\n");
    return false;
  }
  return true;
}
