// Processes killed at random points of their work on a segment: after each
// round every buffer is in exactly one place, the rings agree with the
// places, and every buffer can be had again exactly once.
//
// KZMEM32_SHARE_KILLS sets the rounds (200 by default), KZMEM32_SHARE_SEED
// the random seed (printed, so that a failing round can be run again).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kzmem32_share.h"
#include "share_support.h"

namespace {

using kztest::Peer;
using kztest::ShareTest;

constexpr uint32_t kBuffers = 8;
constexpr uint32_t kLists = 2;

uint32_t ringCount(KzShareSegment *s, uint32_t list) {
  KzDmListStats st{};
  st.structSize = sizeof st;
  EXPECT_EQ(kzShareGetListStats(s, list, &st, 0), DM_OK);
  return st.count;
}

// Every buffer is free or on one list, and each ring holds as many as the
// places say.
void auditPlaces(KzShareSegment *s) {
  const std::vector<KzShareBufferPlace> places = kztest::census(s);
  ASSERT_EQ(places.size(), kBuffers);
  uint32_t onList[kLists] = {};
  uint32_t free = 0;
  for (const KzShareBufferPlace &p : places) {
    if (p.place == KZ_SHARE_PLACE_FREE) {
      ++free;
    } else {
      ASSERT_EQ(p.place, KZ_SHARE_PLACE_LIST) << "buffer " << p.index << " pid " << p.pid;
      ASSERT_LT(p.list, kLists);
      ++onList[p.list];
    }
  }
  EXPECT_EQ(ringCount(s, KZ_SHARE_FREE_LIST), free);
  for (uint32_t l = 0; l < kLists; ++l) EXPECT_EQ(ringCount(s, l), onList[l]) << "list " << l;
}

// Empty the lists into the free set, then allocate every buffer: each comes
// once, and none more.
void auditStillWorks(KzShareSegment *s) {
  for (uint32_t l = 0; l < kLists; ++l) {
    BufferHandle b = nullptr;
    while (kzShareTake(s, l, 0, &b) == DM_OK) ASSERT_EQ(kzDmFreeBuffer(b), DM_OK);
  }
  std::vector<BufferHandle> all;
  std::set<uint32_t> indices;
  for (uint32_t i = 0; i < kBuffers; ++i) {
    BufferHandle b = nullptr;
    ASSERT_EQ(kzShareAllocBuffer(s, 1, 0, &b), DM_OK) << "buffer " << i;
    uint32_t index = 0;
    ASSERT_EQ(kzShareGetBufferIndex(s, b, &index), DM_OK);
    indices.insert(index);
    all.push_back(b);
  }
  EXPECT_EQ(indices.size(), kBuffers);
  BufferHandle extra = nullptr;
  EXPECT_EQ(kzShareAllocBuffer(s, 1, 0, &extra), KZ_SHARE_ERR_TIMEOUT);
  for (BufferHandle b : all) ASSERT_EQ(kzDmFreeBuffer(b), DM_OK);
  EXPECT_EQ(ringCount(s, KZ_SHARE_FREE_LIST), kBuffers);
}

TEST_F(ShareTest, KilledAtRandomPointsEveryBufferStaysInOnePlace) {
  const uint64_t rounds = kztest::envCount("KZMEM32_SHARE_KILLS", 200);
  const auto seed = static_cast<uint32_t>(
      kztest::envCount("KZMEM32_SHARE_SEED", static_cast<uint64_t>(kztest::nowNs())));
  std::printf("kill table: %llu rounds, KZMEM32_SHARE_SEED=%u\n",
              static_cast<unsigned long long>(rounds), seed);
  std::mt19937 random(seed);

  const std::string n = name();
  static const char *names[] = {"a", "b"};
  KzShareOptions o;
  kzShareInitOptions(&o);
  o.bufferCount = kBuffers;
  o.bufferBytes = 4096;
  o.listCount = kLists;
  o.listNames = names;
  KzShareSegment *s = nullptr;
  ASSERT_EQ(kzShareCreate(n.c_str(), &o, &s), DM_OK);

  uint64_t audits = 0, kills = 0, stops = 0;
  int64_t worstNs = 0, totalNs = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int count = 1 + static_cast<int>(random() % 2);
    Peer peers[2];
    for (int i = 0; i < count; ++i) {
      peers[i].start({"churn", n, std::to_string(random()), "0"});
      ASSERT_TRUE(peers[i].expect("go"));
    }
    // The kill points: each peer runs for a random while (up to 2 ms) after
    // it began, and the second dies while the first's buffers come back.
    int64_t lastKill = 0;
    for (int i = 0; i < count; ++i) {
      const int64_t until = kztest::nowNs() + static_cast<int64_t>(random() % 2'000'000);
      while (kztest::nowNs() < until) {
      }
      // A quarter of the peers are stopped first, maybe inside a lock, and
      // this process works meanwhile: each call costs at most its timeout.
      if (random() % 4 == 0) {
        peers[i].kill(SIGSTOP);
        ++stops;
        for (int op = 0; op < 4; ++op) {
          const int64_t start = kztest::nowNs();
          BufferHandle b = nullptr;
          const uint32_t list = random() % kLists;
          if (kzShareTake(s, list, 2, &b) == DM_OK || kzShareAllocBuffer(s, 1, 2, &b) == DM_OK) {
            if (random() % 2 == 0 || kzSharePut(s, list, b, 2) != DM_OK) kzDmFreeBuffer(b);
          }
          EXPECT_LT(kztest::nowNs() - start, 1'500'000'000) << "a call outlasted its timeout";
        }
      }
      lastKill = kztest::nowNs();
      peers[i].kill();
      ++kills;
    }
    for (int i = 0; i < count; ++i) peers[i].wait();
    const int64_t recovery = kztest::waitUntilNoneHeld(s, 5000, lastKill);
    ASSERT_GE(recovery, 0) << "a dead holder's buffers did not come back";
    worstNs = std::max(worstNs, recovery);
    totalNs += recovery;
    auditPlaces(s);
    auditStillWorks(s);
    if (HasFailure()) break;
    ++audits;
  }
  std::printf(
      "kill table: %llu processes killed (%llu stopped first), %llu audits passed, recovery "
      "after the last kill of a round: worst %.1f ms, mean %.2f ms\n",
      static_cast<unsigned long long>(kills), static_cast<unsigned long long>(stops),
      static_cast<unsigned long long>(audits), static_cast<double>(worstNs) / 1e6,
      audits ? static_cast<double>(totalNs) / 1e6 / static_cast<double>(audits) : 0.0);
  RecordProperty("audits_passed", std::to_string(audits));
  RecordProperty("worst_recovery_us", std::to_string(worstNs / 1000));
  EXPECT_EQ(audits, rounds);
  EXPECT_EQ(kzShareDetach(s), DM_OK);
}

}  // namespace
