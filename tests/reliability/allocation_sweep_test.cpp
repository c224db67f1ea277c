// Every allocation failure an allocating call can meet, one at a time: the
// n-th memory allocation of the call fails (once, or with every one after
// it), for n = 1, 2, ... until the call runs without reaching the n-th. Each
// time the status is the documented one, the state read back through the
// getters is the state from before the call, and nothing stays allocated.
// Where the design turns a failure into a success (a resize that falls back
// to a fresh block, an identifier the atom table refuses) the success is
// checked to be a whole one.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "reliability/reliability_support.h"

namespace {

using kz::test::BufferState;
using kz::test::idOf;
using kz::test::LiveCounts;
namespace fault = kz::memory::fault;

enum class Operation { kCalloc, kMalloc, kAlloc, kReCalloc, kReMalloc, kReAlloc, kList, kListIds };

struct SweepRow {
  const char *name;
  Operation operation;
  bool andAllAfter;
};

// Rows print by name: GoogleTest would otherwise print their bytes, pointers
// and padding included, into every test's name.
void PrintTo(const SweepRow &row, std::ostream *os) { *os << row.name; }

bool isResize(Operation op) {
  return op == Operation::kReCalloc || op == Operation::kReMalloc || op == Operation::kReAlloc;
}
bool isList(Operation op) { return op == Operation::kList || op == Operation::kListIds; }

BufferHandle const kBufferSentinel = reinterpret_cast<BufferHandle>(0x5A5A5A5A5A5A5A50ull);
ListHandle const kListSentinel = reinterpret_cast<ListHandle>(0x5B5B5B5B5B5B5B50ull);
constexpr const char *kId1 = "sweep: first identifier";
constexpr const char *kId2 = "sweep: second identifier";

// A buffer with every attribute away from its starting value: 1000 bytes of
// a pattern, width 3 (capacity 333, so 999 bytes of whole samples), 100
// valid, its bits, stamp and both caller values set.
BufferHandle preparedBuffer() {
  BufferHandle buffer = nullptr;
  EXPECT_EQ(kzDmMallocBuffer(0, 0, 1000, &buffer), DM_OK);
  const auto bytes = kz::test::pattern(1000, 3);
  EXPECT_EQ(kzDmCopyToBuffer(buffer, bytes.data(), 1000), DM_OK);
  EXPECT_EQ(kzDmSetDataWidth(buffer, 3), DM_OK);
  EXPECT_EQ(kzDmSetValidSamples(buffer, 100), DM_OK);
  EXPECT_EQ(kzDmSetExtraBytes(buffer, 7, -9), DM_OK);
  EXPECT_EQ(drvDmSetDataBits(buffer, 5), DM_OK);
  EXPECT_EQ(drvDmSetCurrentTDS(buffer), DM_OK);
  return buffer;
}

// The state of one attempt: the handle storage the call writes, and the
// buffer a resize works on.
struct Attempt {
  BufferHandle buffer = kBufferSentinel;
  ListHandle list = kListSentinel;
};

DmStatus call(Operation op, Attempt &a) {
  switch (op) {
    case Operation::kCalloc:
      return kzDmCallocBuffer(DM_ZEROINIT, 3, 100, 4, &a.buffer);
    case Operation::kMalloc:
      return kzDmMallocBuffer(0, 3, 1000, &a.buffer);
    case Operation::kAlloc:
      return kzDmAllocBuffer(DM_ZEROINIT, 500, &a.buffer);
    case Operation::kReCalloc:
      return kzDmReCallocBuffer(0, 5, 3000, 2, &a.buffer);
    case Operation::kReMalloc:
      return kzDmReMallocBuffer(0, 5, 6000, &a.buffer);
    case Operation::kReAlloc:
      return kzDmReAllocBuffer(0, 3000, &a.buffer);
    case Operation::kList:
      return kzDmCreateList(&a.list, 11, nullptr, nullptr);
    case Operation::kListIds:
      return kzDmCreateList(&a.list, 11, kId1, kId2);
  }
  return DM_OK;
}

// The documented status when the n-th allocation of the call fails.
DmStatus failureStatus(Operation op, std::uint64_t n) {
  if (isResize(op)) return DM_ERR_REALLOC;
  if (isList(op)) return DM_ERR_LIST_ALLOC;
  return n == 1 ? DM_ERR_HEADER_ALLOC : DM_ERR_DATA_ALLOC;
}

// What a successful call must have produced; degraded means that an injected
// failure was absorbed on the way (fresh block, refused identifier).
void expectSuccess(Operation op, const Attempt &a, bool degraded) {
  if (isList(op)) {
    ASSERT_NE(a.list, kListSentinel);
    const auto lists = kz::test::registeredLists();
    ASSERT_FALSE(lists.empty());
    EXPECT_EQ(lists.front(), a.list) << "a new list goes to the front of the registry";
    const std::string id1 = idOf(a.list, true), id2 = idOf(a.list, false);
    if (op == Operation::kList) {
      EXPECT_EQ(id1, "");
      EXPECT_EQ(id2, "");
    } else if (degraded) {
      // A refused identifier is absent, never cut or mixed up.
      EXPECT_TRUE(id1 == kId1 || id1.empty()) << id1;
      EXPECT_TRUE(id2 == kId2 || id2.empty()) << id2;
    } else {
      EXPECT_EQ(id1, kId1);
      EXPECT_EQ(id2, kId2);
    }
    return;
  }
  ASSERT_NE(a.buffer, kBufferSentinel);
  const BufferState s = BufferState::of(a.buffer);
  EXPECT_EQ(s.owner, nullptr);
  if (isResize(op)) {
    const uint32_t width = op == Operation::kReMalloc ? 1 : 2;
    EXPECT_EQ(s.dataWidth, width);
    EXPECT_EQ(s.bufferSize, 6000u);
    EXPECT_EQ(s.maxSamples, 6000u / width);
    EXPECT_EQ(s.validSamples, op == Operation::kReAlloc ? 3000u : 0u);
    EXPECT_EQ(s.dataBits, static_cast<int32_t>(width * 8));
    EXPECT_EQ(s.extra1, 7);
    EXPECT_EQ(s.extra2, -9);
    const TimeDateStamp zero{};
    EXPECT_EQ(std::memcmp(&s.stamp, &zero, sizeof zero), 0);
    // The whole samples are carried whichever way the block was replaced.
    const auto old = kz::test::pattern(1000, 3);
    EXPECT_EQ(std::memcmp(s.samples.data(), old.data(), 999), 0);
    return;
  }
  EXPECT_FALSE(degraded);
  const uint32_t width = op == Operation::kCalloc ? 4 : op == Operation::kMalloc ? 1 : 2;
  EXPECT_EQ(s.dataWidth, width);
  EXPECT_EQ(s.bufferSize, op == Operation::kCalloc ? 400u : 1000u);
  EXPECT_EQ(s.validSamples, op == Operation::kAlloc ? 500u : 0u);
}

void release(const Attempt &a) {
  if (a.list != kListSentinel) {
    EXPECT_EQ(kzDmFreeList(a.list), DM_OK);
  }
  if (a.buffer != kBufferSentinel) {
    EXPECT_EQ(kzDmFreeBuffer(a.buffer), DM_OK);
  }
}

class AllocationSweep : public testing::TestWithParam<SweepRow> {};

TEST_P(AllocationSweep, EveryFailurePointIsReportedAndLeavesNothingBehind) {
  const SweepRow &row = GetParam();
  const LiveCounts baseline = LiveCounts::now();
  std::uint64_t failurePoints = 0;
  for (std::uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 64u) << "the call never got past its allocations";
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    Attempt a;
    if (isResize(row.operation)) a.buffer = preparedBuffer();
    const BufferHandle target = a.buffer;
    const BufferState before = isResize(row.operation) ? BufferState::of(target) : BufferState{};
    const auto listsBefore = kz::test::registeredLists();
    const LiveCounts countsBefore = LiveCounts::now();

    fault::failAllocation(n, row.andAllAfter);
    const DmStatus status = call(row.operation, a);
    const std::uint64_t seen = fault::allocationsSeen();
    fault::disarm();

    if (seen < n) {
      // The n-th allocation was never reached: the call ran unhindered.
      ASSERT_EQ(status, DM_OK);
      expectSuccess(row.operation, a, false);
      release(a);
      EXPECT_EQ(LiveCounts::now(), baseline);
      break;
    }
    ++failurePoints;
    if (status == DM_OK) {
      // Only a resize alone failing its in-place step, and an identifier
      // refused by the atom table, may end in success.
      const bool absorbed = (isResize(row.operation) && !row.andAllAfter && n == 1) ||
                            (row.operation == Operation::kListIds && n > 1);
      EXPECT_TRUE(absorbed) << "an injected failure went unreported";
      expectSuccess(row.operation, a, true);
    } else {
      EXPECT_EQ(status, failureStatus(row.operation, n));
      EXPECT_EQ(LiveCounts::now(), countsBefore);
      EXPECT_EQ(kz::test::registeredLists(), listsBefore);
      EXPECT_EQ(a.list, kListSentinel) << "the handle storage was written";
      if (isResize(row.operation)) {
        EXPECT_EQ(a.buffer, target) << "the caller's handle was changed";
        EXPECT_EQ(BufferState::of(target), before);
      } else {
        EXPECT_EQ(a.buffer, kBufferSentinel) << "the handle storage was written";
      }
    }
    release(a);
    EXPECT_EQ(LiveCounts::now(), baseline);
  }
  EXPECT_GT(failurePoints, 0u) << "no failure was ever injected";
  RecordProperty("failurePoints", static_cast<int>(failurePoints));
  std::printf("[ sweep    ] %s: %llu failure points\n", row.name,
              static_cast<unsigned long long>(failurePoints));
}

const SweepRow kRows[] = {
    {"calloc, one failure", Operation::kCalloc, false},
    {"calloc, failing from n on", Operation::kCalloc, true},
    {"malloc, one failure", Operation::kMalloc, false},
    {"malloc, failing from n on", Operation::kMalloc, true},
    {"alloc, one failure", Operation::kAlloc, false},
    {"alloc, failing from n on", Operation::kAlloc, true},
    {"recalloc, one failure", Operation::kReCalloc, false},
    {"recalloc, failing from n on", Operation::kReCalloc, true},
    {"remalloc, one failure", Operation::kReMalloc, false},
    {"remalloc, failing from n on", Operation::kReMalloc, true},
    {"realloc, one failure", Operation::kReAlloc, false},
    {"realloc, failing from n on", Operation::kReAlloc, true},
    {"list without identifiers, one failure", Operation::kList, false},
    {"list without identifiers, failing from n on", Operation::kList, true},
    {"list with identifiers, one failure", Operation::kListIds, false},
    {"list with identifiers, failing from n on", Operation::kListIds, true},
};

INSTANTIATE_TEST_SUITE_P(Sweep, AllocationSweep, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<SweepRow> &info) {
                           std::string name;
                           for (const char *c = info.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

}  // namespace
