// What a caller may ask of a segment: its shape and attachments, its lists'
// names and counts, every buffer's place, and the status texts.
#include <algorithm>
#include <cstring>

#include "share_state.h"

namespace kzshare {

DmStatus ringOf(KzShareSegment *s, uint32_t list, bool freeAllowed, uint32_t &r) {
  if (list < s->layout.shape.listCount) {
    r = list;
    return DM_OK;
  }
  if (freeAllowed && list == KZ_SHARE_FREE_LIST) {
    r = s->layout.freeRing();
    return DM_OK;
  }
  return KZ_SHARE_ERR_BAD_LIST;
}

void segmentInfo(KzShareSegment *segment, KzShareInfo *info) {
  KzShareInfo v{};
  v.structSize = info->structSize;
  v.version = kLayoutVersion;
  v.bufferCount = segment->layout.shape.bufferCount;
  v.bufferBytes = segment->layout.shape.bufferBytes;
  v.listCount = segment->layout.shape.listCount;
  v.reclaimList = segment->reclaimList;
  for (uint32_t i = 0; i < KZ_SHARE_MAX_PROCESSES; ++i)
    if (static_cast<uint32_t>(at(segment->entry(i).word).load(std::memory_order_relaxed)) != 0)
      ++v.attached;
  v.heldHere = segment->heldHere.load(std::memory_order_relaxed);
  v.segmentBytes = segment->layout.totalBytes;
  std::memcpy(reinterpret_cast<char *>(info) + sizeof v.structSize,
              reinterpret_cast<const char *>(&v) + sizeof v.structSize,
              sizeof v - sizeof v.structSize);
}

DmStatus findList(KzShareSegment *segment, const char *listName, uint32_t *list) {
  for (uint32_t i = 0; i < segment->layout.shape.listCount; ++i) {
    if (std::strncmp(segment->listNames[i], listName, kListNameBytes) == 0) {
      *list = i;
      return DM_OK;
    }
  }
  return KZ_SHARE_ERR_BAD_LIST;
}

void copyListName(KzShareSegment *segment, uint32_t list, char *text, uint32_t size) {
  const char *name = segment->listNames[list];
  const size_t length = std::min<size_t>(std::strlen(name), size - 1);
  std::memcpy(text, name, length);
  text[length] = '\0';
}

DmStatus listStats(KzShareSegment *s, uint32_t r, KzDmListStats *stats, int32_t reset) {
  if (DmStatus st = lockRing(s, r, Deadline(kServiceLockMs)); st != DM_OK) return st;
  RingRecord &rr = s->ring(r);
  KzDmListStats v{};
  v.structSize = stats->structSize;
  v.count = rr.count;
  v.peakCount = rr.peakCount;
  v.waiting = at(rr.waitingTotal).load(std::memory_order_relaxed);
  v.appended[0] = rr.appended;
  v.taken[0] = rr.taken;
  v.foundEmpty[0] = rr.foundEmpty;
  v.waits = rr.waits;
  if (reset) {
    rr.appended = rr.taken = rr.foundEmpty = rr.waits = 0;
    rr.peakCount = rr.count;
  }
  unlockRing(s, r);
  const size_t bytes = std::min<size_t>(stats->structSize, sizeof v);
  std::memcpy(reinterpret_cast<char *>(stats) + sizeof v.structSize,
              reinterpret_cast<const char *>(&v) + sizeof v.structSize,
              bytes - sizeof v.structSize);
  return DM_OK;
}

DmStatus enumerate(KzShareSegment *s, KzShareEnumProc proc, uintptr_t userValue) {
  if (!proc) return DM_OK;
  for (uint32_t i = 0; i < s->count(); ++i) {
    const uint64_t st = at(s->slot(i).state).load(std::memory_order_acquire);
    KzShareBufferPlace p{};
    p.index = i;
    p.list = KZ_SHARE_NO_LIST;
    const uint32_t place = statePlace(st);
    if (stateKind(st) == kOnRing && place == s->layout.freeRing()) {
      p.place = KZ_SHARE_PLACE_FREE;
      p.reclaimed = stateReclaimed(st);
      p.ticket = stateTicket(st);
    } else if (stateKind(st) == kOnRing && place < s->layout.shape.listCount) {
      p.place = KZ_SHARE_PLACE_LIST;
      p.list = place;
      p.reclaimed = stateReclaimed(st);
      p.ticket = stateTicket(st);
    } else if (stateKind(st) == kHeld && place < KZ_SHARE_MAX_PROCESSES) {
      p.place = KZ_SHARE_PLACE_HELD;
      const uint64_t w = at(s->entry(place).word).load(std::memory_order_acquire);
      if (static_cast<uint32_t>(w >> 32) == stateGeneration(st)) {
        p.pid = static_cast<int32_t>(static_cast<uint32_t>(w));
        p.startTime = startTimeOf(s->entry(place), w);
      }
    } else {
      p.place = KZ_SHARE_PLACE_DAMAGED;
    }
    if (proc(&p, userValue) == 0) break;
  }
  return DM_OK;
}

#define KZ_SHARE_TEXT_(name, number, meaning) \
  case number:                                \
    return meaning;
const char *statusText(DmStatus status) {
  switch (status) {
    KZ_DM_STATUS_MAP(KZ_SHARE_TEXT_)
    KZ_SHARE_STATUS_MAP(KZ_SHARE_TEXT_)
    default:
      return "unknown status";
  }
}
#undef KZ_SHARE_TEXT_

}  // namespace kzshare
