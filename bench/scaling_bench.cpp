// Costs that must not grow with what the process holds: put and take with
// few or many buffers already queued, a handle check with few or many live
// buffers, and the release of the oldest list with few or many lists alive.
#include <benchmark/benchmark.h>

#include <deque>
#include <vector>

#include "bench_support.h"

namespace {

// Newest first: the C library's heap can then shrink back at its top even
// though each thread keeps its last few released blocks for reuse, so the
// rows that run after these find the heap as they would in a fresh process.
void releaseNewestFirst(std::vector<BufferHandle> &buffers) {
  for (auto it = buffers.rbegin(); it != buffers.rend(); ++it) kzDmFreeBuffer(*it);
}

// Each iteration puts the buffer in hand at the tail and takes the head, so
// the list keeps its length and every buffer passes through it in turn.
void BM_lib_put_take_queued(benchmark::State &state) {
  const auto queued = static_cast<std::size_t>(state.range(0));
  ListHandle list = nullptr;
  if (!kzbench::ok(state, kzDmCreateList(&list, 0, nullptr, nullptr), "list")) return;
  std::vector<BufferHandle> buffers(queued + 1);
  for (BufferHandle &buffer : buffers) {
    if (!kzbench::ok(state, kzDmMallocBuffer(0, 0, 64, &buffer), "buffer")) return;
  }
  for (std::size_t i = 0; i < queued; ++i) kzDmPutBufferToList(list, buffers[i]);
  BufferHandle inHand = buffers[queued];
  for (auto _ : state) {
    kzDmPutBufferToList(list, inHand);
    kzDmGetBufferFromList(list, &inHand);
    benchmark::DoNotOptimize(inHand);
  }
  BufferHandle taken = nullptr;
  while (kzDmGetBufferFromList(list, &taken) == DM_OK && taken != nullptr) {
  }
  releaseNewestFirst(buffers);
  kzDmFreeList(list);
}
BENCHMARK(BM_lib_put_take_queued)->Arg(1)->Arg(100'000);

// The newest buffer's check, with the rest of the live buffers beside it.
void BM_lib_handle_check_live(benchmark::State &state) {
  const auto live = static_cast<std::size_t>(state.range(0));
  std::vector<BufferHandle> buffers(live);
  for (BufferHandle &buffer : buffers) {
    if (!kzbench::ok(state, kzDmMallocBuffer(0, 0, 64, &buffer), "buffer")) return;
  }
  BufferHandle newest = buffers.back();
  for (auto _ : state) {
    std::uint32_t samples;
    benchmark::DoNotOptimize(kzDmGetValidSamples(newest, &samples));
    benchmark::DoNotOptimize(samples);
  }
  releaseNewestFirst(buffers);
}
BENCHMARK(BM_lib_handle_check_live)->Arg(10)->Arg(1'000'000);

// Each iteration releases the oldest list and creates one, so the count of
// lists alive stays put; the release has to unlink the far end of the chain.
void BM_lib_free_oldest_list(benchmark::State &state) {
  const auto alive = static_cast<std::size_t>(state.range(0));
  std::deque<ListHandle> lists;
  for (std::size_t i = 0; i < alive; ++i) {
    ListHandle list = nullptr;
    if (!kzbench::ok(state, kzDmCreateList(&list, 0, nullptr, nullptr), "list")) return;
    lists.push_back(list);
  }
  for (auto _ : state) {
    if (kzDmFreeList(lists.front()) != DM_OK) return state.SkipWithError("release");
    lists.pop_front();
    ListHandle list = nullptr;
    kzDmCreateList(&list, 0, nullptr, nullptr);
    lists.push_back(list);
  }
  for (ListHandle list : lists) kzDmFreeList(list);
}
BENCHMARK(BM_lib_free_oldest_list)->Arg(10)->Arg(100'000);

}  // namespace
