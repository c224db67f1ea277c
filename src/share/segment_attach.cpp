// The attach of a segment that another process created, and its takeover
// when no process is attached to it any more.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "share_state.h"

namespace kzshare {

namespace {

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

// Open the file path names and take its read lock, or its write lock when no
// process is attached (alone is set), once its creator has made it ready.
// Its header is copied into h and checked, and gives s its layout. A
// refusal leaves s at most its descriptor.
DmStatus lockForAttach(KzShareSegment *s, const std::string &path, uint64_t pidNamespace,
                       bool &alone, SegmentHeader &h) {
  const int64_t giveUp = monotonicNs() + kBusyRetryNs;
  for (;;) {
    s->fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (s->fd < 0) return fromErrno(errno);
    alone = fileLock(s->fd, F_WRLCK);
    if (alone || fileLock(s->fd, F_RDLCK)) {
      struct stat st;
      if (fstat(s->fd, &st) != 0) return KZ_SHARE_ERR_SYSTEM;
      const bool whole = static_cast<uint64_t>(st.st_size) >= sizeof h &&
                         pread(s->fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
      if (whole && h.ready == kReady)
        return checkHeader(h, static_cast<uint64_t>(st.st_size), pidNamespace, s->layout);
      // Not ready: its creator is at work (it holds the write lock and we
      // would not have the read lock) or died at work (then we are alone).
      // An empty file is one a creator has made and not yet locked: it is
      // at work too, and is looked at again.
      if (alone && st.st_size != 0) return KZ_SHARE_ERR_CORRUPT;
    }
    close(s->fd);
    s->fd = -1;
    if (monotonicNs() > giveUp) return KZ_SHARE_ERR_BUSY;
    sleepMs(1);
  }
}

}  // namespace

DmStatus attach(const char *name, const KzShareOptions *expected, KzShareSegment **out) {
  std::string path;
  if (!shmName(name, path)) return KZ_SHARE_ERR_BAD_NAME;
  if (expected && expected->structSize < sizeof(KzShareOptions)) return KZ_SHARE_ERR_BAD_OPTION;
  auto *s = new (std::nothrow) KzShareSegment();
  if (!s) return KZ_SHARE_ERR_NO_MEMORY;
  s->name = path;
  const uint64_t startTime = readStartTime(getpid());
  const uint64_t pidNamespace = pidNamespaceId();
  bool alone = false;
  SegmentHeader h{};
  if (DmStatus st = lockForAttach(s, path, pidNamespace, alone, h); st != DM_OK) {
    releaseSegment(s);
    return st;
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

}  // namespace kzshare
