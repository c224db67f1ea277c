// Helpers shared by the benchmarks: the baseline queue, memory that is
// faulted in before it is timed, and the wait of a thread that found nothing
// to take.
#ifndef KZMEM32_BENCH_BENCH_SUPPORT_H
#define KZMEM32_BENCH_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kzmem32.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kzbench {

inline void cpuRelax() noexcept {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

// The baseline of the queue rows: an intrusive singly linked FIFO behind a
// std::mutex, with no validation at all. Items are as large as a buffer
// record, so both sides touch the same number of cache lines.
struct Item {
  Item *next = nullptr;
  unsigned char payload[sizeof(BufferRecord) - sizeof(Item *)] = {};
};

class MutexFifo {
 public:
  void push(Item *item) {
    std::lock_guard<std::mutex> guard(mutex_);
    item->next = nullptr;
    if (tail_ == nullptr) {
      head_ = item;
    } else {
      tail_->next = item;
    }
    tail_ = item;
    ++count_;
  }
  Item *pop() {
    std::lock_guard<std::mutex> guard(mutex_);
    Item *item = head_;
    if (item != nullptr) {
      head_ = item->next;
      if (head_ == nullptr) tail_ = nullptr;
      --count_;
    }
    return item;
  }

 private:
  std::mutex mutex_;
  Item *head_ = nullptr;
  Item *tail_ = nullptr;
  std::size_t count_ = 0;
};

// Page-aligned memory with every page written once, so that neither side of
// a comparison pays for first-touch page faults inside the timed loop.
class FaultedMemory {
 public:
  explicit FaultedMemory(std::size_t bytes) : bytes_(bytes) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    data_ = static_cast<unsigned char *>(p);
    std::memset(data_, 0x5A, bytes);
  }
  ~FaultedMemory() { munmap(data_, bytes_); }
  FaultedMemory(const FaultedMemory &) = delete;
  FaultedMemory &operator=(const FaultedMemory &) = delete;
  unsigned char *data() const { return data_; }

 private:
  std::size_t bytes_;
  unsigned char *data_;
};

// A status that is not DM_OK ends the benchmark with an error message, so a
// broken library never shows up as a fast one.
inline bool ok(benchmark::State &state, DmStatus status, const char *what) {
  if (status == DM_OK) return true;
  state.SkipWithError(what);
  return false;
}

}  // namespace kzbench

#endif  // KZMEM32_BENCH_BENCH_SUPPORT_H
