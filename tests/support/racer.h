// Two threads made to race, round after round: a thread that runs one call
// per round when told to, on a processor of its own where the system lets a
// test choose one, and a busy stretch that moves one side's start against
// the other's from round to round.
#ifndef KZMEM32_TESTS_SUPPORT_RACER_H
#define KZMEM32_TESTS_SUPPORT_RACER_H

#include <atomic>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include "kzmem32.h"

namespace kz::test {

// A busy stretch of a length that changes from round to round: it moves the
// start of one side against the other's. It waits for nothing.
inline void scatter(int round, int span) {
  volatile int sink = 0;
  for (int i = (round * 37) % span; i > 0; --i) sink = sink + 1;
}

// Keeps the calling thread on one processor and hands another to a racer,
// while it lives, where the system lets a test choose: two threads that the
// scheduler happens to start on one processor take turns instead of racing.
class TwoProcessors {
 public:
  TwoProcessors() {
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    allowed = saved_;
    int found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) cpus_[found++] = cpu;
    }
    if (found < 2) return;
    cpu_set_t mine;
    CPU_ZERO(&mine);
    CPU_SET(cpus_[0], &mine);
    pinned_ = pthread_setaffinity_np(pthread_self(), sizeof mine, &mine) == 0;
#endif
  }
  ~TwoProcessors() {
#if defined(__linux__)
    if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
#endif
  }
  // Called on the racer's thread.
  void takeTheOther() const {
#if defined(__linux__)
    if (!pinned_) return;
    cpu_set_t other;
    CPU_ZERO(&other);
    CPU_SET(cpus_[1], &other);
    pthread_setaffinity_np(pthread_self(), sizeof other, &other);
#endif
  }

 private:
#if defined(__linux__)
  cpu_set_t saved_;
  int cpus_[2] = {0, 0};
  bool pinned_ = false;
#endif
};

// A thread that runs one call per round when told to, so that rounds cost
// no thread start. Both sides wait for each other by yielding on a word.
class Racer {
 public:
  template <class Fn>
  explicit Racer(Fn fn)
      : thread_([this, fn] {
          processors_.takeTheOther();
          for (int round = 1;; ++round) {
            while (go_.load(std::memory_order_acquire) < round) std::this_thread::yield();
            if (stop_.load(std::memory_order_relaxed)) return;
            begun_.store(round, std::memory_order_relaxed);
            if (forced(round) == Forced::kStarterFirst) {
              while (ownDone_.load(std::memory_order_acquire) < round) std::this_thread::yield();
            }
            scatter(round, 61);
            result_ = fn();
            done_.store(round, std::memory_order_release);
          }
        }) {}
  ~Racer() {
    stop_.store(true, std::memory_order_relaxed);
    go_.fetch_add(1, std::memory_order_release);
    thread_.join();
  }
  void start(int round) { go_.store(round, std::memory_order_release); }
  // The starting thread's busy stretch (scatter) before its own call. Where
  // threads run one at a time (as under memcheck) the racer cannot have
  // begun by then: every eighth round the stretch then ends in a yield,
  // which lets the racer go first, so both orders happen there too.
  void scatterBeforeOwnCall(int round, int span) {
    if (forced(round) == Forced::kRacerFirst) {
      while (done_.load(std::memory_order_acquire) < round) std::this_thread::yield();
      return;
    }
    scatter(round, span);
    if (round % 8 == 0 && begun_.load(std::memory_order_relaxed) < round) {
      std::this_thread::yield();
    }
  }
  // Called once the starting thread's own call has returned.
  DmStatus finish(int round) {
    ownDone_.store(round, std::memory_order_release);
    while (done_.load(std::memory_order_acquire) < round) std::this_thread::yield();
    return result_;
  }

 private:
  // However the scheduler runs the two threads, some rounds have their
  // order fixed, so that every run checks both outcomes: in every 16th
  // round the racer's call runs first, in every 16th + 8 the starter's.
  enum class Forced { kNo, kRacerFirst, kStarterFirst };
  static Forced forced(int round) {
    if (round % 16 == 0) return Forced::kRacerFirst;
    if (round % 16 == 8) return Forced::kStarterFirst;
    return Forced::kNo;
  }

  TwoProcessors processors_;
  std::atomic<int> go_{0};
  std::atomic<int> begun_{0};
  std::atomic<int> done_{0};
  std::atomic<int> ownDone_{0};
  std::atomic<bool> stop_{false};
  DmStatus result_ = DM_OK;
  std::thread thread_;
};

}  // namespace kz::test

#endif  // KZMEM32_TESTS_SUPPORT_RACER_H
