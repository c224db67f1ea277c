// Copying sample data out of a buffer and into it, in every custody. Byte
// totals are the width times a sample count cut to what the buffer holds, so
// by the invariants of the attribute setters they never pass bufferSize (and
// never overflow 32 bits). The caller's memory is the caller's to size; only
// a null address with something to copy is refused.
#include <algorithm>

#include "buffers/piecewise_copy.h"
#include "common/handle_check.h"

namespace {

DmStatus copyChecked(void *destination, const void *source, uint32_t bytes) {
  if (bytes != 0 && (destination == nullptr || source == nullptr)) return DM_ERR_BAD_ARGUMENT;
  kz::buffers::copyPiecewise(destination, source, bytes);
  return DM_OK;
}

}  // namespace

extern "C" {

// The whole block, bytes past the last whole sample included.
KZ_API DmStatus kzDmCopyBuffer(BufferHandle buffer, void *destination) {
  if (!kz::common::isLiveBuffer(buffer)) return DM_ERR_BAD_BUFFER;
  return copyChecked(destination, buffer->data, buffer->bufferSize);
}

KZ_API DmStatus kzDmCopyFromBuffer(BufferHandle buffer, void *destination, uint32_t samples) {
  if (!kz::common::isLiveBuffer(buffer)) return DM_ERR_BAD_BUFFER;
  const uint32_t count = std::min(samples, buffer->validSamples);
  return copyChecked(destination, buffer->data, buffer->dataWidth * count);
}

// The valid count is set before the samples arrive, through the exported
// setter; on a queued buffer the setter refuses and the old count stays, but
// the samples are copied all the same.
KZ_API DmStatus kzDmCopyToBuffer(BufferHandle buffer, const void *source, uint32_t samples) {
  if (!kz::common::isLiveBuffer(buffer)) return DM_ERR_BAD_BUFFER;
  const uint32_t count = std::min(samples, buffer->maxSamples);
  const uint32_t bytes = buffer->dataWidth * count;
  if (bytes != 0 && source == nullptr) return DM_ERR_BAD_ARGUMENT;
  static_cast<void>(kzDmSetValidSamples(buffer, count));
  kz::buffers::copyPiecewise(buffer->data, source, bytes);
  return DM_OK;
}

}  // extern "C"
