// A driver thread at real-time priority (SCHED_FIFO) and an application
// thread at normal priority on one processor, both allocating, queueing and
// releasing buffers. When the driver wakes while the application holds a
// lock of the library, it must wait for that hold to end, which it can only
// do by letting the application run: a lock that spins or yields instead of
// sleeping keeps the lower-priority holder off the processor, and the
// driver's call takes as long as the kernel's real-time throttling allows
// (seconds), or for ever where throttling is off. Runs only where the
// process may use SCHED_FIFO.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "kzmem32.h"
#include "support/processors.h"

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif
#if !defined(RUNNING_ON_VALGRIND)
#define RUNNING_ON_VALGRIND 0
#endif
// The thread sanitizer's runtime takes locks of its own in every call it
// intercepts, and they spin: at real-time priority on one processor they
// hold the driver up as a spinning lock of ours would.
#if defined(__SANITIZE_THREAD__)
#define KZ_UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KZ_UNDER_THREAD_SANITIZER 1
#endif
#endif

namespace {

using Clock = std::chrono::steady_clock;

bool realTimePermitted() {
  int policy = 0;
  sched_param saved{};
  pthread_getschedparam(pthread_self(), &policy, &saved);
  sched_param fifo{};
  fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) != 0) return false;
  pthread_setschedparam(pthread_self(), policy, &saved);
  return true;
}

TEST(RealTime, ADriverAtFifoPriorityIsNotHeldUpByANormalThreadOnItsProcessor) {
  if (!realTimePermitted()) GTEST_SKIP() << "SCHED_FIFO is not permitted to this process";
  // Valgrind runs one thread at a time on a scheduler of its own, which
  // knows no priorities.
  if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "under valgrind, threads have no real-time priority";
#if defined(KZ_UNDER_THREAD_SANITIZER)
  GTEST_SKIP() << "the thread sanitizer's own locks spin at real-time priority";
#endif
  constexpr int kOperations = 1000;
  // A call of the library takes microseconds; a lock that keeps the holder
  // off the processor takes as long as real-time throttling lets it.
  constexpr auto kWorstAllowed = std::chrono::milliseconds(200);

  ListHandle toApplication = nullptr;
  ASSERT_EQ(kzDmCreateList(&toApplication, 0, nullptr, nullptr), DM_OK);
  const int cpu = kz::test::lastAllowedCpu();
  std::atomic<bool> driverDone{false};
  std::atomic<long> applicationRounds{0};

  // The application: takes what the driver queued and releases it, and
  // allocates and releases buffers of its own, so that it holds the record
  // pools' and the list's locks much of the time.
  std::thread application([&] {
    kz::test::pinCallingThread(cpu);
    while (!driverDone.load()) {
      BufferHandle own = nullptr;
      if (kzDmMallocBuffer(0, 0, 256, &own) == DM_OK) kzDmFreeBuffer(own);
      BufferHandle taken = nullptr;
      if (kzDmGetBufferFromList(toApplication, &taken) == DM_OK && taken != nullptr) {
        kzDmFreeBuffer(taken);
      }
      applicationRounds.fetch_add(1, std::memory_order_relaxed);
    }
  });

  Clock::duration worst{};
  int completed = 0;
  std::thread driver([&] {
    kz::test::pinCallingThread(cpu);
    sched_param fifo{};
    fifo.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) != 0) return;
    // Gives up after a while rather than hang: each call then takes up to
    // the throttling's second.
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < kOperations && Clock::now() < giveUp; ++i) {
      // A short sleep lets the application run and take locks; the driver
      // wakes up in the middle of whatever it does.
      const timespec pause{0, 100'000};
      nanosleep(&pause, nullptr);
      const auto start = Clock::now();
      BufferHandle buffer = nullptr;
      if (kzDmMallocBuffer(0, 0, 256, &buffer) != DM_OK) break;
      if (kzDmPutBufferToList(toApplication, buffer) != DM_OK) break;
      worst = std::max(worst, Clock::now() - start);
      ++completed;
    }
  });
  driver.join();
  driverDone.store(true);
  application.join();

  EXPECT_EQ(completed, kOperations);
  EXPECT_LT(worst, kWorstAllowed) << "worst call took "
                                  << std::chrono::duration<double, std::milli>(worst).count()
                                  << " ms";
  EXPECT_GT(applicationRounds.load(), 0);
  for (BufferHandle left = nullptr;
       kzDmGetBufferFromList(toApplication, &left) == DM_OK && left != nullptr;) {
    kzDmFreeBuffer(left);
  }
  EXPECT_EQ(kzDmFreeList(toApplication), DM_OK);
}

}  // namespace
