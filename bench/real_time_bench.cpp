// Latency of a real-time driver beside a normal application thread on one
// processor: the driver (SCHED_FIFO, where the process may use it) wakes
// every 50 µs and allocates a buffer and puts it on a list; the application
// takes what the driver queued and releases it, and allocates and releases
// buffers of its own, so that it holds the library's locks much of the time
// and the driver often wakes in the middle of a hold. The row's time is the
// 99.99th percentile of the driver's allocation + put; worst_ns is the worst
// one. The baseline does the same with a free list and a FIFO, each behind a
// default pthread mutex. Without SCHED_FIFO both run at normal priority and
// say so in their label.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDriverOperations = 10000;

int lastAllowedCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof(allowed), &allowed);
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  }
  return 0;
}

void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

bool becomeRealTime() {
  sched_param fifo{};
  fifo.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
}

// Runs the driver and the application on one processor and reports the
// driver's latencies. Side provides driverStep() (the timed allocation and
// put) and applicationStep().
template <typename Side>
void runBesideApplication(benchmark::State &state, Side &side) {
  const int cpu = lastAllowedCpu();
  std::vector<double> latencies;
  latencies.reserve(kDriverOperations);
  bool realTime = false;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread application([&] {
      pinTo(cpu);
      while (!done.load(std::memory_order_relaxed)) side.applicationStep();
    });
    std::thread driver([&] {
      pinTo(cpu);
      realTime = becomeRealTime();
      for (int i = 0; i < kDriverOperations; ++i) {
        const timespec pause{0, 50'000};
        nanosleep(&pause, nullptr);
        const auto start = Clock::now();
        side.driverStep();
        latencies.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
      }
    });
    driver.join();
    done.store(true);
    application.join();
    side.drain();
    std::sort(latencies.begin(), latencies.end());
    // The 99.99th percentile: 99.99 % of the calls took at most this long.
    const std::size_t rank = (latencies.size() * 9999 + 9999) / 10000 - 1;
    state.SetIterationTime(latencies[rank] / 1e9);
    state.counters["worst_ns"] = latencies.back();
    state.counters["median_ns"] = latencies[latencies.size() / 2];
  }
  state.SetLabel(realTime ? "SCHED_FIFO driver" : "SCHED_FIFO not permitted: normal priority");
}

struct LibrarySide {
  ListHandle list = nullptr;
  LibrarySide() { kzDmCreateList(&list, 0, nullptr, nullptr); }
  ~LibrarySide() { kzDmFreeList(list); }
  void driverStep() {
    BufferHandle buffer = nullptr;
    if (kzDmMallocBuffer(0, 0, 256, &buffer) == DM_OK) kzDmPutBufferToList(list, buffer);
  }
  void applicationStep() {
    BufferHandle own = nullptr;
    if (kzDmMallocBuffer(0, 0, 256, &own) == DM_OK) kzDmFreeBuffer(own);
    BufferHandle taken = nullptr;
    if (kzDmGetBufferFromList(list, &taken) == DM_OK && taken != nullptr) kzDmFreeBuffer(taken);
  }
  void drain() {
    for (BufferHandle left = nullptr; kzDmGetBufferFromList(list, &left) == DM_OK && left;) {
      kzDmFreeBuffer(left);
    }
  }
};

// A default pthread mutex around a plain intrusive list.
class PthreadStack {
 public:
  PthreadStack() { pthread_mutex_init(&mutex_, nullptr); }
  ~PthreadStack() { pthread_mutex_destroy(&mutex_); }
  PthreadStack(const PthreadStack &) = delete;
  PthreadStack &operator=(const PthreadStack &) = delete;
  void push(kzbench::Item *item) {
    pthread_mutex_lock(&mutex_);
    item->next = head_;
    head_ = item;
    pthread_mutex_unlock(&mutex_);
  }
  kzbench::Item *pop() {
    pthread_mutex_lock(&mutex_);
    kzbench::Item *item = head_;
    if (item != nullptr) head_ = item->next;
    pthread_mutex_unlock(&mutex_);
    return item;
  }

 private:
  pthread_mutex_t mutex_;
  kzbench::Item *head_ = nullptr;
};

// The pool is a free list of items with a sample block each; the list is a
// FIFO. Both behind pthread mutexes.
class PthreadFifo {
 public:
  PthreadFifo() { pthread_mutex_init(&mutex_, nullptr); }
  ~PthreadFifo() { pthread_mutex_destroy(&mutex_); }
  PthreadFifo(const PthreadFifo &) = delete;
  PthreadFifo &operator=(const PthreadFifo &) = delete;
  void push(kzbench::Item *item) {
    pthread_mutex_lock(&mutex_);
    item->next = nullptr;
    if (tail_ == nullptr) {
      head_ = item;
    } else {
      tail_->next = item;
    }
    tail_ = item;
    pthread_mutex_unlock(&mutex_);
  }
  kzbench::Item *pop() {
    pthread_mutex_lock(&mutex_);
    kzbench::Item *item = head_;
    if (item != nullptr) {
      head_ = item->next;
      if (head_ == nullptr) tail_ = nullptr;
    }
    pthread_mutex_unlock(&mutex_);
    return item;
  }

 private:
  pthread_mutex_t mutex_;
  kzbench::Item *head_ = nullptr;
  kzbench::Item *tail_ = nullptr;
};

struct PthreadSide {
  PthreadStack pool;
  PthreadFifo fifo;
  std::vector<kzbench::Item> items = std::vector<kzbench::Item>(kDriverOperations + 64);
  PthreadSide() {
    for (kzbench::Item &item : items) pool.push(&item);
  }
  kzbench::Item *allocate() {
    kzbench::Item *item = pool.pop();
    return item;
  }
  void driverStep() {
    if (kzbench::Item *item = allocate()) fifo.push(item);
  }
  void applicationStep() {
    if (kzbench::Item *own = allocate()) pool.push(own);
    if (kzbench::Item *taken = fifo.pop()) pool.push(taken);
  }
  void drain() {
    while (kzbench::Item *left = fifo.pop()) pool.push(left);
  }
};

void BM_lib_rt_alloc_put(benchmark::State &state) {
  LibrarySide side;
  runBesideApplication(state, side);
}
BENCHMARK(BM_lib_rt_alloc_put)->Iterations(1)->UseManualTime();

void BM_base_rt_alloc_put(benchmark::State &state) {
  PthreadSide side;
  runBesideApplication(state, side);
}
BENCHMARK(BM_base_rt_alloc_put)->Iterations(1)->UseManualTime();

}  // namespace
