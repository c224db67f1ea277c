// The recursive locks behind the registry and the lists: the holder may
// enter again and must leave as often, other threads are kept out until the
// last leave, and a waiter gets the lock after a hold long enough to send it
// to sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

class RecursiveLockTest : public testing::Test {
 protected:
  RecursiveLockTest() { kz::platform::createLock(lock_); }
  ~RecursiveLockTest() override { kz::platform::destroyLock(lock_); }
  pthread_mutex_t lock_;
};

TEST_F(RecursiveLockTest, TheHolderEntersAgainAndOthersWaitForTheLastLeave) {
  std::atomic<bool> entered{false};
  kz::platform::enterLock(lock_);
  kz::platform::enterLock(lock_);
  std::thread other([&] {
    kz::platform::LockGuard guard(lock_);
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

// Plain increments under the lock: a lost update shows a lock that let two
// threads in (and a race under the thread sanitizer).
TEST_F(RecursiveLockTest, KeepsThreadsApart) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        kz::platform::LockGuard outer(lock_);
        kz::platform::LockGuard inner(lock_);
        ++counter;
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

}  // namespace
