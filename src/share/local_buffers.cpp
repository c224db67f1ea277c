// A slot as a local buffer of this process: the core's record over the
// shared samples, whose release function gives the slot back.
#include <unistd.h>

#include <mutex>

#include "share_probes.h"
#include "share_state.h"

namespace kzshare {

// Leave the return of slot i, held by this process, to the free set to the
// watching thread (a lock it needs is held elsewhere, and the caller may not
// wait). The buffer counts as held here until it is back, so that a detach
// waits for it. The reservation made at attach holds every slot, so the
// push allocates nothing.
void deferReturn(KzShareSegment *s, uint32_t i, bool counted) {
  if (!counted) s->heldHere.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(s->pendingLock);
    s->pending.push_back(i);
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = write(s->wakeFd, &one, sizeof one);
}

namespace {

void KZ_CALL onRelease(void *, uint32_t, uintptr_t context) {
  auto *ls = reinterpret_cast<LocalSlot *>(context);
  KzShareSegment *s = ls->segment;
  // In a fork child the buffer is the parent's: the child lets go of its
  // copy of the record and leaves the segment alone.
  if (s->forkEpoch != forkEpoch()) return;
  ls->handle.store(nullptr, std::memory_order_relaxed);
  if (ls->handover.exchange(false, std::memory_order_acq_rel)) {
    s->heldHere.fetch_sub(1, std::memory_order_release);
    return;
  }
  if (giveSlot(s, s->layout.freeRing(), ls->index, s->heldByMe(), false, kFreeLockMs)) {
    KZ_SHARE_PROBE2(free, s, ls->index);
    s->heldHere.fetch_sub(1, std::memory_order_release);
    return;
  }
  // The free set's lock is held elsewhere (by a stopped process, say): the
  // watching thread finishes the return, and the buffer counts as held here
  // until it has.
  deferReturn(s, ls->index, true);
}

}  // namespace

// Make slot i, held by this process, a local buffer of width. On failure
// the slot stays held and the caller gives it back.
DmStatus wrapSlot(KzShareSegment *s, uint32_t i, uint32_t width, BufferHandle *out) {
  LocalSlot &ls = s->local[i];
  ls.handover.store(false, std::memory_order_relaxed);
  BufferHandle b = nullptr;
  DmStatus st = kzDmWrapBuffer(s->samples(i), s->layout.shape.bufferBytes, width, &onRelease,
                               reinterpret_cast<uintptr_t>(&ls), &b);
  if (st != DM_OK) return st;
  ls.handle.store(b, std::memory_order_release);
  s->heldHere.fetch_add(1, std::memory_order_relaxed);
  *out = b;
  return DM_OK;
}

// The slot of a local buffer of this segment, or a status.
DmStatus slotOf(KzShareSegment *s, BufferHandle buffer, uint32_t &index) {
  void *data = nullptr;
  if (DmStatus st = kzDmGetBufferPtr(buffer, &data); st != DM_OK) return st;
  const auto address = reinterpret_cast<uintptr_t>(data);
  const auto first = reinterpret_cast<uintptr_t>(s->samples(0));
  if (address < first) return KZ_SHARE_ERR_FOREIGN_BUFFER;
  const uint64_t offset = address - first;
  if (offset % s->layout.slotStride != 0) return KZ_SHARE_ERR_FOREIGN_BUFFER;
  const uint64_t i = offset / s->layout.slotStride;
  if (i >= s->count()) return KZ_SHARE_ERR_FOREIGN_BUFFER;
  if (s->local[i].handle.load(std::memory_order_acquire) != buffer)
    return KZ_SHARE_ERR_FOREIGN_BUFFER;
  index = static_cast<uint32_t>(i);
  return DM_OK;
}

}  // namespace kzshare
