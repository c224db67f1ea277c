#include "segment_layout.h"

#include <sys/types.h>

#include <cstring>
#include <limits>

namespace kzshare {

namespace {

constexpr uint64_t roundUp(uint64_t value, uint64_t to) { return (value + to - 1) / to * to; }

}  // namespace

bool computeLayout(const Shape &shape, Layout &layout) {
  if (shape.bufferCount < 1 || shape.bufferCount > KZ_SHARE_MAX_BUFFERS) return false;
  if (shape.bufferBytes < 8 || shape.bufferBytes > KZ_SHARE_MAX_BUFFER_BYTES) return false;
  if (shape.listCount < 1 || shape.listCount > KZ_SHARE_MAX_LISTS) return false;
  if (shape.processSlots != KZ_SHARE_MAX_PROCESSES) return false;
  // Every figure below is bounded by the limits above: at most 65536
  // buffers of 1 GiB, 2^46 bytes, so no sum overflows 64 bits.
  Layout l;
  l.shape = shape;
  l.slotStride = roundUp(shape.bufferBytes, kPage);
  l.processOffset = kPage;
  l.slotOffset = l.processOffset + uint64_t{shape.processSlots} * sizeof(ProcessEntry);
  l.listOffset = l.slotOffset + uint64_t{shape.bufferCount} * sizeof(SlotRecord);
  l.ringOffset = l.listOffset + uint64_t{l.rings()} * sizeof(RingRecord);
  l.sampleOffset =
      roundUp(l.ringOffset + uint64_t{l.rings()} * shape.bufferCount * sizeof(uint32_t), kPage);
  l.totalBytes = l.sampleOffset + uint64_t{shape.bufferCount} * l.slotStride;
  // The whole segment is mapped at once and its file sized with off_t: in a
  // 32-bit process a shape past either would map or size a truncated
  // figure, and the creator's first writes would land past the mapping.
  if (l.totalBytes > uint64_t{std::numeric_limits<ptrdiff_t>::max()} ||
      l.totalBytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    return false;
  layout = l;
  return true;
}

uint64_t shapeChecksum(const SegmentHeader &header) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(&header);
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < offsetof(SegmentHeader, shapeChecksum); ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

bool validListName(const char *name) {
  const size_t length = strnlen(name, kListNameBytes);
  if (length < 1 || length > KZ_SHARE_LIST_NAME_MAX) return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

DmStatus checkHeader(const SegmentHeader &h, uint64_t fileBytes, uint64_t pidNamespace,
                     Layout &layout) {
  if (h.magic != kMagic) return KZ_SHARE_ERR_CORRUPT;
  if (h.version != kLayoutVersion || h.headerBytes != sizeof(SegmentHeader))
    return KZ_SHARE_ERR_VERSION;
  if (shapeChecksum(h) != h.shapeChecksum) return KZ_SHARE_ERR_CORRUPT;
  Shape shape{h.bufferCount, h.bufferBytes, h.listCount, h.processSlots};
  Layout expected;
  if (!computeLayout(shape, expected)) return KZ_SHARE_ERR_CORRUPT;
  if (h.slotStride != expected.slotStride || h.processOffset != expected.processOffset ||
      h.slotOffset != expected.slotOffset || h.listOffset != expected.listOffset ||
      h.ringOffset != expected.ringOffset || h.sampleOffset != expected.sampleOffset ||
      h.totalBytes != expected.totalBytes || fileBytes != expected.totalBytes)
    return KZ_SHARE_ERR_CORRUPT;
  if (h.reclaimList != KZ_SHARE_NO_LIST && h.reclaimList >= h.listCount)
    return KZ_SHARE_ERR_CORRUPT;
  if (h.mode != KZ_SHARE_MODE_OWNER && h.mode != KZ_SHARE_MODE_GROUP) return KZ_SHARE_ERR_CORRUPT;
  for (uint32_t i = 0; i < h.listCount; ++i) {
    if (!validListName(h.listNames[i])) return KZ_SHARE_ERR_CORRUPT;
    for (uint32_t j = 0; j < i; ++j)
      if (std::strncmp(h.listNames[i], h.listNames[j], kListNameBytes) == 0)
        return KZ_SHARE_ERR_CORRUPT;
  }
  if (h.pidNamespace != pidNamespace) return KZ_SHARE_ERR_NAMESPACE;
  layout = expected;
  return DM_OK;
}

}  // namespace kzshare
