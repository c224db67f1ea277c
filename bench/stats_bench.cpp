// The statistics reads themselves, for reference: a list's (it takes the
// list's lock) and the memory's (it sums the threads' shares under the
// memory layer's locks). Neither is on a hot path.
#include <benchmark/benchmark.h>

#include "bench_support.h"

namespace {

void BM_lib_list_stats(benchmark::State &state) {
  ListHandle list = nullptr;
  if (!kzbench::ok(state, kzDmCreateList(&list, 0, nullptr, nullptr), "list")) return;
  KzDmListStats stats{};
  stats.structSize = sizeof stats;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kzDmGetListStats(list, &stats, 0));
    benchmark::ClobberMemory();
  }
  kzDmFreeList(list);
}
BENCHMARK(BM_lib_list_stats);

void BM_lib_memory_stats(benchmark::State &state) {
  KzDmMemoryStats stats{};
  stats.structSize = sizeof stats;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kzDmGetMemoryStats(&stats));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_lib_memory_stats);

}  // namespace
