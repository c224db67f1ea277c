// The watching thread of an attached segment: it holds a pidfd for every
// other attached process and gives back what one leaves at its death, and
// finishes the returns to the free set that a held lock put off.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "share_probes.h"
#include "share_state.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace kzshare {

namespace {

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

}  // namespace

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

}  // namespace kzshare
