// The queue operations against a std::mutex-guarded intrusive FIFO doing the
// same: on one thread, and with buffers handed between driver and
// application threads.
//
// The threaded rows run the loop of a real acquisition on two lists: driver
// threads take an empty buffer from the "empty" list and put it on the
// "filled" list; application threads take a filled buffer and put it back on
// the "empty" list. Each iteration of a thread is one take and one put, and a
// thread that finds its list empty spins until it is not. The baselines do
// exactly the same with two queues of their own kind: the intrusive mutex
// FIFO, std::mutex + std::deque, boost::lockfree::queue and, for reference
// (it keeps no order between producers), moodycamel::ConcurrentQueue.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "bench_support.h"
#include "handoff_support.h"

namespace {

// ---- One thread ----------------------------------------------------------------

void BM_lib_put_take(benchmark::State &state) {
  ListHandle list = nullptr;
  BufferHandle buffer = nullptr;
  if (!kzbench::ok(state, kzDmCreateList(&list, 0, nullptr, nullptr), "list") ||
      !kzbench::ok(state, kzDmMallocBuffer(0, 0, 64, &buffer), "buffer")) {
    return;
  }
  for (auto _ : state) {
    kzDmPutBufferToList(list, buffer);
    kzDmGetBufferFromList(list, &buffer);
    benchmark::DoNotOptimize(buffer);
  }
  kzDmFreeBuffer(buffer);
  kzDmFreeList(list);
}
BENCHMARK(BM_lib_put_take);

void BM_base_fifo_push_pop(benchmark::State &state) {
  kzbench::MutexFifo fifo;
  kzbench::Item item;
  kzbench::Item *taken = &item;
  for (auto _ : state) {
    fifo.push(taken);
    taken = fifo.pop();
    benchmark::DoNotOptimize(taken);
  }
}
BENCHMARK(BM_base_fifo_push_pop);

// The same pair with one more item already queued, so that each pop returns
// the item pushed one iteration earlier; the library's counterpart is
// BM_lib_put_take_queued/1.
void BM_base_fifo_push_pop_queued(benchmark::State &state) {
  kzbench::MutexFifo fifo;
  kzbench::Item items[2];
  fifo.push(&items[0]);
  kzbench::Item *inHand = &items[1];
  for (auto _ : state) {
    fifo.push(inHand);
    inHand = fifo.pop();
    benchmark::DoNotOptimize(inHand);
  }
}
BENCHMARK(BM_base_fifo_push_pop_queued);

// ---- Between threads -----------------------------------------------------------

using kzbench::takeWaiting;

void BM_lib_handoff(benchmark::State &state) {
  kzbench::LibraryLoop &loop = kzbench::libraryLoop();
  const bool driver = state.thread_index() < state.threads() / 2;
  for (auto _ : state) loop.step(driver, kzbench::cpuRelax);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_lib_handoff)->Threads(2)->Threads(8)->UseRealTime();

template <typename Queue>
void BM_base_handoff(benchmark::State &state) {
  kzbench::BaselineLoop<Queue> &loop = kzbench::baselineLoop<Queue>();
  const bool producer = state.thread_index() < state.threads() / 2;
  for (auto _ : state) loop.step(producer, kzbench::cpuRelax);
  state.SetItemsProcessed(state.iterations());
}
void BM_base_fifo_handoff(benchmark::State &state) { BM_base_handoff<kzbench::MutexFifo>(state); }
void BM_base_deque_handoff(benchmark::State &state) { BM_base_handoff<kzbench::MutexDeque>(state); }
BENCHMARK(BM_base_fifo_handoff)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_base_deque_handoff)->Threads(2)->Threads(8)->UseRealTime();
#ifdef KZMEM32_BENCH_BOOST_LOCKFREE
void BM_base_lockfree_handoff(benchmark::State &state) {
  BM_base_handoff<kzbench::LockFreeQueue>(state);
}
BENCHMARK(BM_base_lockfree_handoff)->Threads(2)->Threads(8)->UseRealTime();
#endif
#ifdef KZMEM32_BENCH_CONCURRENTQUEUE
void BM_base_moodycamel_handoff(benchmark::State &state) {
  BM_base_handoff<kzbench::MoodycamelQueue>(state);
}
BENCHMARK(BM_base_moodycamel_handoff)->Threads(2)->Threads(8)->UseRealTime();
#endif

}  // namespace
