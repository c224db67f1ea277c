// The record pool at an unload with other threads alive, and (on Windows)
// the commit charge of the chunks it empties.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "memory/memory.h"
#include "support/committed_memory.h"

namespace {

using kz::memory::RecordPool;

constinit RecordPool leftAlone(128);
constinit RecordPool leftShared(128);

// A thread uses the pool and stays alive, its cache full of released slots,
// across the unload; it exits only after it. With no thread in the library
// (everyThread) its cache goes back and with it every chunk; otherwise its
// cache keeps its slots, and their chunk stays.
TEST(RecordPoolUnload, OtherThreadsCachesGoBackOnlyWhenNoThreadIsInside) {
  struct Row {
    RecordPool *pool;
    bool everyThread;
  };
  const Row rows[] = {{&leftShared, false}, {&leftAlone, true}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.everyThread);
    std::mutex lock;
    std::condition_variable changed;
    bool used = false, unloaded = false;
    std::thread user([&] {
      std::vector<void *> slots(2000);
      for (void *&slot : slots) slot = row.pool->allocate();
      for (void *slot : slots) {
        if (slot != nullptr) row.pool->release(slot);
      }
      std::unique_lock<std::mutex> hold(lock);
      used = true;
      changed.notify_all();
      changed.wait(hold, [&] { return unloaded; });
    });
    {
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return used; });
    }
    EXPECT_GE(row.pool->chunksHeld(), 1u);
    row.pool->trimForUnload(row.everyThread);
    EXPECT_EQ(row.pool->liveCount(), 0u);
    if (row.everyThread) {
      EXPECT_EQ(row.pool->chunksHeld(), 0u) << "the other thread's cache kept a chunk";
    } else {
      EXPECT_GE(row.pool->chunksHeld(), 1u);
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      unloaded = true;
    }
    changed.notify_all();
    user.join();
    // The pool still serves without caches, and its thread's exit touched
    // nothing that had gone back.
    void *late = row.pool->allocate();
    ASSERT_NE(late, nullptr);
    row.pool->release(late);
    EXPECT_EQ(row.pool->liveCount(), 0u);
  }
}

#if defined(_WIN32)
constinit RecordPool decommitting(128);

using kz::test::committedPrivateBytes;

// Emptied chunks (all but the one spare) give their slots' commit charge
// back, which job limits count; carved again, their slots are committed
// again and written as before.
TEST(RecordPoolCommit, EmptyChunksGiveTheirCommitBackAndServeAgain) {
  constexpr std::size_t kSlots = 40'000;  // about six chunks
  constexpr std::size_t kMiB = 1024 * 1024;
  std::vector<void *> slots(kSlots);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (void *&slot : slots) {
      slot = decommitting.allocate();
      ASSERT_NE(slot, nullptr);
      std::memset(slot, 0x5A, decommitting.slotSize());
    }
    const std::size_t chunks = decommitting.chunksHeld();
    ASSERT_GE(chunks, 5u);
    const std::size_t full = committedPrivateBytes();
    for (void *slot : slots) decommitting.release(slot);
    decommitting.flushThisThread();
    const std::size_t emptied = committedPrivateBytes();
    // Each chunk but the spare gives back its slots' 850 KiB or so.
    EXPECT_GE(full - std::min(full, emptied), (chunks - 2) * 3 * kMiB / 4)
        << full / 1024 << " KiB committed before, " << emptied / 1024 << " KiB after";
    for (void *slot : slots) EXPECT_FALSE(decommitting.isLiveSlot(slot));
    EXPECT_EQ(decommitting.chunksHeld(), chunks) << "the address space is kept";
  }
}
#endif

}  // namespace
