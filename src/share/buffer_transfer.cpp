// A buffer's way through the segment: a put hands a local buffer to a list,
// a take makes a list's head a local buffer, an alloc one from the free set.
// A buffer's facts (width, bits, valid samples, stamp, codes) travel in its
// slot record.
#include "share_probes.h"
#include "share_state.h"

namespace kzshare {

namespace {

// Facts read from the segment are copied once and checked on the copy: the
// segment may change under the reader at any time.
struct Facts {
  uint32_t width;
  int32_t bits;
  uint32_t valid;
  int32_t eCode;
  int32_t extra1;
  int32_t extra2;
  uint16_t stamp[6];
};

Facts readFacts(SlotRecord &r) {
  Facts f;
  f.width = at(r.width).load(std::memory_order_relaxed);
  f.bits = at(r.bits).load(std::memory_order_relaxed);
  f.valid = at(r.valid).load(std::memory_order_relaxed);
  f.eCode = at(r.eCode).load(std::memory_order_relaxed);
  f.extra1 = at(r.extra1).load(std::memory_order_relaxed);
  f.extra2 = at(r.extra2).load(std::memory_order_relaxed);
  for (int i = 0; i < 6; ++i) f.stamp[i] = at(r.stamp[i]).load(std::memory_order_relaxed);
  return f;
}

void writeFacts(SlotRecord &r, const Facts &f) {
  at(r.width).store(f.width, std::memory_order_relaxed);
  at(r.bits).store(f.bits, std::memory_order_relaxed);
  at(r.valid).store(f.valid, std::memory_order_relaxed);
  at(r.eCode).store(f.eCode, std::memory_order_relaxed);
  at(r.extra1).store(f.extra1, std::memory_order_relaxed);
  at(r.extra2).store(f.extra2, std::memory_order_relaxed);
  for (int i = 0; i < 6; ++i) at(r.stamp[i]).store(f.stamp[i], std::memory_order_relaxed);
}

// The facts of a local buffer as a put copies them into its slot; a width
// the segment does not carry refuses the put.
DmStatus factsOf(BufferHandle buffer, Facts &f) {
  kzDmGetDataWidth(buffer, &f.width);
  if (!widthOk(f.width)) return KZ_SHARE_ERR_WIDTH;
  kzDmGetDataBits(buffer, &f.bits);
  kzDmGetValidSamples(buffer, &f.valid);
  TimeDateStamp stamp{};
  kzDmGetTimeDateStamp(buffer, &stamp);
  f.stamp[0] = stamp.year;
  f.stamp[1] = stamp.month;
  f.stamp[2] = stamp.day;
  f.stamp[3] = stamp.hour;
  f.stamp[4] = stamp.minute;
  f.stamp[5] = stamp.second;
  kzDmGetExtraBytes(buffer, &f.extra1, &f.extra2);
  // The interface's reader of the error code delivers it once and clears
  // it; a put must not consume it, so the public record's field is read as
  // it stands.
  f.eCode = buffer->eCode;
  return DM_OK;
}

}  // namespace

DmStatus put(KzShareSegment *s, uint32_t list, BufferHandle buffer, uint32_t timeoutMs) {
  if (list >= s->layout.shape.listCount) return KZ_SHARE_ERR_BAD_LIST;
  uint32_t i = 0;
  if (DmStatus st = slotOf(s, buffer, i); st != DM_OK) return st;
  ListHandle custody = nullptr;
  if (DmStatus st = kzDmGetListHandle(buffer, &custody); st != DM_OK) return st;
  if (custody != nullptr) return DM_ERR_BUFFER_IN_USE;
  Facts f{};
  if (DmStatus st = factsOf(buffer, f); st != DM_OK) return st;

  if (DmStatus st = lockRing(s, list, Deadline(timeoutMs)); st != DM_OK) return st;
  const uint64_t mine = s->heldByMe();
  if (at(s->slot(i).state).load(std::memory_order_acquire) != mine) {
    unlockRing(s, list);
    return KZ_SHARE_ERR_CORRUPT;
  }
  writeFacts(s->slot(i), f);
  // The local handle goes first, with the list's lock held, so that nothing
  // else sees the buffer on the list while this process still has a handle
  // over it; a refused free leaves everything as it was.
  LocalSlot &ls = s->local[i];
  ls.handover.store(true, std::memory_order_release);
  if (DmStatus st = kzDmFreeBuffer(buffer); st != DM_OK) {
    ls.handover.store(false, std::memory_order_release);
    unlockRing(s, list);
    return st;
  }
  const bool appended = appendLocked(s, list, i, mine, false);
  if (appended) KZ_SHARE_PROBE4(put, s, i, list, s->ring(list).count);
  unlockRing(s, list);
  if (!appended) return KZ_SHARE_ERR_CORRUPT;
  wakeTaker(s, list);
  return DM_OK;
}

DmStatus take(KzShareSegment *s, uint32_t r, uint32_t timeoutMs, BufferHandle *buffer) {
  uint32_t i = 0;
  uint64_t former = 0;
  if (DmStatus st = takeSlot(s, r, timeoutMs, i, former); st != DM_OK) return st;
  const Facts f = readFacts(s->slot(i));
  if (!widthOk(f.width) || f.valid > s->layout.shape.bufferBytes / f.width) {
    // A buffer whose facts were spoilt goes where a dead holder's would,
    // marked as reclaimed, so that it can be looked at.
    if (!giveSlot(s, reclaimTarget(s), i, s->heldByMe(), true, 0)) deferReturn(s, i);
    return KZ_SHARE_ERR_CORRUPT;
  }
  BufferHandle b = nullptr;
  if (DmStatus st = wrapSlot(s, i, f.width, &b); st != DM_OK) {
    bool back = false;
    if (lockRing(s, r, Deadline(0)) == DM_OK) {
      back = pushFrontLocked(s, r, i, former);
      unlockRing(s, r);
    }
    if (!back && !giveSlot(s, r, i, s->heldByMe(), false, 0)) deferReturn(s, i);
    return st;
  }
  kzDmSetValidSamples(b, f.valid);
  drvDmSetDataBits(b, f.bits);
  kzDmSetExtraBytes(b, f.extra1, f.extra2);
  // No call of the interface sets a given stamp or error code (the driver
  // side stamps the current time, and codes come from the device): the
  // taker holds the buffer and writes those two fields of its record.
  b->timeDateStamp =
      TimeDateStamp{f.stamp[0], f.stamp[1], f.stamp[2], f.stamp[3], f.stamp[4], f.stamp[5]};
  b->eCode = f.eCode;
  KZ_SHARE_PROBE4(take, s, i, r, b);
  *buffer = b;
  return DM_OK;
}

DmStatus alloc(KzShareSegment *s, uint32_t width, uint32_t timeoutMs, BufferHandle *buffer) {
  uint32_t i = 0;
  uint64_t former = 0;
  const uint32_t freeRing = s->layout.freeRing();
  if (DmStatus st = takeSlot(s, freeRing, timeoutMs, i, former); st != DM_OK) return st;
  BufferHandle b = nullptr;
  if (DmStatus st = wrapSlot(s, i, width, &b); st != DM_OK) {
    if (!giveSlot(s, freeRing, i, s->heldByMe(), false, 0)) deferReturn(s, i);
    return st;
  }
  // A fresh buffer: no sample valid, every fact as a new allocation has it.
  // The slot's facts say the same, so that a buffer reclaimed from a holder
  // that dies before its first put is taken from the reclaim list whole.
  kzDmSetValidSamples(b, 0);
  Facts f{};
  f.width = width;
  f.bits = static_cast<int32_t>(width * 8);
  writeFacts(s->slot(i), f);
  KZ_SHARE_PROBE3(alloc, s, i, b);
  *buffer = b;
  return DM_OK;
}

}  // namespace kzshare
