// Process-table entries written by a hostile process: an entry that names
// a live process which never attached (pid 1, say), with no start time or
// a wrong one, holding buffers and locks. The watching threads must see it
// for what it is and give back what it "holds"; and while a lock stays
// held by something that looks alive, the return of another dead process's
// buffers must not hold up the repair of the locks of every later one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kzmem32_share.h"
#include "segment_layout.h"
#include "segment_view.h"
#include "share_support.h"

namespace {

using kztest::ShareTest;
using kztest::View;
using namespace kzshare;

template <typename T>
void store(T &field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// Field 22 of /proc/PID/stat, 0 when unreadable.
uint64_t startTimeOf(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE *f = std::fopen(path, "r");
  if (!f) return 0;
  char text[1024] = {};
  const size_t got = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[got] = '\0';
  const char *p = std::strrchr(text, ')');
  if (!p) return 0;
  ++p;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  return std::strtoull(p, nullptr, 10);
}

// The pid of a process that has ended and been reaped.
pid_t deadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

// Make entry i of the table name pid with this start time and generation;
// the start time written for the claim of startGeneration (by default this
// one's).
void forgeEntry(View &v, uint32_t i, pid_t pid, uint32_t generation, uint64_t startTime,
                int64_t startGeneration = -1) {
  store(v.entry(i).startTime, startTime);
  store(v.entry(i).startGeneration,
        startGeneration < 0 ? uint64_t{generation} : static_cast<uint64_t>(startGeneration));
  store(v.entry(i).word, (uint64_t{generation} << 32) | static_cast<uint32_t>(pid));
}

uint32_t forgedOwner(uint32_t i, uint32_t generation) {
  return (i + 1) | ((generation & 0x7FFFFFu) << 8);
}

enum class Start {
  kWrong,         // a start time that is not the process's
  kNone,          // left 0, as between a claim and its write
  kEarlierClaim,  // the process's true one, but written for an earlier claim of the entry
};

enum class Who {
  kGone,      // a pid that has ended
  kPid1,      // alive, and never attached
  kNegative,  // no pid at all: the word's low half read as a negative pid_t
};

struct Forgery {
  const char *what;
  Who who;
  Start start;
};
void PrintTo(const Forgery &forgery, std::ostream *out) { *out << forgery.what; }

class ShareForged : public ShareTest, public ::testing::WithParamInterface<Forgery> {};

// The only buffer and the free set's lock are "held" by the forged entry:
// an allocation that waits can succeed only once both are given back.
TEST_P(ShareForged, ForgedHolderLosesItsBuffersAndLocks) {
  const Forgery &f = GetParam();
  const std::string n = name();
  KzShareOptions o;
  kzShareInitOptions(&o);
  o.bufferCount = 1;
  o.bufferBytes = 4096;
  KzShareSegment *s = nullptr;
  ASSERT_EQ(kzShareCreate(n.c_str(), &o, &s), DM_OK);
  View v;
  ASSERT_TRUE(v.map(n, Shape{1, 4096, 1, KZ_SHARE_MAX_PROCESSES}));

  constexpr uint32_t kEntry = 10, kGeneration = 7;
  const pid_t pid = f.who == Who::kPid1 ? 1 : (f.who == Who::kGone ? deadPid() : -5);
  // pid 1's true start time written for this claim would make a live
  // holder, as a stopped process is: not a forgery anyone can tell.
  const uint64_t truth = startTimeOf(1);
  ASSERT_NE(truth, 0u);
  const uint64_t start =
      f.start == Start::kNone ? 0 : (f.start == Start::kWrong ? truth + 12345 : truth);
  // The entry first, so that no look sees the buffer held by nobody.
  forgeEntry(v, kEntry, pid, kGeneration, start,
             f.start == Start::kEarlierClaim ? kGeneration - 1 : kGeneration);
  store(v.ring(1).lock, forgedOwner(kEntry, kGeneration));
  store(v.slot(0).state, heldState(kEntry, kGeneration));

  BufferHandle b = nullptr;
  EXPECT_EQ(kzShareAllocBuffer(s, 1, 5000, &b), DM_OK);
  if (b) {
    EXPECT_EQ(kzDmFreeBuffer(b), DM_OK);
  }
  EXPECT_EQ(kzShareDetach(s), DM_OK);
}

INSTANTIATE_TEST_SUITE_P(Entries, ShareForged,
                         ::testing::Values(Forgery{"GonePid", Who::kGone, Start::kWrong},
                                           Forgery{"NegativePid", Who::kNegative, Start::kWrong},
                                           Forgery{"LivePidWrongStartTime", Who::kPid1,
                                                   Start::kWrong},
                                           Forgery{"LivePidNoStartTime", Who::kPid1, Start::kNone},
                                           Forgery{"LivePidStartTimeOfAnEarlierClaim", Who::kPid1,
                                                   Start::kEarlierClaim}),
                         [](const auto &info) { return std::string(info.param.what); });

// A dead process held many buffers while the ring they go back to is locked
// by a process that looks alive (pid 1 with its true start time, as a
// stopped holder would be); a second dead process held a list's lock. The
// list's lock is freed while the first one's buffers still wait, so a put
// that waits for it ends well within its timeout.
TEST_F(ShareTest, BlockedReturnDoesNotDelayAnotherDeathsLockRepair) {
  const std::string n = name();
  constexpr uint32_t kBuffers = 4096;
  KzShareOptions o;
  kzShareInitOptions(&o);
  o.bufferCount = kBuffers;
  o.bufferBytes = 8;
  KzShareSegment *s = nullptr;
  ASSERT_EQ(kzShareCreate(n.c_str(), &o, &s), DM_OK);
  View v;
  ASSERT_TRUE(v.map(n, Shape{kBuffers, 8, 1, KZ_SHARE_MAX_PROCESSES}));
  BufferHandle mine = nullptr;
  ASSERT_EQ(kzShareAllocBuffer(s, 1, 0, &mine), DM_OK);
  uint32_t mineIndex = 0;
  ASSERT_EQ(kzShareGetBufferIndex(s, mine, &mineIndex), DM_OK);

  const uint64_t pid1Start = startTimeOf(1);
  ASSERT_NE(pid1Start, 0u);
  constexpr uint32_t kHolder = 10, kLocker = 11, kListHolder = 12, kGeneration = 3;
  forgeEntry(v, kHolder, deadPid(), kGeneration, 1);
  forgeEntry(v, kLocker, 1, kGeneration, pid1Start);
  forgeEntry(v, kListHolder, deadPid(), kGeneration, 1);
  store(v.ring(1).lock, forgedOwner(kLocker, kGeneration));
  for (uint32_t i = 0; i < kBuffers; ++i)
    if (i != mineIndex) store(v.slot(i).state, heldState(kHolder, kGeneration));
  store(v.ring(0).lock, forgedOwner(kListHolder, kGeneration));

  EXPECT_EQ(kzSharePut(s, 0, mine, 3000), DM_OK);

  // The free set's "holder" goes away: everything comes back.
  store(v.entry(kLocker).word, uint64_t{kGeneration} << 32);
  BufferHandle again = nullptr;
  EXPECT_EQ(kzShareAllocBuffer(s, 1, 30000, &again), DM_OK);
  if (again) {
    EXPECT_EQ(kzDmFreeBuffer(again), DM_OK);
  }
  BufferHandle back = nullptr;
  if (kzShareTake(s, 0, 0, &back) == DM_OK) {
    EXPECT_EQ(kzDmFreeBuffer(back), DM_OK);
  }
  EXPECT_EQ(kzShareDetach(s), DM_OK);
}

}  // namespace
