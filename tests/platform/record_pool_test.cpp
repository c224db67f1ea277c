// The record pool: zero-filled slots, released places kept out of use for a
// while, hidden words beside the records, and the bounds test of the handle
// checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "kzmem32.h"
#include "platform/platform.h"

namespace {

using kz::platform::RecordPool;

// Every test here works on this one shared pool, so each gives back what it takes, and places
// released by one test may turn up in a later one.
RecordPool &pool() { return kz::platform::bufferRecords(); }

TEST(RecordPool, SlotsComeZeroFilledEvenWhenReused) {
  // Enough releases to pass the quarantine, so that places are reused.
  std::vector<void *> slots(3000);
  for (void *&slot : slots) {
    slot = pool().allocate();
    ASSERT_NE(slot, nullptr);
    // Dirties the whole slot, so that the zero check of the second pass cannot succeed merely
    // because the memory was never used.
    std::memset(slot, 0xCC, pool().slotSize());
  }
  for (void *slot : slots) pool().release(slot);
  for (void *&slot : slots) {
    slot = pool().allocate();
    ASSERT_NE(slot, nullptr);
    const auto *bytes = static_cast<const unsigned char *>(slot);
    ASSERT_TRUE(std::all_of(bytes, bytes + pool().slotSize(), [](unsigned char b) { return b == 0; }));
  }
  for (void *slot : slots) pool().release(slot);
}

TEST(RecordPool, TheLongestReleasedPlaceIsReusedFirstAndNotAtOnce) {
  std::vector<void *> slots(2048);
  for (void *&slot : slots) slot = pool().allocate();
  void *first = slots.front();
  for (void *slot : slots) pool().release(slot);
  // The first place released comes back before any released after it.
  std::vector<void *> again;
  void *reused = nullptr;
  // Allocations may first yield places that this test never held, so those are passed over until
  // one of its own comes back. After 4096 tries without one, reused stays null and the assertion
  // below fails.
  for (int i = 0; i < 4096 && reused == nullptr; ++i) {
    void *slot = pool().allocate();
    again.push_back(slot);
    const bool wasReleased = std::find(slots.begin(), slots.end(), slot) != slots.end();
    if (wasReleased) reused = slot;
  }
  // Released ahead of the assertions, since a failing ASSERT leaves the test at once and would
  // keep these slots live.
  for (void *slot : again) pool().release(slot);
  ASSERT_NE(reused, nullptr);
  EXPECT_EQ(reused, first);
}

TEST(RecordPool, ReleasedPlacesAreNotHandedOutImmediately) {
  void *slot = pool().allocate();
  pool().release(slot);
  std::vector<void *> next(100);
  for (void *&n : next) n = pool().allocate();
  EXPECT_EQ(std::count(next.begin(), next.end(), slot), 0);
  for (void *n : next) pool().release(n);
}

TEST(RecordPool, BoundsTestKnowsOnlyItsOwnSlots) {
  void *slot = pool().allocate();
  ASSERT_NE(slot, nullptr);
  EXPECT_TRUE(pool().isSlotStart(slot));
  // Lying inside the pool is not enough: an address 16 bytes into a record must be refused.
  EXPECT_FALSE(pool().isSlotStart(static_cast<char *>(slot) + 16));
  // Buffer and list records live in separate pools, so a handle of one kind does not pass as the
  // other.
  EXPECT_FALSE(kz::platform::listRecords().isSlotStart(slot));
  int local = 0;
  EXPECT_FALSE(pool().isSlotStart(&local));
  EXPECT_FALSE(pool().isSlotStart(nullptr));
  EXPECT_EQ(pool().offsetOf(&local), RecordPool::kNotInPool);
  pool().release(slot);
  // Released, the place is still the pool's: it stays readable.
  EXPECT_TRUE(pool().isSlotStart(slot));
}

TEST(RecordPool, HiddenWordsAreBesideTheRecordAndClearedOnRelease) {
  void *a = pool().allocate();
  void *b = pool().allocate();
  pool().hiddenWord(a) = 0x1234;
  pool().hiddenWord(b) = 0x5678;
  const auto *bytes = static_cast<const unsigned char *>(a);
  // The record still reads as all zeroes after 0x1234 was stored, so the hidden word lies outside
  // its slotSize() bytes.
  EXPECT_TRUE(std::all_of(bytes, bytes + pool().slotSize(), [](unsigned char x) { return x == 0; }));
  EXPECT_EQ(pool().hiddenWord(a), 0x1234u);
  EXPECT_EQ(pool().hiddenWord(b), 0x5678u);
  pool().release(a);
  EXPECT_EQ(pool().hiddenWord(a), 0u);
  pool().release(b);
}

TEST(RecordPool, CountsLiveSlotsAndHonoursInjectedFailures) {
  const std::size_t live = pool().liveCount();
  // Fails the first allocation only: the next one succeeds although the fault is still armed.
  kz::platform::fault::failAllocation(1, false);
  EXPECT_EQ(pool().allocate(), nullptr);
  void *slot = pool().allocate();
  kz::platform::fault::disarm();
  ASSERT_NE(slot, nullptr);
  // Two calls, one slot: the refused allocation must not be counted.
  EXPECT_EQ(pool().liveCount(), live + 1);
  pool().release(slot);
  EXPECT_EQ(pool().liveCount(), live);
}

}  // namespace
