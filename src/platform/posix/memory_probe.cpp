// Whether a range may be written, asked of the kernel rather than found by
// touching it. From Linux 5.14 on, madvise(MADV_POPULATE_WRITE) faults the
// range's pages in as a write would, without storing anything, and fails for
// a range with a page that is missing, not writable or would not be backed:
// one system call, no descriptor, no /proc. On older kernels, which refuse
// the advice, the kernel's map of the process (/proc/self/maps) is read
// instead, through a small stack buffer and parsed as a stream, so that path
// too allocates nothing and works whatever the length of a line.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/posix/no_cancel.h"

namespace kz::platform {
namespace {

// Parses the lines "start-end perms ..." of /proc/self/maps one byte at a
// time; the kernel lists mappings in ascending address order.
class MapsWalker {
 public:
  MapsWalker(std::uintptr_t begin, std::uintptr_t end) noexcept : cursor_(begin), end_(end) {}

  // Feeds one byte; false once the answer is known.
  bool feed(char c) noexcept {
    switch (field_) {
      case Field::kStart:
        if (c == '-') {
          field_ = Field::kEnd;
        } else {
          start_ = start_ * 16 + hexValue(c);
        }
        return true;
      case Field::kEnd:
        if (c == ' ') {
          field_ = Field::kPerms;
          permIndex_ = 0;
        } else {
          stop_ = stop_ * 16 + hexValue(c);
        }
        return true;
      case Field::kPerms:
        if (permIndex_++ == 1) {
          writable_ = c == 'w';
        }
        if (c == ' ') {
          field_ = Field::kRest;
        }
        return true;
      case Field::kRest:
        if (c != '\n') {
          return true;
        }
        return endOfLine();
    }
    return true;
  }

  bool answer() const noexcept { return covered_; }

 private:
  enum class Field { kStart, kEnd, kPerms, kRest };

  static std::uintptr_t hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
      return static_cast<std::uintptr_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
      return static_cast<std::uintptr_t>(c - 'a') + 10;
    }
    return 0;
  }

  // One mapping [start_, stop_) is complete. False once decided.
  bool endOfLine() noexcept {
    const std::uintptr_t start = start_, stop = stop_;
    const bool writable = writable_;
    start_ = stop_ = 0;
    writable_ = false;
    field_ = Field::kStart;
    if (stop <= cursor_) {
      return true;  // wholly below what is left
    }
    if (start > cursor_ || !writable) {
      return false;  // a gap, or no write permission
    }
    cursor_ = stop;
    if (cursor_ >= end_) {
      covered_ = true;
      return false;
    }
    return true;
  }

  std::uintptr_t cursor_;  // first byte not yet found writable
  const std::uintptr_t end_;
  Field field_ = Field::kStart;
  std::uintptr_t start_ = 0, stop_ = 0;
  unsigned permIndex_ = 0;
  bool writable_ = false;
  bool covered_ = false;
};

bool mapSaysWritable(std::uintptr_t begin, std::uintptr_t end) noexcept {
  const NoCancel noCancel;
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  MapsWalker walker(begin, end);
  char chunk[512];
  bool going = true;
  while (going) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    for (ssize_t i = 0; i < got && going; ++i) {
      going = walker.feed(chunk[i]);
    }
  }
  close(fd);
  return walker.answer();
}

#if !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23
#endif

// 0 once the pages of [begin, end) are faulted in for writing, the error of
// the first that cannot be otherwise.
int populateForWrite(std::uintptr_t begin, std::uintptr_t end) noexcept {
  const std::uintptr_t start = begin & ~(std::uintptr_t{pageSize()} - 1);
  int result;
  do {
    result = madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// A byte of the image's read-only data.
const char surelyReadOnly[] = "";

// Whether the kernel knows the advice: asked once, of a byte that is surely
// writable, since a refused range and an unknown advice both give EINVAL;
// and of one that surely is not, since a processor emulator running the
// program (qemu-user) accepts every advice and does nothing.
bool kernelPopulates() noexcept {
  static char surelyWritable = 0;
  static const bool known = [] {
    const auto at = reinterpret_cast<std::uintptr_t>(&surelyWritable);
    const auto readOnly = reinterpret_cast<std::uintptr_t>(surelyReadOnly);
    return populateForWrite(at, at + 1) == 0 && populateForWrite(readOnly, readOnly + 1) != 0;
  }();
  return known;
}

}  // namespace

bool isWritable(const void *address, std::size_t size) noexcept {
  if (address == nullptr) {
    return false;
  }
  if (size == 0) {
    return true;
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(address);
  if (size - 1 > ~std::uintptr_t{0} - begin) {
    return false;
  }
  // end may wrap to 0 only for a range that ends at the top of the address
  // space, which is never mapped for user code.
  const std::uintptr_t end = begin + size;
  if (end == 0) {
    return false;
  }

  if (kernelPopulates()) {
    return populateForWrite(begin, end) == 0;
  }
  return mapSaysWritable(begin, end);
}

}  // namespace kz::platform
