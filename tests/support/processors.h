// Processors a test runs its threads on, for tests that need several threads
// to share one processor (Linux only).
#ifndef KZMEM32_TESTS_SUPPORT_PROCESSORS_H
#define KZMEM32_TESTS_SUPPORT_PROCESSORS_H

#include <pthread.h>
#include <sched.h>

namespace kz::test {

// One processor the test may run on: the last one allowed.
inline int lastAllowedCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof(allowed), &allowed);
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  }
  return 0;
}

// True when the calling thread now runs on cpu alone.
inline bool pinCallingThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

}  // namespace kz::test

#endif  // KZMEM32_TESTS_SUPPORT_PROCESSORS_H
