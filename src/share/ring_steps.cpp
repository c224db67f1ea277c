// The steps of a ring, each under the ring's lock: a state word changes by
// compare-and-swap first and the ring second; and the take and give that
// wrap them in the lock.
#include <algorithm>

#include "share_probes.h"
#include "share_state.h"

namespace kzshare {

// Append slot i to ring r's tail, its state moving from expected. False
// (nothing changed) when the state was not expected. Lock held.
bool appendLocked(KzShareSegment *s, uint32_t r, uint32_t i, uint64_t expected, bool reclaimed) {
  RingRecord &rr = s->ring(r);
  const uint32_t n = s->count();
  if (rr.count >= n) {
    // A slot that is not on the ring cannot find it full unless the ring
    // was spoilt: the states say how full it is.
    rebuildRing(s, r);
    if (rr.count >= n) return false;
  }
  const uint64_t ticket = rr.nextTicket & kTicketMask;
  uint64_t st = expected;
  if (!at(s->slot(i).state)
           .compare_exchange_strong(st, onRingState(r, ticket, reclaimed),
                                    std::memory_order_acq_rel, std::memory_order_relaxed))
    return false;
  rr.nextTicket = ticket + 1;
  s->entries(r)[(rr.head + rr.count) % n] = i;
  ++rr.count;
  ++rr.appended;
  rr.peakCount = std::max(rr.peakCount, rr.count);
  at(rr.seq).fetch_add(1, std::memory_order_release);
  if (reclaimed) KZ_SHARE_PROBE4(reclaim, s, i, r, rr.count);
  return true;
}

// Put slot i back at ring r's head with its former state (a take whose
// local buffer could not be made). Lock held.
bool pushFrontLocked(KzShareSegment *s, uint32_t r, uint32_t i, uint64_t former) {
  RingRecord &rr = s->ring(r);
  const uint32_t n = s->count();
  if (rr.count >= n) return false;
  uint64_t st = s->heldByMe();
  if (!at(s->slot(i).state)
           .compare_exchange_strong(st, former, std::memory_order_acq_rel,
                                    std::memory_order_relaxed))
    return false;
  const uint32_t head = (rr.head % n + n - 1) % n;
  rr.head = head;
  s->entries(r)[head] = i;
  ++rr.count;
  if (rr.taken) --rr.taken;
  at(rr.seq).fetch_add(1, std::memory_order_release);
  return true;
}

namespace {

enum class Pop { kGot, kEmpty };

// Take ring r's head into this process's hands. Lock held.
Pop popLocked(KzShareSegment *s, uint32_t r, uint32_t &slot, uint64_t &former) {
  RingRecord &rr = s->ring(r);
  const uint32_t n = s->count();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (rr.count == 0) return Pop::kEmpty;
    // Every index into the ring is taken modulo its size where it is used:
    // a hostile writer may change head between the check at the lock and
    // here, and may even take the lock from under this process.
    const uint32_t head = rr.head % n;
    const uint32_t i = s->entries(r)[head];
    if (i < n) {
      uint64_t st = at(s->slot(i).state).load(std::memory_order_acquire);
      if (stateKind(st) == kOnRing && statePlace(st) == r &&
          at(s->slot(i).state)
              .compare_exchange_strong(st, s->heldByMe(), std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
        rr.head = (head + 1) % n;
        --rr.count;
        ++rr.taken;
        slot = i;
        former = st;
        return Pop::kGot;
      }
    }
    // The head does not name a slot that is on this ring: the ring was
    // spoilt. The states say what it holds.
    rebuildRing(s, r);
  }
  return Pop::kEmpty;
}

}  // namespace

// Wait up to timeoutMs for ring r's head and take it.
DmStatus takeSlot(KzShareSegment *s, uint32_t r, uint32_t timeoutMs, uint32_t &slot,
                  uint64_t &former) {
  const Deadline deadline(timeoutMs);
  RingRecord &rr = s->ring(r);
  bool counted = false;
  for (;;) {
    if (DmStatus st = lockRing(s, r, deadline); st != DM_OK) {
      // A put's wake may have been meant for this taker, which now gives up
      // without looking: pass it on, so that another sleeper does not wait
      // while the buffer sits on the ring. A wake too many only makes a
      // sleeper look again.
      if (counted) wakeTaker(s, r);
      return st;
    }
    if (popLocked(s, r, slot, former) == Pop::kGot) {
      unlockRing(s, r);
      return DM_OK;
    }
    timespec left;
    if (timeoutMs == 0 || !deadline.remaining(left)) {
      ++rr.foundEmpty;
      unlockRing(s, r);
      return KZ_SHARE_ERR_TIMEOUT;
    }
    const uint32_t seq = at(rr.seq).load(std::memory_order_acquire);
    if (!counted) {
      ++rr.waits;
      counted = true;
    }
    // Counted by process, so that a taker that dies asleep leaves the count
    // with its process.
    at(rr.waiting[s->process]).fetch_add(1, std::memory_order_relaxed);
    at(rr.waitingTotal).fetch_add(1, std::memory_order_acq_rel);
    unlockRing(s, r);
    futexWait(&rr.seq, seq, deadline);
    at(rr.waiting[s->process]).fetch_sub(1, std::memory_order_relaxed);
    at(rr.waitingTotal).fetch_sub(1, std::memory_order_relaxed);
  }
}

// Give slot i, held in state expected, to ring r. False when the lock could
// not be had in time (nothing changed). A slot no longer in state expected
// counts as given: someone else moved it.
bool giveSlot(KzShareSegment *s, uint32_t r, uint32_t i, uint64_t expected, bool reclaimed,
              uint32_t lockMs) {
  if (lockRing(s, r, Deadline(lockMs)) != DM_OK) return false;
  appendLocked(s, r, i, expected, reclaimed);
  unlockRing(s, r);
  wakeTaker(s, r);
  return true;
}

uint32_t reclaimTarget(KzShareSegment *s) {
  return s->reclaimList != KZ_SHARE_NO_LIST ? s->reclaimList : s->layout.freeRing();
}

}  // namespace kzshare
