// libkzmem32-share: buffers of a segment in shared memory, handed between
// the processes of one machine without a copy.
//
// The library's sixteen exports (kzmem32_share.map): each checks its segment
// against the attached ones and its arguments, then calls the part of the
// library that does the work, with every exception stopped here.
#include "share_state.h"

using namespace kzshare;

namespace {

template <typename F>
DmStatus guarded(F &&body) {
  try {
    return body();
  } catch (...) {
    return KZ_SHARE_ERR_NO_MEMORY;
  }
}

}  // namespace

extern "C" {

KZ_SHARE_API DmStatus KZ_CALL kzShareInitOptions(KzShareOptions *options) {
  if (!options) return DM_ERR_BAD_ARGUMENT;
  *options = KzShareOptions{};
  options->structSize = sizeof(KzShareOptions);
  options->bufferCount = 16;
  options->bufferBytes = 1u << 20;
  options->listCount = 1;
  options->listNames = nullptr;
  options->mode = KZ_SHARE_MODE_OWNER;
  options->reclaimList = KZ_SHARE_NO_LIST;
  return DM_OK;
}

KZ_SHARE_API DmStatus KZ_CALL kzShareCreate(const char *name, const KzShareOptions *options,
                                            KzShareSegment **segment) {
  if (!name || !options || !segment) return DM_ERR_BAD_ARGUMENT;
  return guarded([&] { return create(name, options, segment); });
}

KZ_SHARE_API DmStatus KZ_CALL kzShareAttach(const char *name, const KzShareOptions *expected,
                                            KzShareSegment **segment) {
  if (!name || !segment) return DM_ERR_BAD_ARGUMENT;
  return guarded([&] { return attach(name, expected, segment); });
}

KZ_SHARE_API DmStatus KZ_CALL kzShareDetach(KzShareSegment *segment) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  return guarded([&] { return detach(segment); });
}

KZ_SHARE_API DmStatus KZ_CALL kzShareRemove(const char *name) {
  if (!name) return DM_ERR_BAD_ARGUMENT;
  return guarded([&] { return removeSegment(name); });
}

KZ_SHARE_API DmStatus KZ_CALL kzShareGetInfo(KzShareSegment *segment, KzShareInfo *info) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  if (!info || info->structSize < sizeof(KzShareInfo)) return DM_ERR_BAD_ARGUMENT;
  segmentInfo(segment, info);
  return DM_OK;
}

KZ_SHARE_API DmStatus KZ_CALL kzShareFindList(KzShareSegment *segment, const char *listName,
                                              uint32_t *list) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  if (!listName || !list) return DM_ERR_BAD_ARGUMENT;
  return findList(segment, listName, list);
}

KZ_SHARE_API DmStatus KZ_CALL kzShareGetListName(KzShareSegment *segment, uint32_t list, char *text,
                                                 uint32_t size) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  if (list >= segment->layout.shape.listCount) return KZ_SHARE_ERR_BAD_LIST;
  if (!text || size == 0) return DM_ERR_BAD_ARGUMENT;
  copyListName(segment, list, text, size);
  return DM_OK;
}

KZ_SHARE_API DmStatus KZ_CALL kzShareAllocBuffer(KzShareSegment *segment, uint32_t width,
                                                 uint32_t timeoutMs, BufferHandle *buffer) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  if (!widthOk(width)) return KZ_SHARE_ERR_WIDTH;
  if (!buffer) return DM_ERR_BAD_ARGUMENT;
  return guarded([&] { return alloc(segment, width, timeoutMs, buffer); });
}

KZ_SHARE_API DmStatus KZ_CALL kzSharePut(KzShareSegment *segment, uint32_t list,
                                         BufferHandle buffer, uint32_t timeoutMs) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  return guarded([&] { return put(segment, list, buffer, timeoutMs); });
}

KZ_SHARE_API DmStatus KZ_CALL kzShareTake(KzShareSegment *segment, uint32_t list,
                                          uint32_t timeoutMs, BufferHandle *buffer) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  uint32_t r = 0;
  if (DmStatus st = ringOf(segment, list, false, r); st != DM_OK) return st;
  if (!buffer) return DM_ERR_BAD_ARGUMENT;
  return guarded([&] { return take(segment, r, timeoutMs, buffer); });
}

KZ_SHARE_API DmStatus KZ_CALL kzShareGetBufferIndex(KzShareSegment *segment, BufferHandle buffer,
                                                    uint32_t *index) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  uint32_t i = 0;
  if (DmStatus st = slotOf(segment, buffer, i); st != DM_OK) return st;
  if (!index) return DM_ERR_BAD_ARGUMENT;
  *index = i;
  return DM_OK;
}

KZ_SHARE_API DmStatus KZ_CALL kzShareGetListStats(KzShareSegment *segment, uint32_t list,
                                                  KzDmListStats *stats, int32_t reset) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  uint32_t r = 0;
  if (DmStatus st = ringOf(segment, list, true, r); st != DM_OK) return st;
  if (!stats || stats->structSize < sizeof(KzDmListStats)) return DM_ERR_BAD_ARGUMENT;
  return guarded([&] { return listStats(segment, r, stats, reset); });
}

KZ_SHARE_API DmStatus KZ_CALL kzShareEnumBuffers(KzShareSegment *segment, KzShareEnumProc proc,
                                                 uintptr_t userValue) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  return enumerate(segment, proc, userValue);
}

KZ_SHARE_API const char *KZ_CALL kzShareStatusText(DmStatus status) { return statusText(status); }

KZ_SHARE_API const char *KZ_CALL kzShareVersion(void) { return "1.0.0"; }

}  // extern "C"
