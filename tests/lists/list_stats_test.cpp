// kzDmGetListStats: the counters against sequences of queue operations on
// both sides, a reset taken together with its read, exact sums while 4 + 4
// threads hammer one list and a reader resets it meanwhile, and the rules of
// structSize and of refused calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/struct_size.h"
#include "kzmem32.h"
#include "list_test_support.h"

namespace {

using kz::test::OwnedList;

KzDmListStats readStats(ListHandle list, int32_t reset = 0) {
  KzDmListStats stats;
  std::memset(&stats, 0xEE, sizeof stats);
  stats.structSize = sizeof stats;
  EXPECT_EQ(kzDmGetListStats(list, &stats, reset), DM_OK);
  return stats;
}

// The counters as one comparable row; count, peak and waiting first.
struct Expected {
  uint32_t count, peakCount, waiting;
  uint64_t appended[2], taken[2], foundEmpty[2], waits;
};

void expectStats(const KzDmListStats &stats, const Expected &expected) {
  EXPECT_EQ(stats.structSize, sizeof(KzDmListStats));
  EXPECT_EQ(stats.count, expected.count);
  EXPECT_EQ(stats.peakCount, expected.peakCount);
  EXPECT_EQ(stats.waiting, expected.waiting);
  for (int side = 0; side < 2; ++side) {
    EXPECT_EQ(stats.appended[side], expected.appended[side]) << "side " << side;
    EXPECT_EQ(stats.taken[side], expected.taken[side]) << "side " << side;
    EXPECT_EQ(stats.foundEmpty[side], expected.foundEmpty[side]) << "side " << side;
  }
  EXPECT_EQ(stats.waits, expected.waits);
}

// ---- Sequences of operations -------------------------------------------------

// a: application, d: driver. P put, T take, W a waiting take of 20 ms
// (found empty after its time when nothing is queued), Z a waiting take
// with a timeout of 0 (a plain take), R a read with reset.
struct Sequence {
  const char *name;
  const char *steps;  // pairs: side letter and operation letter
  Expected expected;
};

const Sequence kSequences[] = {
    {"fresh", "", {0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0}},
    {"one_application_put", "aP", {1, 1, 0, {1, 0}, {0, 0}, {0, 0}, 0}},
    {"put_then_driver_take", "aPdT", {0, 1, 0, {1, 0}, {0, 1}, {0, 0}, 0}},
    {"driver_round_trip", "aPdTdPaT", {0, 1, 0, {1, 1}, {1, 1}, {0, 0}, 0}},
    {"empty_takes_by_side", "aTdTdTaZ", {0, 0, 0, {0, 0}, {0, 0}, {2, 2}, 0}},
    {"peak_is_the_most_at_once", "aPaPaPaTaTaP", {2, 3, 0, {4, 0}, {2, 0}, {0, 0}, 0}},
    {"a_wait_that_times_out", "aW", {0, 0, 0, {0, 0}, {0, 0}, {1, 0}, 1}},
    {"a_driver_wait_that_times_out", "dW", {0, 0, 0, {0, 0}, {0, 0}, {0, 1}, 1}},
    {"a_waiting_take_that_finds_a_buffer_does_not_wait",
     "aPdW",
     {0, 1, 0, {1, 0}, {0, 1}, {0, 0}, 0}},
    {"reset_zeroes_and_keeps_the_count_as_peak",
     "aPaPdTdTaTaPaPaPaR",
     {3, 3, 0, {0, 0}, {0, 0}, {0, 0}, 0}},
    {"counting_goes_on_after_a_reset", "aPaPaRaPdTdTdTdT", {0, 3, 0, {1, 0}, {0, 3}, {0, 1}, 0}},
    {"reset_clears_the_waits", "aWdWaR", {0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0}},
};

// The case's name, which the test's name already carries: without it the
// parameter is printed as its raw bytes, which differ from build to build.
void PrintTo(const Sequence &sequence, std::ostream *out) { *out << sequence.name; }

class ListStatsSequences : public ::testing::TestWithParam<Sequence> {
 protected:
  // Every buffer of the test comes back to the application through the
  // list, and is released.
  void TearDown() override {
    for (BufferHandle buffer : driver_)
      EXPECT_EQ(drvDmPutBufferToListForDriver(list_, buffer), DM_OK);
    for (BufferHandle taken = nullptr; kzDmGetBufferFromList(list_, &taken) == DM_OK && taken;) {
      application_.push_back(taken);
    }
    for (BufferHandle buffer : application_) EXPECT_EQ(kzDmFreeBuffer(buffer), DM_OK);
  }

  void run(const char *steps) {
    for (const char *step = steps; step[0] != '\0'; step += 2) {
      const bool driver = step[0] == 'd';
      std::vector<BufferHandle> &held = driver ? driver_ : application_;
      BufferHandle taken = nullptr;
      switch (step[1]) {
        case 'P': {
          BufferHandle buffer = nullptr;
          if (held.empty()) {
            ASSERT_FALSE(driver) << "the driver holds nothing to put";
            ASSERT_EQ(kzDmAllocBuffer(0, 4, &buffer), DM_OK);
          } else {
            buffer = held.back();
            held.pop_back();
          }
          ASSERT_EQ(driver ? drvDmPutBufferToListForDriver(list_, buffer)
                           : kzDmPutBufferToList(list_, buffer),
                    DM_OK);
          continue;
        }
        case 'T':
          ASSERT_EQ(driver ? drvDmGetBufferFromListForDriver(list_, &taken)
                           : kzDmGetBufferFromList(list_, &taken),
                    DM_OK);
          break;
        case 'W':
          ASSERT_EQ(driver ? drvDmWaitBufferFromListForDriver(list_, 20, &taken)
                           : kzDmWaitBufferFromList(list_, 20, &taken),
                    DM_OK);
          break;
        case 'Z':
          ASSERT_EQ(driver ? drvDmWaitBufferFromListForDriver(list_, 0, &taken)
                           : kzDmWaitBufferFromList(list_, 0, &taken),
                    DM_OK);
          break;
        case 'R':
          readStats(list_, 1);
          continue;
        default:
          FAIL() << "unknown step " << step;
      }
      if (taken != nullptr) held.push_back(taken);
    }
  }

  OwnedList list_{"stats"};
  std::vector<BufferHandle> application_, driver_;
};

TEST_P(ListStatsSequences, CountsAreThoseOfTheSteps) {
  ASSERT_NE(list_.get(), nullptr);
  run(GetParam().steps);
  expectStats(readStats(list_), GetParam().expected);
  // A read without reset changes nothing.
  expectStats(readStats(list_), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Steps, ListStatsSequences, ::testing::ValuesIn(kSequences),
                         [](const auto &info) { return std::string(info.param.name); });

// The read that resets returns the counts from before the reset.
TEST(ListStats, TheResettingReadReturnsWhatItCleared) {
  OwnedList list;
  kz::test::OwnedBuffer buffer;
  BufferHandle taken = nullptr;
  ASSERT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
  ASSERT_EQ(drvDmGetBufferFromListForDriver(list, &taken), DM_OK);
  ASSERT_EQ(drvDmGetBufferFromListForDriver(list, &taken), DM_OK);
  ASSERT_EQ(taken, nullptr);
  expectStats(readStats(list, 1), {0, 1, 0, {1, 0}, {0, 1}, {0, 1}, 0});
  expectStats(readStats(list), {0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0});
  BufferHandle back = buffer.get();
  ASSERT_EQ(drvDmPutBufferToListForDriver(list, back), DM_OK);
  ASSERT_EQ(kzDmGetBufferFromList(list, &back), DM_OK);
}

// The counters go with the list: a list made in the slot of a released one
// that had counted on both sides, the appends' and the takes', starts at 0.
TEST(ListStats, AListInTheSlotOfAReleasedOneStartsAtZero) {
  ListHandle old = nullptr;
  ASSERT_EQ(kzDmCreateList(&old, 0, nullptr, nullptr), DM_OK);
  {
    kz::test::OwnedBuffer buffer;
    BufferHandle taken = nullptr;
    ASSERT_EQ(kzDmPutBufferToList(old, buffer), DM_OK);
    ASSERT_EQ(drvDmGetBufferFromListForDriver(old, &taken), DM_OK);
    ASSERT_EQ(drvDmGetBufferFromListForDriver(old, &taken), DM_OK);
    ASSERT_EQ(kzDmGetBufferFromList(old, &taken), DM_OK);
    BufferHandle back = buffer.get();
    ASSERT_EQ(drvDmPutBufferToListForDriver(old, back), DM_OK);
    ASSERT_EQ(kzDmGetBufferFromList(old, &back), DM_OK);
  }
  expectStats(readStats(old), {0, 1, 0, {1, 1}, {1, 1}, {1, 1}, 0});
  ASSERT_EQ(kzDmFreeList(old), DM_OK);
  // The slot serves again once enough later releases have kept it out of use.
  ListHandle list = nullptr;
  for (int round = 0; round < 100'000 && list != old; ++round) {
    if (list != nullptr) {
      ASSERT_EQ(kzDmFreeList(list), DM_OK);
    }
    ASSERT_EQ(kzDmCreateList(&list, 0, nullptr, nullptr), DM_OK);
  }
  ASSERT_EQ(list, old) << "the released slot serves a new list";
  expectStats(readStats(list), {0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0});
  ASSERT_EQ(kzDmFreeList(list), DM_OK);
}

// A thread asleep in a waiting take is seen as waiting, and its wait counted.
TEST(ListStats, ASleepingTakeIsWaitingAndCounted) {
  OwnedList list;
  kz::test::OwnedBuffer buffer;
  BufferHandle taken = nullptr;
  std::thread waiter(
      [&] { EXPECT_EQ(drvDmWaitBufferFromListForDriver(list, DM_WAIT_FOREVER, &taken), DM_OK); });
  KzDmListStats stats = readStats(list);
  while (stats.waiting == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stats = readStats(list);
  }
  expectStats(stats, {0, 0, 1, {0, 0}, {0, 0}, {0, 0}, 1});
  ASSERT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
  waiter.join();
  ASSERT_EQ(taken, buffer.get());
  expectStats(readStats(list), {0, 1, 0, {1, 0}, {0, 1}, {0, 0}, 1});
  ASSERT_EQ(drvDmPutBufferToListForDriver(list, taken), DM_OK);
  ASSERT_EQ(kzDmGetBufferFromList(list, &taken), DM_OK);
}

// ---- Many threads --------------------------------------------------------------

// Four application and four driver threads take from one list (plain takes,
// and now and then a waiting one) and put back what they took, many finding
// it empty; a ninth thread reads and resets meanwhile. The sums of the resetting reads and of a
// last read are what the threads counted themselves: no update lost, none counted twice.
TEST(ListStats, CountsStayExactUnderFourAndFourThreadsAndResets) {
  OwnedList list;
  constexpr int kBuffers = 6;
  constexpr int kRounds = 20000;
  std::vector<BufferHandle> buffers(kBuffers);
  for (BufferHandle &buffer : buffers) {
    ASSERT_EQ(kzDmAllocBuffer(0, 4, &buffer), DM_OK);
    ASSERT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
  }
  struct Tally {
    uint64_t appended = 0, taken = 0, empty = 0;
  };
  Tally tallies[8];
  std::atomic<bool> done{false};
  KzDmListStats sum{};
  uint32_t highestPeak = 0;
  std::thread reader([&] {
    while (!done.load()) {
      const KzDmListStats read = readStats(list, 1);
      for (int side = 0; side < 2; ++side) {
        sum.appended[side] += read.appended[side];
        sum.taken[side] += read.taken[side];
        sum.foundEmpty[side] += read.foundEmpty[side];
      }
      if (read.peakCount > highestPeak) highestPeak = read.peakCount;
      EXPECT_LE(read.count, static_cast<uint32_t>(kBuffers));
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const bool driver = t % 2 == 1;
      Tally &tally = tallies[t];
      for (int round = 0; round < kRounds; ++round) {
        BufferHandle taken = nullptr;
        // Now and then a waiting take, which may sleep and then take or run
        // out of time: counted as a take or as an empty one all the same.
        const bool waiting = round % 16 == 0;
        if (waiting) {
          EXPECT_EQ(driver ? drvDmWaitBufferFromListForDriver(list, 1, &taken)
                           : kzDmWaitBufferFromList(list, 1, &taken),
                    DM_OK);
        } else {
          EXPECT_EQ(driver ? drvDmGetBufferFromListForDriver(list, &taken)
                           : kzDmGetBufferFromList(list, &taken),
                    DM_OK);
        }
        if (taken == nullptr) {
          ++tally.empty;
          continue;
        }
        ++tally.taken;
        EXPECT_EQ(
            driver ? drvDmPutBufferToListForDriver(list, taken) : kzDmPutBufferToList(list, taken),
            DM_OK);
        ++tally.appended;
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  done.store(true);
  reader.join();
  const KzDmListStats last = readStats(list);
  Tally bySide[2];
  for (int t = 0; t < 8; ++t) {
    bySide[t % 2].appended += tallies[t].appended;
    bySide[t % 2].taken += tallies[t].taken;
    bySide[t % 2].empty += tallies[t].empty;
  }
  bySide[0].appended += kBuffers;  // the first puts, before any reset
  for (int side = 0; side < 2; ++side) {
    EXPECT_EQ(sum.appended[side] + last.appended[side], bySide[side].appended) << side;
    EXPECT_EQ(sum.taken[side] + last.taken[side], bySide[side].taken) << side;
    EXPECT_EQ(sum.foundEmpty[side] + last.foundEmpty[side], bySide[side].empty) << side;
  }
  EXPECT_EQ(last.count, static_cast<uint32_t>(kBuffers));
  EXPECT_LE(highestPeak, static_cast<uint32_t>(kBuffers));
  for (int i = 0; i < kBuffers; ++i) {
    BufferHandle taken = nullptr;
    ASSERT_EQ(kzDmGetBufferFromList(list, &taken), DM_OK);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(kzDmFreeBuffer(taken), DM_OK);
  }
}

// ---- structSize and refusals ------------------------------------------------------

// A caller compiled against a later header: its struct is longer.
struct LaterListStats {
  KzDmListStats known;
  uint64_t later[3];
};

TEST(ListStats, StructSizeRules) {
  OwnedList list;
  kz::test::OwnedBuffer buffer;
  ASSERT_EQ(kzDmPutBufferToList(list, buffer), DM_OK);
  struct Case {
    const char *name;
    uint32_t structSize;
    DmStatus status;
  };
  const Case cases[] = {{"zero", 0, DM_ERR_BAD_ARGUMENT},
                        {"only_the_size_field", 4, DM_ERR_BAD_ARGUMENT},
                        {"one_byte_short", sizeof(KzDmListStats) - 1, DM_ERR_BAD_ARGUMENT},
                        {"exact", sizeof(KzDmListStats), DM_OK},
                        {"a_later_header", sizeof(LaterListStats), DM_OK}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LaterListStats stats;
    std::memset(&stats, 0xAB, sizeof stats);
    stats.known.structSize = c.structSize;
    LaterListStats before = stats;
    ASSERT_EQ(kzDmGetListStats(list, &stats.known, 0), c.status);
    if (c.status != DM_OK) {
      EXPECT_EQ(std::memcmp(&stats, &before, sizeof stats), 0) << "a refused call wrote";
      continue;
    }
    EXPECT_EQ(stats.known.structSize, c.structSize) << "structSize is the caller's";
    EXPECT_EQ(stats.known.count, 1u);
    EXPECT_EQ(stats.known.appended[0], 1u);
    EXPECT_EQ(stats.known.waits, 0u);
    EXPECT_EQ(std::memcmp(stats.later, before.later, sizeof stats.later), 0)
        << "fields this version does not know were written";
  }
  BufferHandle taken = nullptr;
  ASSERT_EQ(kzDmGetBufferFromList(list, &taken), DM_OK);
}

TEST(ListStats, RefusedHandlesAndStorage) {
  KzDmListStats stats;
  std::memset(&stats, 0xCD, sizeof stats);
  stats.structSize = sizeof stats;
  const KzDmListStats before = stats;
  kz::test::OwnedBuffer buffer;
  ListHandle released = nullptr;
  ASSERT_EQ(kzDmCreateList(&released, 0, nullptr, nullptr), DM_OK);
  ASSERT_EQ(kzDmFreeList(released), DM_OK);
  const ListHandle refused[] = {nullptr, released, reinterpret_cast<ListHandle>(buffer.get())};
  for (ListHandle list : refused) {
    EXPECT_EQ(kzDmGetListStats(list, &stats, 1), DM_ERR_BAD_LIST);
    EXPECT_EQ(kzDmGetListStats(list, nullptr, 0), DM_ERR_BAD_LIST) << "the handle is checked first";
  }
  EXPECT_EQ(std::memcmp(&stats, &before, sizeof stats), 0);
  OwnedList list;
  EXPECT_EQ(kzDmGetListStats(list, nullptr, 0), DM_ERR_BAD_ARGUMENT);
}

// The rule a later version keeps for an older caller: only the fields of the
// caller's size are filled.
TEST(StructSize, AnOlderCallersStructGetsOnlyItsOwnFields) {
  struct Older {
    uint32_t structSize;
    uint32_t first;
  };
  struct Later {
    uint32_t structSize;
    uint32_t first;
    uint64_t second;
  };
  struct {
    Older older;
    uint64_t beyond;
  } caller{{sizeof(Older), 0}, 0x1122334455667788u};
  const Later read{0xFFFFFFFFu, 7, 9};
  kz::common::fillStruct(reinterpret_cast<Later *>(&caller.older), read);
  EXPECT_EQ(caller.older.structSize, sizeof(Older));
  EXPECT_EQ(caller.older.first, 7u);
  EXPECT_EQ(caller.beyond, 0x1122334455667788u);
}

}  // namespace
