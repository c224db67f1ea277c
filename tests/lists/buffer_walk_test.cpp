// The walk over a list's buffers: head to tail, its early end, an empty
// list, and callbacks that take buffers from the list being walked.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/handle_check.h"
#include "kzmem32.h"
#include "lists/list_test_support.h"

namespace {

using kz::test::chainOf;
using kz::test::OwnedBuffer;
using kz::test::OwnedList;

using Visit = std::function<int32_t(BufferHandle)>;
int32_t KZ_CALL callVisit(BufferHandle buffer, uintptr_t visit) {
  return (*reinterpret_cast<Visit *>(visit))(buffer);
}
DmStatus walk(ListHandle list, Visit visit) {
  return kzDmEnumBuffers(list, callVisit, reinterpret_cast<uintptr_t>(&visit));
}

class BufferWalk : public testing::Test {
 protected:
  void SetUp() override {
    for (const OwnedBuffer &b : buffers) ASSERT_EQ(kzDmPutBufferToList(list, b), DM_OK);
  }
  BufferHandle at(int i) const { return buffers[i].get(); }

  OwnedBuffer buffers[4];
  OwnedList list;
};

TEST_F(BufferWalk, HeadToTailWithTheUserValue) {
  struct Out {
    std::vector<BufferHandle> seen;
    int calls = 0;
  } out;
  EXPECT_EQ(kzDmEnumBuffers(
                list,
                [](BufferHandle b, uintptr_t user) KZ_CALL {
                  reinterpret_cast<Out *>(user)->seen.push_back(b);
                  return int32_t{-1};  // any non-zero continues
                },
                reinterpret_cast<uintptr_t>(&out)),
            DM_OK);
  EXPECT_EQ(out.seen, (std::vector<BufferHandle>{at(0), at(1), at(2), at(3)}));
  EXPECT_EQ(list.get()->count, 4u) << "the walk changes nothing";
}

TEST_F(BufferWalk, ZeroEndsTheWalk) {
  int calls = 0;
  EXPECT_EQ(walk(list, [&](BufferHandle) { return ++calls, int32_t{calls < 2}; }), DM_OK);
  EXPECT_EQ(calls, 2);
}

TEST_F(BufferWalk, EmptyListAndNullCallbackMakeNoCall) {
  OwnedList empty;
  int calls = 0;
  EXPECT_EQ(walk(empty, [&](BufferHandle) { return ++calls, int32_t{1}; }), DM_OK);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(kzDmEnumBuffers(list, nullptr, 0), DM_OK);
}

// What the callback does when it is handed buffer 1 (the second), and the
// buffers the walk must visit; the rule: a buffer the callback took is no
// longer followed, the walk goes on from the list's current head.
struct TakeRow {
  const char *name;
  std::function<void(BufferWalk &, ListHandle, BufferHandle)> act;
  std::vector<int> visits;
  std::vector<int> left;  // the list's buffers afterwards
};

// Rows print by name: GoogleTest would otherwise print their bytes, pointers
// and padding included, into every test's name.
void PrintTo(const TakeRow &row, std::ostream *os) { *os << row.name; }

class BufferWalkTake : public BufferWalk, public testing::WithParamInterface<TakeRow> {};

BufferHandle takeHead(ListHandle list) {
  BufferHandle taken = nullptr;
  EXPECT_EQ(kzDmGetBufferFromList(list, &taken), DM_OK);
  return taken;
}

TEST_P(BufferWalkTake, FollowsOnlyBuffersStillQueued) {
  const TakeRow &row = GetParam();
  std::vector<BufferHandle> visited;
  EXPECT_EQ(walk(list,
                 [&](BufferHandle b) {
                   EXPECT_TRUE(kz::common::isLiveBuffer(b));
                   visited.push_back(b);
                   if (b == at(1)) row.act(*this, list, b);
                   return int32_t{1};
                 }),
            DM_OK);
  std::vector<BufferHandle> expected, left;
  for (int i : row.visits) expected.push_back(at(i));
  for (int i : row.left) left.push_back(at(i));
  EXPECT_EQ(visited, expected);
  if (kz::common::isLiveList(list)) {
    EXPECT_EQ(chainOf(list), left);
  }
}

const TakeRow kTakeRows[] = {
    {"takes the buffer ahead of it",
     [](BufferWalk &, ListHandle l, BufferHandle) { takeHead(l); },
     {0, 1, 2, 3},
     {1, 2, 3}},
    {"takes up to its own buffer",
     [](BufferWalk &, ListHandle l, BufferHandle) { takeHead(l), takeHead(l); },
     {0, 1, 2, 3},
     {2, 3}},
    {"takes its own and the next one",
     [](BufferWalk &, ListHandle l, BufferHandle) { takeHead(l), takeHead(l), takeHead(l); },
     {0, 1, 3},
     {3}},
    {"takes its own and frees it",
     [](BufferWalk &, ListHandle l, BufferHandle own) {
       takeHead(l);
       ASSERT_EQ(takeHead(l), own);
       ASSERT_EQ(kzDmFreeBuffer(own), DM_OK);
     },
     {0, 1, 2, 3},
     {2, 3}},
    {"takes its own and queues it again at the tail",
     [](BufferWalk &, ListHandle l, BufferHandle own) {
       takeHead(l);
       ASSERT_EQ(takeHead(l), own);
       ASSERT_EQ(kzDmPutBufferToList(l, own), DM_OK);
     },
     {0, 1},
     {2, 3, 1}},
    {"takes everything and releases the list",
     [](BufferWalk &, ListHandle l, BufferHandle) {
       kz::test::drain(l);
       ASSERT_EQ(kzDmFreeList(l), DM_OK);
     },
     {0, 1},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, BufferWalkTake, testing::ValuesIn(kTakeRows), [](const auto &info) {
  std::string name = info.param.name;
  for (char &ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

// A callback that takes every buffer it is handed drains the list, visiting
// each buffer once.
TEST_F(BufferWalk, CallbackThatTakesEachBufferDrainsTheList) {
  std::vector<BufferHandle> visited;
  EXPECT_EQ(walk(list,
                 [&](BufferHandle b) {
                   visited.push_back(b);
                   EXPECT_EQ(takeHead(list), b);
                   return int32_t{1};
                 }),
            DM_OK);
  EXPECT_EQ(visited, (std::vector<BufferHandle>{at(0), at(1), at(2), at(3)}));
  EXPECT_EQ(list.get()->count, 0u);
}

}  // namespace
