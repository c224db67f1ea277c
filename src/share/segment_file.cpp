// A segment's file in shared memory: its name, its open-file-description
// locks, its mapping, and its removal.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "share_state.h"

namespace kzshare {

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

void releaseSegment(KzShareSegment *s) {
  if (s->base) munmap(s->base, s->layout.totalBytes);
  if (s->fd >= 0) close(s->fd);
  if (s->wakeFd >= 0) close(s->wakeFd);
  delete s;
}

// The segment's name goes only when no process is attached: one that holds
// its read lock keeps it.
DmStatus removeSegment(const char *name) {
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
}

}  // namespace kzshare
