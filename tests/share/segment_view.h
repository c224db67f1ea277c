// A test's own view of a segment, through a mapping of its file: to read
// and to spoil what the library keeps there.
#ifndef KZMEM32_TESTS_SHARE_SEGMENT_VIEW_H
#define KZMEM32_TESTS_SHARE_SEGMENT_VIEW_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "segment_layout.h"

namespace kztest {

struct View {
  uint8_t *base = nullptr;
  kzshare::Layout layout;

  View() = default;
  View(const View &) = delete;
  View &operator=(const View &) = delete;
  ~View() {
    if (base) munmap(base, layout.totalBytes);
  }

  bool map(const std::string &name, const kzshare::Shape &shape) {
    if (!kzshare::computeLayout(shape, layout)) return false;
    const int fd = shm_open(("/" + name).c_str(), O_RDWR, 0);
    if (fd < 0) return false;
    void *p = mmap(nullptr, layout.totalBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return false;
    base = static_cast<uint8_t *>(p);
    return true;
  }
  kzshare::SegmentHeader &header() { return *reinterpret_cast<kzshare::SegmentHeader *>(base); }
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
    return reinterpret_cast<uint32_t *>(base + layout.ringOffset) +
           uint64_t{r} * layout.shape.bufferCount;
  }
  // The lock owner word of the process in entry i, as the library writes it.
  uint32_t ownerWord(uint32_t i) {
    const uint64_t word = __atomic_load_n(&entry(i).word, __ATOMIC_ACQUIRE);
    return (i + 1) | ((static_cast<uint32_t>(word >> 32) & 0x7FFFFFu) << 8);
  }
  // The entry of process pid, or -1.
  int entryOf(pid_t pid) {
    for (uint32_t i = 0; i < KZ_SHARE_MAX_PROCESSES; ++i)
      if (static_cast<pid_t>(
              static_cast<uint32_t>(__atomic_load_n(&entry(i).word, __ATOMIC_ACQUIRE))) == pid)
        return static_cast<int>(i);
    return -1;
  }
};

}  // namespace kztest

#endif  // KZMEM32_TESTS_SHARE_SEGMENT_VIEW_H
