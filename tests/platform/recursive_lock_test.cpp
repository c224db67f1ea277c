// The recursive locks behind the registry and the lists: the holder may
// enter again and must leave as often, other threads are kept out until the
// last leave, a waiter behind a long hold sleeps instead of burning the
// processor, and threads far more numerous than processors all get through.
// Both ways of leaving are tried: the plain store (where the kernel offers a
// barrier in every thread) and the exchange used where it does not.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/processors.h"

namespace {

using kz::platform::LockGuard;

// Sets how every lock leaves for the life of the object; made only while no
// other thread uses a lock of the library.
class LeaveKind {
 public:
  explicit LeaveKind(bool plainStore) : saved_(kz::platform::leaveWithPlainStore) {
    kz::platform::leaveWithPlainStore = plainStore && saved_;
  }
  ~LeaveKind() { kz::platform::leaveWithPlainStore = saved_; }
  LeaveKind(const LeaveKind &) = delete;
  LeaveKind &operator=(const LeaveKind &) = delete;

 private:
  bool saved_;
};

class LockFixture {
 public:
  LockFixture() { kz::platform::createLock(lock_); }
  ~LockFixture() { kz::platform::destroyLock(lock_); }
  pthread_mutex_t lock_;
};

double threadCpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Contention {
  const char *name;
  int threads;
  int rounds;  // per thread
  int depth;   // holds nested in each round
  bool oneCpu;
  bool plainStore;
};

std::ostream &operator<<(std::ostream &out, const Contention &c) { return out << c.name; }

class RecursiveLockContention : public testing::TestWithParam<Contention>, public LockFixture {};

// Plain increments under the lock: a lost update shows a lock that let two
// threads in (and a race under the thread sanitizer); a lost wake-up hangs
// the test. Every thread counts its own rounds, so one that never got the
// lock shows.
TEST_P(RecursiveLockContention, EveryThreadGetsInAndNoneAtOnce) {
  const Contention c = GetParam();
  LeaveKind leave(c.plainStore);
  const int cpu = kz::test::lastAllowedCpu();
  long counter = 0;
  std::vector<int> done(static_cast<std::size_t>(c.threads), 0);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < c.threads; ++t) {
    threads.emplace_back([&, t] {
      if (c.oneCpu) {
        ASSERT_TRUE(kz::test::pinCallingThread(cpu));
      }
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < c.rounds; ++i) {
        for (int d = 0; d < c.depth; ++d) kz::platform::enterLock(lock_);
        ++counter;
        ++done[static_cast<std::size_t>(t)];
        for (int d = 0; d < c.depth; ++d) kz::platform::leaveLock(lock_);
      }
    });
  }
  go.store(true);
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(counter, long{c.threads} * c.rounds);
  for (int t = 0; t < c.threads; ++t) EXPECT_EQ(done[static_cast<std::size_t>(t)], c.rounds) << t;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecursiveLockContention,
    testing::Values(Contention{"SixThreadsNestedTwice", 6, 20000, 2, false, true},
                    Contention{"SixThreadsNestedTwiceExchangeLeave", 6, 20000, 2, false, false},
                    Contention{"SixtyFourThreadsOnOneCpu", 64, 20000, 1, true, true},
                    Contention{"SixtyFourThreadsOnOneCpuExchangeLeave", 64, 20000, 1, true, false},
                    Contention{"SixtyFourThreadsAnywhereNestedThrice", 64, 1000, 3, false, true}),
    [](const testing::TestParamInfo<Contention> &info) { return std::string(info.param.name); });

class RecursiveLockTest : public testing::Test, public LockFixture {
 protected:
  // Whether a try on another thread enters the lock (and leaves it at once).
  bool triedElsewhere() {
    bool entered = true;
    std::thread other([&] {
      entered = kz::platform::tryEnterLock(lock_);
      if (entered) kz::platform::leaveLock(lock_);
    });
    other.join();
    return entered;
  }
};

TEST_F(RecursiveLockTest, TheHolderEntersAgainAndOthersWaitForTheLastLeave) {
  std::atomic<bool> entered{false};
  kz::platform::enterLock(lock_);
  kz::platform::enterLock(lock_);
  std::thread other([&] {
    LockGuard guard(lock_);
    entered.store(true);
  });
  kz::platform::leaveLock(lock_);
  // Still held once: the other thread must not get in.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered.load());
  kz::platform::leaveLock(lock_);
  other.join();
  EXPECT_TRUE(entered.load());
}

// A try enters a free lock and one its thread holds, never one that another
// thread holds, and never a retired lock, whoever tries; a failed try leaves
// the lock as it was.
TEST_F(RecursiveLockTest, ATryEntersOnlyAFreeLockOrOneItsThreadHolds) {
  EXPECT_TRUE(triedElsewhere()) << "a free lock";
  ASSERT_TRUE(kz::platform::tryEnterLock(lock_));
  EXPECT_TRUE(kz::platform::tryEnterLock(lock_)) << "held by this thread";
  EXPECT_FALSE(triedElsewhere()) << "held twice by another thread";
  kz::platform::leaveLock(lock_);
  EXPECT_FALSE(triedElsewhere()) << "still held once";
  kz::platform::leaveLock(lock_);
  EXPECT_TRUE(triedElsewhere()) << "left as often as entered";
  // A failed try changed nothing: an ordinary enter and leave still work.
  { LockGuard guard(lock_); }
  kz::platform::enterLock(lock_);
  kz::platform::retireLock(lock_);
  EXPECT_FALSE(kz::platform::tryEnterLock(lock_)) << "retired, on the thread that retired it";
  EXPECT_FALSE(triedElsewhere()) << "retired, on another thread";
}

// A lock that the forking thread holds at the fork, once or nested, is the
// child's thread's as often as before once the child has taken it over (as
// the fork handler does for the registry's and the lists' locks, and a fork
// from a walk's callback holds the registry's nested): every leave but the
// last keeps the child's other threads out, the last lets them in, and a
// hold nested on top in the child is counted too.
TEST_F(RecursiveLockTest, AChildTakesOverEveryHoldOfTheForkingThread) {
  for (const int depth : {1, 2, 3}) {
    SCOPED_TRACE(depth);
    for (int i = 0; i < depth; ++i) kz::platform::enterLock(lock_);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(20);
      kz::platform::holdLockInChild(lock_);
      // One more hold in the child, nested on the ones taken over.
      kz::platform::enterLock(lock_);
      kz::platform::leaveLock(lock_);
      for (int left = 1; left < depth; ++left) {
        kz::platform::leaveLock(lock_);
        if (triedElsewhere()) _exit(left);
      }
      kz::platform::leaveLock(lock_);
      _exit(triedElsewhere() ? 0 : 10);
    }
    for (int i = 0; i < depth; ++i) kz::platform::leaveLock(lock_);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1, 2: free after that many leaves in the child; "
                                         "10: still held after the last";
  }
}

// Zero-filled storage is a free lock (the atom table's lock is made so).
TEST_F(RecursiveLockTest, ZeroFilledStorageIsAFreeLock) {
  pthread_mutex_t zeroed = PTHREAD_MUTEX_INITIALIZER;
  std::thread other([&] { LockGuard guard(zeroed); });
  other.join();
  LockGuard guard(zeroed);
  LockGuard again(zeroed);
}

// Waiters behind a hold of 150 ms, several of them so that one is woken
// after another: each must sleep, under 1 ms of processor time per 100 ms
// of waiting, and all of them must get the lock once it is left.
TEST_F(RecursiveLockTest, WaitersBehindALongHoldSleep) {
  constexpr double kHoldMs = 150;
  constexpr int kWaiters = 4;
  std::vector<double> cpuMs(kWaiters, 0);
  std::atomic<int> waiting{0};
  std::atomic<int> through{0};
  kz::platform::enterLock(lock_);
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&, w] {
      const double before = threadCpuMilliseconds();
      waiting.fetch_add(1);
      {
        LockGuard guard(lock_);
        through.fetch_add(1);
      }
      cpuMs[static_cast<std::size_t>(w)] = threadCpuMilliseconds() - before;
    });
  }
  while (waiting.load() < kWaiters) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(kHoldMs));
  EXPECT_EQ(through.load(), 0);
  kz::platform::leaveLock(lock_);
  for (std::thread &waiter : waiters) waiter.join();
  EXPECT_EQ(through.load(), kWaiters);
  for (double spent : cpuMs) EXPECT_LT(spent, kHoldMs / 100);
}

// From now on the kernel refuses membarrier to this process with EPERM, as
// a sandbox installed after the library was loaded would. False when the
// filter could not be installed.
bool forbidMembarrier() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_membarrier, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Plain-store leaves chosen at load, then the barrier refused: the first
// waiter that finds it refused turns every lock's leaves to exchanges, and
// threads that queue up behind long holds all get through, none at once,
// none left asleep (a lost wake-up ends the child by its alarm).
TEST_F(RecursiveLockTest, ABarrierRefusedAfterLoadTurnsLeavesToExchanges) {
  if (!kz::platform::leaveWithPlainStore) GTEST_SKIP() << "the kernel offers no barrier here";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    if (!forbidMembarrier()) _exit(10);
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
          LockGuard guard(lock_);
          // Long enough a hold that the others go to sleep behind it.
          if (round % 20 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
          ++counter;
        }
      });
    }
    for (std::thread &thread : threads) thread.join();
    if (counter != kThreads * kRounds) _exit(1);
    if (kz::platform::leaveWithPlainStore) _exit(2);
    _exit(kz::platform::barrierLost ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "no seccomp filter could be installed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: two threads in at once, 2: still plain stores, "
                                       "3: the loss not noted";
}

}  // namespace
