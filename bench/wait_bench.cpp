// Waiting for a buffer: what the waiting support costs the queue operations
// of lists where nobody waits, what a list's event descriptor costs, and how
// long a sleeping waiter takes to return once a buffer is put.
//
// The wake-up rows hand one buffer back and forth between the benchmark's
// thread and a waiter thread. Each iteration the benchmark thread pauses
// (so that the waiter is surely asleep in the kernel, not still on its way
// there), notes the time, and puts the buffer; the waiter returns from its
// waiting take, notes the time, and puts the buffer on a second list, where
// the benchmark thread waits for it. The time of an iteration is that one
// latency (manual time), and the rows report its median and 99th percentile.
// The baseline does the same with a std::condition_variable.
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- Put + take where nobody waits ------------------------------------------

// A list that has had a waiter: its wait state exists, nobody waits now, so
// a put pays the one load that tells it so.
void BM_lib_put_take_wait_state(benchmark::State &state) {
  ListHandle list = nullptr;
  BufferHandle buffer = nullptr, none = nullptr;
  if (!kzbench::ok(state, kzDmCreateList(&list, 0, nullptr, nullptr), "list") ||
      !kzbench::ok(state, kzDmMallocBuffer(0, 0, 64, &buffer), "buffer") ||
      !kzbench::ok(state, kzDmWaitBufferFromList(list, 1, &none), "wait")) {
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
BENCHMARK(BM_lib_put_take_wait_state);

// A list whose event descriptor was asked for: every put that makes it
// non-empty sets the descriptor and every take that empties it clears it,
// one system call each.
void BM_lib_put_take_event_fd(benchmark::State &state) {
  ListHandle list = nullptr;
  BufferHandle buffer = nullptr;
  int32_t fd = -1;
  if (!kzbench::ok(state, kzDmCreateList(&list, 0, nullptr, nullptr), "list") ||
      !kzbench::ok(state, kzDmMallocBuffer(0, 0, 64, &buffer), "buffer") ||
      !kzbench::ok(state, kzDmGetListEventFd(list, &fd), "descriptor")) {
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
BENCHMARK(BM_lib_put_take_event_fd);

// The same list with one buffer standing in it, as the list of an event
// loop that keeps up with its producer mostly is: the pair never empties
// it, so the descriptor stays set and neither call touches it. Against
// BM_lib_put_take_queued/1, the same pair on a list without a descriptor.
void BM_lib_put_take_event_fd_queued(benchmark::State &state) {
  ListHandle list = nullptr;
  BufferHandle standing = nullptr, buffer = nullptr;
  int32_t fd = -1;
  if (!kzbench::ok(state, kzDmCreateList(&list, 0, nullptr, nullptr), "list") ||
      !kzbench::ok(state, kzDmMallocBuffer(0, 0, 64, &standing), "buffer") ||
      !kzbench::ok(state, kzDmMallocBuffer(0, 0, 64, &buffer), "buffer") ||
      !kzbench::ok(state, kzDmGetListEventFd(list, &fd), "descriptor") ||
      !kzbench::ok(state, kzDmPutBufferToList(list, standing), "put")) {
    return;
  }
  for (auto _ : state) {
    kzDmPutBufferToList(list, buffer);
    kzDmGetBufferFromList(list, &buffer);
    benchmark::DoNotOptimize(buffer);
  }
  BufferHandle last = nullptr;
  kzDmGetBufferFromList(list, &last);
  kzDmFreeBuffer(last);
  kzDmFreeBuffer(buffer);
  kzDmFreeList(list);
}
BENCHMARK(BM_lib_put_take_event_fd_queued);

// What those two system calls cost alone: an eventfd made readable and read
// back to clear, as the put that fills the list and the take that empties
// it do. The row above can cost no less than this and a plain put + take.
void BM_base_eventfd_set_clear(benchmark::State &state) {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return state.SkipWithError("eventfd");
  for (auto _ : state) {
    const std::uint64_t one = 1;
    std::uint64_t value = 0;
    benchmark::DoNotOptimize(write(fd, &one, sizeof one));
    benchmark::DoNotOptimize(read(fd, &value, sizeof value));
  }
  close(fd);
}
BENCHMARK(BM_base_eventfd_set_clear);

// ---- Wake-up latency ------------------------------------------------------------

constexpr int kWakeIterations = 10000;
constexpr auto kPause = std::chrono::microseconds(50);

std::int64_t sinceEpochNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The median and 99th percentile of the latencies, as counters of the row.
void reportPercentiles(benchmark::State &state, std::vector<std::int64_t> &latencies) {
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return static_cast<double>(latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]);
  };
  state.counters["p50_ns"] = at(0.50);
  state.counters["p99_ns"] = at(0.99);
  state.counters["max_ns"] = static_cast<double>(latencies.back());
}

void BM_lib_wake_latency(benchmark::State &state) {
  ListHandle to = nullptr, back = nullptr;
  BufferHandle buffer = nullptr;
  if (!kzbench::ok(state, kzDmCreateList(&to, 0, nullptr, nullptr), "list") ||
      !kzbench::ok(state, kzDmCreateList(&back, 0, nullptr, nullptr), "list") ||
      !kzbench::ok(state, kzDmMallocBuffer(0, 0, 64, &buffer), "buffer")) {
    return;
  }
  std::atomic<std::int64_t> putAt{0};
  std::vector<std::int64_t> latencies;
  latencies.reserve(kWakeIterations);
  std::atomic<std::int64_t> latest{0};
  // The waiter ends when the list it waits on is released.
  std::thread waiter([&] {
    BufferHandle taken = nullptr;
    while (kzDmWaitBufferFromList(to, DM_WAIT_FOREVER, &taken) == DM_OK) {
      latest.store(sinceEpochNs() - putAt.load(std::memory_order_relaxed),
                   std::memory_order_relaxed);
      kzDmPutBufferToList(back, taken);
    }
  });
  for (auto _ : state) {
    std::this_thread::sleep_for(kPause);
    putAt.store(sinceEpochNs(), std::memory_order_relaxed);
    kzDmPutBufferToList(to, buffer);
    kzDmWaitBufferFromList(back, DM_WAIT_FOREVER, &buffer);
    // The waiter's put on back is ordered after its store of latest.
    const std::int64_t ns = latest.load(std::memory_order_relaxed);
    latencies.push_back(ns);
    state.SetIterationTime(static_cast<double>(ns) * 1e-9);
  }
  kzDmFreeList(to);
  waiter.join();
  kzDmFreeBuffer(buffer);
  kzDmFreeList(back);
  reportPercentiles(state, latencies);
}
BENCHMARK(BM_lib_wake_latency)->Iterations(kWakeIterations)->UseManualTime();

// The baseline: a one-slot mailbox behind a std::mutex and a
// std::condition_variable each way.
struct Mailbox {
  std::mutex mutex;
  std::condition_variable changed;
  bool full = false;
  void put() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      full = true;
    }
    changed.notify_one();
  }
  void take() {
    std::unique_lock<std::mutex> guard(mutex);
    changed.wait(guard, [&] { return full; });
    full = false;
  }
};

void BM_base_cv_wake_latency(benchmark::State &state) {
  Mailbox to, back;
  std::atomic<std::int64_t> putAt{0}, latest{0};
  std::atomic<bool> stop{false};
  std::vector<std::int64_t> latencies;
  latencies.reserve(kWakeIterations);
  std::thread waiter([&] {
    for (;;) {
      to.take();
      if (stop.load(std::memory_order_relaxed)) return;
      latest.store(sinceEpochNs() - putAt.load(std::memory_order_relaxed),
                   std::memory_order_relaxed);
      back.put();
    }
  });
  for (auto _ : state) {
    std::this_thread::sleep_for(kPause);
    putAt.store(sinceEpochNs(), std::memory_order_relaxed);
    to.put();
    back.take();
    const std::int64_t ns = latest.load(std::memory_order_relaxed);
    latencies.push_back(ns);
    state.SetIterationTime(static_cast<double>(ns) * 1e-9);
  }
  stop.store(true, std::memory_order_relaxed);
  to.put();
  waiter.join();
  reportPercentiles(state, latencies);
}
BENCHMARK(BM_base_cv_wake_latency)->Iterations(kWakeIterations)->UseManualTime();

}  // namespace
