// The write probe against mappings whose permissions the test sets itself.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>

#include "platform/platform.h"

namespace {

using kz::platform::isWritable;

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// Three adjacent pages: read-write, read-only, inaccessible.
class MemoryProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    void *mapped =
        mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    base_ = static_cast<char *>(mapped);
    std::memset(base_, 0x5A, 3 * kPage);
    ASSERT_EQ(mprotect(readOnly(), kPage, PROT_READ), 0);
    ASSERT_EQ(mprotect(noAccess(), kPage, PROT_NONE), 0);
  }
  void TearDown() override {
    if (base_ != nullptr) {
      munmap(base_, 3 * kPage);
    }
  }
  char *writable() const { return base_; }
  char *readOnly() const { return base_ + kPage; }
  char *noAccess() const { return base_ + 2 * kPage; }

  char *base_ = nullptr;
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
  ASSERT_EQ(munmap(gone, kPage), 0);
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
