// Copying sample data out of and into buffers. Canary bytes around the
// caller's memory, and around the part of the sample memory that a copy in
// must not reach, prove the exact byte totals; a pattern with no period of a
// piece's size proves that every byte lands where it belongs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "buffer_test_support.h"
#include "buffers/piecewise_copy.h"
#include "kzmem32.h"

namespace {

using kz::test::FencedMemory;
using kz::test::firstNot;
using kz::test::firstNotPattern;
using kz::test::kCanary;
using kz::test::ScopedBuffer;

// ---- The piecewise routine itself -----------------------------------------

struct PieceRow {
  std::size_t bytes;
  std::size_t sourceOffset, destinationOffset;  // to try unaligned addresses
};

// The sizes fall just below, on and just above the 16384-byte piece. 40000 is two full pieces plus
// 7232 bytes, so it ends in a partial piece, while three times 16384 ends exactly on a boundary.
const PieceRow kPieceRows[] = {
    {0, 0, 0},
    {1, 0, 0},
    {16383, 0, 0},
    {16384, 0, 0},
    {16385, 0, 0},
    {40000, 0, 0},
    {std::size_t{3} * 16384, 0, 0},
    {40000, 1, 3},
    {16384, 63, 1},
    {(1u << 20) + 3, 5, 0},
};

TEST(PiecewiseCopy, CopiesExactlyTheTotalInOrder) {
  for (const PieceRow &row : kPieceRows) {
    SCOPED_TRACE(testing::Message() << row.bytes << " bytes, offsets " << row.sourceOffset << "/"
                                    << row.destinationOffset);
    // Source and destination are lengthened by their own offsets, so shifting the start address
    // still leaves row.bytes bytes to read or write.
    std::vector<unsigned char> source(row.bytes + row.sourceOffset);
    kz::test::fillPattern(source.data() + row.sourceOffset, row.bytes);
    FencedMemory destination(row.bytes + row.destinationOffset);
    kz::buffers::copyPiecewise(destination.data() + row.destinationOffset,
                               source.data() + row.sourceOffset, static_cast<uint32_t>(row.bytes));
    EXPECT_EQ(firstNotPattern(destination.data() + row.destinationOffset, 0, row.bytes), row.bytes);
    // The skipped bytes before the shifted start lie inside the fenced area, so the fence check
    // does not cover them. They must still hold the canary.
    EXPECT_EQ(firstNot(destination.data(), 0, row.destinationOffset, kCanary),
              row.destinationOffset);
    EXPECT_TRUE(destination.fencesIntact());
  }
}

// There is no expectation to evaluate here: reading or writing through either null pointer would
// crash the run.
TEST(PiecewiseCopy, NothingToCopyTouchesNoAddress) {
  kz::buffers::copyPiecewise(nullptr, nullptr, 0);
}

// ---- Copies out ------------------------------------------------------------

// A buffer of `bytes` one-byte samples, then given `width` and `valid`
// samples, its block filled with the pattern.
struct Shape {
  // bytes is the block size, width is bytes per sample, and valid counts samples. With {1000, 3,
  // 333} the valid samples cover 999 bytes and one byte is left over.
  uint32_t bytes, width, valid;
};

// Returns null when no buffer could be made, so callers assert on the handle before using it. The
// setters only record a failure and carry on.
BufferHandle shapedBuffer(const Shape &shape) {
  BufferHandle buffer = kz::test::newBuffer(0, shape.bytes, 1);
  if (buffer == nullptr) return nullptr;
  if (shape.width != 1) {
    EXPECT_EQ(kzDmSetDataWidth(buffer, shape.width), DM_OK);
  }
  // The valid count must be set after the width, because changing the width resets it to 0.
  EXPECT_EQ(kzDmSetValidSamples(buffer, shape.valid), DM_OK);
  kz::test::fillPattern(buffer->data, shape.bytes);
  return buffer;
}

// kWhole runs kzDmCopyBuffer, which takes no count; kValid runs kzDmCopyFromBuffer with the row's
// count.
enum class Out { kWhole, kValid };

struct OutRow {
  const char *name;
  Shape shape;
  Out op;
  uint32_t count;     // for kValid
  uint32_t expected;  // bytes that must arrive
};

// A whole copy delivers the block size whatever the width or valid count. A valid copy delivers
// the smaller of count and valid, times the width: min(500, 333) * 3 = 999. In the last row 4097 *
// 8 = 32776, two full pieces plus 8 bytes.
const OutRow kOutRows[] = {
    {"whole block of 40000 bytes", {40000, 1, 0}, Out::kWhole, 0, 40000},
    {"whole block of exactly one piece", {16384, 1, 0}, Out::kWhole, 0, 16384},
    {"whole block of a piece and a byte", {16385, 1, 0}, Out::kWhole, 0, 16385},
    {"whole block of 0 bytes", {0, 1, 0}, Out::kWhole, 0, 0},
    {"whole block past the last width-3 sample", {1000, 3, 333}, Out::kWhole, 0, 1000},
    {"valid width-3 samples, count above them", {1000, 3, 333}, Out::kValid, 500, 999},
    {"valid samples, count below them", {1000, 2, 500}, Out::kValid, 123, 246},
    {"valid samples, count 0", {1000, 1, 1000}, Out::kValid, 0, 0},
    {"no valid samples", {1000, 1, 0}, Out::kValid, 100, 0},
    {"40000 valid samples", {40000, 1, 40000}, Out::kValid, UINT32_MAX, 40000},
    {"8-byte samples across pieces", {40000, 8, 5000}, Out::kValid, 4097, 32776},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages instead of its raw bytes.
void PrintTo(const OutRow &row, std::ostream *os) { *os << row.name; }

class CopyOut : public testing::TestWithParam<OutRow> {};

TEST_P(CopyOut, DeliversExactlyTheByteTotal) {
  const OutRow &row = GetParam();
  ScopedBuffer buffer(shapedBuffer(row.shape));
  ASSERT_NE(buffer.get(), nullptr);
  // Copying out must leave the record as it was, so its bytes are captured here and compared after
  // the call.
  const auto before = kz::test::recordBytes(buffer.get());
  // The destination is as large as the whole block, not just the expected total. For 246 expected
  // bytes out of 1000, bytes 246 to 999 must keep their canary, which exposes a copy that runs on
  // into the rest of the block.
  FencedMemory destination(row.shape.bytes);
  const DmStatus status = row.op == Out::kWhole
                              ? kzDmCopyBuffer(buffer.get(), destination.data())
                              : kzDmCopyFromBuffer(buffer.get(), destination.data(), row.count);
  EXPECT_EQ(status, DM_OK);
  EXPECT_EQ(firstNotPattern(destination.data(), 0, row.expected), row.expected);
  EXPECT_EQ(firstNot(destination.data(), row.expected, row.shape.bytes, kCanary), row.shape.bytes);
  EXPECT_TRUE(destination.fencesIntact());
  EXPECT_EQ(kz::test::recordBytes(buffer.get()), before);
  EXPECT_EQ(firstNotPattern(buffer->data, 0, row.shape.bytes), row.shape.bytes);
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so "count 0" becomes
// "count_0". Names must stay distinct after this replacement, or the suite cannot register them.
std::string rowName(const char *name) {
  std::string s = name;
  for (char &c : s) {
    // The cast matters because std::isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

INSTANTIATE_TEST_SUITE_P(Rows, CopyOut, testing::ValuesIn(kOutRows),
                         [](const auto &info) { return rowName(info.param.name); });

// ---- Copies in --------------------------------------------------------------

struct InRow {
  const char *name;
  Shape shape;
  uint32_t count;
  uint32_t validAfter;
  uint32_t expected;  // bytes that must arrive
};

// validAfter is the smaller of count and capacity, and expected is that times the width. Width 3
// in 1000 bytes gives a capacity of 333 samples, hence 999 bytes. The starting valid count of 7
// differs from the result in each row that uses it, so a count left unset is noticed.
const InRow kInRows[] = {
    {"40000 bytes", {40000, 1, 7}, 40000, 40000, 40000},
    {"exactly one piece", {16384, 1, 7}, 16384, 16384, 16384},
    {"count above the capacity", {1000, 1, 7}, 5000, 1000, 1000},
    {"width 3 stops before the last byte", {1000, 3, 7}, 500, 333, 999},
    {"count below the capacity", {1000, 2, 7}, 123, 123, 246},
    {"count 0", {1000, 1, 7}, 0, 0, 0},
    {"a block of 0 bytes", {0, 1, 0}, 10, 0, 0},
};

void PrintTo(const InRow &row, std::ostream *os) { *os << row.name; }

class CopyIn : public testing::TestWithParam<InRow> {};

TEST_P(CopyIn, SetsTheValidCountAndWritesExactlyTheByteTotal) {
  const InRow &row = GetParam();
  ScopedBuffer buffer(shapedBuffer(row.shape));
  ASSERT_NE(buffer.get(), nullptr);
  // Replaces the pattern that shapedBuffer wrote, so a byte the copy did not reach can be told
  // from one it did.
  std::memset(buffer->data, kCanary, row.shape.bytes);
  // The source is sized from the block, not from count. In the row with count 5000 it holds 1064
  // bytes, so the copy must limit itself to the capacity before reading.
  FencedMemory source(row.shape.bytes + 64);
  // The same 7 must go to the fill and to both pattern checks below, or they would compare
  // different patterns.
  kz::test::fillPattern(source.data(), source.size(), 7);
  EXPECT_EQ(kzDmCopyToBuffer(buffer.get(), source.data(), row.count), DM_OK);
  EXPECT_EQ(buffer->validSamples, row.validAfter);
  EXPECT_EQ(firstNotPattern(buffer->data, 0, row.expected, 7), row.expected);
  EXPECT_EQ(firstNot(buffer->data, row.expected, row.shape.bytes, kCanary), row.shape.bytes);
  EXPECT_EQ(firstNotPattern(source.data(), 0, source.size(), 7), source.size())
      << "the source is only read";
}

INSTANTIATE_TEST_SUITE_P(Rows, CopyIn, testing::ValuesIn(kInRows),
                         [](const auto &info) { return rowName(info.param.name); });

// ---- Refusals ---------------------------------------------------------------

TEST(CopyRefusals, AnInvalidHandleTouchesNoMemory) {
  const kz::test::NotABuffer bad;
  for (const auto &kind : bad.kinds()) {
    SCOPED_TRACE(kind.name);
    FencedMemory memory(64);
    EXPECT_EQ(kzDmCopyBuffer(kind.handle, memory.data()), DM_ERR_BAD_BUFFER);
    EXPECT_EQ(kzDmCopyFromBuffer(kind.handle, memory.data(), 16), DM_ERR_BAD_BUFFER);
    // This check has to come before the fill below, which overwrites the canary.
    EXPECT_EQ(firstNot(memory.data(), 0, 64, kCanary), 64u);
    kz::test::fillPattern(memory.data(), 64);
    EXPECT_EQ(kzDmCopyToBuffer(kind.handle, memory.data(), 16), DM_ERR_BAD_BUFFER);
    EXPECT_EQ(kzDmCopyBuffer(kind.handle, nullptr), DM_ERR_BAD_BUFFER) << "the handle comes first";
  }
}

struct NullRow {
  const char *name;
  Shape shape;
  // Each row supplies a lambda without captures, which converts to this plain function pointer. It
  // fixes the null address and the count, leaving only the buffer to pass in.
  DmStatus (*copy)(BufferHandle);
  DmStatus status;
};

// The outcome depends on the bytes that would really move, not on the count asked for. Count 100
// with no valid samples moves nothing and succeeds, while count 5 with 10 valid samples is
// refused.
const NullRow kNullRows[] = {
    {"whole block",
     {1000, 1, 0},
     [](BufferHandle b) { return kzDmCopyBuffer(b, nullptr); },
     DM_ERR_BAD_ARGUMENT},
    {"whole block of 0 bytes",
     {0, 1, 0},
     [](BufferHandle b) { return kzDmCopyBuffer(b, nullptr); },
     DM_OK},
    {"valid samples",
     {1000, 1, 10},
     [](BufferHandle b) { return kzDmCopyFromBuffer(b, nullptr, 5); },
     DM_ERR_BAD_ARGUMENT},
    {"valid samples, count 0",
     {1000, 1, 10},
     [](BufferHandle b) { return kzDmCopyFromBuffer(b, nullptr, 0); },
     DM_OK},
    {"valid samples, none valid",
     {1000, 1, 0},
     [](BufferHandle b) { return kzDmCopyFromBuffer(b, nullptr, 100); },
     DM_OK},
    {"copy in",
     {1000, 1, 10},
     [](BufferHandle b) { return kzDmCopyToBuffer(b, nullptr, 5); },
     DM_ERR_BAD_ARGUMENT},
    {"copy in to a block of 0 bytes",
     {0, 1, 0},
     [](BufferHandle b) { return kzDmCopyToBuffer(b, nullptr, 5); },
     DM_OK},
};

TEST(CopyRefusals, ANullAddressIsRefusedOnlyWhenThereIsSomethingToCopy) {
  for (const NullRow &row : kNullRows) {
    SCOPED_TRACE(row.name);
    ScopedBuffer buffer(shapedBuffer(row.shape));
    ASSERT_NE(buffer.get(), nullptr);
    const auto before = kz::test::recordBytes(buffer.get());
    EXPECT_EQ(row.copy(buffer.get()), row.status);
    // This holds for the successful rows too: the copy into a block of 0 bytes sets a valid count
    // that was already 0.
    EXPECT_EQ(kz::test::recordBytes(buffer.get()), before);
    EXPECT_EQ(firstNotPattern(buffer->data, 0, row.shape.bytes), row.shape.bytes);
  }
}

// Kept apart from the table because this success changes the record, taking the valid count from
// 10 to 0, and the table's test demands an unchanged record.
TEST(CopyRefusals, ANullSourceWithCountZeroStillSetsTheCount) {
  ScopedBuffer buffer(shapedBuffer({1000, 1, 10}));
  EXPECT_EQ(kzDmCopyToBuffer(buffer.get(), nullptr, 0), DM_OK);
  EXPECT_EQ(buffer->validSamples, 0u);
}

}  // namespace
