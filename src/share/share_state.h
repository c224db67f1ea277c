// The state of one attached segment (KzShareSegment, opaque to callers) and
// the functions the share library's source files share. Nothing here leaves
// the library: its exports are the kzShare functions of kzmem32_share.h.
//
// The truth of where a buffer is lives in its slot's state word (see
// segment_layout.h); the rings of the lists and of the free set are an
// index over those words, kept under each ring's lock, and rebuilt from
// them whenever a lock is taken from a holder that died or a ring is found
// inconsistent. Every ring operation changes a state word by
// compare-and-swap first and the ring second, under the ring's lock, so:
//   the slots whose state names ring r are exactly the entries of r's ring
//   whenever r's lock is free.
// A process that dies with a lock held leaves the ring stale but the state
// words exact; a process that dies holding buffers leaves them HELD under
// its process entry, and the watching thread of any survivor gives them
// back.
#ifndef KZMEM32_SHARE_SHARE_STATE_H
#define KZMEM32_SHARE_SHARE_STATE_H

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzmem32_share.h"
#include "segment_layout.h"

namespace kzshare {

// A ring's lock word: the holder's owner word (ownerWord), and the top bit
// while another thread may sleep on it.
constexpr uint32_t kContended = 0x80000000u;
constexpr uint32_t kOwnerMask = 0x7FFFFFFFu;
// How long a free, a reclaim or a statistics read waits for a ring's lock
// before it gives up (a free then leaves the return to the watching thread).
constexpr uint32_t kFreeLockMs = 20;
constexpr uint32_t kServiceLockMs = 1000;
// The watching thread waits only briefly for a lock (a stopped process may
// hold it) and tries again at its next look, so that it never misses a
// death for long.
constexpr uint32_t kWatcherLockMs = 5;
// The watching thread looks for processes that attached since its last look
// this often; a death it is already watching wakes it at once.
constexpr int kRescanMs = 20;
// How long an entry may name a live process without its start time before
// the watching thread takes it for a forgery.
constexpr int64_t kUnstartedNs = 500'000'000;
// A create or attach that meets the segment in another process's hands
// (being created, or taken over) tries again for this long.
constexpr int64_t kBusyRetryNs = 2'000'000'000;

template <typename T>
std::atomic_ref<T> at(T &field) {
  return std::atomic_ref<T>(field);
}

int64_t monotonicNs();

struct Deadline {
  bool forever = false;
  int64_t at = 0;
  explicit Deadline(uint32_t ms) {
    if (ms == DM_WAIT_FOREVER)
      forever = true;
    else
      at = monotonicNs() + int64_t{ms} * 1'000'000;
  }
  // The time left as a relative timeout; false once none is left.
  bool remaining(timespec &ts) const {
    if (forever) return true;
    const int64_t left = at - monotonicNs();
    if (left <= 0) return false;
    ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
    return true;
  }
};

// Shared (not process-private) futexes: the words live in the segment, and
// the kernel keys them by file and offset, so every process meets there
// (deadline_wait.cpp).
void futexWait(uint32_t *word, uint32_t expected, const Deadline &deadline);
void futexWake(uint32_t *word, int count);
void sleepMs(long ms);

inline bool widthOk(uint32_t width) { return width == 1 || width == 2 || width == 4 || width == 8; }

struct LocalSlot {
  KzShareSegment *segment = nullptr;
  uint32_t index = 0;
  std::atomic<BufferHandle> handle{nullptr};
  // Set by a put just before it frees the local handle: the release that
  // follows is a hand-over, not a return to the free set.
  std::atomic<bool> handover{false};
};

}  // namespace kzshare

struct KzShareSegment {
  std::string name;
  int fd = -1;
  uint8_t *base = nullptr;
  kzshare::Layout layout;
  uint32_t reclaimList = KZ_SHARE_NO_LIST;
  char listNames[KZ_SHARE_MAX_LISTS][kzshare::kListNameBytes] = {};
  uint32_t process = 0;     // this process's entry
  uint32_t generation = 0;  // its generation there
  uint32_t owner = 0;       // this process's lock owner word
  uint64_t forkEpoch = 0;
  std::unique_ptr<kzshare::LocalSlot[]> local;
  std::atomic<uint32_t> heldHere{0};
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::thread watcher;
  std::mutex pendingLock;
  std::vector<uint32_t> pending;  // guarded by pendingLock: frees left to the watcher

  kzshare::SegmentHeader *header() { return reinterpret_cast<kzshare::SegmentHeader *>(base); }
  kzshare::ProcessEntry &entry(uint32_t i) {
    return reinterpret_cast<kzshare::ProcessEntry *>(base + layout.processOffset)[i];
  }
  kzshare::SlotRecord &slot(uint32_t i) {
    return reinterpret_cast<kzshare::SlotRecord *>(base + layout.slotOffset)[i];
  }
  kzshare::RingRecord &ring(uint32_t r) {
    return reinterpret_cast<kzshare::RingRecord *>(base + layout.listOffset)[r];
  }
  uint32_t *entries(uint32_t r) {
    auto *first = reinterpret_cast<uint32_t *>(base + layout.ringOffset);
    return &first[size_t{r} * layout.shape.bufferCount];
  }
  uint8_t *samples(uint32_t i) {
    return &base[layout.sampleOffset + size_t{i} * layout.slotStride];
  }
  uint32_t count() const { return layout.shape.bufferCount; }
  uint64_t heldByMe() const { return kzshare::heldState(process, generation); }
};

namespace kzshare {

// The segments attached in this process (segment_registry.cpp). A handle is
// acted on only while enter accepts it; a fork child is attached to none of
// its parent's segments, and forkEpoch tells them apart.
DmStatus enter(KzShareSegment *s);
void addAttached(KzShareSegment *s);
void removeAttached(KzShareSegment *s);
uint64_t forkEpoch();
void installForkHandler();

// The segment's file and its mapping (segment_file.cpp).
bool shmName(const char *name, std::string &out);
DmStatus fromErrno(int error);
bool fileLock(int fd, short type);
DmStatus mapSegment(KzShareSegment *s);
void releaseSegment(KzShareSegment *s);
DmStatus removeSegment(const char *name);

// The process table and what it tells of the processes it names
// (process_table.cpp).
uint64_t readStartTime(pid_t pid, bool *zombie = nullptr);
uint64_t pidNamespaceId();
uint32_t ownerWord(uint32_t process, uint32_t generation);
uint64_t startTimeOf(ProcessEntry &e, uint64_t w);
DmStatus claimEntry(KzShareSegment *s, uint64_t startTime);
void leaveEntry(KzShareSegment *s);

// A ring's lock (ring_lock.cpp).
void rebuildRing(KzShareSegment *s, uint32_t r);
DmStatus lockRing(KzShareSegment *s, uint32_t r, const Deadline &deadline);
void unlockRing(KzShareSegment *s, uint32_t r);
void repairLock(KzShareSegment *s, uint32_t r, uint32_t v);
void wakeTaker(KzShareSegment *s, uint32_t r);

// The steps of a ring under its lock, and the take and give around them
// (ring_steps.cpp).
bool appendLocked(KzShareSegment *s, uint32_t r, uint32_t i, uint64_t expected, bool reclaimed);
bool pushFrontLocked(KzShareSegment *s, uint32_t r, uint32_t i, uint64_t former);
DmStatus takeSlot(KzShareSegment *s, uint32_t r, uint32_t timeoutMs, uint32_t &slot,
                  uint64_t &former);
bool giveSlot(KzShareSegment *s, uint32_t r, uint32_t i, uint64_t expected, bool reclaimed,
              uint32_t lockMs);
uint32_t reclaimTarget(KzShareSegment *s);

// A slot as a local buffer of this process (local_buffers.cpp).
void deferReturn(KzShareSegment *s, uint32_t i, bool counted = false);
DmStatus wrapSlot(KzShareSegment *s, uint32_t i, uint32_t width, BufferHandle *out);
DmStatus slotOf(KzShareSegment *s, BufferHandle buffer, uint32_t &index);

// What a process that is gone left behind (dead_holders.cpp), and the
// thread that watches for deaths and finishes deferred returns
// (segment_watcher.cpp).
bool clearDeadProcess(KzShareSegment *s, uint32_t i, uint64_t word);
void sweep(KzShareSegment *s);
void watch(KzShareSegment *s);

// A segment's life in this process: create (segment_create.cpp), attach
// (segment_attach.cpp), and the local half both finish with and detach
// undoes (local_attachment.cpp). Each called by its export.
DmStatus create(const char *name, const KzShareOptions *o, KzShareSegment **out);
DmStatus attach(const char *name, const KzShareOptions *expected, KzShareSegment **out);
DmStatus finishAttach(KzShareSegment *s);
DmStatus detach(KzShareSegment *s);

// A buffer's way in and out of the segment (buffer_transfer.cpp).
DmStatus put(KzShareSegment *s, uint32_t list, BufferHandle buffer, uint32_t timeoutMs);
DmStatus take(KzShareSegment *s, uint32_t r, uint32_t timeoutMs, BufferHandle *buffer);
DmStatus alloc(KzShareSegment *s, uint32_t width, uint32_t timeoutMs, BufferHandle *buffer);

// What a caller may ask of a segment (segment_queries.cpp), with the
// handle and the arguments its export checks already checked.
DmStatus ringOf(KzShareSegment *s, uint32_t list, bool freeAllowed, uint32_t &r);
void segmentInfo(KzShareSegment *segment, KzShareInfo *info);
DmStatus findList(KzShareSegment *segment, const char *listName, uint32_t *list);
void copyListName(KzShareSegment *segment, uint32_t list, char *text, uint32_t size);
DmStatus listStats(KzShareSegment *s, uint32_t r, KzDmListStats *stats, int32_t reset);
DmStatus enumerate(KzShareSegment *s, KzShareEnumProc proc, uintptr_t userValue);
const char *statusText(DmStatus status);

}  // namespace kzshare

#endif  // KZMEM32_SHARE_SHARE_STATE_H
