// The share library between processes: a round trip of every fact and the
// samples, one producer and three consumers, a holder's death (its buffers
// come back while this process waits), a segment whose processes all died,
// and the fork child that is not attached.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kzmem32_share.h"
#include "segment_view.h"
#include "share_pattern.h"
#include "share_support.h"

namespace {

using kztest::exitedZero;
using kztest::Peer;
using kztest::ShareTest;
using kztest::View;

KzShareSegment *create(const std::string &name, uint32_t count, uint32_t bytes,
                       std::vector<const char *> lists, uint32_t reclaim = KZ_SHARE_NO_LIST) {
  KzShareOptions o;
  kzShareInitOptions(&o);
  o.bufferCount = count;
  o.bufferBytes = bytes;
  o.listCount = static_cast<uint32_t>(lists.size());
  o.listNames = lists.data();
  o.reclaimList = reclaim;
  KzShareSegment *s = nullptr;
  EXPECT_EQ(kzShareCreate(name.c_str(), &o, &s), DM_OK);
  return s;
}

uint32_t freeCount(KzShareSegment *s) {
  KzDmListStats st{};
  st.structSize = sizeof st;
  EXPECT_EQ(kzShareGetListStats(s, KZ_SHARE_FREE_LIST, &st, 0), DM_OK);
  return st.count;
}

struct RoundTrip {
  uint32_t width;
  uint32_t bytes;
};
// Printed by its width and size, so that a test's name carries no raw bytes.
void PrintTo(const RoundTrip &trip, std::ostream *out) {
  *out << "width " << trip.width << ", " << trip.bytes << " bytes";
}

class ShareRoundTrip : public ShareTest, public ::testing::WithParamInterface<RoundTrip> {};

// This process fills a buffer and puts it; the peer takes it, checks every
// fact and sample, writes others and puts it back; this process checks
// those. Both see the same memory: nothing is copied.
TEST_P(ShareRoundTrip, EveryFactAndSampleBothWays) {
  const RoundTrip row = GetParam();
  const std::string n = name();
  KzShareSegment *s = create(n, 2, row.bytes, {"to", "back"});
  ASSERT_NE(s, nullptr);
  BufferHandle b = nullptr;
  ASSERT_EQ(kzShareAllocBuffer(s, row.width, 0, &b), DM_OK);
  uint32_t max = 0;
  void *data = nullptr;
  kzDmGetMaxSamples(b, &max);
  kzDmGetBufferPtr(b, &data);
  const uint32_t valid = max - 1;
  kztest::fillPattern(data, row.width, valid, false);
  ASSERT_EQ(kzDmSetValidSamples(b, valid), DM_OK);
  const int32_t bits = static_cast<int32_t>(row.width * 8 - 3);
  ASSERT_EQ(drvDmSetDataBits(b, bits), DM_OK);
  ASSERT_EQ(kzDmSetExtraBytes(b, -77, 0x12345678), DM_OK);
  ASSERT_EQ(drvDmSetCurrentTDS(b), DM_OK);
  b->eCode = -9;
  TimeDateStamp t{};
  kzDmGetTimeDateStamp(b, &t);
  ASSERT_EQ(kzSharePut(s, 0, b, 1000), DM_OK);

  Peer peer;
  peer.start({"echo", n, std::to_string(row.width), std::to_string(valid), std::to_string(bits),
              "-77", std::to_string(0x12345678), "-9", std::to_string(t.year),
              std::to_string(t.month), std::to_string(t.day), std::to_string(t.hour),
              std::to_string(t.minute), std::to_string(t.second)});
  BufferHandle back = nullptr;
  ASSERT_EQ(kzShareTake(s, 1, 60000, &back), DM_OK);
  EXPECT_TRUE(exitedZero(peer.wait()));

  uint32_t w = 0, v = 0;
  int32_t gotBits = 0, e1 = 0, e2 = 0, code = 0;
  void *backData = nullptr;
  TimeDateStamp bt{};
  kzDmGetDataWidth(back, &w);
  kzDmGetValidSamples(back, &v);
  kzDmGetDataBits(back, &gotBits);
  kzDmGetExtraBytes(back, &e1, &e2);
  kzDmGetBufferECode(back, &code);
  kzDmGetTimeDateStamp(back, &bt);
  kzDmGetBufferPtr(back, &backData);
  EXPECT_EQ(w, row.width);
  EXPECT_EQ(v, valid / 2);
  EXPECT_EQ(gotBits, bits - 1);
  EXPECT_EQ(e1, ~-77);
  EXPECT_EQ(e2, ~0x12345678);
  EXPECT_EQ(code, -8);
  EXPECT_EQ(std::memcmp(&bt, &t, sizeof t), 0);
  EXPECT_EQ(backData, data);
  EXPECT_TRUE(kztest::checkPattern(backData, row.width, valid, true));
  EXPECT_EQ(kzDmFreeBuffer(back), DM_OK);
  EXPECT_EQ(freeCount(s), 2u);
  EXPECT_EQ(kzShareDetach(s), DM_OK);
}

INSTANTIATE_TEST_SUITE_P(Widths, ShareRoundTrip,
                         ::testing::Values(RoundTrip{1, 4096}, RoundTrip{2, 1 << 20},
                                           RoundTrip{4, (1 << 20) + 12}, RoundTrip{8, 64u << 20}),
                         [](const auto &info) {
                           return "width" + std::to_string(info.param.width) + "_" +
                                  std::to_string(info.param.bytes) + "bytes";
                         });

// One producer and three consumers, each a process of its own: every number
// arrives exactly once, undamaged, and every buffer is free at the end.
TEST_F(ShareTest, OneProducerThreeConsumersLoseAndRepeatNothing) {
  const uint64_t count = kztest::envCount("KZMEM32_SHARE_HANDOVERS", 1'000'000);
  const std::string n = name();
  KzShareSegment *s = create(n, 16, 4096, {"filled"});
  ASSERT_NE(s, nullptr);
  const int seenFd = memfd_create("seen", 0);
  ASSERT_GE(seenFd, 0);
  ASSERT_EQ(ftruncate(seenFd, static_cast<off_t>(count)), 0);

  Peer consumers[3];
  for (Peer &c : consumers) c.start({"consume", n, std::to_string(seenFd)}, {seenFd});
  Peer producer;
  producer.start({"produce", n, std::to_string(count), "3"});
  EXPECT_TRUE(exitedZero(producer.wait()));
  for (Peer &c : consumers) EXPECT_TRUE(exitedZero(c.wait()));

  void *map = mmap(nullptr, count, PROT_READ, MAP_SHARED, seenFd, 0);
  ASSERT_NE(map, MAP_FAILED);
  const auto *seen = static_cast<const uint8_t *>(map);
  uint64_t lost = 0, repeated = 0;
  for (uint64_t i = 0; i < count; ++i) {
    lost += seen[i] == 0;
    repeated += seen[i] > 1;
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(repeated, 0u);
  munmap(map, count);
  close(seenFd);

  KzDmListStats st{};
  st.structSize = sizeof st;
  ASSERT_EQ(kzShareGetListStats(s, 0, &st, 0), DM_OK);
  EXPECT_EQ(st.appended[0], count + 3);
  EXPECT_EQ(st.taken[0], count + 3);
  EXPECT_EQ(st.count, 0u);
  EXPECT_EQ(freeCount(s), 16u);
  EXPECT_EQ(kzShareDetach(s), DM_OK);
}

// A holder of every buffer dies while this process waits in an allocation:
// the wait ends with one of the dead holder's buffers.
TEST_F(ShareTest, ADeadHoldersBuffersComeBackToAWaitingTaker) {
  const std::string n = name();
  KzShareSegment *s = create(n, 4, 4096, {"a"});
  ASSERT_NE(s, nullptr);
  Peer holder;
  holder.start({"hold", n, "4"});
  ASSERT_TRUE(holder.expect("held"));
  EXPECT_EQ(freeCount(s), 0u);
  for (const KzShareBufferPlace &p : kztest::census(s)) {
    EXPECT_EQ(p.place, KZ_SHARE_PLACE_HELD);
    EXPECT_EQ(p.pid, holder.pid());
    EXPECT_NE(p.startTime, 0u);
  }
  BufferHandle none = nullptr;
  EXPECT_EQ(kzShareAllocBuffer(s, 1, 0, &none), KZ_SHARE_ERR_TIMEOUT);

  const int64_t killed = kztest::nowNs();
  holder.kill();
  BufferHandle b = nullptr;
  ASSERT_EQ(kzShareAllocBuffer(s, 1, 10000, &b), DM_OK);
  const int64_t took = kztest::nowNs() - killed;
  holder.wait();
  RecordProperty("recovery_us", std::to_string(took / 1000));
  EXPECT_EQ(kzDmFreeBuffer(b), DM_OK);
  ASSERT_GE(kztest::waitUntilNoneHeld(s, 10000, killed), 0);
  EXPECT_EQ(freeCount(s), 4u);
  for (const KzShareBufferPlace &p : kztest::census(s)) EXPECT_EQ(p.place, KZ_SHARE_PLACE_FREE);
  EXPECT_EQ(kzShareDetach(s), DM_OK);
}

// With a reclaim list, a dead holder's buffers go there, marked, with the
// facts they had, for a survivor to look at.
TEST_F(ShareTest, ADeadHoldersBuffersGoToTheReclaimList) {
  const std::string n = name();
  KzShareSegment *s = create(n, 3, 4096, {"work", "dead"}, 1);
  ASSERT_NE(s, nullptr);
  Peer holder;
  holder.start({"hold", n, "2"});
  ASSERT_TRUE(holder.expect("held"));
  const int64_t killed = kztest::nowNs();
  holder.kill();
  holder.wait();
  ASSERT_GE(kztest::waitUntilNoneHeld(s, 10000, killed), 0);
  size_t marked = 0;
  for (const KzShareBufferPlace &p : kztest::census(s)) {
    if (p.place == KZ_SHARE_PLACE_LIST) {
      EXPECT_EQ(p.list, 1u);
      EXPECT_EQ(p.reclaimed, 1u);
      ++marked;
    } else {
      EXPECT_EQ(p.place, KZ_SHARE_PLACE_FREE);
      EXPECT_EQ(p.reclaimed, 0u);
    }
  }
  EXPECT_EQ(marked, 2u);
  BufferHandle first = nullptr, second = nullptr;
  ASSERT_EQ(kzShareTake(s, 1, 10000, &first), DM_OK);
  ASSERT_EQ(kzShareTake(s, 1, 10000, &second), DM_OK);
  EXPECT_EQ(freeCount(s), 1u);
  EXPECT_EQ(kzDmFreeBuffer(first), DM_OK);
  ASSERT_EQ(kzSharePut(s, 1, second, 0), DM_OK);
  size_t reclaimed = 0;
  for (const KzShareBufferPlace &p : kztest::census(s)) reclaimed += p.reclaimed;
  // The one put back by a live process is no longer marked; the one freed
  // went free unmarked.
  EXPECT_EQ(reclaimed, 0u);
  ASSERT_EQ(kzShareTake(s, 1, 0, &second), DM_OK);
  EXPECT_EQ(kzDmFreeBuffer(second), DM_OK);
  EXPECT_EQ(kzShareDetach(s), DM_OK);
}

// A live process stopped (SIGSTOP) while it holds the free set's lock: every
// call that needs the lock costs its timeout and no more, a free leaves its
// return to the watching thread, and once the holder dies all is whole.
TEST_F(ShareTest, ALockHeldByAStoppedProcessCostsOnlyTheTimeout) {
  const std::string n = name();
  KzShareSegment *s = create(n, 4, 4096, {"a"});
  ASSERT_NE(s, nullptr);
  BufferHandle mine = nullptr;
  ASSERT_EQ(kzShareAllocBuffer(s, 1, 0, &mine), DM_OK);
  Peer holder;
  holder.start({"hold", n, "1"});
  ASSERT_TRUE(holder.expect("held"));
  holder.kill(SIGSTOP);
  // The stopped process holds the lock as its own owner word says it would.
  View v;
  ASSERT_TRUE(v.map(n, kzshare::Shape{4, 4096, 1, KZ_SHARE_MAX_PROCESSES}));
  const int entry = v.entryOf(holder.pid());
  ASSERT_GE(entry, 0);
  uint32_t *lock = &v.ring(v.layout.freeRing()).lock;
  uint32_t expected = 0;
  ASSERT_TRUE(__atomic_compare_exchange_n(lock, &expected,
                                          v.ownerWord(static_cast<uint32_t>(entry)), false,
                                          __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));

  for (uint32_t timeoutMs : {0u, 1u, 50u}) {
    SCOPED_TRACE(timeoutMs);
    BufferHandle b = nullptr;
    const int64_t start = kztest::nowNs();
    EXPECT_EQ(kzShareAllocBuffer(s, 1, timeoutMs, &b), KZ_SHARE_ERR_TIMEOUT);
    const int64_t took = kztest::nowNs() - start;
    EXPECT_GE(took, int64_t{timeoutMs} * 1'000'000);
    EXPECT_LT(took, int64_t{timeoutMs} * 1'000'000 + 1'500'000'000);
    EXPECT_EQ(b, nullptr);
  }
  // A free cannot wait: the buffer's handle goes, and the buffer stays this
  // process's until the watching thread has given it back.
  EXPECT_EQ(kzDmFreeBuffer(mine), DM_OK);
  EXPECT_EQ(kzShareDetach(s), KZ_SHARE_ERR_IN_USE);

  holder.kill(SIGKILL);
  holder.wait();
  BufferHandle b = nullptr;
  ASSERT_EQ(kzShareAllocBuffer(s, 1, 10000, &b), DM_OK);
  EXPECT_EQ(kzDmFreeBuffer(b), DM_OK);
  ASSERT_GE(kztest::waitUntilNoneHeld(s, 10000, kztest::nowNs()), 0);
  EXPECT_EQ(freeCount(s), 4u);
  EXPECT_EQ(kzShareDetach(s), DM_OK);
}

// Every process of a segment died holding buffers: create and attach both
// take the name over with nothing to clean up.
TEST_F(ShareTest, ASegmentWhoseProcessesAllDiedIsTakenOver) {
  for (const bool byCreate : {true, false}) {
    SCOPED_TRACE(byCreate ? "create" : "attach");
    const std::string n = name();
    Peer creator;
    creator.start({"create-hold", n, "3"});
    ASSERT_TRUE(creator.expect("held"));
    KzShareSegment *s = nullptr;
    const char *names[] = {"a", "b"};
    KzShareOptions o;
    kzShareInitOptions(&o);
    o.bufferCount = 3;
    o.bufferBytes = 4096;
    o.listCount = 2;
    o.listNames = names;
    EXPECT_EQ(kzShareCreate(n.c_str(), &o, &s), KZ_SHARE_ERR_EXISTS) << "its creator lives";
    creator.kill();
    creator.wait();
    if (byCreate) {
      o.bufferCount = 5;
      ASSERT_EQ(kzShareCreate(n.c_str(), &o, &s), DM_OK);
    } else {
      ASSERT_EQ(kzShareAttach(n.c_str(), &o, &s), DM_OK);
    }
    KzShareInfo info{};
    info.structSize = sizeof info;
    ASSERT_EQ(kzShareGetInfo(s, &info), DM_OK);
    EXPECT_EQ(info.attached, 1u);
    EXPECT_EQ(info.bufferCount, o.bufferCount);
    // Every buffer is free at once: the dead creator's were given back
    // before the call returned.
    EXPECT_EQ(freeCount(s), o.bufferCount);
    size_t reclaimed = 0;
    for (const KzShareBufferPlace &p : kztest::census(s)) {
      EXPECT_EQ(p.place, KZ_SHARE_PLACE_FREE);
      reclaimed += p.reclaimed;
    }
    EXPECT_EQ(reclaimed, byCreate ? 0u : 3u);
    BufferHandle b = nullptr;
    ASSERT_EQ(kzShareAllocBuffer(s, 1, 0, &b), DM_OK);
    ASSERT_EQ(kzSharePut(s, 0, b, 0), DM_OK);
    ASSERT_EQ(kzShareTake(s, 0, 0, &b), DM_OK);
    EXPECT_EQ(kzDmFreeBuffer(b), DM_OK);
    EXPECT_EQ(kzShareDetach(s), DM_OK);
  }
}

// A fork child of an attached process inherits its handles but is not
// attached: every call is refused, freeing its copy of a buffer leaves the
// segment alone, and it keeps nobody's lock on the name alive.
TEST_F(ShareTest, AForkChildIsNotAttached) {
  const std::string n = name();
  KzShareSegment *s = create(n, 2, 4096, {"a"});
  ASSERT_NE(s, nullptr);
  BufferHandle b = nullptr;
  ASSERT_EQ(kzShareAllocBuffer(s, 1, 0, &b), DM_OK);
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    BufferHandle other = nullptr;
    KzShareInfo info{};
    info.structSize = sizeof info;
    if (kzShareAllocBuffer(s, 1, 0, &other) != KZ_SHARE_ERR_NOT_ATTACHED) code |= 1;
    if (kzSharePut(s, 0, b, 0) != KZ_SHARE_ERR_NOT_ATTACHED) code |= 2;
    if (kzShareTake(s, 0, 0, &other) != KZ_SHARE_ERR_NOT_ATTACHED) code |= 4;
    if (kzShareGetInfo(s, &info) != KZ_SHARE_ERR_NOT_ATTACHED) code |= 8;
    if (kzShareDetach(s) != KZ_SHARE_ERR_NOT_ATTACHED) code |= 16;
    // The child's copy of the record goes; the parent's buffer stays held.
    if (kzDmFreeBuffer(b) != DM_OK) code |= 32;
    char go = 0;
    if (write(fromChild[1], "r", 1) != 1) code |= 64;
    // Alive until told, so that the parent's create below meets a living
    // child that still has the inherited mapping.
    if (read(toChild[0], &go, 1) != 1) code |= 128;
    _exit(code);
  }
  char ready = 0;
  ASSERT_EQ(read(fromChild[0], &ready, 1), 1);
  // The parent's buffer is still its own, and nothing went free.
  EXPECT_EQ(freeCount(s), 1u);
  uint32_t index = 0;
  EXPECT_EQ(kzShareGetBufferIndex(s, b, &index), DM_OK);
  for (const KzShareBufferPlace &p : kztest::census(s)) {
    if (p.place == KZ_SHARE_PLACE_HELD) {
      EXPECT_EQ(p.pid, getpid());
    }
  }
  EXPECT_EQ(kzDmFreeBuffer(b), DM_OK);
  EXPECT_EQ(kzShareDetach(s), DM_OK);
  // With the parent detached and the child alive, nobody is attached: the
  // child's inherited descriptor holds no lock, so create takes the name.
  KzShareSegment *again = create(n, 2, 4096, {"a"});
  EXPECT_NE(again, nullptr);
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  if (again) {
    EXPECT_EQ(kzShareDetach(again), DM_OK);
  }
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
}

}  // namespace
