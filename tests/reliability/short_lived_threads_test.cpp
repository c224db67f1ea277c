// Stale handles of threads that come and go (thread pools, short-lived
// readers): a record released by a thread that then exits stays out of use
// for many later releases, as one released by a thread that lives on, so
// the stale handle keeps failing and never reaches the record that takes
// its place, also when another thread's older releases leave use after it.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "kzmem32.h"
#include "support/actor.h"

namespace {

constexpr int kLaterAllocations = 1000;

// Allocates and releases one record of a kind; frees one, returning the
// status the library gives; reads one through a getter of its kind.
struct Kind {
  const char *name;
  void *(*make)();
  DmStatus (*release)(void *);
  DmStatus (*read)(void *);
  DmStatus refused;
};

void *makeBuffer() {
  BufferHandle buffer = nullptr;
  EXPECT_EQ(kzDmMallocBuffer(0, 0, 64, &buffer), DM_OK);
  return buffer;
}
DmStatus freeBuffer(void *record) { return kzDmFreeBuffer(static_cast<BufferHandle>(record)); }
DmStatus readBuffer(void *record) {
  uint32_t bytes = 0;
  return kzDmGetBufferSize(static_cast<BufferHandle>(record), &bytes);
}
void *makeList() {
  ListHandle list = nullptr;
  EXPECT_EQ(kzDmCreateList(&list, 0, nullptr, nullptr), DM_OK);
  return list;
}
DmStatus freeList(void *record) { return kzDmFreeList(static_cast<ListHandle>(record)); }
DmStatus readList(void *record) {
  uint32_t count = 0;
  return kzDmGetListCount(static_cast<ListHandle>(record), &count);
}

const Kind kKinds[] = {{"buffers", makeBuffer, freeBuffer, readBuffer, DM_ERR_BAD_BUFFER},
                       {"lists", makeList, freeList, readList, DM_ERR_BAD_LIST}};

TEST(ShortLivedThreads, AStaleHandleOfAThreadThatExitedKeepsFailing) {
  for (const Kind &kind : kKinds) {
    SCOPED_TRACE(kind.name);
    void *stale = nullptr;
    std::thread([&] {
      stale = kind.make();
      EXPECT_EQ(kind.release(stale), DM_OK);
    }).join();
    ASSERT_NE(stale, nullptr);
    std::vector<void *> later;
    for (int i = 0; i < kLaterAllocations; ++i) {
      later.push_back(kind.make());
      ASSERT_NE(later.back(), stale) << "handed out again after " << i << " allocations";
    }
    // The stale handle is refused and leaves every new record alone.
    EXPECT_EQ(kind.release(stale), kind.refused);
    for (void *record : later) EXPECT_EQ(kind.release(record), DM_OK);
  }
}

// Thread C releases 1,024 records and stays; thread A allocates and releases
// one and exits; then C exits, and its releases, all older than A's, go to
// the pool's quarantine after A's. The stale handle must still fail, and
// never reach another caller's record, for 1,024 later releases.
TEST(ShortLivedThreads, AStaleHandleKeepsFailingWhenOlderReleasesOfAnotherThreadFollowItOut) {
  constexpr std::size_t kLaterReleases = 1024;
  for (const Kind &kind : kKinds) {
    SCOPED_TRACE(kind.name);
    void *stale = nullptr;
    {
      kz::test::Actor c;
      c.run([&] {
        std::vector<void *> records;
        for (std::size_t i = 0; i < kLaterReleases; ++i) records.push_back(kind.make());
        for (void *record : records) EXPECT_EQ(kind.release(record), DM_OK);
      });
      std::thread([&] {
        stale = kind.make();
        EXPECT_EQ(kind.release(stale), DM_OK);
      }).join();
      c.exit();
    }
    ASSERT_NE(stale, nullptr);
    std::thread([&] {
      for (std::size_t later = 0; later < kLaterReleases; ++later) {
        void *record = kind.make();
        ASSERT_NE(record, stale) << "handed out again after " << later << " later releases";
        ASSERT_EQ(kind.read(stale), kind.refused) << "after " << later << " later releases";
        ASSERT_EQ(kind.release(record), DM_OK);
      }
    }).join();
  }
}

}  // namespace
