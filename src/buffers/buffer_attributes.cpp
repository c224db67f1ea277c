// Reading and setting the descriptive fields of a buffer. The readers and the
// extra values act in every custody; the width and the valid count, which say
// how the samples are to be read, may change only while a party holds the
// buffer, never while it waits on a list.
//
// Both setters keep the two invariants that copying relies on:
// validSamples <= maxSamples and dataWidth * maxSamples <= bufferSize.
#include "buffers/custody.h"
#include "common/handle_check.h"

namespace {

// Every reader: the handle, then the storage, then one store.
template <auto Field, typename T>
DmStatus deliver(BufferHandle buffer, T *storage) {
  if (!kz::common::isLiveBuffer(buffer)) return DM_ERR_BAD_BUFFER;
  if (storage == nullptr) return DM_ERR_BAD_ARGUMENT;
  *storage = buffer->*Field;
  return DM_OK;
}

}  // namespace

extern "C" {

KZ_API DmStatus kzDmGetDataBits(BufferHandle buffer, int32_t *bits) {
  return deliver<&BufferRecord::dataBits>(buffer, bits);
}

KZ_API DmStatus kzDmGetDataWidth(BufferHandle buffer, uint32_t *width) {
  return deliver<&BufferRecord::dataWidth>(buffer, width);
}

KZ_API DmStatus kzDmGetMaxSamples(BufferHandle buffer, uint32_t *samples) {
  return deliver<&BufferRecord::maxSamples>(buffer, samples);
}

KZ_API DmStatus kzDmGetValidSamples(BufferHandle buffer, uint32_t *samples) {
  return deliver<&BufferRecord::validSamples>(buffer, samples);
}

KZ_API DmStatus kzDmGetBufferPtr(BufferHandle buffer, void **data) {
  return deliver<&BufferRecord::data>(buffer, data);
}

KZ_API DmStatus kzDmGetBufferSize(BufferHandle buffer, uint32_t *bytes) {
  return deliver<&BufferRecord::bufferSize>(buffer, bytes);
}

KZ_API DmStatus kzDmGetTimeDateStamp(BufferHandle buffer, TimeDateStamp *stamp) {
  return deliver<&BufferRecord::timeDateStamp>(buffer, stamp);
}

// Each code is delivered once: it is cleared only after it has reached the
// caller, so a refused call loses nothing.
KZ_API DmStatus kzDmGetBufferECode(BufferHandle buffer, int32_t *code) {
  const DmStatus status = deliver<&BufferRecord::eCode>(buffer, code);
  if (status == DM_OK) buffer->eCode = 0;
  return status;
}

// Both storages are tested before either is written. When they are the same,
// the later store wins and it holds extra2.
KZ_API DmStatus kzDmGetExtraBytes(BufferHandle buffer, int32_t *extra1, int32_t *extra2) {
  if (!kz::common::isLiveBuffer(buffer)) return DM_ERR_BAD_BUFFER;
  if (extra1 == nullptr || extra2 == nullptr) return DM_ERR_BAD_ARGUMENT;
  *extra1 = buffer->extra1;
  *extra2 = buffer->extra2;
  return DM_OK;
}

KZ_API DmStatus kzDmSetExtraBytes(BufferHandle buffer, int32_t extra1, int32_t extra2) {
  if (!kz::common::isLiveBuffer(buffer)) return DM_ERR_BAD_BUFFER;
  buffer->extra1 = extra1;
  buffer->extra2 = extra2;
  return DM_OK;
}

// The range is tested before custody, so a bad width reports 208 in every
// custody. The block is not touched: up to width - 1 bytes past the last
// whole sample stay in it and belong to no sample. dataBits keeps its value.
KZ_API DmStatus kzDmSetDataWidth(BufferHandle buffer, uint32_t width) {
  if (!kz::common::isLiveBuffer(buffer)) return DM_ERR_BAD_BUFFER;
  if (width == 0 || width > 8) return DM_ERR_BAD_WIDTH;
  if (!kz::buffers::isHeldByAParty(kz::buffers::custodyOf(*buffer))) return DM_ERR_BUFFER_IN_USE;
  buffer->dataWidth = width;
  buffer->maxSamples = buffer->bufferSize / width;
  buffer->validSamples = 0;
  return DM_OK;
}

// Custody is tested before the capacity. Sample data is neither copied nor
// cleared.
KZ_API DmStatus kzDmSetValidSamples(BufferHandle buffer, uint32_t samples) {
  if (!kz::common::isLiveBuffer(buffer)) return DM_ERR_BAD_BUFFER;
  if (!kz::buffers::isHeldByAParty(kz::buffers::custodyOf(*buffer))) return DM_ERR_BUFFER_IN_USE;
  if (samples > buffer->maxSamples) return DM_ERR_TOO_MANY_SAMPLES;
  buffer->validSamples = samples;
  return DM_OK;
}

}  // extern "C"
