// The creation of a segment: a fresh file, or a stale one whose processes
// are all gone, laid out anew with every buffer free and every list empty.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "share_state.h"

namespace kzshare {

namespace {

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

// Open the file path names for a create and take its write lock: a fresh
// file (fresh is set), or one that holds a segment no process is attached
// to. A refusal leaves no descriptor open.
DmStatus lockForCreate(KzShareSegment *s, const std::string &path, const KzShareOptions *o,
                       bool &fresh) {
  const int64_t giveUp = monotonicNs() + kBusyRetryNs;
  for (;;) {
    fresh = true;
    s->fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, o->mode);
    if (s->fd < 0 && errno == EEXIST) {
      fresh = false;
      s->fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
      if (s->fd < 0 && errno == ENOENT) continue;  // removed meanwhile: create it
    }
    if (s->fd < 0) return fromErrno(errno);
    if (fileLock(s->fd, F_WRLCK)) return DM_OK;
    close(s->fd);
    s->fd = -1;
    // A segment held by a live process. A fresh file is locked only by an
    // attacher that looks at it before it is ready and lets go: try again.
    if (!fresh) return KZ_SHARE_ERR_EXISTS;
    if (monotonicNs() > giveUp) return KZ_SHARE_ERR_BUSY;
    sleepMs(1);
  }
}

// The file's mode and size. The memory is committed now, so that a full
// /dev/shm refuses the create instead of killing a writer with SIGBUS later.
DmStatus sizeFile(int fd, const KzShareOptions &o, uint64_t totalBytes) {
  if (fchmod(fd, o.mode) != 0) return fromErrno(errno);
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(totalBytes)) != 0)
    return fromErrno(errno);
  if (int e = posix_fallocate(fd, 0, static_cast<off_t>(totalBytes)); e != 0)
    return e == EINVAL ? DmStatus{KZ_SHARE_ERR_SYSTEM} : fromErrno(e);
  return DM_OK;
}

}  // namespace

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
  bool fresh = false;
  if (DmStatus st = lockForCreate(s, path, o, fresh); st != DM_OK) {
    delete s;
    return st;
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
  if (DmStatus st = sizeFile(s->fd, *o, s->layout.totalBytes); st != DM_OK) return fail(st);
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

}  // namespace kzshare
