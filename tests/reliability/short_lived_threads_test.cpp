// Stale handles of threads that come and go (thread pools, short-lived
// readers): a record released by a thread that then exits stays out of use
// for many later releases, as one released by a thread that lives on, so
// the stale handle keeps failing and never reaches the record that takes
// its place.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "kzmem32.h"

namespace {

constexpr int kLaterAllocations = 1000;

// Allocates and releases one record of a kind; frees one, returning the
// status the library gives.
struct Kind {
  const char *name;
  void *(*make)();
  DmStatus (*release)(void *);
  DmStatus refused;
};

void *makeBuffer() {
  BufferHandle buffer = nullptr;
  EXPECT_EQ(kzDmMallocBuffer(0, 0, 64, &buffer), DM_OK);
  return buffer;
}
DmStatus freeBuffer(void *record) { return kzDmFreeBuffer(static_cast<BufferHandle>(record)); }
void *makeList() {
  ListHandle list = nullptr;
  EXPECT_EQ(kzDmCreateList(&list, 0, nullptr, nullptr), DM_OK);
  return list;
}
DmStatus freeList(void *record) { return kzDmFreeList(static_cast<ListHandle>(record)); }

const Kind kKinds[] = {{"buffers", makeBuffer, freeBuffer, DM_ERR_BAD_BUFFER},
                       {"lists", makeList, freeList, DM_ERR_BAD_LIST}};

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

}  // namespace
