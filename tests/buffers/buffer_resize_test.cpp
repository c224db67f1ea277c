// Resizing buffers in place. Each case runs on both paths: the sample memory
// resizes the block itself, or (its resize failed through the failure seam)
// the library moves the samples into a fresh block. Custody rows are in
// buffer_custody_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "buffer_test_support.h"
#include "kzmem32.h"
#include "memory/memory.h"

namespace {

using kz::test::firstNot;
using kz::test::firstNotPattern;
using kz::test::recordBytes;
using kz::test::ScopedBuffer;
namespace fault = kz::memory::fault;

enum class Path { kPlatformResize, kFreshBlock };

const char *pathName(Path path) {
  return path == Path::kPlatformResize ? "PlatformResize" : "FreshBlock";
}

// Arms the seam for one resize: on the fresh-block path the memory's resize
// (the first allocation point) fails and the fresh block is obtained.
class PathGuard {
 public:
  explicit PathGuard(Path path) {
    if (path == Path::kFreshBlock) fault::failAllocation(1, false);
  }
  ~PathGuard() { fault::disarm(); }
  PathGuard(const PathGuard &) = delete;
  PathGuard &operator=(const PathGuard &) = delete;
};

std::string rowName(const char *name) {
  std::string s = name;
  for (char &c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

// ---- Fields and content after a successful resize ---------------------------

struct ResizeRow {
  const char *name;
  DmStatus (*make)(BufferHandle *);
  DmStatus (*resize)(BufferHandle *);
  uint32_t winFlags;
  int32_t exFlags;
  uint32_t dataWidth, dataBits, maxSamples, validSamples, bufferSize;
  uint32_t carried;  // leading old bytes the new block must hold
};

const ResizeRow kResizeRows[] = {
    {"two-byte samples from 100 to 300, all valid",
     [](BufferHandle *b) { return kzDmAllocBuffer(0, 100, b); },
     [](BufferHandle *b) { return kzDmReAllocBuffer(0, 300, b); }, 0, 0, 2, 16, 300, 300, 600, 200},
    {"1000 bytes down to 50", [](BufferHandle *b) { return kzDmMallocBuffer(0, 0, 1000, b); },
     [](BufferHandle *b) { return kzDmReMallocBuffer(0, 5, 50, b); }, 0, 5, 1, 8, 50, 0, 50, 50},
    {"width 4 resets the significant bits",
     [](BufferHandle *b) { return kzDmCallocBuffer(0, 0, 100, 2, b); },
     [](BufferHandle *b) { return kzDmReCallocBuffer(0x2, -3, 75, 4, b); }, 0x2, -3, 4, 32, 75, 0,
     300, 200},
    {"the same count, width and flags again",
     [](BufferHandle *b) { return kzDmCallocBuffer(0, 1, 100, 4, b); },
     [](BufferHandle *b) { return kzDmReCallocBuffer(0, 1, 100, 4, b); }, 0, 1, 4, 32, 100, 0, 400,
     400},
    {"down to 0 bytes", [](BufferHandle *b) { return kzDmMallocBuffer(0, 0, 1000, b); },
     [](BufferHandle *b) { return kzDmReMallocBuffer(0, 0, 0, b); }, 0, 0, 1, 8, 0, 0, 0, 0},
    {"up from 0 bytes", [](BufferHandle *b) { return kzDmMallocBuffer(0, 0, 0, b); },
     [](BufferHandle *b) { return kzDmReMallocBuffer(0, 0, 100, b); }, 0, 0, 1, 8, 100, 0, 100, 0},
    {"a mapped block growing", [](BufferHandle *b) { return kzDmMallocBuffer(0, 0, 300000, b); },
     [](BufferHandle *b) { return kzDmReMallocBuffer(0, 0, 600000, b); }, 0, 0, 1, 8, 600000, 0,
     600000, 300000},
    {"from a heap block to a mapped one",
     [](BufferHandle *b) { return kzDmMallocBuffer(0, 0, 1000, b); },
     [](BufferHandle *b) { return kzDmReCallocBuffer(0, 0, 100000, 3, b); }, 0, 0, 3, 24, 100000, 0,
     300000, 1000},
};

void PrintTo(const ResizeRow &row, std::ostream *os) { *os << row.name; }
void PrintTo(Path path, std::ostream *os) { *os << pathName(path); }

class Resize : public testing::TestWithParam<std::tuple<ResizeRow, Path>> {};

TEST_P(Resize, SetsTheRecordUpAgainAndCarriesTheSamples) {
  const auto &[row, path] = GetParam();
  ScopedBuffer buffer;
  ASSERT_EQ(row.make(buffer.address()), DM_OK);
  const BufferHandle handle = buffer.get();
  kz::test::fillPattern(buffer->data, buffer->bufferSize);
  ASSERT_EQ(kzDmSetExtraBytes(handle, 11, -22), DM_OK);
  ASSERT_EQ(drvDmSetDataBits(handle, 12), DM_OK);
  ASSERT_EQ(kzDmSetValidSamples(handle, buffer->maxSamples / 2), DM_OK);
  buffer->timeDateStamp = TimeDateStamp{126, 11, 22, 16, 30, 1};
  buffer->eCode = 5;  // not yet delivered: lost by the resize
  const void *oldData = buffer->data;
  const std::size_t blocks = kz::memory::liveBlocks();

  {
    PathGuard guard(path);
    ASSERT_EQ(row.resize(buffer.address()), DM_OK);
  }
  EXPECT_EQ(buffer.get(), handle) << "the handle never changes";
  EXPECT_EQ(kz::memory::liveBlocks(), blocks) << "the old block is not leaked";
  if (path == Path::kFreshBlock) {
    EXPECT_NE(buffer->data, oldData) << "a fresh block was used";
  }
  EXPECT_EQ(buffer->recordSize, sizeof(BufferRecord));
  EXPECT_EQ(buffer->self, handle);
  EXPECT_EQ(buffer->next, nullptr);
  EXPECT_EQ(buffer->owner, 0u);
  EXPECT_EQ(buffer->winFlags, row.winFlags);
  EXPECT_EQ(buffer->exFlags, row.exFlags);
  EXPECT_EQ(buffer->dataWidth, row.dataWidth);
  EXPECT_EQ(buffer->dataBits, static_cast<int32_t>(row.dataBits));
  EXPECT_EQ(buffer->maxSamples, row.maxSamples);
  EXPECT_EQ(buffer->validSamples, row.validSamples);
  EXPECT_EQ(buffer->bufferSize, row.bufferSize);
  int32_t code = -1;
  EXPECT_EQ(kzDmGetBufferECode(handle, &code), DM_OK);
  EXPECT_EQ(code, 0);
  TimeDateStamp stamp{1, 1, 1, 1, 1, 1};
  EXPECT_EQ(kzDmGetTimeDateStamp(handle, &stamp), DM_OK);
  EXPECT_EQ(firstNot(&stamp, 0, sizeof stamp, 0), sizeof stamp) << "the stamp reads six zeros";
  int32_t extra1 = 0, extra2 = 0;
  EXPECT_EQ(kzDmGetExtraBytes(handle, &extra1, &extra2), DM_OK);
  EXPECT_EQ(extra1, 11);
  EXPECT_EQ(extra2, -22);
  EXPECT_EQ(firstNotPattern(buffer->data, 0, row.carried), row.carried);
  // The whole new block is ours to write (the sanitizers watch the bounds).
  std::memset(buffer->data, 0xEE, buffer->bufferSize);
}

INSTANTIATE_TEST_SUITE_P(Rows, Resize,
                         testing::Combine(testing::ValuesIn(kResizeRows),
                                          testing::Values(Path::kPlatformResize,
                                                          Path::kFreshBlock)),
                         [](const auto &info) {
                           return rowName(std::get<0>(info.param).name) + "_" +
                                  pathName(std::get<1>(info.param));
                         });

// ---- Zero fill ------------------------------------------------------------------

// Sizes one buffer passes through, each step a resize with the zero-fill flag.
struct ZeroGrowthRow {
  const char *name;
  std::vector<uint32_t> sizes;
};

const ZeroGrowthRow kZeroGrowthRows[] = {
    {"within one heap block", {100, 120}},
    {"to a larger heap block", {100, 1000}},
    {"from heap to mapping", {1000, 300000}},
    {"a mapping growing", {300000, 600000}},
    // Shrinking keeps the old bytes in the block's slack; growing again must
    // clear them rather than bring them back.
    {"shrunk and regrown within one heap block", {100, 90, 120}},
    {"shrunk and regrown within a mapping's last page", {300000, 262200, 300000}},
    {"shrunk to another heap block and regrown", {1000, 10, 1000}},
};

void PrintTo(const ZeroGrowthRow &row, std::ostream *os) { *os << row.name; }

class ZeroGrowth : public testing::TestWithParam<ZeroGrowthRow> {};

TEST_P(ZeroGrowth, GrowthReadsZeroWhenThePlatformResizes) {
  const ZeroGrowthRow &row = GetParam();
  ScopedBuffer buffer;
  ASSERT_EQ(kzDmMallocBuffer(0, 0, row.sizes.front(), buffer.address()), DM_OK);
  kz::test::fillPattern(buffer->data, row.sizes.front());
  uint32_t kept = row.sizes.front();
  for (std::size_t i = 1; i < row.sizes.size(); ++i) {
    ASSERT_EQ(kzDmReMallocBuffer(DM_ZEROINIT, 0, row.sizes[i], buffer.address()), DM_OK);
    kept = std::min(kept, row.sizes[i]);
  }
  const uint32_t size = row.sizes.back();
  EXPECT_EQ(firstNotPattern(buffer->data, 0, kept), kept);
  EXPECT_EQ(firstNot(buffer->data, kept, size, 0), size);
}

INSTANTIATE_TEST_SUITE_P(Rows, ZeroGrowth, testing::ValuesIn(kZeroGrowthRows),
                         [](const auto &info) { return rowName(info.param.name); });

TEST(ResizeZeroFill, AFreshBlockIsAllZeroWhateverTheOldBlockHeld) {
  const uint32_t newSizes[] = {500, 1000, 2000, 300000};
  for (uint32_t newSize : newSizes) {
    SCOPED_TRACE(testing::Message() << "1000 bytes to " << newSize);
    ScopedBuffer buffer;
    ASSERT_EQ(kzDmMallocBuffer(0, 0, 1000, buffer.address()), DM_OK);
    kz::test::fillPattern(buffer->data, 1000);
    {
      PathGuard guard(Path::kFreshBlock);
      ASSERT_EQ(kzDmReMallocBuffer(DM_ZEROINIT, 0, newSize, buffer.address()), DM_OK);
    }
    EXPECT_EQ(buffer->winFlags, DM_ZEROINIT);
    EXPECT_EQ(firstNot(buffer->data, 0, newSize, 0), newSize);
  }
}

// ---- The old content measure ----------------------------------------------------

// A buffer of `bytes` one-byte samples set to width 3, its block filled with
// the pattern, then resized to `newBytes` one-byte samples with flags 0.
struct MeasureRow {
  const char *name;
  uint32_t bytes, newBytes;
  Path path;
  uint32_t carried;
  bool restIsZero;  // the new block's bytes past `carried` are known to be 0
};

const MeasureRow kMeasureRows[] = {
    // The byte past the last whole sample is not carried, but the fresh
    // heap block's byte there has undefined content, so only the 999
    // carried bytes can be checked.
    {"1000 bytes, fresh block of 1000", 1000, 1000, Path::kFreshBlock, 999, false},
    {"1000 bytes, fresh block of 500", 1000, 500, Path::kFreshBlock, 500, false},
    // A fresh block this large is a new anonymous mapping, which arrives
    // zeroed: there the byte that must not be carried reads 0, not the
    // pattern.
    {"300001 bytes, fresh block of 300001", 300001, 300001, Path::kFreshBlock, 300000, true},
    {"300001 bytes, fresh block of 400000", 300001, 400000, Path::kFreshBlock, 300000, true},
    // The sample memory's own resize keeps everything up to the smaller size.
    {"1000 bytes, resized by the platform", 1000, 1000, Path::kPlatformResize, 1000, false},
};

TEST(ResizeContentMeasure, OnlyWholeSamplesGoIntoAFreshBlock) {
  for (const MeasureRow &row : kMeasureRows) {
    SCOPED_TRACE(row.name);
    ScopedBuffer buffer;
    ASSERT_EQ(kzDmMallocBuffer(0, 0, row.bytes, buffer.address()), DM_OK);
    ASSERT_EQ(kzDmSetDataWidth(buffer.get(), 3), DM_OK);
    kz::test::fillPattern(buffer->data, row.bytes);
    {
      PathGuard guard(row.path);
      ASSERT_EQ(kzDmReMallocBuffer(0, 0, row.newBytes, buffer.address()), DM_OK);
    }
    EXPECT_EQ(firstNotPattern(buffer->data, 0, row.carried), row.carried);
    if (row.restIsZero) {
      EXPECT_EQ(firstNot(buffer->data, row.carried, row.newBytes, 0), row.newBytes);
    }
  }
}

// ---- Failures and refusals --------------------------------------------------------

struct FailureRow {
  uint32_t bytes, flags, newBytes;
};

TEST(ResizeFailure, NeitherResizedNorReplacedLeavesTheBufferAsItWas) {
  const FailureRow rows[] = {{1000, 0, 2000},
                             {1000, 0, 10},
                             {1000, DM_ZEROINIT, 2000},
                             {300000, 0, 600000},
                             {300000, 0, 1000}};
  for (const FailureRow &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.bytes << " to " << row.newBytes << ", flags " << row.flags);
    ScopedBuffer buffer;
    ASSERT_EQ(kzDmMallocBuffer(0, 0, row.bytes, buffer.address()), DM_OK);
    const BufferHandle handle = buffer.get();
    ASSERT_EQ(kzDmSetExtraBytes(handle, 3, 4), DM_OK);
    ASSERT_EQ(kzDmSetValidSamples(handle, 7), DM_OK);
    kz::test::fillPattern(buffer->data, row.bytes);
    const auto before = recordBytes(handle);
    const std::size_t blocks = kz::memory::liveBlocks();
    fault::failAllocation(1, true);
    const DmStatus status = kzDmReMallocBuffer(row.flags, 0, row.newBytes, buffer.address());
    const std::uint64_t points = fault::allocationsSeen();
    fault::disarm();
    EXPECT_EQ(status, DM_ERR_REALLOC);
    EXPECT_EQ(points, 2u) << "both the platform resize and a fresh block were tried";
    EXPECT_EQ(buffer.get(), handle);
    EXPECT_EQ(recordBytes(handle), before) << "address and every field unchanged";
    EXPECT_EQ(firstNotPattern(buffer->data, 0, row.bytes), row.bytes);
    EXPECT_EQ(kz::memory::liveBlocks(), blocks);
    // Still a working buffer: it can be resized again (and is released by
    // the scope).
    ASSERT_EQ(kzDmReMallocBuffer(0, 0, row.newBytes, buffer.address()), DM_OK);
    const uint32_t kept = std::min(row.bytes, row.newBytes);
    EXPECT_EQ(firstNotPattern(buffer->data, 0, kept), kept);
  }
}

TEST(ResizeFailure, AByteCountBeyond32BitsAllocatesNothing) {
  struct Row {
    const char *name;
    DmStatus (*resize)(BufferHandle *);
  };
  const Row rows[] = {
      {"65536 x 65536", [](BufferHandle *b) { return kzDmReCallocBuffer(0, 0, 65536, 65536, b); }},
      {"all-ones count x 2",
       [](BufferHandle *b) { return kzDmReCallocBuffer(0, 0, UINT32_MAX, 2, b); }},
      {"two-byte samples, 2^31 of them",
       [](BufferHandle *b) { return kzDmReAllocBuffer(0, 0x80000000u, b); }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScopedBuffer buffer;
    ASSERT_EQ(kzDmMallocBuffer(0, 0, 100, buffer.address()), DM_OK);
    kz::test::fillPattern(buffer->data, 100);
    const BufferHandle handle = buffer.get();
    const auto before = recordBytes(handle);
    // Armed far away, only to count the allocation points passed.
    fault::failAllocation(UINT64_MAX, false);
    EXPECT_EQ(row.resize(buffer.address()), DM_ERR_REALLOC);
    EXPECT_EQ(fault::allocationsSeen(), 0u);
    fault::disarm();
    EXPECT_EQ(buffer.get(), handle);
    EXPECT_EQ(recordBytes(handle), before);
    EXPECT_EQ(firstNotPattern(buffer->data, 0, 100), 100u);
  }
}

TEST(ResizeRefusals, ANullHandleAddressIsRefused) {
  EXPECT_EQ(kzDmReCallocBuffer(0, 0, 10, 1, nullptr), DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(kzDmReMallocBuffer(0, 0, 10, nullptr), DM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(kzDmReAllocBuffer(0, 10, nullptr), DM_ERR_BAD_ARGUMENT);
}

TEST(ResizeRefusals, AnInvalidHandleIsRefusedAndNotWritten) {
  const kz::test::NotABuffer bad;
  const std::size_t blocks = kz::memory::liveBlocks();
  for (const auto &kind : bad.kinds()) {
    SCOPED_TRACE(kind.name);
    BufferHandle handle = kind.handle;
    EXPECT_EQ(kzDmReCallocBuffer(0, 0, 10, 1, &handle), DM_ERR_BAD_BUFFER);
    EXPECT_EQ(kzDmReMallocBuffer(0, 0, 10, &handle), DM_ERR_BAD_BUFFER);
    EXPECT_EQ(kzDmReAllocBuffer(0, 10, &handle), DM_ERR_BAD_BUFFER);
    // Tested before the byte count.
    EXPECT_EQ(kzDmReCallocBuffer(0, 0, 65536, 65536, &handle), DM_ERR_BAD_BUFFER);
    EXPECT_EQ(handle, kind.handle);
  }
  EXPECT_EQ(kz::memory::liveBlocks(), blocks);
}

}  // namespace
