// The queue operations against a std::mutex-guarded intrusive FIFO doing the
// same: on one thread, and with buffers handed between driver and
// application threads.
//
// The threaded rows run the loop of a real acquisition on two lists: driver
// threads take an empty buffer from the "empty" list and put it on the
// "filled" list; application threads take a filled buffer and put it back on
// the "empty" list. Each iteration of a thread is one take and one put, and a
// thread that finds its list empty spins until it is not; the baseline does
// exactly the same with two MutexFifo queues.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "bench_support.h"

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

constexpr int kPoolBuffers = 256;

template <typename Take>
auto takeWaiting(Take take) {
  for (;;) {
    if (auto *taken = take()) return taken;
    kzbench::cpuRelax();
  }
}

// Two lists and a pool of buffers, made once and reused by every run; between
// runs all buffers rest on the empty list.
struct LibraryLoop {
  ListHandle empty = nullptr;
  ListHandle filled = nullptr;
  LibraryLoop() {
    kzDmCreateList(&empty, 0, nullptr, nullptr);
    kzDmCreateList(&filled, 0, nullptr, nullptr);
    for (int i = 0; i < kPoolBuffers; ++i) {
      BufferHandle buffer = nullptr;
      kzDmMallocBuffer(0, 0, 64, &buffer);
      kzDmPutBufferToList(empty, buffer);
    }
  }
};

LibraryLoop &libraryLoop() {
  static LibraryLoop loop;
  return loop;
}

void BM_lib_handoff(benchmark::State &state) {
  LibraryLoop &loop = libraryLoop();
  const bool driver = state.thread_index() < state.threads() / 2;
  for (auto _ : state) {
    if (driver) {
      BufferHandle buffer = takeWaiting([&] {
        BufferHandle taken = nullptr;
        drvDmGetBufferFromListForDriver(loop.empty, &taken);
        return taken;
      });
      drvDmPutBufferToListForDriver(loop.filled, buffer);
    } else {
      BufferHandle buffer = takeWaiting([&] {
        BufferHandle taken = nullptr;
        kzDmGetBufferFromList(loop.filled, &taken);
        return taken;
      });
      kzDmPutBufferToList(loop.empty, buffer);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_lib_handoff)->Threads(2)->Threads(8)->UseRealTime();

struct BaselineLoop {
  kzbench::MutexFifo empty;
  kzbench::MutexFifo filled;
  std::vector<kzbench::Item> items{kPoolBuffers};
  BaselineLoop() {
    for (kzbench::Item &item : items) empty.push(&item);
  }
};

BaselineLoop &baselineLoop() {
  static BaselineLoop loop;
  return loop;
}

void BM_base_fifo_handoff(benchmark::State &state) {
  BaselineLoop &loop = baselineLoop();
  const bool producer = state.thread_index() < state.threads() / 2;
  for (auto _ : state) {
    if (producer) {
      kzbench::Item *item = takeWaiting([&] { return loop.empty.pop(); });
      loop.filled.push(item);
    } else {
      kzbench::Item *item = takeWaiting([&] { return loop.filled.pop(); });
      loop.empty.push(item);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_base_fifo_handoff)->Threads(2)->Threads(8)->UseRealTime();

}  // namespace
