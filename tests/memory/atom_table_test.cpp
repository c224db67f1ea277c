// The atom table: references per string, exact matching, refusals that leave
// the table as it was, names cut to the caller's size, and key reuse.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "memory/memory.h"

namespace {

using kz::memory::addAtom;
using kz::memory::atomReferences;
using kz::memory::deleteAtom;
using kz::memory::getAtomName;
namespace fault = kz::memory::fault;

// Fills a buffer before a call, so a byte that still holds it afterwards was not written. None of
// the names read into such a buffer contains it.
constexpr char kCanary = '#';

// Builds the result from the returned count, not from the terminator, so a wrong count shows up as
// a wrong string. An unknown key copies nothing and gives "". The buffer must hold kMaxAtomLength
// characters and a terminator, or the longest name would come back cut.
std::string nameOf(std::uint16_t atom) {
  std::array<char, 300> buffer{};
  const std::uint32_t copied =
      getAtomName(atom, buffer.data(), static_cast<std::int32_t>(buffer.size()));
  return std::string(buffer.data(), copied);
}

bool untouched(const char *buffer, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (buffer[i] != kCanary) {
      return false;
    }
  }
  return true;
}

// Every test leaves the table empty, so each starts from an empty one.
class AtomTable : public ::testing::Test {
 protected:
  // Key 0 belongs to no atom: asking for its references gives the total over the whole table.
  void SetUp() override { ASSERT_EQ(atomReferences(0), 0u); }
  void TearDown() override {
    // A test that stops at a failed ASSERT may leave a failure armed, which would then hit the
    // next test's adds.
    fault::disarm();
    EXPECT_EQ(atomReferences(0), 0u) << "a test left references behind";
  }
};

TEST_F(AtomTable, APresentStringTakesOneMoreReferenceToTheSameKey) {
  const std::uint16_t first = addAtom("alpha");
  ASSERT_NE(first, 0);
  EXPECT_EQ(addAtom("alpha"), first);
  EXPECT_EQ(atomReferences(first), 2u);
  EXPECT_EQ(nameOf(first), "alpha");

  deleteAtom(first);
  EXPECT_EQ(atomReferences(first), 1u);
  EXPECT_EQ(nameOf(first), "alpha") << "the key lives while a reference is held";
  deleteAtom(first);
  EXPECT_EQ(atomReferences(first), 0u);
  EXPECT_EQ(nameOf(first), "");
}

TEST_F(AtomTable, StringsAreComparedExactly) {
  // Each text differs from "alpha" only in case, length or a trailing space, so folding, prefix
  // matching or trimming would merge two of them.
  const std::array<const char *, 5> texts = {"Alpha", "alpha", "alph", "alpha ", "alphA"};
  std::set<std::uint16_t> keys;
  for (const char *text : texts) {
    const std::uint16_t key = addAtom(text);
    ASSERT_NE(key, 0) << text;
    keys.insert(key);
    EXPECT_EQ(nameOf(key), text);
  }
  // Two texts sharing a key would shrink the set below five.
  EXPECT_EQ(keys.size(), texts.size());
  for (std::uint16_t key : keys) {
    deleteAtom(key);
  }
}

TEST_F(AtomTable, EmptyAndOverlongStringsAreRefused) {
  // The limit is inclusive: kMaxAtomLength characters are accepted below and one more is refused.
  const std::string longest(kz::memory::kMaxAtomLength, 'x');
  const std::string tooLong(kz::memory::kMaxAtomLength + 1, 'x');
  EXPECT_EQ(addAtom(""), 0);
  EXPECT_EQ(addAtom(tooLong.c_str()), 0);
  EXPECT_EQ(addAtom(nullptr), 0);
  EXPECT_EQ(atomReferences(0), 0u);

  const std::uint16_t key = addAtom(longest.c_str());
  ASSERT_NE(key, 0);
  EXPECT_EQ(nameOf(key), longest);
  deleteAtom(key);
}

TEST_F(AtomTable, NamesAreCutToTheSizeLessOneAndTerminated) {
  const std::uint16_t key = addAtom("identifier");  // 10 characters
  ASSERT_NE(key, 0);
  struct Row {
    std::int32_t size;
    const char *expected;
  };
  // The size counts the terminator: 5 leaves room for the four characters of "iden", 10 loses the
  // last letter, and 11 is the first size that fits the whole name.
  const Row rows[] = {{1, ""},           {2, "i"},           {5, "iden"},
                      {10, "identifie"}, {11, "identifier"}, {64, "identifier"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.size);
    // Larger than the largest size passed, 64, so a write past the given size still lands inside
    // the array and is seen.
    std::array<char, 80> buffer;
    buffer.fill(kCanary);
    const std::uint32_t copied = getAtomName(key, buffer.data(), row.size);
    EXPECT_EQ(copied, std::strlen(row.expected));
    EXPECT_STREQ(buffer.data(), row.expected);
    // The characters and their terminator are all that may change. With size 64 that is 11 bytes,
    // so the rest must not be padded either.
    const std::size_t written = copied + 1;
    EXPECT_TRUE(untouched(buffer.data() + written, buffer.size() - written));
  }
  // Below 1 there is no room even for the terminator, so nothing is written. INT32_MIN is the
  // value from which subtracting one would overflow.
  for (std::int32_t size : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(size);
    std::array<char, 16> buffer;
    buffer.fill(kCanary);
    EXPECT_EQ(getAtomName(key, buffer.data(), size), 0u);
    EXPECT_TRUE(untouched(buffer.data(), buffer.size()));
  }
  deleteAtom(key);
}

TEST_F(AtomTable, UnknownKeysReadNothingAndDropNothing) {
  const std::uint16_t kept = addAtom("kept");
  const std::uint16_t dropped = addAtom("dropped");
  ASSERT_NE(kept, 0);
  ASSERT_NE(dropped, 0);
  deleteAtom(dropped);

  // The value that means refusal, a key that was valid until its last reference went, and the
  // highest possible key.
  for (std::uint16_t unknown : {std::uint16_t{0}, dropped, std::uint16_t{0xFFFF}}) {
    SCOPED_TRACE(unknown);
    std::array<char, 16> buffer;
    buffer.fill(kCanary);
    EXPECT_EQ(getAtomName(unknown, buffer.data(), static_cast<std::int32_t>(buffer.size())), 0u);
    EXPECT_TRUE(untouched(buffer.data(), buffer.size()));
    deleteAtom(unknown);
    EXPECT_EQ(atomReferences(kept), 1u);
    // Deleting key 0 must not act on the whole table, although reading its references covers the
    // whole table.
    EXPECT_EQ(atomReferences(0), 1u);
  }
  deleteAtom(kept);
}

// Fails each allocation point of an add in turn: every refused add leaves
// no reference and no key behind, and the add that finally passes holds
// exactly one reference.
TEST_F(AtomTable, AnInjectedAllocationFailureRefusesTheAddAndChangesNothing) {
  const std::uint16_t present = addAtom("present");
  ASSERT_NE(present, 0);
  std::uint16_t key = 0;
  std::uint64_t nth = 1;
  // The bound ends the loop if adds keep failing. The increment also runs after the add that
  // passes, so an add that passes at once leaves nth at 2, and only a refusal takes it higher.
  for (; nth <= 10 && key == 0; ++nth) {
    fault::failAllocation(nth, false);
    key = addAtom("fresh");
    fault::disarm();
    if (key == 0) {
      // The one reference left is that of "present".
      EXPECT_EQ(atomReferences(0), 1u) << "failing allocation " << nth;
    }
  }
  ASSERT_NE(key, 0);
  EXPECT_GT(nth, 2u) << "the first allocation point was never consulted";
  EXPECT_EQ(atomReferences(key), 1u);
  EXPECT_EQ(nameOf(key), "fresh");

  // A present string needs no allocation and is still taken.
  fault::failAllocation(1, true);
  // This refusal shows that the failure is in force; the next add succeeds before it is disarmed.
  EXPECT_EQ(addAtom("other"), 0);
  EXPECT_EQ(addAtom("present"), present);
  fault::disarm();
  EXPECT_EQ(atomReferences(present), 2u);

  deleteAtom(present);
  deleteAtom(present);
  deleteAtom(key);
}

TEST_F(AtomTable, KeysNeverHandedOutServeBeforeADroppedOne) {
  const std::uint16_t dropped = addAtom("dropped");
  ASSERT_NE(dropped, 0);
  deleteAtom(dropped);
  std::vector<std::uint16_t> later;
  // A hundred adds come nowhere near using up the 16-bit keys, so none of them needs the dropped
  // one.
  for (int i = 0; i < 100; ++i) {
    later.push_back(addAtom(("later-" + std::to_string(i)).c_str()));
    ASSERT_NE(later.back(), 0);
    EXPECT_NE(later.back(), dropped) << "reused after " << i << " adds";
  }
  EXPECT_EQ(nameOf(dropped), "") << "a dropped key stays unknown";
  for (std::uint16_t key : later) deleteAtom(key);
}

// At unload the table gives its memory back, but only when no atom is
// referenced: a list still alive keeps its identifiers.
TEST_F(AtomTable, ItsMemoryGoesBackAtUnloadOnlyWhenNoAtomIsReferenced) {
  const std::uint16_t kept = addAtom("kept");
  const std::uint16_t dropped = addAtom("dropped");
  ASSERT_NE(kept, 0);
  ASSERT_NE(dropped, 0);
  deleteAtom(dropped);
  kz::memory::releaseAtomsIfUnused();
  EXPECT_EQ(nameOf(kept), "kept");
  EXPECT_EQ(atomReferences(kept), 1u);
  // This takes a second reference, hence the two deletes that follow.
  EXPECT_EQ(addAtom("kept"), kept) << "the kept atom is still found by its text";
  deleteAtom(kept);
  deleteAtom(kept);
  kz::memory::releaseAtomsIfUnused();
  EXPECT_EQ(nameOf(kept), "");
  const std::uint16_t fresh = addAtom("fresh");
  // Had the table kept its state, this add would get a key not handed out before, so key 1 shows
  // that the numbering restarted.
  EXPECT_EQ(fresh, 1) << "the table starts again as before its first add";
  deleteAtom(fresh);
}

TEST_F(AtomTable, AFullTableRefusesNewStringsAndReusesTheLongestFreeKeyFirst) {
  // Every 16-bit value except 0, which means refusal.
  constexpr std::size_t kKeys = 0xFFFF;
  std::vector<std::uint16_t> keys;
  keys.reserve(kKeys);
  for (std::size_t i = 0; i < kKeys; ++i) {
    const std::uint16_t key = addAtom(("atom-" + std::to_string(i)).c_str());
    ASSERT_NE(key, 0) << "refused after " << i << " keys";
    keys.push_back(key);
  }
  EXPECT_EQ(std::set<std::uint16_t>(keys.begin(), keys.end()).size(), kKeys);

  EXPECT_EQ(addAtom("one too many"), 0);
  EXPECT_EQ(atomReferences(0), kKeys);
  EXPECT_EQ(addAtom("atom-7"), keys[7]) << "a present string needs no new key";
  // Drops only the extra reference just taken; "atom-7" keeps its key and the table stays full.
  deleteAtom(keys[7]);

  // The later-added atom is freed first, so order of release and order of adding disagree and the
  // test can tell which one decides reuse.
  const std::uint16_t freedFirst = keys[1000];
  const std::uint16_t freedSecond = keys[10];
  deleteAtom(freedFirst);
  deleteAtom(freedSecond);

  // A refused add must not use up the free key.
  fault::failAllocation(1, true);
  EXPECT_EQ(addAtom("first new"), 0);
  fault::disarm();

  // Had the refused add consumed a free key, this one would get freedSecond.
  EXPECT_EQ(addAtom("first new"), freedFirst);
  EXPECT_EQ(addAtom("second new"), freedSecond);
  EXPECT_EQ(addAtom("third new"), 0);
  EXPECT_EQ(nameOf(freedFirst), "first new");
  EXPECT_EQ(nameOf(freedSecond), "second new");
  EXPECT_EQ(addAtom("atom-1000"), 0) << "the dropped string is gone with its key";

  // The two reused keys are still in the list, now held by the new strings with one reference
  // each, so one delete per key empties the table.
  for (std::uint16_t key : keys) {
    deleteAtom(key);
  }
}

TEST_F(AtomTable, ConcurrentAddsAndDeletesKeepCountsExact) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the elements are read after the joins, so no lock
  // is needed.
  std::array<int, kThreads> mismatches{};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int round = 0; round < kRounds; ++round) {
        // Sixteen texts per thread come round again and again, so the same strings are repeatedly
        // dropped and added anew while other threads change the table.
        const std::string own = "thread-" + std::to_string(t) + "-" + std::to_string(round % 16);
        const std::uint16_t shared = addAtom("shared");
        const std::uint16_t mine = addAtom(own.c_str());
        // Both references are still held here, so the names must read back whatever the other
        // threads delete. A lost or doubled count on "shared" would also show in the total checked
        // by TearDown.
        if (shared == 0 || mine == 0 || nameOf(shared) != "shared" || nameOf(mine) != own) {
          ++mismatches[t];
        }
        deleteAtom(mine);
        deleteAtom(shared);
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  }
}

}  // namespace
