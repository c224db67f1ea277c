// A writer that spoils the segment while two processes work on it: the
// header, the process table, the buffers' places and facts, the rings and
// their locks. Neither process may crash, read or write outside the
// segment (AddressSanitizer watches both), or wait past its timeout; the
// peer must end its work and exit on its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kzmem32_share.h"
#include "segment_layout.h"
#include "segment_view.h"
#include "share_support.h"

namespace {

using kztest::Peer;
using kztest::ShareTest;
using kztest::View;
using namespace kzshare;

constexpr uint32_t kBuffers = 8;
constexpr uint32_t kTimeoutMs = 2;
// Beyond its timeout a call may take this long on a loaded machine under a
// sanitizer; a wait that ignored its timeout would take far longer.
constexpr int64_t kSlackNs = 1'500'000'000;

// 32 random bits at a time.
struct Rand {
  explicit Rand(uint32_t seed) : engine(seed) {}
  uint32_t operator()() { return static_cast<uint32_t>(engine()); }
  std::mt19937 engine;
};

template <typename T>
void store(T &field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

struct Spoil {
  const char *what;
  std::function<void(View &, Rand &)> apply;
};

const std::vector<Spoil> &spoils() {
  static const std::vector<Spoil> rows = {
      {"header magic and counts",
       [](View &v, Rand &r) {
         store(v.header().magic, uint64_t{r()});
         store(v.header().bufferCount, uint32_t{r()});
         store(v.header().ringOffset, uint64_t{r()} << 20);
       }},
      {"process table words",
       [](View &v, Rand &r) {
         store(v.entry(r() % KZ_SHARE_MAX_PROCESSES).word, (uint64_t{r()} << 32) | r());
         store(v.entry(r() % KZ_SHARE_MAX_PROCESSES).startTime, uint64_t{r()});
       }},
      {"buffer states as garbage",
       [](View &v, Rand &r) { store(v.slot(r() % kBuffers).state, (uint64_t{r()} << 32) | r()); }},
      {"buffer states held by processes that are not there",
       [](View &v, Rand &r) {
         store(v.slot(r() % kBuffers).state, heldState(r() % KZ_SHARE_MAX_PROCESSES, r()));
       }},
      {"buffer states moved to another ring",
       [](View &v, Rand &r) {
         store(v.slot(r() % kBuffers).state, onRingState(r() % 3, r() % 4, false));
       }},
      {"facts: widths and valid counts out of range",
       [](View &v, Rand &r) {
         SlotRecord &s = v.slot(r() % kBuffers);
         store(s.width, uint32_t{r() % 16});
         store(s.valid, uint32_t{r()});
       }},
      {"ring heads and counts",
       [](View &v, Rand &r) {
         RingRecord &g = v.ring(r() % 3);
         store(g.head, uint32_t{r()});
         store(g.count, r() % 2 ? uint32_t{r()} : uint32_t{r() % (kBuffers + 2)});
       }},
      {"ring entries",
       [](View &v, Rand &r) {
         v.entries(r() % 3)[r() % kBuffers] = r() % 2 ? r() : r() % kBuffers;
       }},
      {"ring locks held by nobody who lives",
       [](View &v, Rand &r) { store(v.ring(r() % 3).lock, uint32_t{r()} | 0x80000000u); }},
      {"ring wake words and sleeper counts",
       [](View &v, Rand &r) {
         RingRecord &g = v.ring(r() % 3);
         store(g.seq, uint32_t{r()});
         store(g.waitingTotal, uint32_t{r()});
         store(g.dirty, uint32_t{r() % 2});
       }},
      {"any byte before the samples",
       [](View &v, Rand &r) {
         for (int i = 0; i < 8; ++i)
           store(v.base[r() % v.layout.sampleOffset], static_cast<uint8_t>(r()));
       }},
  };
  return rows;
}

// Work of this process: the peer's churn, with a check of each call's time.
void churnChecked(KzShareSegment *s, Rand &random, std::vector<BufferHandle> &held) {
  const int64_t start = kztest::nowNs();
  switch (random() % 4) {
    case 0: {
      BufferHandle b = nullptr;
      if (kzShareAllocBuffer(s, 1u << (random() % 4), kTimeoutMs, &b) == DM_OK) held.push_back(b);
      break;
    }
    case 1:
      if (!held.empty() && kzSharePut(s, random() % 2, held.back(), kTimeoutMs) == DM_OK)
        held.pop_back();
      break;
    case 2: {
      BufferHandle b = nullptr;
      if (kzShareTake(s, random() % 2, kTimeoutMs, &b) == DM_OK) {
        void *data = nullptr;
        uint32_t valid = 0, width = 0;
        kzDmGetBufferPtr(b, &data);
        kzDmGetValidSamples(b, &valid);
        kzDmGetDataWidth(b, &width);
        // A valid count past the buffer would be read here.
        const uint64_t bytes = uint64_t{valid} * width;
        EXPECT_LE(bytes, 4096u);
        if (bytes) {
          [[maybe_unused]] const uint8_t last =
              static_cast<const volatile uint8_t *>(data)[bytes - 1];
        }
        held.push_back(b);
      }
      break;
    }
    default:
      if (!held.empty()) {
        kzDmFreeBuffer(held.back());
        held.pop_back();
      }
  }
  KzDmListStats st{};
  st.structSize = sizeof st;
  kzShareGetListStats(s, random() % 2, &st, 0);
  kzShareEnumBuffers(
      s, [](const KzShareBufferPlace *, uintptr_t) KZ_CALL -> int32_t { return 1; }, 0);
  // The statistics' read waits up to a second for a lock; the rest for
  // kTimeoutMs.
  EXPECT_LT(kztest::nowNs() - start, 1'000'000'000 + kSlackNs);
}

class ShareHostile : public ShareTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ShareHostile, SpoiltSegmentNeitherCrashesNorHangs) {
  const Spoil &spoil = spoils()[GetParam()];
  SCOPED_TRACE(spoil.what);
  const std::string n = name();
  static const char *names[] = {"a", "b"};
  KzShareOptions o;
  kzShareInitOptions(&o);
  o.bufferCount = kBuffers;
  o.bufferBytes = 4096;
  o.listCount = 2;
  o.listNames = names;
  KzShareSegment *s = nullptr;
  ASSERT_EQ(kzShareCreate(n.c_str(), &o, &s), DM_OK);

  View v;
  ASSERT_TRUE(v.map(n, Shape{kBuffers, 4096, 2, KZ_SHARE_MAX_PROCESSES}));

  Peer peer;
  peer.start({"churn", n, std::to_string(GetParam() + 1), "1000"});
  ASSERT_TRUE(peer.expect("go"));
  Rand random(static_cast<uint32_t>(GetParam() * 7919 + 1));
  std::vector<BufferHandle> held;
  for (int op = 0; op < 400; ++op) {
    if (op % 5 == 0) spoil.apply(v, random);
    churnChecked(s, random, held);
    if (HasFailure()) break;
  }
  // The peer ends its own work in time (every call it makes has a short
  // timeout) and exits by itself, not by a signal.
  const int status = peer.waitFor(120000);
  EXPECT_TRUE(kztest::exitedZero(status)) << "peer status " << status;

  // A process that attaches now either gets a checked segment or a clear
  // refusal.
  KzShareSegment *late = nullptr;
  const DmStatus st = kzShareAttach(n.c_str(), nullptr, &late);
  EXPECT_TRUE(st == DM_OK || st == KZ_SHARE_ERR_CORRUPT || st == KZ_SHARE_ERR_VERSION ||
              st == KZ_SHARE_ERR_FULL)
      << st;
  if (st == DM_OK) {
    EXPECT_EQ(kzShareDetach(late), DM_OK);
  }

  for (BufferHandle b : held) kzDmFreeBuffer(b);
  // A free whose lock was spoilt is finished by the watching thread; the
  // detach is refused until it has.
  const int64_t end = kztest::nowNs() + 10'000'000'000;
  DmStatus detached = kzShareDetach(s);
  while (detached == KZ_SHARE_ERR_IN_USE && kztest::nowNs() < end) {
    timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
    detached = kzShareDetach(s);
  }
  EXPECT_EQ(detached, DM_OK);
}

INSTANTIATE_TEST_SUITE_P(Spoils, ShareHostile, ::testing::Range<size_t>(0, 11),
                         [](const auto &info) {
                           std::string text = spoils()[info.param].what;
                           for (char &c : text)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return text;
                         });

}  // namespace
