// libkzmem32-share: buffers of a segment in shared memory, handed between
// the processes of one machine without a copy.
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
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kzmem32_share.h"
#include "segment_layout.h"
#include "share_probes.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

using namespace kzshare;

namespace {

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

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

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
// the kernel keys them by file and offset, so every process meets there.
void futexWait(uint32_t *word, uint32_t expected, const Deadline &deadline) {
  timespec ts{};
  if (!deadline.remaining(ts)) return;
  syscall(SYS_futex, word, FUTEX_WAIT, expected, deadline.forever ? nullptr : &ts, nullptr, 0);
}
void futexWake(uint32_t *word, int count) {
  syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

void sleepMs(long ms) {
  timespec ts{0, ms * 1'000'000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Start time of pid in clock ticks after boot (field 22 of /proc/PID/stat),
// 0 when it cannot be read (the process is gone). The second field, the
// command, may hold spaces and parentheses: fields are counted after the
// last ')'. *zombie tells whether the process has exited but is not reaped.
uint64_t readStartTime(pid_t pid, bool *zombie = nullptr) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  const char *p = std::strrchr(text, ')');
  if (!p) return 0;
  ++p;
  // Field 3 (the state) is the first after ')'; field 22 is 19 further.
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    if (field == 3 && zombie) *zombie = (*p == 'Z' || *p == 'X');
    while (*p && *p != ' ') ++p;
    if (!*p) return 0;
  }
  while (*p == ' ') ++p;
  return std::strtoull(p, nullptr, 10);
}

uint64_t pidNamespaceId() {
  struct stat st;
  if (stat("/proc/self/ns/pid", &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

// A segment name: an optional '/', then 1 to KZ_SHARE_NAME_MAX characters
// of letters, digits, '.', '_' and '-', not "." or "..". Writes the name as
// shm_open takes it.
bool shmName(const char *name, std::string &out) {
  if (!name) return false;
  if (*name == '/') ++name;
  const size_t length = strnlen(name, KZ_SHARE_NAME_MAX + 1);
  if (length < 1 || length > KZ_SHARE_NAME_MAX) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  try {
    out = std::string("/") + name;
  } catch (...) {
    return false;
  }
  return true;
}

DmStatus fromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return KZ_SHARE_ERR_PERMISSION;
    case ENOSPC:
    case EFBIG:
    case ENOMEM:
      return KZ_SHARE_ERR_NO_SPACE;
    case ENOENT:
      return KZ_SHARE_ERR_NOT_FOUND;
    case ENAMETOOLONG:
    case EINVAL:
      return KZ_SHARE_ERR_BAD_NAME;
    default:
      return KZ_SHARE_ERR_SYSTEM;
  }
}

// Open-file-description locks on the segment's file say who lives: every
// attached process holds a read lock through its own descriptor, so one that
// gets the write lock knows that no process is attached. The kernel drops a
// lock with the last descriptor of its description, at any death; a fork
// child's inherited copy is closed by the fork handler.
bool fileLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

bool widthOk(uint32_t width) { return width == 1 || width == 2 || width == 4 || width == 8; }

}  // namespace

struct LocalSlot {
  KzShareSegment *segment = nullptr;
  uint32_t index = 0;
  std::atomic<BufferHandle> handle{nullptr};
  // Set by a put just before it frees the local handle: the release that
  // follows is a hand-over, not a return to the free set.
  std::atomic<bool> handover{false};
};

struct KzShareSegment {
  std::string name;
  int fd = -1;
  uint8_t *base = nullptr;
  Layout layout;
  uint32_t reclaimList = KZ_SHARE_NO_LIST;
  char listNames[KZ_SHARE_MAX_LISTS][kListNameBytes] = {};
  uint32_t process = 0;     // this process's entry
  uint32_t generation = 0;  // its generation there
  uint32_t owner = 0;       // this process's lock owner word
  uint64_t forkEpoch = 0;
  std::unique_ptr<LocalSlot[]> local;
  std::atomic<uint32_t> heldHere{0};
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::thread watcher;
  std::mutex pendingLock;
  std::vector<uint32_t> pending;  // guarded by pendingLock: frees left to the watcher

  SegmentHeader *header() { return reinterpret_cast<SegmentHeader *>(base); }
  ProcessEntry &entry(uint32_t i) {
    return reinterpret_cast<ProcessEntry *>(base + layout.processOffset)[i];
  }
  SlotRecord &slot(uint32_t i) {
    return reinterpret_cast<SlotRecord *>(base + layout.slotOffset)[i];
  }
  RingRecord &ring(uint32_t r) {
    return reinterpret_cast<RingRecord *>(base + layout.listOffset)[r];
  }
  uint32_t *entries(uint32_t r) {
    auto *first = reinterpret_cast<uint32_t *>(base + layout.ringOffset);
    return &first[size_t{r} * layout.shape.bufferCount];
  }
  uint8_t *samples(uint32_t i) {
    return &base[layout.sampleOffset + size_t{i} * layout.slotStride];
  }
  uint32_t count() const { return layout.shape.bufferCount; }
  uint64_t heldByMe() const { return heldState(process, generation); }
};

namespace {

// The segments attached in this process. A handle is acted on only while
// it is here; the fork handler holds the lock across a fork so that the
// child's copy is whole.
std::mutex gRegistryLock;
std::unordered_set<KzShareSegment *> &registry() {
  static auto *set = new std::unordered_set<KzShareSegment *>();
  return *set;
}
// Grows in every fork child: a segment attached under another epoch was
// attached by an ancestor, and this process is not attached to it.
std::atomic<uint64_t> gForkEpoch{0};
std::once_flag gForkHandlerOnce;

void beforeFork() { gRegistryLock.lock(); }
void afterForkParent() { gRegistryLock.unlock(); }
void afterForkChild() {
  gForkEpoch.fetch_add(1, std::memory_order_relaxed);
  // The child's copies of the descriptors would keep the parent's read lock
  // alive after the parent's death and hide a stale segment.
  for (KzShareSegment *s : registry()) {
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
  }
  gRegistryLock.unlock();
}

DmStatus enter(KzShareSegment *s) {
  std::lock_guard lock(gRegistryLock);
  if (!s || registry().count(s) == 0) return KZ_SHARE_ERR_BAD_SEGMENT;
  if (s->forkEpoch != gForkEpoch.load(std::memory_order_relaxed)) return KZ_SHARE_ERR_NOT_ATTACHED;
  return DM_OK;
}

uint32_t ownerWord(uint32_t process, uint32_t generation) {
  return (process + 1) | ((generation & 0x7FFFFFu) << 8);
}

// ---- Rings, under their locks ------------------------------------------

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

// ---- Local buffers ---------------------------------------------------------

// Leave the return of slot i, held by this process, to the free set to the
// watching thread (a lock it needs is held elsewhere, and the caller may not
// wait). The buffer counts as held here until it is back, so that a detach
// waits for it. The reservation made at attach holds every slot, so the
// push allocates nothing.
void deferReturn(KzShareSegment *s, uint32_t i, bool counted = false) {
  if (!counted) s->heldHere.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(s->pendingLock);
    s->pending.push_back(i);
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = write(s->wakeFd, &one, sizeof one);
}

void KZ_CALL onRelease(void *, uint32_t, uintptr_t context) {
  auto *ls = reinterpret_cast<LocalSlot *>(context);
  KzShareSegment *s = ls->segment;
  // In a fork child the buffer is the parent's: the child lets go of its
  // copy of the record and leaves the segment alone.
  if (s->forkEpoch != gForkEpoch.load(std::memory_order_relaxed)) return;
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

// ---- The watching thread ------------------------------------------------------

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

// Finish the returns left to this thread, one at a time so that the
// reserved vector keeps its room: a return whose lock is still held elsewhere
// goes back and waits for the next look.
void drainPending(KzShareSegment *s) {
  for (;;) {
    uint32_t i = 0;
    {
      std::lock_guard lock(s->pendingLock);
      if (s->pending.empty()) return;
      i = s->pending.back();
      s->pending.pop_back();
    }
    if (!giveSlot(s, s->layout.freeRing(), i, s->heldByMe(), false, kWatcherLockMs)) {
      std::lock_guard lock(s->pendingLock);
      s->pending.push_back(i);
      return;
    }
    KZ_SHARE_PROBE2(free, s, i);
    s->heldHere.fetch_sub(1, std::memory_order_release);
  }
}

// The start time entry e records for the occupant its word w names, or 0
// while none is written for it (what the field holds then is an earlier
// occupant's: judged by it, a claimer would be taken for a reused pid).
uint64_t startTimeOf(ProcessEntry &e, uint64_t w) {
  if (at(e.startGeneration).load(std::memory_order_acquire) != (w >> 32)) return 0;
  const uint64_t start = at(e.startTime).load(std::memory_order_acquire);
  // Written again since the generation was read: not this occupant's yet.
  if (at(e.startGeneration).load(std::memory_order_acquire) != (w >> 32)) return 0;
  return start;
}

struct Watch {
  int fd = -1;
  uint64_t word = 0;
  bool exited = false;
  // An entry seen claimed by a live pid with no start time yet: the word,
  // and when it was first seen so.
  uint64_t unstartedWord = 0;
  int64_t unstartedSince = 0;
};

void closeWatch(Watch &w) {
  if (w.fd >= 0) close(w.fd);
  w.fd = -1;
  w.word = 0;
  w.exited = false;
}

// Look at every other entry: a process newly attached gets a pidfd, one
// whose pid is gone or whose start time differs (its pid reused) is dead.
void rescan(KzShareSegment *s, Watch *watches) {
  for (uint32_t i = 0; i < KZ_SHARE_MAX_PROCESSES; ++i) {
    if (i == s->process) continue;
    Watch &w = watches[i];
    const uint64_t word = at(s->entry(i).word).load(std::memory_order_acquire);
    const auto pid = static_cast<pid_t>(static_cast<uint32_t>(word));
    if (pid <= 0) {
      closeWatch(w);
      // A low half that no process id can be (a hostile writer's) still
      // makes the entry taken for every other reader: what it holds is
      // given back, as for a death.
      if (pid < 0) clearDeadProcess(s, i, word);
      continue;
    }
    if (w.fd >= 0 && w.word == word) {
      if (w.exited && clearDeadProcess(s, i, word)) closeWatch(w);
      continue;
    }
    closeWatch(w);
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
      if (errno == ESRCH) clearDeadProcess(s, i, word);
      continue;
    }
    const uint64_t recorded = startTimeOf(s->entry(i), word);
    bool zombie = false;
    const uint64_t now = readStartTime(pid, &zombie);
    if (recorded == 0 && !zombie && now != 0) {
      // Claimed a moment ago, its start time not yet written: next look.
      // A claimer writes it at once, so an entry that stays without one
      // names a process that never claimed it (a hostile writer's), and
      // what it holds is given back like a dead process's.
      const int64_t seen = monotonicNs();
      if (w.unstartedWord != word) {
        w.unstartedWord = word;
        w.unstartedSince = seen;
      }
      if (seen - w.unstartedSince < kUnstartedNs) {
        close(fd);
        continue;
      }
    }
    w.unstartedWord = 0;
    if (now == 0 || now != recorded) {
      close(fd);
      clearDeadProcess(s, i, word);
      continue;
    }
    w.fd = fd;
    w.word = word;
  }
}

void watch(KzShareSegment *s) {
  Watch watches[KZ_SHARE_MAX_PROCESSES];
  pollfd fds[KZ_SHARE_MAX_PROCESSES + 1];
  uint32_t owners[KZ_SHARE_MAX_PROCESSES + 1];
  while (!s->stopping.load(std::memory_order_acquire)) {
    rescan(s, watches);
    sweep(s);
    drainPending(s);
    nfds_t n = 0;
    fds[n++] = pollfd{s->wakeFd, POLLIN, 0};
    for (uint32_t i = 0; i < KZ_SHARE_MAX_PROCESSES; ++i) {
      if (watches[i].fd < 0 || watches[i].exited) continue;
      owners[n] = i;
      fds[n++] = pollfd{watches[i].fd, POLLIN, 0};
    }
    if (poll(fds, n, kRescanMs) <= 0) continue;
    if (fds[0].revents) {
      uint64_t count;
      [[maybe_unused]] ssize_t got = read(s->wakeFd, &count, sizeof count);
    }
    for (nfds_t k = 1; k < n; ++k) {
      if (!fds[k].revents) continue;
      Watch &w = watches[owners[k]];
      w.exited = true;
      if (clearDeadProcess(s, owners[k], w.word)) closeWatch(w);
    }
  }
  for (Watch &w : watches) closeWatch(w);
}

// ---- Creating, attaching, detaching -------------------------------------------

void releaseSegment(KzShareSegment *s) {
  if (s->base) munmap(s->base, s->layout.totalBytes);
  if (s->fd >= 0) close(s->fd);
  if (s->wakeFd >= 0) close(s->wakeFd);
  delete s;
}

// Claim a free entry of the process table for this process.
DmStatus claimEntry(KzShareSegment *s, uint64_t startTime) {
  const auto pid = static_cast<uint32_t>(getpid());
  for (uint32_t i = 0; i < KZ_SHARE_MAX_PROCESSES; ++i) {
    auto word = at(s->entry(i).word);
    uint64_t w = word.load(std::memory_order_acquire);
    while (static_cast<uint32_t>(w) == 0) {
      uint32_t generation = static_cast<uint32_t>(w >> 32) + 1;
      if (generation == 0) generation = 1;
      if (word.compare_exchange_weak(w, (uint64_t{generation} << 32) | pid,
                                     std::memory_order_acq_rel, std::memory_order_acquire)) {
        at(s->entry(i).startTime).store(startTime, std::memory_order_relaxed);
        at(s->entry(i).startGeneration).store(generation, std::memory_order_release);
        // A watcher that found the entry without a start time for too long
        // emptied it: look for another.
        if (word.load(std::memory_order_acquire) != ((uint64_t{generation} << 32) | pid)) {
          w = word.load(std::memory_order_acquire);
          continue;
        }
        s->process = i;
        s->generation = generation;
        s->owner = ownerWord(i, generation);
        return DM_OK;
      }
    }
  }
  return KZ_SHARE_ERR_FULL;
}

// The local half of an attach, once the segment is mapped and checked and
// this process's entry claimed: the local slots, the wake descriptor, the
// watching thread, the registry.
DmStatus finishAttach(KzShareSegment *s) {
  try {
    s->local.reset(new LocalSlot[s->count()]);
    s->pending.reserve(s->count());
  } catch (...) {
    return KZ_SHARE_ERR_NO_MEMORY;
  }
  for (uint32_t i = 0; i < s->count(); ++i) {
    s->local[i].segment = s;
    s->local[i].index = i;
  }
  s->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wakeFd < 0) return KZ_SHARE_ERR_SYSTEM;
  std::call_once(gForkHandlerOnce,
                 [] { pthread_atfork(&beforeFork, &afterForkParent, &afterForkChild); });
  s->forkEpoch = gForkEpoch.load(std::memory_order_relaxed);
  try {
    s->watcher = std::thread(watch, s);
  } catch (...) {
    return KZ_SHARE_ERR_NO_MEMORY;
  }
  try {
    std::lock_guard lock(gRegistryLock);
    registry().insert(s);
  } catch (...) {
    s->stopping.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = write(s->wakeFd, &one, sizeof one);
    s->watcher.join();
    return KZ_SHARE_ERR_NO_MEMORY;
  }
  KZ_SHARE_PROBE3(attach, s, s->process, getpid());
  return DM_OK;
}

void leaveEntry(KzShareSegment *s) {
  auto word = at(s->entry(s->process).word);
  uint64_t w = word.load(std::memory_order_acquire);
  const uint64_t mine = (uint64_t{s->generation} << 32) | static_cast<uint32_t>(getpid());
  if (w == mine)
    word.compare_exchange_strong(w, w & ~uint64_t{0xFFFFFFFF}, std::memory_order_acq_rel,
                                 std::memory_order_relaxed);
}

// Lay a fresh segment out in the file fd, which this process holds with the
// write lock and has sized: every buffer free, every list empty.
void initialise(KzShareSegment *s, const KzShareOptions &o, uint64_t pidNamespace) {
  const Layout &l = s->layout;
  SegmentHeader *h = s->header();
  std::memset(s->base, 0, l.sampleOffset);
  h->magic = kMagic;
  h->version = kLayoutVersion;
  h->headerBytes = sizeof(SegmentHeader);
  h->bufferCount = l.shape.bufferCount;
  h->bufferBytes = l.shape.bufferBytes;
  h->listCount = l.shape.listCount;
  h->processSlots = l.shape.processSlots;
  h->reclaimList = o.reclaimList;
  h->mode = o.mode;
  h->slotStride = l.slotStride;
  h->pidNamespace = pidNamespace;
  h->processOffset = l.processOffset;
  h->slotOffset = l.slotOffset;
  h->listOffset = l.listOffset;
  h->ringOffset = l.ringOffset;
  h->sampleOffset = l.sampleOffset;
  h->totalBytes = l.totalBytes;
  std::memcpy(h->listNames, s->listNames, sizeof h->listNames);
  h->shapeChecksum = shapeChecksum(*h);
  const uint32_t freeRing = l.freeRing();
  for (uint32_t i = 0; i < l.shape.bufferCount; ++i) {
    s->slot(i).state = onRingState(freeRing, i, false);
    s->entries(freeRing)[i] = i;
  }
  RingRecord &fr = s->ring(freeRing);
  fr.count = l.shape.bufferCount;
  fr.peakCount = fr.count;
  fr.nextTicket = l.shape.bufferCount;
  at(h->ready).store(kReady, std::memory_order_release);
}

// A segment whose processes are all gone, found by a process that holds its
// write lock: every lock is freed, every entry emptied and every buffer an
// entry held given back, before this process claims its own entry.
void recoverAlone(KzShareSegment *s) {
  for (uint32_t r = 0; r < s->layout.rings(); ++r) {
    RingRecord &rr = s->ring(r);
    at(rr.lock).store(0, std::memory_order_relaxed);
    at(rr.dirty).store(1, std::memory_order_relaxed);
    at(rr.waitingTotal).store(0, std::memory_order_relaxed);
    for (uint16_t &w : rr.waiting) at(w).store(0, std::memory_order_relaxed);
  }
  for (uint32_t i = 0; i < KZ_SHARE_MAX_PROCESSES; ++i) {
    auto word = at(s->entry(i).word);
    word.store(word.load() & ~uint64_t{0xFFFFFFFF}, std::memory_order_release);
  }
}

DmStatus mapSegment(KzShareSegment *s) {
  void *p = mmap(nullptr, s->layout.totalBytes, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, 0);
  if (p == MAP_FAILED) return errno == ENOMEM ? KZ_SHARE_ERR_NO_SPACE : KZ_SHARE_ERR_SYSTEM;
  s->base = static_cast<uint8_t *>(p);
  // A mapping keeps the file description, and with it the read lock, alive:
  // a fork child that inherited it would keep a segment whose processes
  // have all died looking live. The child gets no mapping.
  if (madvise(p, s->layout.totalBytes, MADV_DONTFORK) != 0) return KZ_SHARE_ERR_SYSTEM;
  return DM_OK;
}

DmStatus checkOptions(const KzShareOptions *o, Layout &layout,
                      char (&names)[KZ_SHARE_MAX_LISTS][kListNameBytes]) {
  if (o->structSize < sizeof(KzShareOptions)) return KZ_SHARE_ERR_BAD_OPTION;
  if (!computeLayout(Shape{o->bufferCount, o->bufferBytes, o->listCount, KZ_SHARE_MAX_PROCESSES},
                     layout))
    return KZ_SHARE_ERR_BAD_OPTION;
  if (o->mode != KZ_SHARE_MODE_OWNER && o->mode != KZ_SHARE_MODE_GROUP)
    return KZ_SHARE_ERR_BAD_OPTION;
  if (o->reclaimList != KZ_SHARE_NO_LIST && o->reclaimList >= o->listCount)
    return KZ_SHARE_ERR_BAD_OPTION;
  std::memset(names, 0, sizeof names);
  for (uint32_t i = 0; i < o->listCount; ++i) {
    if (o->listNames) {
      const char *name = o->listNames[i];
      if (!name || !validListName(name) || std::strlen(name) > KZ_SHARE_LIST_NAME_MAX)
        return KZ_SHARE_ERR_BAD_OPTION;
      std::memcpy(names[i], name, std::strlen(name));
    } else {
      std::snprintf(names[i], kListNameBytes, "%u", i);
    }
    for (uint32_t j = 0; j < i; ++j)
      if (std::strcmp(names[i], names[j]) == 0) return KZ_SHARE_ERR_BAD_OPTION;
  }
  return DM_OK;
}

DmStatus create(const char *name, const KzShareOptions *o, KzShareSegment **out) {
  std::string path;
  if (!shmName(name, path)) return KZ_SHARE_ERR_BAD_NAME;
  auto *s = new (std::nothrow) KzShareSegment();
  if (!s) return KZ_SHARE_ERR_NO_MEMORY;
  if (DmStatus st = checkOptions(o, s->layout, s->listNames); st != DM_OK) {
    delete s;
    return st;
  }
  s->name = path;
  s->reclaimList = o->reclaimList;
  const uint64_t startTime = readStartTime(getpid());
  const uint64_t pidNamespace = pidNamespaceId();
  const int64_t giveUp = monotonicNs() + kBusyRetryNs;
  bool fresh = false;
  for (;;) {
    fresh = true;
    s->fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, o->mode);
    if (s->fd < 0 && errno == EEXIST) {
      fresh = false;
      s->fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
      if (s->fd < 0 && errno == ENOENT) continue;  // removed meanwhile: create it
    }
    if (s->fd < 0) {
      const DmStatus st = fromErrno(errno);
      delete s;
      return st;
    }
    if (fileLock(s->fd, F_WRLCK)) break;
    close(s->fd);
    s->fd = -1;
    // A segment held by a live process. A fresh file is locked only by an
    // attacher that looks at it before it is ready and lets go: try again.
    if (!fresh) {
      delete s;
      return KZ_SHARE_ERR_EXISTS;
    }
    if (monotonicNs() > giveUp) {
      delete s;
      return KZ_SHARE_ERR_BUSY;
    }
    sleepMs(1);
  }
  // A stale file of another user stays that user's: its owner could read
  // and write a segment made in it (through a descriptor kept open, or a
  // chmod back), and a privileged creator's fchmod would not refuse it.
  if (!fresh) {
    struct stat st;
    if (fstat(s->fd, &st) != 0 || st.st_uid != geteuid()) {
      releaseSegment(s);
      return KZ_SHARE_ERR_PERMISSION;
    }
  }
  // This process alone holds the file: a fresh one, or a stale one whose
  // processes are all gone, which is made anew in place (the name never
  // goes away, so no other creator can slip a second segment under it).
  auto fail = [&](DmStatus st) {
    if (fresh) shm_unlink(path.c_str());
    releaseSegment(s);
    return st;
  };
  if (fchmod(s->fd, o->mode) != 0) return fail(fromErrno(errno));
  if (ftruncate(s->fd, 0) != 0 || ftruncate(s->fd, static_cast<off_t>(s->layout.totalBytes)) != 0)
    return fail(fromErrno(errno));
  // The memory is committed now, so that a full /dev/shm refuses the create
  // instead of killing a writer with SIGBUS later.
  if (int e = posix_fallocate(s->fd, 0, static_cast<off_t>(s->layout.totalBytes)); e != 0)
    return fail(e == EINVAL ? DmStatus{KZ_SHARE_ERR_SYSTEM} : fromErrno(e));
  if (DmStatus st = mapSegment(s); st != DM_OK) return fail(st);
  initialise(s, *o, pidNamespace);
  if (DmStatus st = claimEntry(s, startTime); st != DM_OK) return fail(st);
  if (!fileLock(s->fd, F_RDLCK)) return fail(KZ_SHARE_ERR_SYSTEM);
  if (DmStatus st = finishAttach(s); st != DM_OK) {
    leaveEntry(s);
    releaseSegment(s);
    return st;
  }
  *out = s;
  return DM_OK;
}

bool sameShape(const KzShareSegment *s, const KzShareOptions *e) {
  const Shape &shape = s->layout.shape;
  if (e->bufferCount != shape.bufferCount || e->bufferBytes != shape.bufferBytes ||
      e->listCount != shape.listCount)
    return false;
  if (e->listNames) {
    for (uint32_t i = 0; i < e->listCount; ++i)
      if (!e->listNames[i] || std::strncmp(e->listNames[i], s->listNames[i], kListNameBytes) != 0)
        return false;
  }
  return true;
}

DmStatus attach(const char *name, const KzShareOptions *expected, KzShareSegment **out) {
  std::string path;
  if (!shmName(name, path)) return KZ_SHARE_ERR_BAD_NAME;
  if (expected && expected->structSize < sizeof(KzShareOptions)) return KZ_SHARE_ERR_BAD_OPTION;
  auto *s = new (std::nothrow) KzShareSegment();
  if (!s) return KZ_SHARE_ERR_NO_MEMORY;
  s->name = path;
  const uint64_t startTime = readStartTime(getpid());
  const uint64_t pidNamespace = pidNamespaceId();
  const int64_t giveUp = monotonicNs() + kBusyRetryNs;
  bool alone = false;
  SegmentHeader h{};
  for (;;) {
    s->fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (s->fd < 0) {
      const DmStatus st = fromErrno(errno);
      delete s;
      return st;
    }
    alone = fileLock(s->fd, F_WRLCK);
    if (alone || fileLock(s->fd, F_RDLCK)) {
      struct stat st;
      if (fstat(s->fd, &st) != 0) {
        releaseSegment(s);
        return KZ_SHARE_ERR_SYSTEM;
      }
      const bool whole = static_cast<uint64_t>(st.st_size) >= sizeof h &&
                         pread(s->fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
      if (whole && h.ready == kReady) {
        if (DmStatus c = checkHeader(h, static_cast<uint64_t>(st.st_size), pidNamespace, s->layout);
            c != DM_OK) {
          releaseSegment(s);
          return c;
        }
        break;
      }
      // Not ready: its creator is at work (it holds the write lock and we
      // would not have the read lock) or died at work (then we are alone).
      // An empty file is one a creator has made and not yet locked: it is
      // at work too, and is looked at again.
      if (alone && st.st_size != 0) {
        releaseSegment(s);
        return KZ_SHARE_ERR_CORRUPT;
      }
    }
    close(s->fd);
    s->fd = -1;
    if (monotonicNs() > giveUp) {
      delete s;
      return KZ_SHARE_ERR_BUSY;
    }
    sleepMs(1);
  }
  s->reclaimList = h.reclaimList;
  std::memcpy(s->listNames, h.listNames, sizeof s->listNames);
  for (auto &n : s->listNames) n[kListNameBytes - 1] = '\0';
  if (expected && !sameShape(s, expected)) {
    releaseSegment(s);
    return KZ_SHARE_ERR_VERSION;
  }
  if (DmStatus st = mapSegment(s); st != DM_OK) {
    releaseSegment(s);
    return st;
  }
  if (alone) recoverAlone(s);
  if (DmStatus st = claimEntry(s, startTime); st != DM_OK) {
    releaseSegment(s);
    return st;
  }
  if (alone) {
    // Every buffer an entry held is now held by no attached process: the
    // sweep gives each back, and spoilt state words with them.
    sweep(s);
    if (!fileLock(s->fd, F_RDLCK)) {
      leaveEntry(s);
      releaseSegment(s);
      return KZ_SHARE_ERR_SYSTEM;
    }
  }
  if (DmStatus st = finishAttach(s); st != DM_OK) {
    leaveEntry(s);
    releaseSegment(s);
    return st;
  }
  *out = s;
  return DM_OK;
}

DmStatus detach(KzShareSegment *s) {
  if (s->heldHere.load(std::memory_order_acquire) != 0) return KZ_SHARE_ERR_IN_USE;
  {
    std::lock_guard lock(gRegistryLock);
    registry().erase(s);
  }
  s->stopping.store(true, std::memory_order_release);
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = write(s->wakeFd, &one, sizeof one);
  s->watcher.join();
  KZ_SHARE_PROBE2(detach, s, s->process);
  leaveEntry(s);
  releaseSegment(s);
  return DM_OK;
}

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

DmStatus put(KzShareSegment *s, uint32_t list, BufferHandle buffer, uint32_t timeoutMs) {
  if (list >= s->layout.shape.listCount) return KZ_SHARE_ERR_BAD_LIST;
  uint32_t i = 0;
  if (DmStatus st = slotOf(s, buffer, i); st != DM_OK) return st;
  ListHandle custody = nullptr;
  if (DmStatus st = kzDmGetListHandle(buffer, &custody); st != DM_OK) return st;
  if (custody != nullptr) return DM_ERR_BUFFER_IN_USE;
  Facts f{};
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

template <typename F>
DmStatus guarded(F &&body) {
  try {
    return body();
  } catch (...) {
    return KZ_SHARE_ERR_NO_MEMORY;
  }
}

}  // namespace

extern "C" {

KZ_SHARE_API DmStatus KZ_CALL kzShareInitOptions(KzShareOptions *options) {
  if (!options) return DM_ERR_BAD_ARGUMENT;
  *options = KzShareOptions{};
  options->structSize = sizeof(KzShareOptions);
  options->bufferCount = 16;
  options->bufferBytes = 1u << 20;
  options->listCount = 1;
  options->listNames = nullptr;
  options->mode = KZ_SHARE_MODE_OWNER;
  options->reclaimList = KZ_SHARE_NO_LIST;
  return DM_OK;
}

KZ_SHARE_API DmStatus KZ_CALL kzShareCreate(const char *name, const KzShareOptions *options,
                                            KzShareSegment **segment) {
  if (!name || !options || !segment) return DM_ERR_BAD_ARGUMENT;
  return guarded([&] { return create(name, options, segment); });
}

KZ_SHARE_API DmStatus KZ_CALL kzShareAttach(const char *name, const KzShareOptions *expected,
                                            KzShareSegment **segment) {
  if (!name || !segment) return DM_ERR_BAD_ARGUMENT;
  return guarded([&] { return attach(name, expected, segment); });
}

KZ_SHARE_API DmStatus KZ_CALL kzShareDetach(KzShareSegment *segment) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  return guarded([&] { return detach(segment); });
}

KZ_SHARE_API DmStatus KZ_CALL kzShareRemove(const char *name) {
  if (!name) return DM_ERR_BAD_ARGUMENT;
  return guarded([&]() -> DmStatus {
    std::string path;
    if (!shmName(name, path)) return KZ_SHARE_ERR_BAD_NAME;
    const int fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return fromErrno(errno);
    DmStatus st = DM_OK;
    if (!fileLock(fd, F_WRLCK))
      st = KZ_SHARE_ERR_EXISTS;
    else if (shm_unlink(path.c_str()) != 0)
      st = fromErrno(errno);
    close(fd);
    return st;
  });
}

KZ_SHARE_API DmStatus KZ_CALL kzShareGetInfo(KzShareSegment *segment, KzShareInfo *info) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  if (!info || info->structSize < sizeof(KzShareInfo)) return DM_ERR_BAD_ARGUMENT;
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
  return DM_OK;
}

KZ_SHARE_API DmStatus KZ_CALL kzShareFindList(KzShareSegment *segment, const char *listName,
                                              uint32_t *list) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  if (!listName || !list) return DM_ERR_BAD_ARGUMENT;
  for (uint32_t i = 0; i < segment->layout.shape.listCount; ++i) {
    if (std::strncmp(segment->listNames[i], listName, kListNameBytes) == 0) {
      *list = i;
      return DM_OK;
    }
  }
  return KZ_SHARE_ERR_BAD_LIST;
}

KZ_SHARE_API DmStatus KZ_CALL kzShareGetListName(KzShareSegment *segment, uint32_t list, char *text,
                                                 uint32_t size) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  if (list >= segment->layout.shape.listCount) return KZ_SHARE_ERR_BAD_LIST;
  if (!text || size == 0) return DM_ERR_BAD_ARGUMENT;
  const char *name = segment->listNames[list];
  const size_t length = std::min<size_t>(std::strlen(name), size - 1);
  std::memcpy(text, name, length);
  text[length] = '\0';
  return DM_OK;
}

KZ_SHARE_API DmStatus KZ_CALL kzShareAllocBuffer(KzShareSegment *segment, uint32_t width,
                                                 uint32_t timeoutMs, BufferHandle *buffer) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  if (!widthOk(width)) return KZ_SHARE_ERR_WIDTH;
  if (!buffer) return DM_ERR_BAD_ARGUMENT;
  return guarded([&] { return alloc(segment, width, timeoutMs, buffer); });
}

KZ_SHARE_API DmStatus KZ_CALL kzSharePut(KzShareSegment *segment, uint32_t list,
                                         BufferHandle buffer, uint32_t timeoutMs) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  return guarded([&] { return put(segment, list, buffer, timeoutMs); });
}

KZ_SHARE_API DmStatus KZ_CALL kzShareTake(KzShareSegment *segment, uint32_t list,
                                          uint32_t timeoutMs, BufferHandle *buffer) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  uint32_t r = 0;
  if (DmStatus st = ringOf(segment, list, false, r); st != DM_OK) return st;
  if (!buffer) return DM_ERR_BAD_ARGUMENT;
  return guarded([&] { return take(segment, r, timeoutMs, buffer); });
}

KZ_SHARE_API DmStatus KZ_CALL kzShareGetBufferIndex(KzShareSegment *segment, BufferHandle buffer,
                                                    uint32_t *index) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  uint32_t i = 0;
  if (DmStatus st = slotOf(segment, buffer, i); st != DM_OK) return st;
  if (!index) return DM_ERR_BAD_ARGUMENT;
  *index = i;
  return DM_OK;
}

KZ_SHARE_API DmStatus KZ_CALL kzShareGetListStats(KzShareSegment *segment, uint32_t list,
                                                  KzDmListStats *stats, int32_t reset) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  uint32_t r = 0;
  if (DmStatus st = ringOf(segment, list, true, r); st != DM_OK) return st;
  if (!stats || stats->structSize < sizeof(KzDmListStats)) return DM_ERR_BAD_ARGUMENT;
  return guarded([&] { return listStats(segment, r, stats, reset); });
}

KZ_SHARE_API DmStatus KZ_CALL kzShareEnumBuffers(KzShareSegment *segment, KzShareEnumProc proc,
                                                 uintptr_t userValue) {
  if (DmStatus st = enter(segment); st != DM_OK) return st;
  return enumerate(segment, proc, userValue);
}

KZ_SHARE_API const char *KZ_CALL kzShareStatusText(DmStatus status) { return statusText(status); }

KZ_SHARE_API const char *KZ_CALL kzShareVersion(void) { return "1.0.0"; }

}  // extern "C"
