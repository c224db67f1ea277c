// The benchmark program's entry, the facts of the machine it ran on, and the
// rows of the cheapest operations: an attribute read through the exported
// function against an uncontended lock and unlock.
#include <benchmark/benchmark.h>
#include <gnu/libc-version.h>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "bench_support.h"

namespace {

// The first line of a /proc file that starts with key, without the key.
std::string procField(const char *file, const std::string &key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      const auto colon = line.find(':');
      auto value = colon == std::string::npos ? line : line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "unknown";
}

void describeMachine() {
  benchmark::AddCustomContext("cpu_model", procField("/proc/cpuinfo", "model name"));
  benchmark::AddCustomContext("memory", procField("/proc/meminfo", "MemTotal"));
#if defined(__clang__)
  benchmark::AddCustomContext("compiler", "clang " __clang_version__);
#else
  benchmark::AddCustomContext("compiler", "g++ " __VERSION__);
#endif
  benchmark::AddCustomContext("c_library", std::string("glibc ") + gnu_get_libc_version());
}

// ---- B1: an uncontended lock and unlock -------------------------------------

void BM_base_mutex(benchmark::State &state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_base_mutex);

void BM_base_recursive_mutex(benchmark::State &state) {
  std::recursive_mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_base_recursive_mutex);

// ---- An attribute read, handle check included --------------------------------

void BM_lib_get_valid_samples(benchmark::State &state) {
  BufferHandle buffer = nullptr;
  if (!kzbench::ok(state, kzDmAllocBuffer(0, 64, &buffer), "allocation")) return;
  for (auto _ : state) {
    std::uint32_t samples;
    benchmark::DoNotOptimize(kzDmGetValidSamples(buffer, &samples));
    benchmark::DoNotOptimize(samples);
  }
  kzDmFreeBuffer(buffer);
}
BENCHMARK(BM_lib_get_valid_samples);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  describeMachine();
  // The C library's allocator takes shortcuts until a process starts its
  // first thread, and the threaded rows would end them part way through the
  // run (their order is shuffled when repetitions are interleaved). Every
  // program that uses this library has a driver thread besides its own, so
  // every row runs in the multi-threaded state.
  std::thread([] {}).join();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
