#include "sequence_tracker.h"

namespace kzstream {

SequenceTracker::Verdict SequenceTracker::note(uint64_t streamId, uint64_t sequence) {
  Verdict verdict;
  auto found = tracks_.find(streamId);
  if (found == tracks_.end()) {
    // A sender first seen: what it sent before this receiver listened is
    // not counted as lost.
    if (tracks_.size() >= kMaxStreams) forgetOldest();
    tracks_.emplace(streamId, Track{sequence + 1, ++clock_, false, 0, 0, 0});
    return verdict;
  }
  Track &track = found->second;
  track.lastUse = ++clock_;
  if (track.inDoubt) {
    if (sequence > track.jumpedTo) {
      // The sequence goes on after the jump: it was real.
      verdict.lostLater = track.doubtedGap;
      track.inDoubt = false;
    } else if (sequence >= track.nextBefore) {
      // The sequence goes on from before the jump: that number was false,
      // and the stream is followed from where it was.
      track.next = track.nextBefore;
      track.inDoubt = false;
    } else {
      verdict.repeated = true;
      return verdict;
    }
  }
  if (sequence < track.next) {
    verdict.repeated = true;
    return verdict;
  }
  const uint64_t gap = sequence - track.next;
  if (gap != 0) {
    track.inDoubt = true;
    track.nextBefore = track.next;
    track.jumpedTo = sequence;
    track.doubtedGap = gap > kLongestPlainGap ? gap : 0;
    if (gap <= kLongestPlainGap) verdict.lostBefore = gap;
  }
  track.next = sequence + 1;
  return verdict;
}

void SequenceTracker::forgetOldest() {
  auto oldest = tracks_.begin();
  for (auto it = tracks_.begin(); it != tracks_.end(); ++it)
    if (it->second.lastUse < oldest->second.lastUse) oldest = it;
  tracks_.erase(oldest);
}

}  // namespace kzstream
