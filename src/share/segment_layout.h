// The layout of a shared segment, version 1, and the checks an attaching
// process makes before it trusts any of it. Everything here is plain data
// at fixed offsets: the segment is read by processes that share nothing
// else, and written by any of them, so no field holds an address.
//
//   offset 0             SegmentHeader, one page: the shape, then `ready`
//   processOffset        ProcessEntry x processSlots
//   slotOffset           SlotRecord x bufferCount (each buffer's place and facts)
//   listOffset           RingRecord x (listCount + 1): the lists, then the free set
//   ringOffset           uint32_t x bufferCount for each ring, in the same order
//   sampleOffset         bufferCount x slotStride bytes of samples, page aligned
#ifndef KZMEM32_SHARE_SEGMENT_LAYOUT_H
#define KZMEM32_SHARE_SEGMENT_LAYOUT_H

#include <cstddef>
#include <cstdint>

#include "kzmem32_share.h"

namespace kzshare {

constexpr uint64_t kMagic = 0x31304d48535a4b7fULL;  // "\x7fKZSHM01" read as bytes
constexpr uint32_t kLayoutVersion = 1;
constexpr uint32_t kReady = 0x52454459u;  // "READ" once every other byte is written
constexpr uint64_t kPage = 4096;
constexpr uint32_t kListNameBytes = KZ_SHARE_LIST_NAME_MAX + 1;

// A buffer's place is one 64-bit word, changed only by compare-and-swap, so
// a hand-over cut short by a death leaves it in exactly one place:
//   bits 60-63 kind: kOnRing (a list or the free set) or kHeld
//   bit  59    reclaimed: it reached its ring from a holder that died
//   bits 48-55 the ring's index, or the holder's process slot
//   bits 0-47  the ticket (order of arrival on the ring), or the holder's
//              attach generation (its low 32 bits)
// 0 is no valid state: a slot of a zeroed file is seen as damaged.
constexpr uint64_t kOnRing = 1;
constexpr uint64_t kHeld = 2;
constexpr uint64_t kTicketMask = (uint64_t{1} << 48) - 1;

constexpr uint64_t onRingState(uint32_t ring, uint64_t ticket, bool reclaimed) {
  return (kOnRing << 60) | (uint64_t{reclaimed} << 59) | (uint64_t{ring & 0xFFu} << 48) |
         (ticket & kTicketMask);
}
constexpr uint64_t heldState(uint32_t process, uint32_t generation) {
  return (kHeld << 60) | (uint64_t{process & 0xFFu} << 48) | generation;
}
constexpr uint64_t stateKind(uint64_t state) { return state >> 60; }
constexpr bool stateReclaimed(uint64_t state) { return (state >> 59) & 1u; }
constexpr uint32_t statePlace(uint64_t state) { return static_cast<uint32_t>(state >> 48) & 0xFFu; }
constexpr uint64_t stateTicket(uint64_t state) { return state & kTicketMask; }
constexpr uint32_t stateGeneration(uint64_t state) { return static_cast<uint32_t>(state); }

// The shape, written once by the creator before `ready`, and never after.
struct SegmentHeader {
  uint64_t magic;
  uint32_t version;
  uint32_t headerBytes;
  uint32_t bufferCount;
  uint32_t bufferBytes;
  uint32_t listCount;
  uint32_t processSlots;
  uint32_t reclaimList;
  uint32_t mode;
  uint64_t slotStride;
  uint64_t pidNamespace;  // inode of the creator's /proc/self/ns/pid
  uint64_t processOffset;
  uint64_t slotOffset;
  uint64_t listOffset;
  uint64_t ringOffset;
  uint64_t sampleOffset;
  uint64_t totalBytes;
  char listNames[KZ_SHARE_MAX_LISTS][kListNameBytes];
  uint64_t shapeChecksum;  // FNV-1a of every byte above
  uint32_t ready;          // kReady, stored last with release order
  uint32_t reserved;
};

// One attached process. word is generation << 32 | pid, pid 0 when the
// entry is free; the generation grows at every claim, so a buffer held by
// an earlier occupant of the entry is never taken for the current one's.
// startTime is written just after the claim, then startGeneration, the
// generation it was written for: until the two agree with the word, the
// start time found is an earlier occupant's (or none) and says nothing.
struct ProcessEntry {
  uint64_t word;
  uint64_t startTime;
  uint64_t startGeneration;
  uint64_t reserved[5];
};

// One buffer: its place, and its facts while it is on a list.
struct SlotRecord {
  uint64_t state;
  uint32_t width;
  int32_t bits;
  uint32_t valid;
  int32_t eCode;
  int32_t extra1;
  int32_t extra2;
  uint16_t stamp[6];
  uint8_t reserved[20];
};

// A list, or the free set: a ring of slot indices guarded by `lock`.
//   lock: 0 free, else the holder's owner word (process slot + 1 in bits
//         0-7, the low 23 bits of its generation in bits 8-30), bit 31 set
//         while another thread sleeps on it.
//   dirty: set by whoever frees the lock of a holder that died; the next
//         holder rebuilds the ring from the slots' states.
//   seq: grows at every append; takers sleep on it.
// waiting[p] counts the takers of process slot p asleep on the ring, so
// that a taker that dies asleep is taken out of the count with its process.
struct RingRecord {
  uint32_t lock;
  uint32_t dirty;
  uint32_t seq;
  uint32_t waitingTotal;
  uint32_t head;
  uint32_t count;
  uint64_t nextTicket;
  uint32_t peakCount;
  uint32_t reserved0;
  uint64_t appended;
  uint64_t taken;
  uint64_t foundEmpty;
  uint64_t waits;
  uint8_t reserved1[56];
  uint16_t waiting[KZ_SHARE_MAX_PROCESSES];
};

static_assert(sizeof(SegmentHeader) <= kPage);
static_assert(sizeof(ProcessEntry) == 64);
static_assert(sizeof(SlotRecord) == 64);
static_assert(sizeof(RingRecord) == 256);

// The shape a creator asks for, and the offsets that follow from it.
struct Shape {
  uint32_t bufferCount = 0;
  uint32_t bufferBytes = 0;
  uint32_t listCount = 0;
  uint32_t processSlots = KZ_SHARE_MAX_PROCESSES;
};
struct Layout {
  Shape shape;
  uint64_t slotStride = 0;
  uint64_t processOffset = 0;
  uint64_t slotOffset = 0;
  uint64_t listOffset = 0;
  uint64_t ringOffset = 0;
  uint64_t sampleOffset = 0;
  uint64_t totalBytes = 0;
  uint32_t rings() const { return shape.listCount + 1; }
  uint32_t freeRing() const { return shape.listCount; }
};

// The offsets of a shape; false when the shape is outside the limits.
bool computeLayout(const Shape &shape, Layout &layout);

uint64_t shapeChecksum(const SegmentHeader &header);

// Whether name is a list name a segment may carry.
bool validListName(const char *name);

// Checks a copy of a header read from a segment of fileBytes bytes, as the
// attaching process found it: DM_OK and *layout filled, or the status the
// attach returns (405 another version, 406 damaged, 416 another PID
// namespace). The ready word is the caller's to check.
DmStatus checkHeader(const SegmentHeader &header, uint64_t fileBytes, uint64_t pidNamespace,
                     Layout &layout);

}  // namespace kzshare

#endif  // KZMEM32_SHARE_SEGMENT_LAYOUT_H
