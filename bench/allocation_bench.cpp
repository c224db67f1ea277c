// Creating, releasing and resizing buffers against the C library's own
// allocator doing the same: a record plus a small sample block on one and on
// eight threads, a large zero-filled block, and the growth of a large block.
// Also the memory rows: what the library spends per buffer beyond its sample
// bytes, what it gives back, and the address space its first records take.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.h"

namespace {

constexpr std::uint32_t kSmallBlock = 4096;
constexpr std::uint32_t kLargeBlock = 64u << 20;

// ---- B3: a record and a 4 KiB block, on 1 and on 8 threads ----------------------
//
// Each thread allocates and releases its own; wall-clock time per iteration
// of one thread, so the ratio of the two sides is the inverse of the ratio
// of their throughputs.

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
BENCHMARK(BM_lib_alloc_free_4k)->UseRealTime()->Threads(1)->Threads(8);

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
BENCHMARK(BM_base_malloc_free_record_and_4k)->UseRealTime()->Threads(1)->Threads(8);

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

// ---- Memory rows ----------------------------------------------------------------
//
// Each is meaningful only in a fresh process (bench/run.sh runs every
// BM_memory_ row in one of its own), since memory freed by earlier rows
// would be reused and hide the cost.

std::size_t statmField(int field) {
  std::FILE *statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long pages[2] = {0, 0};
  const int read = std::fscanf(statm, "%lu %lu", &pages[0], &pages[1]);
  std::fclose(statm);
  return read == 2 ? pages[field] * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}
std::size_t addressSpaceBytes() { return statmField(0); }
std::size_t residentBytes() { return statmField(1); }

constexpr double kMiB = 1024.0 * 1024.0;

// Buffers of state.range(0) bytes, state.range(1) of them: the growth of the
// resident set, per buffer, less the sample bytes, is what the library
// spends of its own. Each block is written once, as a caller fills it:
// memory never written would not count.
void BM_memory_per_buffer(benchmark::State &state) {
  const auto bytes = static_cast<std::uint32_t>(state.range(0));
  const auto count = static_cast<std::size_t>(state.range(1));
  // The handles' own storage is touched before the first reading.
  std::vector<BufferHandle> buffers(count, nullptr);
  double overhead = 0;
  double misaligned = 0;
  for (auto _ : state) {
    const std::size_t before = residentBytes();
    for (BufferHandle &buffer : buffers) {
      if (kzDmMallocBuffer(0, 0, bytes, &buffer) != DM_OK) {
        return state.SkipWithError("allocation");
      }
      std::memset(buffer->data, 0x5A, bytes);
    }
    const std::size_t after = residentBytes();
    for (BufferHandle buffer : buffers) {
      if (reinterpret_cast<std::uintptr_t>(buffer->data) % 64 != 0) ++misaligned;
    }
    overhead = static_cast<double>(after - before) / static_cast<double>(count) - bytes;
    state.PauseTiming();
    for (BufferHandle buffer : buffers) kzDmFreeBuffer(buffer);
    state.ResumeTiming();
  }
  state.counters["overhead_bytes_per_buffer"] = overhead;
  state.counters["misaligned_blocks"] = misaligned;
}
BENCHMARK(BM_memory_per_buffer)->Args({64, 1'000'000})->Args({4096, 100'000})->Iterations(1);

// Four million 64-byte buffers, each written once, then all released and
// the C library asked to trim its heap: how far the resident set is from
// where it started, at the peak and after the release.
void BM_memory_given_back(benchmark::State &state) {
  constexpr std::size_t kBuffers = 4'000'000;
  constexpr std::uint32_t kBytes = 64;
  std::vector<BufferHandle> buffers(kBuffers, nullptr);
  double peak = 0, afterRelease = 0;
  for (auto _ : state) {
    const auto before = static_cast<double>(residentBytes());
    for (BufferHandle &buffer : buffers) {
      if (kzDmMallocBuffer(0, 0, kBytes, &buffer) != DM_OK) {
        return state.SkipWithError("allocation");
      }
      std::memset(buffer->data, 0x5A, kBytes);
    }
    peak = static_cast<double>(residentBytes()) - before;
    for (BufferHandle buffer : buffers) kzDmFreeBuffer(buffer);
    malloc_trim(0);
    afterRelease = static_cast<double>(residentBytes()) - before;
  }
  state.counters["peak_growth_mib"] = peak / kMiB;
  state.counters["growth_after_release_mib"] = afterRelease / kMiB;
}
BENCHMARK(BM_memory_given_back)->Iterations(1);

// The address space that the first buffer and the first list of a process
// take, record memory included.
void BM_memory_first_buffer_and_list(benchmark::State &state) {
  double grown = 0;
  for (auto _ : state) {
    const std::size_t before = addressSpaceBytes();
    BufferHandle buffer = nullptr;
    ListHandle list = nullptr;
    if (kzDmMallocBuffer(0, 0, 4096, &buffer) != DM_OK ||
        kzDmCreateList(&list, 0, "first", nullptr) != DM_OK) {
      return state.SkipWithError("allocation");
    }
    grown = static_cast<double>(addressSpaceBytes() - before);
    kzDmFreeList(list);
    kzDmFreeBuffer(buffer);
  }
  state.counters["address_space_mib"] = grown / kMiB;
}
BENCHMARK(BM_memory_first_buffer_and_list)->Iterations(1);

}  // namespace
