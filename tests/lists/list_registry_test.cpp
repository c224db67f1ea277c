// Lists and their registry: creation, the identifiers and their atom
// references, release only when empty and only of a registered list, the
// newest-first walk, and that a failed or refused call leaves nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/module_state.h"
#include "kzmem32.h"
#include "lists/list_test_support.h"
#include "memory/memory.h"

namespace {

using kz::test::OwnedBuffer;
using kz::test::OwnedList;
using kz::test::registeredLists;

// Goes through the public enumeration, so true means the registry walk reaches the list. The
// handle is only compared, not dereferenced here, so a released one may be asked about.
bool isRegistered(ListHandle list) {
  for (ListHandle l : registeredLists()) {
    if (l == list) return true;
  }
  return false;
}

TEST(CreateList, StartsEmptyAndNewestInTheRegistry) {
  OwnedList older;
  ListHandle list = kz::test::kListSentinel;
  ASSERT_EQ(kzDmCreateList(&list, -17, nullptr, nullptr), DM_OK);
  EXPECT_EQ(list->recordSize, sizeof(ListRecord));
  EXPECT_EQ(list->self, list);
  EXPECT_EQ(list->next, older.get());
  EXPECT_EQ(list->userValue, -17);
  EXPECT_EQ(list->head, nullptr);
  EXPECT_EQ(list->tail, nullptr);
  EXPECT_EQ(list->count, 0u);
  EXPECT_EQ(list->idAtom1, 0);
  EXPECT_EQ(list->idAtom2, 0);
  EXPECT_EQ(kz::common::moduleState().listRegistry, list);
  EXPECT_EQ(kzDmFreeList(list), DM_OK);
  EXPECT_EQ(kz::common::moduleState().listRegistry, older.get());
}

TEST(CreateList, NullHandleAddressAllocatesNothing) {
  const std::size_t live = kz::memory::listRecords().liveCount();
  // The test holds one reference of its own, which makes 1 the baseline. The same text is passed
  // for both identifiers, so a reference kept for either would show as 2 or more.
  const std::uint16_t atom = kz::memory::addAtom("lists-null-address");
  ASSERT_NE(atom, 0);
  EXPECT_EQ(kzDmCreateList(nullptr, 1, "lists-null-address", "lists-null-address"),
            DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(kz::memory::listRecords().liveCount(), live);
  EXPECT_EQ(kz::memory::atomReferences(atom), 1u) << "no atom reference taken";
  kz::memory::deleteAtom(atom);
}

// ---- Identifiers ------------------------------------------------------------

const std::string kLongId(300, 'x');  // above the atom table's limit: refused

struct IdRow {
  const char *name;
  const char *id1, *id2;
  bool buffer1;  // false: pass a null first buffer
  int32_t size1, size2;
  const char *expect1, *expect2;  // null: the buffer is left untouched
};

// Rows print by name: GoogleTest would otherwise print their bytes, pointers
// and padding included, into every test's name.
void PrintTo(const IdRow &row, std::ostream *os) { *os << row.name; }

// The sizes count the terminator: "cut to size - 1" gives 5 bytes for "list" and its zero, and 10
// bytes for the nine characters of "lists-id-" and theirs. A refused identifier reads back as an
// empty string, just like an absent one.
const IdRow kIdRows[] = {
    {"both null", nullptr, nullptr, true, 32, 32, "", ""},
    {"both given", "lists-id-alpha", "lists-id-beta", true, 32, 32, "lists-id-alpha",
     "lists-id-beta"},
    {"refused empty and overlong", "", kLongId.c_str(), true, 32, 32, "", ""},
    {"first only", "lists-id-first", nullptr, true, 32, 32, "lists-id-first", ""},
    {"cut to size - 1", "lists-id-abcdefgh", "lists-id-12345", true, 5, 10, "list", "lists-id-"},
    {"size 1 gives an empty string", "lists-id-one", "lists-id-two", true, 1, 1, "", ""},
    {"size 0 and below leave the buffers untouched", "lists-id-zero", "lists-id-minus", true, 0, -3,
     nullptr, nullptr},
    {"null first buffer, second still written", "lists-id-skip", "lists-id-kept", false, 32, 32,
     nullptr, "lists-id-kept"},
};

class ListIds : public testing::TestWithParam<IdRow> {};

TEST_P(ListIds, ReadBack) {
  const IdRow &row = GetParam();
  OwnedList list(row.id1, row.id2);
  // Larger than the biggest size in the rows, 32, so at least eight bytes lie past the stated end
  // and show an overrun.
  char first[40], second[40];
  std::memset(first, '#', sizeof first);
  std::memset(second, '#', sizeof second);
  ASSERT_EQ(kzDmGetListIds(list, row.buffer1 ? first : nullptr, row.size1, second, row.size2),
            DM_OK);
  // The ASSERT macros return from this lambda only, so a failure in the first buffer does not stop
  // the check of the second.
  const auto check = [](const char *buffer, const char *expected, int32_t size) {
    if (expected == nullptr) {
      for (std::size_t i = 0; i < 40; ++i) ASSERT_EQ(buffer[i], '#') << "byte " << i << " written";
      return;
    }
    EXPECT_STREQ(buffer, expected);
    // Starts just past the terminator: for "list" bytes 5 to 39 must still be '#', which rules out
    // zero padding as well as overruns.
    for (std::size_t i = std::strlen(expected) + 1; i < 40; ++i) {
      ASSERT_EQ(buffer[i], '#') << "byte " << i << " beyond the terminator written";
    }
    // Strict, because the terminator needs a byte too: 4 < 5 for "list", 0 < 1 for the size 1 row.
    // Sizes of 0 and below never get here, as their rows expect null and have returned; -3 would
    // turn into a huge unsigned value.
    EXPECT_LT(std::strlen(expected), static_cast<std::size_t>(size));
  };
  // With a null buffer passed, the local array was not handed over and must still be all '#',
  // whatever the row expects.
  check(first, row.buffer1 ? row.expect1 : nullptr, row.size1);
  check(second, row.expect2, row.size2);
}

INSTANTIATE_TEST_SUITE_P(Rows, ListIds, testing::ValuesIn(kIdRows), [](const auto &info) {
  std::string name = info.param.name;
  for (char &c : name) {
    // GoogleTest accepts only letters, digits and underscores in these names, and they must be
    // unique within the suite: "cut to size - 1" becomes "cut_to_size___1". The cast matters
    // because std::isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

TEST(ListIds, RefusedIdentifierLeavesNoAtom) {
  // A refused identifier does not fail the creation: the constructor expects DM_OK, and the
  // refusal shows only as a 0 in the atom field.
  OwnedList list("", kLongId.c_str());
  EXPECT_EQ(list.get()->idAtom1, 0);
  EXPECT_EQ(list.get()->idAtom2, 0);
}

TEST(ListIds, AtomReferencesAreTakenAtCreationAndDroppedAtRelease) {
  ListHandle a = nullptr, b = nullptr;
  ASSERT_EQ(kzDmCreateList(&a, 0, "lists-ref-shared", "lists-ref-a"), DM_OK);
  ASSERT_EQ(kzDmCreateList(&b, 0, "lists-ref-shared", nullptr), DM_OK);
  // Copied out while a is live, so the counts can still be queried once its record has been
  // released.
  const std::uint16_t shared = a->idAtom1, own = a->idAtom2;
  ASSERT_NE(shared, 0);
  ASSERT_NE(own, 0);
  // Equal text yields the same atom, and each list holds its own reference to it, hence 2 for
  // shared and 1 for own.
  EXPECT_EQ(b->idAtom1, shared);
  EXPECT_EQ(kz::memory::atomReferences(shared), 2u);
  EXPECT_EQ(kz::memory::atomReferences(own), 1u);

  ASSERT_EQ(kzDmFreeList(a), DM_OK);
  EXPECT_EQ(kz::memory::atomReferences(shared), 1u);
  EXPECT_EQ(kz::memory::atomReferences(own), 0u);
  char text[32] = "#";
  ASSERT_EQ(kzDmGetListIds(b, text, sizeof text, nullptr, 0), DM_OK);
  EXPECT_STREQ(text, "lists-ref-shared") << "the other list keeps its identifier";
  ASSERT_EQ(kzDmFreeList(b), DM_OK);
  EXPECT_EQ(kz::memory::atomReferences(shared), 0u);
}

// ---- Release -----------------------------------------------------------------

TEST(FreeList, RefusedWhileNonEmptyThenAllowed) {
  OwnedBuffer buffer;
  ListHandle list = nullptr;
  ASSERT_EQ(kzDmCreateList(&list, 0, "lists-free-nonempty", nullptr), DM_OK);
  const std::uint16_t atom = list->idAtom1;
  ASSERT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);

  // The refusal must come before any teardown: the checks below find the record, its queue, the
  // buffer's owner, the registry link and the atom reference as they were.
  EXPECT_EQ(kzDmFreeList(list), DM_ERR_LIST_NOT_EMPTY);
  EXPECT_EQ(list->self, list);
  EXPECT_EQ(list->count, 1u);
  EXPECT_EQ(list->head, buffer.get());
  EXPECT_EQ(buffer.get()->owner, reinterpret_cast<uintptr_t>(list));
  EXPECT_TRUE(isRegistered(list)) << "the walk still visits it";
  EXPECT_EQ(kz::memory::atomReferences(atom), 1u);

  BufferHandle taken = nullptr;
  ASSERT_EQ(kzDmGetBufferFromList(list, &taken), DM_OK);
  ASSERT_EQ(taken, buffer.get());
  // Taken after the list is emptied and right before the release, so the drop by one belongs to
  // that release alone.
  const std::size_t live = kz::memory::listRecords().liveCount();
  EXPECT_EQ(kzDmFreeList(list), DM_OK);
  EXPECT_FALSE(isRegistered(list));
  EXPECT_EQ(kz::memory::listRecords().liveCount(), live - 1);
  EXPECT_EQ(kz::memory::atomReferences(atom), 0u);
  EXPECT_EQ(list->recordSize, 0u) << "record memory stays readable; the stale handle fails";
  EXPECT_EQ(list->self, nullptr);
  EXPECT_EQ(kzDmFreeList(list), DM_ERR_BAD_LIST) << "a second release";
}

// Any position in the chain: the back links of the neighbours stay right, so
// later releases of the neighbours unlink them correctly too.
TEST(FreeList, UnlinksFromAnyPositionWithoutDisturbingTheOthers) {
  for (int victim = 0; victim < 4; ++victim) {
    SCOPED_TRACE("releasing list " + std::to_string(victim) + " of 4, oldest first");
    std::vector<ListHandle> lists(4);
    for (ListHandle &l : lists) ASSERT_EQ(kzDmCreateList(&l, 0, nullptr, nullptr), DM_OK);
    ASSERT_EQ(kzDmFreeList(lists[victim]), DM_OK);
    std::vector<ListHandle> expected;
    for (int i = 3; i >= 0; --i) {
      if (i != victim) expected.push_back(lists[i]);
    }
    EXPECT_EQ(registeredLists(), expected);
    // The rest go in an order that exercises first, middle and last.
    for (int i : {1, 3, 0, 2}) {
      if (i != victim) {
        ASSERT_EQ(kzDmFreeList(lists[i]), DM_OK);
      }
    }
    EXPECT_TRUE(registeredLists().empty());
    EXPECT_EQ(kz::common::moduleState().listRegistry, nullptr);
  }
}

// A record that passes the handle check but was never linked, or no longer
// is: a stale list whose two identity words were written back.
TEST(FreeList, RecordNotInTheRegistryIsRefusedAndNothingChanges) {
  // Keeps the registry non-empty, so the refusal cannot rest on an empty chain, and gives the
  // comparison below a list that must survive.
  OwnedList keeper;
  ListHandle stale = nullptr;
  ASSERT_EQ(kzDmCreateList(&stale, 0, nullptr, nullptr), DM_OK);
  ASSERT_EQ(kzDmFreeList(stale), DM_OK);
  // Writing to a released record relies on its memory staying accessible. Size and self are what a
  // release clears, so restoring both makes the handle look live although nothing links to it.
  stale->recordSize = sizeof(ListRecord);
  stale->self = stale;
  const std::vector<ListHandle> before = registeredLists();
  const std::size_t live = kz::memory::listRecords().liveCount();

  EXPECT_EQ(kzDmFreeList(stale), DM_ERR_BAD_LIST);
  EXPECT_EQ(registeredLists(), before);
  EXPECT_EQ(kz::memory::listRecords().liveCount(), live);
  EXPECT_EQ(stale->self, stale);
  // Returns the record to its released state, so the stale handle does not go on passing the
  // handle check after this test.
  stale->self = nullptr;
  stale->recordSize = 0;
}

// ---- Allocation failure -------------------------------------------------------

TEST(CreateList, RecordAllocationFailureLeavesNothingBehind) {
  const std::size_t live = kz::memory::listRecords().liveCount();
  const std::size_t references = kz::memory::atomReferences(0);
  ListRecord *const registryBefore = kz::common::moduleState().listRegistry;
  ListHandle list = kz::test::kListSentinel;
  kz::memory::fault::failAllocation(1, false);
  const DmStatus status = kzDmCreateList(&list, 0, "lists-fail-one", "lists-fail-two");
  kz::memory::fault::disarm();
  EXPECT_EQ(status, DM_ERR_LIST_ALLOC);
  EXPECT_EQ(list, kz::test::kListSentinel);
  EXPECT_EQ(kz::memory::listRecords().liveCount(), live);
  EXPECT_EQ(kz::common::moduleState().listRegistry, registryBefore);
  EXPECT_EQ(kz::memory::atomReferences(0), references) << "no atom reference left behind";
}

// Every allocation of a creation failed in turn, and all after it: either the
// record fails (209, nothing left) or only atoms are refused (success with
// those identifiers absent). Afterwards no reference remains.
TEST(CreateList, FailureAtEveryAllocationPoint) {
  const std::size_t live = kz::memory::listRecords().liveCount();
  const std::size_t referencesBefore = kz::memory::atomReferences(0);
  // Has no upper bound: the exit is the test at the bottom. If a creation made three allocations,
  // rounds 1 to 3 would each hit one, and round 4 would see 3 < 4 and stop.
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " and all after it fail");
    ListHandle list = kz::test::kListSentinel;
    kz::memory::fault::failAllocation(n, true);
    // The round number makes both texts new each time, so no round can reuse an atom from an
    // earlier one.
    const DmStatus status = kzDmCreateList(&list, 0, ("lists-sweep-a-" + std::to_string(n)).c_str(),
                                           ("lists-sweep-b-" + std::to_string(n)).c_str());
    const std::uint64_t seen = kz::memory::fault::allocationsSeen();
    kz::memory::fault::disarm();
    if (status == DM_ERR_LIST_ALLOC) {
      EXPECT_EQ(list, kz::test::kListSentinel);
      EXPECT_EQ(kz::memory::listRecords().liveCount(), live);
      EXPECT_EQ(kz::memory::atomReferences(0), referencesBefore);
      // Skips the exit test, since a failed record means the fault did fire in this round.
      continue;
    }
    ASSERT_EQ(status, DM_OK);
    char first[32], second[32];
    ASSERT_EQ(kzDmGetListIds(list, first, sizeof first, second, sizeof second), DM_OK);
    // Both sides must agree: a zero atom reads back as an empty string, and a kept one must not.
    EXPECT_EQ(list->idAtom1 == 0, first[0] == '\0');
    EXPECT_EQ(list->idAtom2 == 0, second[0] == '\0');
    // Each comparison adds 0 or 1, so with only the second identifier refused the total is one
    // above the start.
    EXPECT_EQ(kz::memory::atomReferences(0),
              referencesBefore + (list->idAtom1 != 0) + (list->idAtom2 != 0));
    ASSERT_EQ(kzDmFreeList(list), DM_OK);
    EXPECT_EQ(kz::memory::atomReferences(0), referencesBefore);
    EXPECT_EQ(kz::memory::listRecords().liveCount(), live);
    if (seen < n) break;  // no allocation point was left to fail
  }
}

}  // namespace
