// The write probe against mappings whose permissions the test sets itself.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

#include "platform/platform.h"
#include "support/test_pages.h"

namespace {

using kz::platform::isWritable;

const std::size_t kPage = kz::test::TestPages::pageSize();

// Three adjacent pages: read-write, read-only, inaccessible.
class MemoryProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(pages_.base(), nullptr);
    std::memset(pages_.base(), 0x5A, pages_.bytes());
    ASSERT_TRUE(pages_.makeReadOnly(1));
    ASSERT_TRUE(pages_.makeInaccessible(2));
  }
  char *writable() const { return pages_.page(0); }
  char *readOnly() const { return pages_.page(1); }
  char *noAccess() const { return pages_.page(2); }

  kz::test::TestPages pages_{3};
};

TEST_F(MemoryProbe, WritableMemoryIsWritable) {
  std::array<char, 64> onStack{};
  auto onHeap = std::make_unique<char[]>(4096);
  EXPECT_TRUE(isWritable(onStack.data(), onStack.size()));
  EXPECT_TRUE(isWritable(onHeap.get(), 4096));
  EXPECT_TRUE(isWritable(writable(), kPage));
  EXPECT_TRUE(isWritable(writable() + kPage - 1, 1));
}

TEST_F(MemoryProbe, RangesTouchingMemoryThatCannotBeWrittenAreNot) {
  struct Row {
    const char *what;
    const void *address;
    std::size_t size;
  };
  const Row rows[] = {
      {"read-only page", readOnly(), kPage},
      {"one byte of a read-only page", readOnly() + 10, 1},
      {"writable into read-only", writable() + kPage - 8, 16},
      {"read-only into inaccessible", readOnly() + kPage - 1, 2},
      {"inaccessible page", noAccess(), 1},
      {"whole mapping", writable(), 3 * kPage},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(isWritable(row.address, row.size));
  }
  // The probe reads the map, not the memory: contents are as they were.
  EXPECT_EQ(writable()[kPage - 1], 0x5A);
  EXPECT_EQ(readOnly()[0], 0x5A);
}

TEST_F(MemoryProbe, UnmappedNullAndWrappingRangesAreNotWritable) {
  char *gone = noAccess();
  ASSERT_TRUE(pages_.giveBack(2));
  EXPECT_FALSE(isWritable(gone, 1));
  EXPECT_FALSE(isWritable(writable(), 2 * kPage + 1)) << "runs past the read-only page into a hole";
  EXPECT_FALSE(isWritable(nullptr, 1));
  EXPECT_FALSE(isWritable(nullptr, 0));
  EXPECT_FALSE(isWritable(writable(), ~std::size_t{0}));
  const auto *top = reinterpret_cast<const void *>(~std::uintptr_t{0} - 15);
  EXPECT_FALSE(isWritable(top, 16));
  EXPECT_FALSE(isWritable(top, 17));
}

TEST_F(MemoryProbe, AnEmptyRangeIsWritableAnywhereButNull) {
  EXPECT_TRUE(isWritable(readOnly(), 0));
  EXPECT_TRUE(isWritable(writable(), 0));
}

}  // namespace
