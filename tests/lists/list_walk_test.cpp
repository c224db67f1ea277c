// The walk over all lists: newest first, its early end, and callbacks that
// create and release lists while the walk holds the registry.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "common/handle_check.h"
#include "common/module_state.h"
#include "kzmem32.h"
#include "lists/list_test_support.h"

namespace {

using kz::test::registeredLists;

// A callback as a std::function, reached through the walk's user value.
using Visit = std::function<int32_t(ListHandle)>;
// Bridges the C callback to a std::function: the user value is the address of a Visit, and that
// function's result goes back to the walk unchanged, so a zero from it ends the walk.
int32_t KZ_CALL callVisit(ListHandle list, uintptr_t visit) {
  return (*reinterpret_cast<Visit *>(visit))(list);
}
// The parameter lives until this function returns, and the callbacks run inside kzDmEnumLists, so
// its address stays valid for the whole walk. A nested walk gets a Visit of its own.
DmStatus walk(Visit visit) { return kzDmEnumLists(callVisit, reinterpret_cast<uintptr_t>(&visit)); }

class ListWalk : public testing::Test {
 protected:
  // Lists A, B, C created in that order: the walk meets C, B, A.
  void SetUp() override {
    ASSERT_EQ(kz::common::moduleState().listRegistry, nullptr) << "an earlier test left a list";
    for (ListHandle &l : lists) ASSERT_EQ(kzDmCreateList(&l, 0, nullptr, nullptr), DM_OK);
  }
  void TearDown() override {
    for (ListHandle l : registeredLists()) EXPECT_EQ(kzDmFreeList(l), DM_OK);
  }

 public:
  // The accessors are public because the row lambdas below are not members and reach the fixture
  // through a ListWalk reference.
  ListHandle a() const { return lists[0]; }
  ListHandle b() const { return lists[1]; }
  ListHandle c() const { return lists[2]; }

 protected:
  std::vector<ListHandle> lists = std::vector<ListHandle>(3);
};

TEST_F(ListWalk, NewestFirstWithTheUserValue) {
  std::vector<ListHandle> seen;
  const uintptr_t value = ~uintptr_t{0} - 41;
  struct Out {
    std::vector<ListHandle> *seen;
    uintptr_t value;
  } out{&seen, value};
  // A lambda without captures converts to the plain function pointer the walk takes, so its state
  // has to travel through the user value.
  EXPECT_EQ(kzDmEnumLists(
                [](ListHandle list, uintptr_t user) KZ_CALL {
                  auto *o = reinterpret_cast<Out *>(user);
                  o->seen->push_back(list);
                  return int32_t{7};  // any non-zero continues
                },
                reinterpret_cast<uintptr_t>(&out)),
            DM_OK);
  EXPECT_EQ(seen, (std::vector<ListHandle>{c(), b(), a()}));
}

TEST_F(ListWalk, ZeroEndsTheWalk) {
  int calls = 0;
  // The comma expression counts the call and then yields zero; with three lists registered, a
  // count of 1 shows the walk stopped there.
  EXPECT_EQ(walk([&](ListHandle) { return ++calls, int32_t{0}; }), DM_OK);
  EXPECT_EQ(calls, 1);
}

TEST(ListWalkEmpty, NoListNoCallAndNullCallback) {
  ASSERT_EQ(kz::common::moduleState().listRegistry, nullptr);
  int calls = 0;
  EXPECT_EQ(walk([&](ListHandle) { return ++calls, int32_t{1}; }), DM_OK);
  EXPECT_EQ(calls, 0);
  kz::test::OwnedList list;
  EXPECT_EQ(kzDmEnumLists(nullptr, 0), DM_OK);
}

// What a callback does to the registry on its first call, and the lists the
// walk must then visit (by index into A, B, C; -1 for a list the callback
// created).
struct ReentryRow {
  const char *name;
  std::function<void(ListWalk &, ListHandle visited, std::vector<ListHandle> &created)> act;
  std::vector<int> expected;
};

// Rows print by name: GoogleTest would otherwise print their bytes, pointers
// and padding included, into every test's name.
void PrintTo(const ReentryRow &row, std::ostream *os) { *os << row.name; }

// ListWalk already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ListWalkReentry : public ListWalk, public testing::WithParamInterface<ReentryRow> {};

TEST_P(ListWalkReentry, VisitsOnlyLiveListsAndNeverDeadlocks) {
  const ReentryRow &row = GetParam();
  std::vector<ListHandle> visited, created;
  bool first = true;
  EXPECT_EQ(walk([&](ListHandle list) {
              EXPECT_TRUE(kz::common::isLiveList(list)) << "the walk reached a released list";
              visited.push_back(list);
              if (first) {
                first = false;
                row.act(*this, list, created);
              }
              return int32_t{1};
            }),
            DM_OK);
  std::vector<ListHandle> expected;
  for (int i : row.expected) expected.push_back(lists[i]);
  EXPECT_EQ(visited, expected);
  if (!created.empty()) {
    EXPECT_EQ(registeredLists().front(), created.back()) << "a created list goes to the front";
  }
}

const ReentryRow kReentryRows[] = {
    {"creates a list",
     [](ListWalk &, ListHandle, std::vector<ListHandle> &created) {
       created.emplace_back();
       ASSERT_EQ(kzDmCreateList(&created.back(), 0, nullptr, nullptr), DM_OK);
     },
     {2, 1, 0}},
    {"releases the list it was handed",
     [](ListWalk &, ListHandle visited, std::vector<ListHandle> &) {
       // C is released during its own visit, yet B and A must still follow, so the walk cannot
       // depend on reading C afterwards.
       ASSERT_EQ(kzDmFreeList(visited), DM_OK);
     },
     {2, 1, 0}},
    {"releases the next list",
     [](ListWalk &w, ListHandle, std::vector<ListHandle> &) {
       // B would have come next. A walk that settled on its next list before the callback ran
       // would step onto a released one.
       ASSERT_EQ(kzDmFreeList(w.b()), DM_OK);
     },
     {2, 0}},
    {"releases the next two",
     [](ListWalk &w, ListHandle, std::vector<ListHandle> &) {
       ASSERT_EQ(kzDmFreeList(w.a()), DM_OK);
       ASSERT_EQ(kzDmFreeList(w.b()), DM_OK);
     },
     {2}},
    {"releases every list",
     [](ListWalk &w, ListHandle, std::vector<ListHandle> &) {
       for (ListHandle l : {w.b(), w.c(), w.a()}) ASSERT_EQ(kzDmFreeList(l), DM_OK);
     },
     {2}},
    {"creates one and releases the next",
     [](ListWalk &w, ListHandle, std::vector<ListHandle> &created) {
       created.emplace_back();
       ASSERT_EQ(kzDmCreateList(&created.back(), 0, nullptr, nullptr), DM_OK);
       ASSERT_EQ(kzDmFreeList(w.b()), DM_OK);
     },
     {2, 0}},
    {"runs a nested walk that releases the next list",
     [](ListWalk &w, ListHandle, std::vector<ListHandle> &) {
       // The inner walk starts while the outer one holds the registry lock on the same thread, so
       // the lock must let its owner in again. The inner walk meets C, releases B and goes on to
       // A, two calls; the outer walk, still at C, must then skip B as well.
       int inner = 0;
       ASSERT_EQ(walk([&](ListHandle list) {
                   if (++inner == 1 && list == w.c()) {
                     EXPECT_EQ(kzDmFreeList(w.b()), DM_OK);
                   }
                   return int32_t{1};
                 }),
                 DM_OK);
       EXPECT_EQ(inner, 2) << "the nested walk skipped the list it released";
     },
     {2, 0}},
};

INSTANTIATE_TEST_SUITE_P(Rows, ListWalkReentry, testing::ValuesIn(kReentryRows),
                         [](const auto &info) {
                           std::string name = info.param.name;
                           for (char &ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

#if !defined(_WIN32)
// The walk holds the registry lock throughout: another thread cannot enter it
// while a callback runs, and can once the walk has ended.
TEST_F(ListWalk, HoldsTheRegistryLockForTheWholeWalk) {
  const auto tryFromAnotherThread = [] {
    return std::async(std::launch::async,
                      [] {
                        pthread_mutex_t &lock = kz::common::moduleState().registryLock;
                        const int result = pthread_mutex_trylock(&lock);
                        if (result == 0) pthread_mutex_unlock(&lock);
                        return result;
                      })
        .get();
  };
  std::vector<int> during;
  EXPECT_EQ(walk([&](ListHandle) { return during.push_back(tryFromAnotherThread()), int32_t{1}; }),
            DM_OK);
  EXPECT_EQ(during, (std::vector<int>{EBUSY, EBUSY, EBUSY}));
  EXPECT_EQ(tryFromAnotherThread(), 0);
}
#endif

}  // namespace
