// 64 threads, 32 drivers and 32 application threads, circulating buffers
// through two lists on 1 and on 2 processors, against std::mutex +
// std::deque doing the same: most threads that want a lock find its holder
// preempted, so a lock whose waiters spin or yield instead of sleeping
// wastes the holder's processor. A thread that finds its queue empty yields
// (on both sides alike); the time is wall-clock time per iteration of one
// thread.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

#include "handoff_support.h"

namespace {

// Pins the calling thread to the first `cpus` processors it may use, for
// the life of the object.
class Pinned {
 public:
  explicit Pinned(int cpus) {
    pthread_getaffinity_np(pthread_self(), sizeof(saved_), &saved_);
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &narrow);
        ++taken;
      }
    }
    pthread_setaffinity_np(pthread_self(), sizeof(narrow), &narrow);
  }
  ~Pinned() { pthread_setaffinity_np(pthread_self(), sizeof(saved_), &saved_); }
  Pinned(const Pinned &) = delete;
  Pinned &operator=(const Pinned &) = delete;

 private:
  cpu_set_t saved_;
};

void yieldWait() { std::this_thread::yield(); }

void BM_lib_handoff_64(benchmark::State &state) {
  Pinned pinned(static_cast<int>(state.range(0)));
  kzbench::LibraryLoop &loop = kzbench::libraryLoop();
  const bool driver = state.thread_index() < state.threads() / 2;
  for (auto _ : state) loop.step(driver, yieldWait);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_lib_handoff_64)->Arg(1)->Arg(2)->Threads(64)->UseRealTime();

void BM_base_deque_handoff_64(benchmark::State &state) {
  Pinned pinned(static_cast<int>(state.range(0)));
  auto &loop = kzbench::baselineLoop<kzbench::MutexDeque>();
  const bool producer = state.thread_index() < state.threads() / 2;
  for (auto _ : state) loop.step(producer, yieldWait);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_base_deque_handoff_64)->Arg(1)->Arg(2)->Threads(64)->UseRealTime();

}  // namespace
