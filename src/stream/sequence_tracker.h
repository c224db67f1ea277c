// The receiver's account of each sending stream's sequence numbers: how
// many buffers went missing before each one, and which came again.
//
// A header's sequence number is only as good as its sender: one forged or
// corrupted number must not move a stream's expected number for good, or
// every genuine buffer after it would count as repeated and real losses
// would no longer show. So a jump forward is held in doubt until the next
// buffer of that stream says which sequence goes on: one that continues
// after the jump confirms it, one that continues from before it shows the
// jump was false, and the stream is followed from where it really was.
// A jump longer than a real stream could lose is counted as losses only
// once it is confirmed; a shorter one is counted at once, so that a
// buffer's lostBefore is known when it is received.
#ifndef KZMEM32_STREAM_SEQUENCE_TRACKER_H
#define KZMEM32_STREAM_SEQUENCE_TRACKER_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace kzstream {

class SequenceTracker {
 public:
  // The sending streams followed at once; beyond it the one seen least
  // lately is forgotten, and its next buffer starts it afresh.
  static constexpr size_t kMaxStreams = 1024;
  // The longest gap counted as losses before the next buffer confirms it.
  static constexpr uint64_t kLongestPlainGap = 1u << 16;

  struct Verdict {
    uint64_t lostBefore = 0;  // buffers counted missing just before this one
    uint64_t lostLater = 0;   // a doubted jump's losses, confirmed by this one
    bool repeated = false;    // its number came before
  };

  // Accounts for the buffer numbered sequence of stream streamId.
  Verdict note(uint64_t streamId, uint64_t sequence);

 private:
  struct Track {
    uint64_t next = 0;        // the number expected next
    uint64_t lastUse = 0;     // for forgetting the stream seen least lately
    bool inDoubt = false;     // the last buffer jumped forward
    uint64_t nextBefore = 0;  // the number expected before that jump
    uint64_t jumpedTo = 0;    // the number that jumped
    uint64_t doubtedGap = 0;  // its gap, not yet counted as losses
  };
  void forgetOldest();

  std::unordered_map<uint64_t, Track> tracks_;
  uint64_t clock_ = 0;
};

}  // namespace kzstream

#endif
