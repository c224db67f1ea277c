// The clock the share library's deadlines read, and its waits on the futex
// words of the segment.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "share_state.h"

namespace kzshare {

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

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

}  // namespace kzshare
