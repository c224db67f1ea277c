// Creating, releasing and resizing buffers against the C library's own
// allocator doing the same: a record plus a small sample block, a large
// zero-filled block, and the growth of a large block. Also the memory the
// library spends per buffer beyond its sample bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.h"

namespace {

constexpr std::uint32_t kSmallBlock = 4096;
constexpr std::uint32_t kLargeBlock = 64u << 20;

// ---- B3: a record and a 4 KiB block -----------------------------------------

void BM_lib_alloc_free_4k(benchmark::State &state) {
  for (auto _ : state) {
    BufferHandle buffer;
    if (kzDmMallocBuffer(0, 0, kSmallBlock, &buffer) != DM_OK) {
      state.SkipWithError("allocation");
      break;
    }
    benchmark::DoNotOptimize(buffer);
    kzDmFreeBuffer(buffer);
  }
}
BENCHMARK(BM_lib_alloc_free_4k);

// In the library's order: record, block; block freed first.
void BM_base_malloc_free_record_and_4k(benchmark::State &state) {
  for (auto _ : state) {
    void *record = std::malloc(sizeof(BufferRecord));
    void *block = std::malloc(kSmallBlock);
    benchmark::DoNotOptimize(record);
    benchmark::DoNotOptimize(block);
    std::free(block);
    std::free(record);
  }
}
BENCHMARK(BM_base_malloc_free_record_and_4k);

// The two pairs of the baseline on their own, for reading the table.
void BM_base_malloc_free(benchmark::State &state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void *p = std::malloc(bytes);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_base_malloc_free)->Arg(sizeof(BufferRecord))->Arg(kSmallBlock);

// ---- B3: a zero-filled 64 MiB block -----------------------------------------

void BM_lib_zeroed_alloc_free_64m(benchmark::State &state) {
  for (auto _ : state) {
    BufferHandle buffer;
    if (kzDmMallocBuffer(DM_ZEROINIT, 0, kLargeBlock, &buffer) != DM_OK) {
      state.SkipWithError("allocation");
      break;
    }
    benchmark::DoNotOptimize(buffer);
    kzDmFreeBuffer(buffer);
  }
}
BENCHMARK(BM_lib_zeroed_alloc_free_64m);

void BM_base_calloc_free_64m(benchmark::State &state) {
  for (auto _ : state) {
    void *p = std::calloc(kLargeBlock, 1);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_base_calloc_free_64m);

// ---- B4: growing 64 MiB to 128 MiB ---------------------------------------------
//
// Each iteration grows the block and shrinks it back, so both sides always
// start from a 64 MiB block whose pages hold data.

void BM_lib_realloc_64m_to_128m(benchmark::State &state) {
  constexpr std::uint32_t kSamples = kLargeBlock / 2;  // two-byte samples
  BufferHandle buffer;
  if (!kzbench::ok(state, kzDmAllocBuffer(0, kSamples, &buffer), "allocation")) return;
  std::memset(buffer->data, 0x5A, kLargeBlock);
  for (auto _ : state) {
    if (kzDmReAllocBuffer(0, 2 * kSamples, &buffer) != DM_OK ||
        kzDmReAllocBuffer(0, kSamples, &buffer) != DM_OK) {
      state.SkipWithError("resize");
      break;
    }
    benchmark::DoNotOptimize(buffer->data);
  }
  kzDmFreeBuffer(buffer);
}
BENCHMARK(BM_lib_realloc_64m_to_128m);

void BM_base_realloc_64m_to_128m(benchmark::State &state) {
  void *p = std::malloc(kLargeBlock);
  if (p == nullptr) return state.SkipWithError("allocation");
  std::memset(p, 0x5A, kLargeBlock);
  for (auto _ : state) {
    void *grown = std::realloc(p, 2 * std::size_t{kLargeBlock});
    if (grown == nullptr) break;
    void *shrunk = std::realloc(grown, kLargeBlock);
    if (shrunk == nullptr) {
      p = grown;
      break;
    }
    p = shrunk;
    benchmark::DoNotOptimize(p);
  }
  std::free(p);
}
BENCHMARK(BM_base_realloc_64m_to_128m);

// ---- Memory per buffer ---------------------------------------------------------
//
// A million 64-byte buffers: the growth of the resident set, per buffer, less
// the 64 sample bytes, is what the library spends of its own. Meaningful only
// in a fresh process (run it on its own with a filter), since memory freed by
// earlier benchmarks would be reused and hide the cost.

std::size_t residentBytes() {
  std::FILE *statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long pages = 0, resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

void BM_lib_memory_per_64_byte_buffer(benchmark::State &state) {
  constexpr std::size_t kBuffers = 1'000'000;
  constexpr std::uint32_t kBytes = 64;
  // The handles' own storage is touched before the first reading.
  std::vector<BufferHandle> buffers(kBuffers, nullptr);
  double overhead = 0;
  double misaligned = 0;
  for (auto _ : state) {
    const std::size_t before = residentBytes();
    for (BufferHandle &buffer : buffers) {
      if (kzDmMallocBuffer(0, 0, kBytes, &buffer) != DM_OK) {
        return state.SkipWithError("allocation");
      }
      // Filled as a caller fills it: memory never written would not count.
      std::memset(buffer->data, 0x5A, kBytes);
    }
    const std::size_t after = residentBytes();
    for (BufferHandle buffer : buffers) {
      if (reinterpret_cast<std::uintptr_t>(buffer->data) % 64 != 0) ++misaligned;
    }
    overhead = static_cast<double>(after - before) / kBuffers - kBytes;
    state.PauseTiming();
    for (BufferHandle buffer : buffers) kzDmFreeBuffer(buffer);
    state.ResumeTiming();
  }
  state.counters["overhead_bytes_per_buffer"] = overhead;
  state.counters["record_bytes"] = sizeof(BufferRecord);
  state.counters["misaligned_blocks"] = misaligned;
}
BENCHMARK(BM_lib_memory_per_64_byte_buffer)->Iterations(1);

}  // namespace
