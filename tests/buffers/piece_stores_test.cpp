// Every kind of store the piece copy can choose, reached with small totals:
// each must land every byte where it belongs, touch nothing around the
// destination, and cope with any alignment of either address (the vector
// loops store whole aligned vectors and leave the ragged ends to memcpy).
#include <gtest/gtest.h>

#include <vector>

#include "buffer_test_support.h"
#include "buffers/piecewise_copy.h"

namespace {

using kz::buffers::PieceStores;
using kz::test::FencedMemory;

struct StoresRow {
  PieceStores stores;
  const char *name;
};

const StoresRow kStores[] = {
    {PieceStores::memcpy, "memcpy"},
    {PieceStores::vector, "vector"},
    {PieceStores::streaming, "streaming"},
};

// Totals around a vector block (64 and 128 bytes) and around a piece, each
// from a set of source and destination misalignments up to a vector's width.
const std::size_t kTotals[] = {0, 1, 31, 63, 64, 127, 128, 129, 16383, 16384, 16385, 40000};
const std::size_t kOffsets[][2] = {{0, 0}, {1, 0}, {0, 1}, {7, 13}, {16, 0}, {31, 33}, {63, 32}};

TEST(PieceStores, EveryKindCopiesExactlyTheTotalAtAnyAlignment) {
  for (const StoresRow &kind : kStores) {
    for (std::size_t bytes : kTotals) {
      for (const auto &offsets : kOffsets) {
        SCOPED_TRACE(testing::Message() << kind.name << ", " << bytes << " bytes, offsets "
                                        << offsets[0] << "/" << offsets[1]);
        std::vector<unsigned char> source(bytes + offsets[0]);
        kz::test::fillPattern(source.data() + offsets[0], bytes);
        FencedMemory destination(bytes + offsets[1]);
        kz::buffers::copyPiecewise(destination.data() + offsets[1], source.data() + offsets[0],
                                   static_cast<uint32_t>(bytes), kind.stores);
        ASSERT_EQ(kz::test::firstNotPattern(destination.data() + offsets[1], 0, bytes), bytes);
        ASSERT_EQ(kz::test::firstNot(destination.data(), 0, offsets[1], kz::test::kCanary),
                  offsets[1]);
        ASSERT_TRUE(destination.fencesIntact());
      }
    }
  }
}

// The choice by total, at the sizes where the first two kinds take over:
// whatever is chosen, the copy is exact.
TEST(PieceStores, TheChosenKindCopiesLargeTotalsExactly) {
  for (std::size_t bytes : {std::size_t{1} << 19, (std::size_t{1} << 20) + 77}) {
    SCOPED_TRACE(bytes);
    std::vector<unsigned char> source(bytes + 3);
    kz::test::fillPattern(source.data() + 3, bytes);
    FencedMemory destination(bytes + 5);
    kz::buffers::copyPiecewise(destination.data() + 5, source.data() + 3,
                               static_cast<uint32_t>(bytes));
    EXPECT_EQ(kz::test::firstNotPattern(destination.data() + 5, 0, bytes), bytes);
    EXPECT_TRUE(destination.fencesIntact());
  }
}

}  // namespace
