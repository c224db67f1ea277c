// Allocation and release of buffers: the fields a new buffer starts with,
// the refusals, and that a failed or refused call leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kzmem32.h"
#include "memory/memory.h"

namespace {

// The pattern is compared and never dereferenced. Being neither null nor a handle, it exposes a
// refused call that stores anything in the caller's variable.
BufferRecord *const kSentinel = reinterpret_cast<BufferRecord *>(0x5A5A5A5A5A5A5A5Aull);

struct AllocationRow {
  const char *name;
  DmStatus (*allocate)(BufferHandle *);
  // The values the new record must hold. dataBits is eight times dataWidth and bufferSize is
  // maxSamples x dataWidth, so 100 samples of width 4 give 32 bits and 400 bytes.
  uint32_t dataWidth, dataBits, maxSamples, validSamples, bufferSize;
  int32_t exFlags;
};

// Rows print by name: GoogleTest would otherwise print their bytes, pointers
// and padding included, into every test's name.
void PrintTo(const AllocationRow &row, std::ostream *os) { *os << row.name; }

const AllocationRow kAllocationRows[] = {
    {"calloc 100 x 4, extra flags 7",
     [](BufferHandle *b) { return kzDmCallocBuffer(0, 7, 100, 4, b); }, 4, 32, 100, 0, 400, 7},
    {"malloc 1000 bytes", [](BufferHandle *b) { return kzDmMallocBuffer(0, 0, 1000, b); }, 1, 8,
     1000, 0, 1000, 0},
    {"alloc 500 two-byte samples, all valid",
     [](BufferHandle *b) { return kzDmAllocBuffer(0, 500, b); }, 2, 16, 500, 500, 1000, 0},
    {"width 16 is accepted", [](BufferHandle *b) { return kzDmCallocBuffer(0, 0, 10, 16, b); }, 16,
     128, 10, 0, 160, 0},
    {"zero samples", [](BufferHandle *b) { return kzDmCallocBuffer(0, 0, 0, 4, b); }, 4, 32, 0, 0,
     0, 0},
    {"zero width", [](BufferHandle *b) { return kzDmCallocBuffer(0, 0, 9, 0, b); }, 0, 0, 9, 0, 0,
     0},
    {"a mapped block, 1 MiB", [](BufferHandle *b) { return kzDmMallocBuffer(0, -1, 1u << 20, b); },
     1, 8, 1u << 20, 0, 1u << 20, -1},
};

// The instantiated suite is called Rows/Allocation, so the plain tests below can use the name
// Allocation without mixing two fixture classes in one suite.
class Allocation : public testing::TestWithParam<AllocationRow> {};

TEST_P(Allocation, StartsAsTheFieldsSay) {
  const AllocationRow &row = GetParam();
  BufferHandle buffer = nullptr;
  ASSERT_EQ(row.allocate(&buffer), DM_OK);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->recordSize, sizeof(BufferRecord));
  // A live record points to itself. Release clears this field, as the Release tests below check.
  EXPECT_EQ(buffer->self, buffer);
  EXPECT_EQ(buffer->next, nullptr);
  EXPECT_EQ(buffer->owner, 0u);
  EXPECT_EQ(buffer->dataWidth, row.dataWidth);
  EXPECT_EQ(buffer->dataBits, static_cast<int32_t>(row.dataBits));
  EXPECT_EQ(buffer->maxSamples, row.maxSamples);
  EXPECT_EQ(buffer->validSamples, row.validSamples);
  EXPECT_EQ(buffer->bufferSize, row.bufferSize);
  EXPECT_EQ(buffer->exFlags, row.exFlags);
  EXPECT_EQ(buffer->eCode, 0);
  EXPECT_EQ(buffer->extra1, 0);
  EXPECT_EQ(buffer->extra2, 0);
  const TimeDateStamp zero{};
  EXPECT_EQ(std::memcmp(&buffer->timeDateStamp, &zero, sizeof zero), 0);
  // This holds for the rows with bufferSize 0 as well: an empty buffer still gets a non-null,
  // aligned address, and the memset below then writes nothing.
  ASSERT_NE(buffer->data, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->data) % 64, 0u) << "sample memory is 64-aligned";
  // The whole block is ours to write.
  std::memset(buffer->data, 0xEE, buffer->bufferSize);
  EXPECT_EQ(kzDmFreeBuffer(buffer), DM_OK);
}

INSTANTIATE_TEST_SUITE_P(Rows, Allocation, testing::ValuesIn(kAllocationRows),
                         [](const auto &info) {
                           // GoogleTest takes no spaces or punctuation in a parameter name, so
                           // "zero width" becomes "zero_width". Two rows whose names differ only
                           // in such characters would collide, and names must be unique within the
                           // suite.
                           std::string name = info.param.name;
                           for (char &c : name) {
                             // std::isalnum is undefined for negative values other than EOF, which
                             // a plain char can hold, hence the cast.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(Allocation, KeepsTheAllocationFlags) {
  BufferHandle buffer = nullptr;
  ASSERT_EQ(kzDmCallocBuffer(0x2042, 0, 8, 1, &buffer), DM_OK);
  EXPECT_EQ(buffer->winFlags, 0x2042u);
  EXPECT_EQ(kzDmFreeBuffer(buffer), DM_OK);
}

// Dirty memory is released and allocated again with the zero-fill flag; the
// sizes cover both the heap and the mapped kinds of block.
TEST(Allocation, ZeroFillClearsMemoryThatWasDirty) {
  for (uint32_t bytes : {64u, 4000u, 300000u, 4u << 20}) {
    SCOPED_TRACE(bytes);
    // Several rounds give the allocator more chances to hand the block just dirtied back to the
    // zero-filled request. The test does not require that the same address returns.
    for (int round = 0; round < 4; ++round) {
      BufferHandle dirty = nullptr;
      ASSERT_EQ(kzDmMallocBuffer(0, 0, bytes, &dirty), DM_OK);
      std::memset(dirty->data, 0xA5, bytes);
      ASSERT_EQ(kzDmFreeBuffer(dirty), DM_OK);
      BufferHandle clean = nullptr;
      ASSERT_EQ(kzDmMallocBuffer(DM_ZEROINIT, 0, bytes, &clean), DM_OK);
      const auto *data = static_cast<const unsigned char *>(clean->data);
      // Counting the zero bytes, rather than stopping at the first dirty one, makes a failure show
      // how much of the block was left uncleared.
      EXPECT_EQ(std::count(data, data + bytes, 0), static_cast<long>(bytes));
      ASSERT_EQ(kzDmFreeBuffer(clean), DM_OK);
    }
  }
}

struct RefusalRow {
  const char *name;
  DmStatus (*call)(BufferHandle *);
  DmStatus expected;
};

const RefusalRow kRefusalRows[] = {
    {"samples x width overflows",
     [](BufferHandle *b) { return kzDmCallocBuffer(0, 0, 0x10000, 0x10000, b); },
     DM_ERR_DATA_ALLOC},
    {"all bits x 2 overflows", [](BufferHandle *b) { return kzDmAllocBuffer(0, 0xFFFFFFFFu, b); },
     DM_ERR_DATA_ALLOC},
    {"2^31 x 2 overflows", [](BufferHandle *b) { return kzDmCallocBuffer(0, 0, 1u << 31, 2, b); },
     DM_ERR_DATA_ALLOC},
};

TEST(Allocation, RefusalsAllocateNothingAndWriteNothing) {
  // Both counts are compared after each row, so a leaked record or block is reported under the
  // name of the row that caused it.
  const std::size_t records = kz::memory::bufferRecords().liveCount();
  const std::size_t blocks = kz::memory::liveBlocks();
  for (const RefusalRow &row : kRefusalRows) {
    SCOPED_TRACE(row.name);
    BufferHandle buffer = kSentinel;
    EXPECT_EQ(row.call(&buffer), row.expected);
    EXPECT_EQ(buffer, kSentinel);
    EXPECT_EQ(kz::memory::bufferRecords().liveCount(), records);
    EXPECT_EQ(kz::memory::liveBlocks(), blocks);
  }
  // With null storage there is no variable to inspect, so the status and the unchanged live counts
  // are the whole check.
  EXPECT_EQ(kzDmCallocBuffer(0, 0, 1, 1, nullptr), DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(kzDmMallocBuffer(0, 0, 1, nullptr), DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(kzDmAllocBuffer(0, 1, nullptr), DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(kz::memory::bufferRecords().liveCount(), records);
  EXPECT_EQ(kz::memory::liveBlocks(), blocks);
}

class InjectedFailure : public testing::Test {
 protected:
  // A failed ASSERT returns from the test body early. Disarming here keeps a fault that is still
  // armed from hitting an allocation in a later test.
  void TearDown() override { kz::memory::fault::disarm(); }
};

// The record is the first allocation and the sample block the second; every
// short form reports the long form's status.
TEST_F(InjectedFailure, RecordThenBlockReportTheirOwnStatus) {
  using Allocate = DmStatus (*)(BufferHandle *);
  const Allocate forms[] = {
      [](BufferHandle *b) { return kzDmCallocBuffer(DM_ZEROINIT, 3, 10, 4, b); },
      [](BufferHandle *b) { return kzDmMallocBuffer(0, 0, 10, b); },
      [](BufferHandle *b) { return kzDmAllocBuffer(0, 10, b); },
      [](BufferHandle *b) { return kzDmMallocBuffer(0, 0, 1u << 20, b); },
  };
  for (Allocate allocate : forms) {
    for (auto [nth, status] :
         {std::pair{1, DM_ERR_HEADER_ALLOC}, std::pair{2, DM_ERR_DATA_ALLOC}}) {
      SCOPED_TRACE(nth);
      const std::size_t records = kz::memory::bufferRecords().liveCount();
      const std::size_t blocks = kz::memory::liveBlocks();
      BufferHandle buffer = kSentinel;
      kz::memory::fault::failAllocation(nth, false);
      EXPECT_EQ(allocate(&buffer), static_cast<DmStatus>(status));
      kz::memory::fault::disarm();
      EXPECT_EQ(buffer, kSentinel);
      EXPECT_EQ(kz::memory::bufferRecords().liveCount(), records);
      EXPECT_EQ(kz::memory::liveBlocks(), blocks);
    }
    BufferHandle buffer = nullptr;
    kz::memory::fault::failAllocation(3, true);
    ASSERT_EQ(allocate(&buffer), DM_OK) << "two allocations make a buffer";
    kz::memory::fault::disarm();
    EXPECT_EQ(kzDmFreeBuffer(buffer), DM_OK);
  }
}

TEST(Release, AHandleFailsOnceReleased) {
  BufferHandle buffer = nullptr;
  ASSERT_EQ(kzDmAllocBuffer(0, 10, &buffer), DM_OK);
  // Taken while the buffer is live, so its release must lower the count by exactly one.
  const std::size_t blocks = kz::memory::liveBlocks();
  ASSERT_EQ(kzDmFreeBuffer(buffer), DM_OK);
  EXPECT_EQ(kz::memory::liveBlocks(), blocks - 1);
  // The place stays readable, cleared whole: the second release is refused.
  EXPECT_EQ(buffer->self, nullptr);
  EXPECT_EQ(buffer->recordSize, 0u);
  EXPECT_EQ(buffer->data, nullptr);
  EXPECT_EQ(kzDmFreeBuffer(buffer), DM_ERR_BAD_BUFFER);
  EXPECT_EQ(kzDmFreeBuffer(nullptr), DM_ERR_BAD_BUFFER);
}

TEST(Release, AStaleHandleIsNotMatchedByTheNextBuffers) {
  BufferHandle stale = nullptr;
  ASSERT_EQ(kzDmMallocBuffer(0, 0, 8, &stale), DM_OK);
  ASSERT_EQ(kzDmFreeBuffer(stale), DM_OK);
  // The new buffers have the size of the one just released, which makes reuse of its place likely.
  // If a record address came back, the old handle would name another holder's buffer.
  std::vector<BufferHandle> later(64);
  for (BufferHandle &b : later) {
    ASSERT_EQ(kzDmMallocBuffer(0, 0, 8, &b), DM_OK);
    EXPECT_NE(b, stale);
  }
  // Released again while all 64 later buffers are live. The loop below then frees each of them
  // with DM_OK, which shows that the stale handle took none of them.
  EXPECT_EQ(kzDmFreeBuffer(stale), DM_ERR_BAD_BUFFER);
  for (BufferHandle b : later) EXPECT_EQ(kzDmFreeBuffer(b), DM_OK);
}

// An allocation refused for want of sample memory gives back the record it
// had taken, which nobody saw: that is no release of a buffer, and it must
// not count as one towards the releases a stale handle waits for. Here the
// caller releases one buffer and then only asks for buffers it cannot have;
// the buffers it gets afterwards are never the released one.
TEST(Release, RefusedAllocationsDoNotHurryAStaleHandleBack) {
  constexpr std::size_t kRefused = kz::memory::RecordPool::kQuarantine;
  std::thread([] {
    BufferHandle stale = nullptr;
    ASSERT_EQ(kzDmMallocBuffer(0, 0, 8, &stale), DM_OK);
    ASSERT_EQ(kzDmFreeBuffer(stale), DM_OK);
    for (std::size_t i = 0; i < kRefused; ++i) {
      BufferHandle refused = kSentinel;
      kz::memory::fault::failAllocation(2, false);
      ASSERT_EQ(kzDmMallocBuffer(0, 0, 8, &refused), DM_ERR_DATA_ALLOC);
      kz::memory::fault::disarm();
    }
    std::vector<BufferHandle> later(kz::memory::RecordPool::kQuarantine);
    for (BufferHandle &b : later) {
      ASSERT_EQ(kzDmMallocBuffer(0, 0, 8, &b), DM_OK);
      ASSERT_NE(b, stale);
    }
    EXPECT_EQ(kzDmFreeBuffer(stale), DM_ERR_BAD_BUFFER);
    for (BufferHandle b : later) EXPECT_EQ(kzDmFreeBuffer(b), DM_OK);
  }).join();
}

TEST(LockOperations, AcceptAnythingAndChangeNothing) {
  BufferHandle buffer = nullptr;
  ASSERT_EQ(kzDmAllocBuffer(0, 4, &buffer), DM_OK);
  const BufferRecord before = *buffer;
  BufferRecord forged{};
  // The last argument is an arbitrary address and the third a zeroed record that no allocation
  // made. A lock call that followed its handle would probably crash on the former, so success here
  // depends on the argument not being read.
  const BufferHandle arguments[] = {nullptr, buffer, &forged,
                                    reinterpret_cast<BufferHandle>(uintptr_t{0xDEADBEEF})};
  for (BufferHandle argument : arguments) {
    EXPECT_EQ(kzDmLockBuffer(argument), DM_OK);
    EXPECT_EQ(kzDmUnlockBuffer(argument), DM_OK);
    EXPECT_EQ(kzDmLockBufferEx(argument, -1), DM_OK);
    EXPECT_EQ(kzDmUnlockBufferEx(argument, 7), DM_OK);
  }
  EXPECT_EQ(std::memcmp(&before, buffer, sizeof before), 0);
  EXPECT_EQ(kzDmFreeBuffer(buffer), DM_OK);
}

}  // namespace
