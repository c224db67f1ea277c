// A take from an empty list, as a thread that polls makes it: the count is
// read without the list's lock, and the empty take counted for the list's
// statistics. No baseline: the row is compared with itself in the code
// before the statistics (bench/compare_libraries.sh).
#include <benchmark/benchmark.h>

#include "bench_support.h"

namespace {

void BM_lib_empty_take(benchmark::State &state) {
  ListHandle list = nullptr;
  if (!kzbench::ok(state, kzDmCreateList(&list, 0, nullptr, nullptr), "list")) return;
  for (auto _ : state) {
    BufferHandle taken = nullptr;
    kzDmGetBufferFromList(list, &taken);
    benchmark::DoNotOptimize(taken);
  }
  kzDmFreeList(list);
}
BENCHMARK(BM_lib_empty_take);

}  // namespace
