// The segment's process table: the entry this process claims and leaves,
// and what the system says of the process an entry names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "share_state.h"

namespace kzshare {

// Start time of pid in clock ticks after boot (field 22 of /proc/PID/stat),
// 0 when it cannot be read (the process is gone). The second field, the
// command, may hold spaces and parentheses: fields are counted after the
// last ')'. *zombie tells whether the process has exited but is not reaped.
uint64_t readStartTime(pid_t pid, bool *zombie) {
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

uint32_t ownerWord(uint32_t process, uint32_t generation) {
  return (process + 1) | ((generation & 0x7FFFFFu) << 8);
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

void leaveEntry(KzShareSegment *s) {
  auto word = at(s->entry(s->process).word);
  uint64_t w = word.load(std::memory_order_acquire);
  const uint64_t mine = (uint64_t{s->generation} << 32) | static_cast<uint32_t>(getpid());
  if (w == mine)
    word.compare_exchange_strong(w, w & ~uint64_t{0xFFFFFFFF}, std::memory_order_acq_rel,
                                 std::memory_order_relaxed);
}

}  // namespace kzshare
