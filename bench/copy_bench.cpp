// The three copies against one memcpy of the same total between the same
// two memories, from 64 KiB to 1 GiB. Both sides copy from and to memory that
// was faulted in beforehand, so only the copying is timed.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "bench_support.h"

namespace {

constexpr std::uint32_t kSizes[] = {64u << 10, 1u << 20, 16u << 20, 256u << 20, 1u << 30};
constexpr std::uint32_t kLargest = 1u << 30;

// The caller's side of every copy: one faulted region of the largest size.
unsigned char *callerMemory() {
  static kzbench::FaultedMemory memory(kLargest);
  return memory.data();
}

// One buffer of exactly each size, its samples faulted in and all counted as
// valid, kept for the life of the process (they are reused by every copy row
// of their size).
BufferHandle bufferOf(std::uint32_t bytes) {
  static std::map<std::uint32_t, BufferHandle> buffers;
  auto found = buffers.find(bytes);
  if (found != buffers.end()) return found->second;
  BufferHandle buffer = nullptr;
  if (kzDmMallocBuffer(0, 0, bytes, &buffer) != DM_OK) return nullptr;
  std::memset(buffer->data, 0xA5, bytes);
  kzDmSetValidSamples(buffer, bytes);
  buffers.emplace(bytes, buffer);
  return buffer;
}

using CopyRow = void (*)(benchmark::State &, BufferHandle, unsigned char *, std::uint32_t);

void copyBuffer(benchmark::State &state, BufferHandle buffer, unsigned char *caller,
                std::uint32_t) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(kzDmCopyBuffer(buffer, caller));
    benchmark::ClobberMemory();
  }
}

void copyFromBuffer(benchmark::State &state, BufferHandle buffer, unsigned char *caller,
                    std::uint32_t bytes) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(kzDmCopyFromBuffer(buffer, caller, bytes));
    benchmark::ClobberMemory();
  }
}

void copyToBuffer(benchmark::State &state, BufferHandle buffer, unsigned char *caller,
                  std::uint32_t bytes) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(kzDmCopyToBuffer(buffer, caller, bytes));
    benchmark::ClobberMemory();
  }
}

// B4: one memcpy of the same total, out of the buffer and into it.
void memcpyOut(benchmark::State &state, BufferHandle buffer, unsigned char *caller,
               std::uint32_t bytes) {
  for (auto _ : state) {
    std::memcpy(caller, buffer->data, bytes);
    benchmark::ClobberMemory();
  }
}

void memcpyIn(benchmark::State &state, BufferHandle buffer, unsigned char *caller,
              std::uint32_t bytes) {
  for (auto _ : state) {
    std::memcpy(buffer->data, caller, bytes);
    benchmark::ClobberMemory();
  }
}

void run(benchmark::State &state, CopyRow row, std::uint32_t bytes) {
  BufferHandle buffer = bufferOf(bytes);
  if (buffer == nullptr) return state.SkipWithError("allocation");
  row(state, buffer, callerMemory(), bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

// Registered size by size, library rows beside their baseline, so that slow
// drift of a shared machine falls on both alike.
const bool registered = [] {
  const std::pair<const char *, CopyRow> rows[] = {
      {"BM_lib_copy_buffer", copyBuffer}, {"BM_lib_copy_from_buffer", copyFromBuffer},
      {"BM_base_memcpy_out", memcpyOut},  {"BM_lib_copy_to_buffer", copyToBuffer},
      {"BM_base_memcpy_in", memcpyIn},
  };
  for (std::uint32_t bytes : kSizes) {
    for (const auto &[name, row] : rows) {
      auto *bench = benchmark::RegisterBenchmark(
          (std::string(name) + "/" + std::to_string(bytes)).c_str(),
          [row = row, bytes](benchmark::State &state) { run(state, row, bytes); });
      // A few iterations of the largest sizes are plenty and keep the run short.
      if (bytes >= (256u << 20)) bench->Iterations(bytes >= kLargest ? 8 : 24);
    }
  }
  return true;
}();

}  // namespace
