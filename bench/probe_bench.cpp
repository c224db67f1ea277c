// The write probe's cost, inside the one call that makes it: an error text
// written into the caller's buffer, which is probed first, against snprintf
// of the same text with no probe at all.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>

#include "bench_support.h"

namespace {

void BM_lib_error_string(benchmark::State &state) {
  std::array<char, 64> text{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(kzDmGetErrorString(DM_ERR_BAD_BUFFER, text.data(), text.size()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_lib_error_string);

void BM_base_snprintf_error_text(benchmark::State &state) {
  std::array<char, 64> text{};
  unsigned code = DM_ERR_BAD_BUFFER;
  for (auto _ : state) {
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(
        std::snprintf(text.data(), text.size(), "KZ Unknown Error: 0x%X", code));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_base_snprintf_error_text);

}  // namespace
