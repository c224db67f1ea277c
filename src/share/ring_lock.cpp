// A ring's lock, a futex word in the segment that names its holder, and the
// rebuild of a ring from the state words when its last holder died or left
// it inconsistent.
#include <algorithm>
#include <utility>
#include <vector>

#include "share_state.h"

namespace kzshare {

// Rebuild ring r from the state words: every slot that names r, in ticket
// order. Called with r's lock held, when its holder died or it failed a
// check; the state words are the truth, the ring only their order.
void rebuildRing(KzShareSegment *s, uint32_t r) {
  RingRecord &rr = s->ring(r);
  const uint32_t n = s->count();
  std::vector<std::pair<uint64_t, uint32_t>> members;
  try {
    members.reserve(n);
  } catch (...) {
    // Left dirty: the next holder tries again. Until then the ring is empty.
    rr.head = 0;
    rr.count = 0;
    at(rr.dirty).store(1, std::memory_order_relaxed);
    return;
  }
  uint64_t maxTicket = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t st = at(s->slot(i).state).load(std::memory_order_acquire);
    if (stateKind(st) == kOnRing && statePlace(st) == r) {
      members.emplace_back(stateTicket(st), i);
      maxTicket = std::max(maxTicket, stateTicket(st));
    }
  }
  std::sort(members.begin(), members.end());
  uint32_t *e = s->entries(r);
  for (size_t i = 0; i < members.size(); ++i) e[i] = members[i].second;
  rr.head = 0;
  rr.count = static_cast<uint32_t>(members.size());
  if (rr.nextTicket <= maxTicket) rr.nextTicket = maxTicket + 1;
  rr.peakCount = std::max(rr.peakCount, rr.count);
  at(rr.dirty).store(0, std::memory_order_relaxed);
}

DmStatus lockRing(KzShareSegment *s, uint32_t r, const Deadline &deadline) {
  RingRecord &rr = s->ring(r);
  auto word = at(rr.lock);
  uint32_t expected = 0;
  if (!word.compare_exchange_strong(expected, s->owner, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
    for (;;) {
      uint32_t v = word.load(std::memory_order_relaxed);
      if (v == 0) {
        // Taken as contended: another thread may still sleep on the word.
        if (word.compare_exchange_weak(v, s->owner | kContended, std::memory_order_acquire,
                                       std::memory_order_relaxed))
          break;
        continue;
      }
      if (!(v & kContended)) {
        if (!word.compare_exchange_weak(v, v | kContended, std::memory_order_relaxed,
                                        std::memory_order_relaxed))
          continue;
        v |= kContended;
      }
      timespec left;
      if (!deadline.remaining(left)) return KZ_SHARE_ERR_TIMEOUT;
      futexWait(&rr.lock, v, deadline);
    }
  }
  const uint32_t n = s->count();
  if (at(rr.dirty).load(std::memory_order_acquire) != 0 || rr.head >= n || rr.count > n)
    rebuildRing(s, r);
  return DM_OK;
}

void unlockRing(KzShareSegment *s, uint32_t r) {
  RingRecord &rr = s->ring(r);
  if (at(rr.lock).exchange(0, std::memory_order_release) & kContended) futexWake(&rr.lock, 1);
}

void wakeTaker(KzShareSegment *s, uint32_t r) {
  RingRecord &rr = s->ring(r);
  if (at(rr.waitingTotal).load(std::memory_order_acquire) != 0) futexWake(&rr.seq, 1);
}

// Free ring r's lock when the owner word v names a holder that is gone:
// the ring is marked for a rebuild by its next holder, and every sleeper
// wakes to try again.
void repairLock(KzShareSegment *s, uint32_t r, uint32_t v) {
  RingRecord &rr = s->ring(r);
  at(rr.dirty).store(1, std::memory_order_release);
  if (at(rr.lock).compare_exchange_strong(v, 0, std::memory_order_acq_rel,
                                          std::memory_order_relaxed))
    futexWake(&rr.lock, INT_MAX);
}

}  // namespace kzshare
