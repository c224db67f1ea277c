#include "wire_format.h"

#include "kzmem32_stream.h"

namespace kzstream {
namespace {

// Byte-wise, so the layout is the same on every machine and no unaligned
// load is made from the transport's memory.
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t *p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Offsets of the fields (docs/stream.md).
enum : size_t {
  kOffMagic = 0,
  kOffVersion = 4,
  kOffHeaderBytes = 6,
  kOffStreamId = 8,
  kOffSequence = 16,
  kOffWidth = 24,
  kOffBits = 28,
  kOffMaxSamples = 32,
  kOffValidSamples = 36,
  kOffECode = 40,
  kOffExtra1 = 44,
  kOffExtra2 = 48,
  kOffStamp = 52,  // six 16-bit fields: year, month, day, hour, minute, second
  kOffSampleBytes = 64,
};
static_assert(kOffSampleBytes + 8 == kHeaderBytes);

// A stamp as the core writes one: all zeros for a buffer never stamped, or
// a broken-down time with month 0-11, day 1-31, hour 0-23, minute 0-59 and
// second 0-60 (a leap second). The year counts from 1900 and is any value.
bool stampTheCoreWrites(const TimeDateStamp &stamp) {
  const bool neverStamped = stamp.year == 0 && stamp.month == 0 && stamp.day == 0 &&
                            stamp.hour == 0 && stamp.minute == 0 && stamp.second == 0;
  if (neverStamped) return true;
  return stamp.month <= 11 && stamp.day >= 1 && stamp.day <= 31 && stamp.hour <= 23 &&
         stamp.minute <= 59 && stamp.second <= 60;
}

}  // namespace

size_t abandonedPartBytes(uint64_t sampleBytes) { return sampleBytes == 0 ? 1 : 0; }

void encodeHeader(const WireHeader &h, uint8_t *out) {
  put32(out + kOffMagic, kMagic);
  put16(out + kOffVersion, kVersion);
  put16(out + kOffHeaderBytes, static_cast<uint16_t>(kHeaderBytes));
  put64(out + kOffStreamId, h.streamId);
  put64(out + kOffSequence, h.sequence);
  put32(out + kOffWidth, h.dataWidth);
  put32(out + kOffBits, static_cast<uint32_t>(h.dataBits));
  put32(out + kOffMaxSamples, h.maxSamples);
  put32(out + kOffValidSamples, h.validSamples);
  put32(out + kOffECode, static_cast<uint32_t>(h.eCode));
  put32(out + kOffExtra1, static_cast<uint32_t>(h.extra1));
  put32(out + kOffExtra2, static_cast<uint32_t>(h.extra2));
  const uint16_t stamp[6] = {h.stamp.year, h.stamp.month,  h.stamp.day,
                             h.stamp.hour, h.stamp.minute, h.stamp.second};
  for (size_t i = 0; i < 6; ++i) put16(out + kOffStamp + 2 * i, stamp[i]);
  put64(out + kOffSampleBytes, h.sampleBytes);
}

DmStatus decodeHeader(const uint8_t *part, size_t size, WireHeader *header) {
  // The version is read before the size is judged: a later version may
  // have a longer header, and is then told apart from garbage.
  if (size < kOffHeaderBytes + 2 || get32(part + kOffMagic) != kMagic)
    return KZ_STREAM_ERR_MALFORMED;
  if (get16(part + kOffVersion) != kVersion) return KZ_STREAM_ERR_VERSION;
  if (size != kHeaderBytes || get16(part + kOffHeaderBytes) != kHeaderBytes)
    return KZ_STREAM_ERR_MALFORMED;
  WireHeader h;
  h.streamId = get64(part + kOffStreamId);
  h.sequence = get64(part + kOffSequence);
  h.dataWidth = get32(part + kOffWidth);
  h.dataBits = static_cast<int32_t>(get32(part + kOffBits));
  h.maxSamples = get32(part + kOffMaxSamples);
  h.validSamples = get32(part + kOffValidSamples);
  h.eCode = static_cast<int32_t>(get32(part + kOffECode));
  h.extra1 = static_cast<int32_t>(get32(part + kOffExtra1));
  h.extra2 = static_cast<int32_t>(get32(part + kOffExtra2));
  h.stamp.year = get16(part + kOffStamp);
  h.stamp.month = get16(part + kOffStamp + 2);
  h.stamp.day = get16(part + kOffStamp + 4);
  h.stamp.hour = get16(part + kOffStamp + 6);
  h.stamp.minute = get16(part + kOffStamp + 8);
  h.stamp.second = get16(part + kOffStamp + 10);
  h.sampleBytes = get64(part + kOffSampleBytes);
  if (!wireWidth(h.dataWidth)) return KZ_STREAM_ERR_MALFORMED;
  if (h.validSamples > h.maxSamples) return KZ_STREAM_ERR_MALFORMED;
  // The capacity in bytes must be a buffer the core can hold (32 bits).
  if (static_cast<uint64_t>(h.maxSamples) * h.dataWidth > UINT32_MAX)
    return KZ_STREAM_ERR_MALFORMED;
  if (h.sampleBytes != static_cast<uint64_t>(h.validSamples) * h.dataWidth)
    return KZ_STREAM_ERR_MALFORMED;
  if (!stampTheCoreWrites(h.stamp)) return KZ_STREAM_ERR_MALFORMED;
  *header = h;
  return DM_OK;
}

}  // namespace kzstream
