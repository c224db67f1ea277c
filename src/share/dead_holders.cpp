// What a process that is gone left in the segment: the locks it held, the
// buffers it held and its sleepers' counts, given back by any survivor.
#include "share_state.h"

namespace kzshare {

// Everything the process of entry i, whose word was `word`, left behind:
// the locks it held, the buffers it held, its sleepers' counts; then its
// entry is freed. False when some buffer could not be given back yet.
bool clearDeadProcess(KzShareSegment *s, uint32_t i, uint64_t word) {
  const auto generation = static_cast<uint32_t>(word >> 32);
  const uint32_t owner = ownerWord(i, generation);
  for (uint32_t r = 0; r < s->layout.rings(); ++r) {
    const uint32_t v = at(s->ring(r).lock).load(std::memory_order_acquire);
    if ((v & kOwnerMask) == owner) repairLock(s, r, v);
  }
  const uint64_t held = heldState(i, generation);
  for (uint32_t b = 0; b < s->count(); ++b) {
    if (at(s->slot(b).state).load(std::memory_order_acquire) != held) continue;
    // One lock that cannot be had now cannot be had for the next buffer
    // either: waiting for it once per buffer would keep this thread from
    // every other death for as many waits.
    if (!giveSlot(s, reclaimTarget(s), b, held, true, kWatcherLockMs)) return false;
  }
  for (uint32_t r = 0; r < s->layout.rings(); ++r) {
    RingRecord &rr = s->ring(r);
    const uint16_t asleep = at(rr.waiting[i]).exchange(0, std::memory_order_relaxed);
    if (asleep) at(rr.waitingTotal).fetch_sub(asleep, std::memory_order_relaxed);
  }
  uint64_t expected = word;
  at(s->entry(i).word)
      .compare_exchange_strong(expected, word & ~uint64_t{0xFFFFFFFF}, std::memory_order_acq_rel,
                               std::memory_order_relaxed);
  return true;
}

// Locks and buffers whose holder is no attached process (a death no watcher
// saw, an entry a hostile writer cleared, a state word spoilt): given back.
void sweep(KzShareSegment *s) {
  for (uint32_t r = 0; r < s->layout.rings(); ++r) {
    const uint32_t v = at(s->ring(r).lock).load(std::memory_order_acquire);
    const uint32_t owner = v & kOwnerMask;
    if (owner == 0) continue;
    const uint32_t p = (owner & 0xFFu) - 1;
    bool live = false;
    if (p < KZ_SHARE_MAX_PROCESSES) {
      const uint64_t w = at(s->entry(p).word).load(std::memory_order_acquire);
      live = static_cast<uint32_t>(w) != 0 && ownerWord(p, static_cast<uint32_t>(w >> 32)) == owner;
    }
    if (!live) repairLock(s, r, v);
  }
  for (uint32_t b = 0; b < s->count(); ++b) {
    const uint64_t st = at(s->slot(b).state).load(std::memory_order_acquire);
    bool keep = false;
    if (stateKind(st) == kOnRing) {
      keep = statePlace(st) < s->layout.rings();
    } else if (stateKind(st) == kHeld && statePlace(st) < KZ_SHARE_MAX_PROCESSES) {
      const uint64_t w = at(s->entry(statePlace(st)).word).load(std::memory_order_acquire);
      keep = static_cast<uint32_t>(w) != 0 && static_cast<uint32_t>(w >> 32) == stateGeneration(st);
    }
    if (!keep && !giveSlot(s, reclaimTarget(s), b, st, true, kWatcherLockMs)) return;
  }
}

}  // namespace kzshare
