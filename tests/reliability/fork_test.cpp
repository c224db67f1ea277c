// fork() while other threads use the library: three threads allocate and
// release buffers, queue them between two lists, and create and release
// lists with identifiers, while the main thread forks again and again. Every
// child uses the library at once, on every kind of lock (record pools, atom
// table, registry, the lists that were busy at the fork), and
// exits 0. The parent waits for each child with a time limit and reports a
// child that is stuck instead of hanging with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "kzmem32.h"
#include "lists/list_guard.h"
#include "platform/platform.h"

namespace {

// Exit codes of a child: 0, or the step that failed.
enum ChildStep : int {
  kAllocate = 10,
  kCreateList,
  kReadIds,
  kPutOnBusyList,
  kTakeFromBusyList,
  kWalk,
  kFreeList,
  kFreeBuffer
};

int enumerateOne(ListHandle, uintptr_t) { return 1; }

// What the child does, from its only thread: it touches every lock the
// other threads held or wanted at the fork.
int useLibraryInChild(ListHandle busy) {
  BufferHandle buffer = nullptr;
  if (kzDmMallocBuffer(0, 0, 256, &buffer) != DM_OK) return kAllocate;
  ListHandle list = nullptr;
  if (kzDmCreateList(&list, 1, "child-id-1", "child-id-2") != DM_OK) return kCreateList;
  char id[32] = {};
  if (kzDmGetListIds(list, id, sizeof id, nullptr, 0) != DM_OK ||
      std::strcmp(id, "child-id-1") != 0) {
    return kReadIds;
  }
  if (kzDmPutBufferToList(busy, buffer) != DM_OK) return kPutOnBusyList;
  // The busy list may hold other buffers queued before the fork; take until
  // this one comes back.
  for (BufferHandle taken = nullptr; taken != buffer;) {
    if (kzDmGetBufferFromList(busy, &taken) != DM_OK || taken == nullptr) {
      return kTakeFromBusyList;
    }
  }
  if (kzDmEnumLists(enumerateOne, 0) != DM_OK) return kWalk;
  if (kzDmFreeList(list) != DM_OK) return kFreeList;
  if (kzDmFreeBuffer(buffer) != DM_OK) return kFreeBuffer;
  return 0;
}

// The child's status, or -1 when it had not ended in time (it is killed).
int waitBounded(pid_t child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) return status;
    if (ended < 0 || std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The three kinds of work that hold the library's locks.
class BusyThreads {
 public:
  BusyThreads() {
    kzDmCreateList(&empty_, 0, "busy-empty", nullptr);
    kzDmCreateList(&filled_, 0, "busy-filled", nullptr);
    for (int i = 0; i < 64; ++i) {
      BufferHandle buffer = nullptr;
      kzDmMallocBuffer(0, 0, 64, &buffer);
      kzDmPutBufferToList(empty_, buffer);
    }
    threads_.emplace_back([this] { allocate(); });
    threads_.emplace_back([this] { circulate(); });
    threads_.emplace_back([this] { createLists(); });
  }
  ~BusyThreads() {
    stop_.store(true);
    for (std::thread &thread : threads_) thread.join();
    for (ListHandle list : {empty_, filled_}) {
      for (BufferHandle buffer = nullptr;
           kzDmGetBufferFromList(list, &buffer) == DM_OK && buffer != nullptr;) {
        kzDmFreeBuffer(buffer);
      }
      kzDmFreeList(list);
    }
  }
  BusyThreads(const BusyThreads &) = delete;
  BusyThreads &operator=(const BusyThreads &) = delete;

  ListHandle busyList() const { return filled_; }
  long rounds() const { return rounds_.load(); }

 private:
  void allocate() {
    while (!stop_.load()) {
      BufferHandle small = nullptr, large = nullptr;
      kzDmMallocBuffer(0, 0, 128, &small);
      kzDmCallocBuffer(0, 0, 1000, 4, &large);
      kzDmFreeBuffer(small);
      kzDmFreeBuffer(large);
      rounds_.fetch_add(1);
    }
  }
  void circulate() {
    while (!stop_.load()) {
      BufferHandle buffer = nullptr;
      kzDmGetBufferFromList(empty_, &buffer);
      if (buffer != nullptr) kzDmPutBufferToList(filled_, buffer);
      kzDmGetBufferFromList(filled_, &buffer);
      if (buffer != nullptr) kzDmPutBufferToList(empty_, buffer);
      rounds_.fetch_add(1);
    }
  }
  void createLists() {
    while (!stop_.load()) {
      ListHandle list = nullptr;
      if (kzDmCreateList(&list, 0, "busy-new", "busy-other") == DM_OK) kzDmFreeList(list);
      rounds_.fetch_add(1);
    }
  }

  ListHandle empty_ = nullptr;
  ListHandle filled_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<long> rounds_{0};
  std::vector<std::thread> threads_;
};

TEST(Fork, EveryChildUsesTheLibraryAtOnceWhileOtherThreadsWorked) {
  constexpr int kForks = 40;
  BusyThreads busy;
  for (int i = 0; i < kForks; ++i) {
    // Let the threads get going between forks, so forks fall at many points.
    const long before = busy.rounds();
    while (busy.rounds() < before + 50) std::this_thread::yield();
    // Output still buffered would be written again by every child.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(useLibraryInChild(busy.busyList()));
    const int status = waitBounded(child, std::chrono::seconds(20));
    ASSERT_NE(status, -1) << "child " << i << " did not finish: stuck in the library";
    ASSERT_TRUE(WIFEXITED(status)) << "child " << i << " ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << i << " failed at step " << WEXITSTATUS(status);
  }
}

// A child forked by a thread that holds the registry lock (inside a list
// walk's callback): the child holds it too, as often, and its walk goes on
// and ends normally; other lists can be created in the child.
int forkFromWalk(ListHandle, uintptr_t result) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    ListHandle list = nullptr;
    const bool ok = kzDmCreateList(&list, 0, nullptr, nullptr) == DM_OK &&
                    kzDmEnumLists(enumerateOne, 0) == DM_OK && kzDmFreeList(list) == DM_OK;
    // Returning lets the walk leave the registry lock in the child as well.
    *reinterpret_cast<int *>(result) = ok ? 0 : 1;
    return 0;
  }
  *reinterpret_cast<int *>(result) = waitBounded(child, std::chrono::seconds(20));
  return 0;
}

TEST(Fork, AChildForkedInsideAListWalkFinishesTheWalk) {
  ListHandle list = nullptr;
  ASSERT_EQ(kzDmCreateList(&list, 0, nullptr, nullptr), DM_OK);
  int result = -2;
  const pid_t self = getpid();
  ASSERT_EQ(kzDmEnumLists(forkFromWalk, reinterpret_cast<uintptr_t>(&result)), DM_OK);
  if (getpid() != self) {
    // The child: after its walk, the registry lock must be free again.
    ListHandle another = nullptr;
    const bool ok = result == 0 && kzDmCreateList(&another, 0, nullptr, nullptr) == DM_OK &&
                    kzDmFreeList(another) == DM_OK;
    _exit(ok ? 0 : 1);
  }
  ASSERT_NE(result, -1) << "the child did not finish";
  ASSERT_TRUE(WIFEXITED(result));
  EXPECT_EQ(WEXITSTATUS(result), 0);
  EXPECT_EQ(kzDmFreeList(list), DM_OK);
}

// A thread that waits on a list at the fork does not exist in the child:
// the child may release that list, and the parent's waiter still gets its
// buffer.
TEST(Fork, AChildReleasesAListThatAThreadOfTheParentWaitsOn) {
  ListHandle list = nullptr;
  ASSERT_EQ(kzDmCreateList(&list, 0, "waited-on", nullptr), DM_OK);
  std::atomic<bool> waiting{false};
  BufferHandle received = nullptr;
  std::thread waiter([&] {
    waiting.store(true);
    kzDmWaitBufferFromList(list, DM_WAIT_FOREVER, &received);
  });
  while (!waiting.load()) std::this_thread::yield();
  // The waiter is inside its wait, or about to be: either way the child
  // must not find it counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BufferHandle buffer = nullptr;
    const bool ok = kzDmMallocBuffer(0, 0, 64, &buffer) == DM_OK &&
                    kzDmPutBufferToList(list, buffer) == DM_OK &&
                    kzDmWaitBufferFromList(list, 0, &buffer) == DM_OK && buffer != nullptr &&
                    kzDmFreeList(list) == DM_OK && kzDmFreeBuffer(buffer) == DM_OK;
    _exit(ok ? 0 : 1);
  }
  const int status = waitBounded(child, std::chrono::seconds(20));
  BufferHandle buffer = nullptr;
  ASSERT_EQ(kzDmMallocBuffer(0, 0, 64, &buffer), DM_OK);
  ASSERT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
  waiter.join();
  EXPECT_EQ(received, buffer);
  EXPECT_EQ(kzDmFreeBuffer(buffer), DM_OK);
  EXPECT_EQ(kzDmFreeList(list), DM_OK);
  ASSERT_NE(status, -1) << "the child's release waited for the parent's waiter";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A put that its list has counted in, waiting for the list's lock at the
// fork (this thread holds it), has no thread in the child: the child's
// release of the list must not wait for it to leave, and the parent's put
// goes through once the lock is free.
TEST(Fork, AChildReleasesAListThatAPutOfTheParentWasEntering) {
  ListHandle list = nullptr;
  ASSERT_EQ(kzDmCreateList(&list, 0, nullptr, nullptr), DM_OK);
  BufferHandle buffer = nullptr;
  ASSERT_EQ(kzDmMallocBuffer(0, 0, 64, &buffer), DM_OK);
  std::atomic<std::uint32_t> &entered = kz::lists::enteredOf(*list);
  const std::uint32_t before = entered.load();
  kz::platform::enterLock(list->lock);
  DmStatus put = DM_ERR_BAD_ARGUMENT;
  std::thread putter([&] { put = kzDmPutBufferToList(list, buffer); });
  while (entered.load() == before) std::this_thread::yield();
  const pid_t child = fork();
  if (child == 0) {
    // The lock this thread held at the fork is the child's thread's now.
    kz::platform::leaveLock(list->lock);
    _exit(kzDmFreeList(list) == DM_OK ? 0 : 1);
  }
  kz::platform::leaveLock(list->lock);
  putter.join();
  ASSERT_GE(child, 0);
  const int status = waitBounded(child, std::chrono::seconds(20));
  EXPECT_EQ(put, DM_OK);
  BufferHandle taken = nullptr;
  EXPECT_EQ(kzDmGetBufferFromList(list, &taken), DM_OK);
  EXPECT_EQ(taken, buffer);
  EXPECT_EQ(kzDmFreeBuffer(buffer), DM_OK);
  EXPECT_EQ(kzDmFreeList(list), DM_OK);
  ASSERT_NE(status, -1) << "the child's release waited for the parent's put";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Threads that wait on a list with a short timeout go in and out of it all
// the time, so forks land while one of them is counted inside the list's
// record (waiting for its lock, which the fork holds). The child has none
// of them: its release of the list must not wait for them, nor hang every
// later use of the registry behind it.
TEST(Fork, AChildReleasesAListWhoseWaitersComeAndGoWithTimeouts) {
  constexpr int kWaiters = 3;
  constexpr int kForks = 300;
  ListHandle list = nullptr;
  ASSERT_EQ(kzDmCreateList(&list, 0, "timed-waits", nullptr), DM_OK);
  std::atomic<bool> stop{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      while (!stop.load()) {
        BufferHandle buffer = nullptr;
        kzDmWaitBufferFromList(list, 1, &buffer);
      }
    });
  }
  int stuck = 0, failed = 0;
  for (int i = 0; i < kForks && stuck == 0; ++i) {
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(10);
      ListHandle other = nullptr;
      const bool ok = kzDmFreeList(list) == DM_OK &&
                      kzDmCreateList(&other, 0, nullptr, nullptr) == DM_OK &&
                      kzDmFreeList(other) == DM_OK;
      _exit(ok ? 0 : 1);
    }
    const int status = waitBounded(child, std::chrono::seconds(20));
    if (status == -1 || (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)) {
      ++stuck;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  stop.store(true);
  for (std::thread &waiter : waiters) waiter.join();
  EXPECT_EQ(stuck, 0) << "a child's release waited for the parent's waiters";
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(kzDmFreeList(list), DM_OK);
}

}  // namespace
