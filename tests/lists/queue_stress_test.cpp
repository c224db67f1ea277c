// Application and driver threads circulating a fixed set of buffers through
// two lists, each checking custody as it goes, and threads creating and
// releasing lists while others walk the registry. Bounded by iteration
// counts; meant to run clean under ThreadSanitizer.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/handle_check.h"
#include "kzmem32.h"
#include "lists/list_test_support.h"

namespace {

constexpr int kBuffers = 64;
constexpr int kThreadsPerSide = 3;
constexpr int kTransfersPerThread = 50000;  // 300000 transfers in all

// Each buffer's first sample word counts the hands it has passed through:
// the driver finds it even and makes it odd, the application finds it odd
// and makes it even. Two parties holding one buffer at once break the
// pattern, and any custody hand-over without ordering is a data race here.
uint32_t &generation(BufferHandle buffer) { return *static_cast<uint32_t *>(buffer->data); }

struct Circuit {
  ListHandle empty = nullptr, full = nullptr;
  std::set<BufferHandle> buffers;
  std::atomic<int> failures{0};

  // A thread that finds a fault stops, and so does every other one: the
  // rest could otherwise wait for ever for the buffer it holds.
  void fail() { failures.fetch_add(1, std::memory_order_relaxed); }
  bool failed() const { return failures.load(std::memory_order_relaxed) != 0; }

  // Takes from one list, checks, advances the generation, appends to the
  // other: kTransfersPerThread times, waiting (by yielding) when the source
  // is empty. No wait lasts: with more buffers than threads, some list
  // always holds one.
  void run(bool driver) {
    ListHandle from = driver ? empty : full, to = driver ? full : empty;
    const auto take = driver ? drvDmGetBufferFromListForDriver : kzDmGetBufferFromList;
    const auto put = driver ? drvDmPutBufferToListForDriver : kzDmPutBufferToList;
    const uintptr_t custody = driver ? DM_IN_DRIVER : 0;
    for (int done = 0; done < kTransfersPerThread && !failed();) {
      BufferHandle buffer = nullptr;
      if (take(from, &buffer) != DM_OK) return fail();
      if (buffer == nullptr) {
        sched_yield();
        continue;
      }
      ListHandle owner = nullptr;
      if (kzDmGetListHandle(buffer, &owner) != DM_OK ||
          reinterpret_cast<uintptr_t>(owner) != custody) {
        return fail();
      }
      if (generation(buffer) % 2 != (driver ? 0u : 1u)) return fail();
      ++generation(buffer);
      // Custody refusals on the way: the wrong side's append and the
      // release of a buffer the application does not hold.
      if ((driver ? kzDmPutBufferToList(to, buffer) : drvDmPutBufferToListForDriver(to, buffer)) !=
          DM_ERR_BUFFER_IN_USE) {
        return fail();
      }
      if (driver && kzDmFreeBuffer(buffer) != DM_ERR_BUFFER_IN_USE) return fail();
      // Nothing of the buffer is touched after this: the other side may
      // already hold it.
      if (put(to, buffer) != DM_OK) return fail();
      ++done;
      if (done % 64 == 0) glance();
    }
  }

  // The unlocked readers, against the running queues: a count is never
  // above the number of buffers, a peeked head is one of them or null.
  void glance() {
    for (ListHandle list : {empty, full}) {
      uint32_t count = 0;
      BufferHandle head = nullptr;
      if (kzDmGetListCount(list, &count) != DM_OK || count > kBuffers) fail();
      if (kzDmPeekBufferFromList(list, &head) != DM_OK) fail();
      if (head != nullptr && buffers.count(head) == 0) fail();
    }
  }
};

TEST(QueueStress, BuffersCirculateWithoutLossOrDuplication) {
  Circuit circuit;
  ASSERT_EQ(kzDmCreateList(&circuit.empty, 0, "lists-stress-empty", nullptr), DM_OK);
  ASSERT_EQ(kzDmCreateList(&circuit.full, 0, "lists-stress-full", nullptr), DM_OK);
  std::vector<BufferHandle> buffers(kBuffers);
  for (BufferHandle &b : buffers) {
    ASSERT_EQ(kzDmCallocBuffer(DM_ZEROINIT, 0, 4, 4, &b), DM_OK);
    circuit.buffers.insert(b);
    ASSERT_EQ(kzDmPutBufferToList(circuit.empty, b), DM_OK);
  }

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreadsPerSide; ++i) {
    threads.emplace_back([&] { circuit.run(true); });
    threads.emplace_back([&] { circuit.run(false); });
  }
  for (std::thread &t : threads) t.join();
  ASSERT_EQ(circuit.failures.load(), 0);

  // Every buffer exactly once across the two lists, on the list its owner
  // names, and the counts agree with the walks.
  std::vector<BufferHandle> found;
  uint64_t generations = 0;
  for (ListHandle list : {circuit.empty, circuit.full}) {
    struct Walk {
      ListHandle list;
      std::vector<BufferHandle> *found;
      uint32_t visited = 0;
      bool ownersRight = true;
    } walk{list, &found};
    ASSERT_EQ(kzDmEnumBuffers(
                  list,
                  [](BufferHandle b, uintptr_t user) KZ_CALL {
                    auto *w = reinterpret_cast<Walk *>(user);
                    w->found->push_back(b);
                    ++w->visited;
                    w->ownersRight &= b->owner == reinterpret_cast<uintptr_t>(w->list);
                    return int32_t{1};
                  },
                  reinterpret_cast<uintptr_t>(&walk)),
              DM_OK);
    uint32_t count = 0;
    ASSERT_EQ(kzDmGetListCount(list, &count), DM_OK);
    EXPECT_EQ(walk.visited, count);
    EXPECT_TRUE(walk.ownersRight);
    EXPECT_EQ(list->tail, walk.visited ? found.back() : nullptr);
  }
  EXPECT_EQ(found.size(), static_cast<std::size_t>(kBuffers));
  EXPECT_EQ(std::set<BufferHandle>(found.begin(), found.end()), circuit.buffers);
  for (BufferHandle b : buffers) generations += generation(b);
  EXPECT_EQ(generations, uint64_t{2} * kThreadsPerSide * kTransfersPerThread)
      << "every transfer left its mark once";

  for (ListHandle list : {circuit.empty, circuit.full}) {
    kz::test::drain(list);
    EXPECT_EQ(kzDmFreeList(list), DM_OK);
  }
  for (BufferHandle b : buffers) EXPECT_EQ(kzDmFreeBuffer(b), DM_OK);
}

// Threads create and release lists while others walk the registry and read
// each visited list's identifiers: a walk meets only live lists.
TEST(QueueStress, RegistryChurnUnderWalks) {
  constexpr int kChurners = 3, kWalkers = 2, kRounds = 3000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kChurners; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "lists-churn-" + std::to_string(t);
      ListHandle held[4] = {};
      for (int round = 0; round < kRounds; ++round) {
        ListHandle &slot = held[round % 4];
        if (slot != nullptr && kzDmFreeList(slot) != DM_OK) failures.fetch_add(1);
        if (kzDmCreateList(&slot, round, id.c_str(), nullptr) != DM_OK) failures.fetch_add(1);
      }
      for (ListHandle l : held) {
        if (kzDmFreeList(l) != DM_OK) failures.fetch_add(1);
      }
    });
  }
  for (int t = 0; t < kWalkers; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds / 10; ++round) {
        kzDmEnumLists(
            [](ListHandle list, uintptr_t user) KZ_CALL {
              char id[32];
              if (!kz::common::isLiveList(list) ||
                  kzDmGetListIds(list, id, sizeof id, nullptr, 0) != DM_OK ||
                  std::strncmp(id, "lists-churn-", 12) != 0) {
                reinterpret_cast<std::atomic<int> *>(user)->fetch_add(1);
              }
              return int32_t{1};
            },
            reinterpret_cast<uintptr_t>(&failures));
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(kz::test::registeredLists().empty());
}

}  // namespace
