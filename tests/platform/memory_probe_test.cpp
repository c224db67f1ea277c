// The write probe against the memory a caller may pass: stack, heap, the
// image's own data, and mappings whose permissions the test sets itself.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/platform.h"
#include "support/test_pages.h"
#if !defined(_WIN32)
#include "support/every_descriptor_taken.h"
#endif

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

char inImageData[256] = {1};
char inImageZeroes[256];
const char inImageReadOnly[256] = "read-only text of the image";

// Every kind of memory a caller may pass, as the probe must see it.
TEST_F(MemoryProbe, EveryKindOfMemoryIsJudgedByItsPermissions) {
  std::array<char, 64> onStack{};
  auto onHeap = std::make_unique<char[]>(4096);
  std::memcpy(onHeap.get(), "heap", 5);
  struct Row {
    const char *what;
    const void *address;
    std::size_t size;
    bool writable;
  };
  const Row rows[] = {
      {"stack", onStack.data(), onStack.size(), true},
      {"heap", onHeap.get(), 4096, true},
      {"static data", inImageData, sizeof inImageData, true},
      {"static zeroes", inImageZeroes, sizeof inImageZeroes, true},
      {"mapped page", writable(), kPage, true},
      {"last byte of a writable page", writable() + kPage - 1, 1, true},
      {"read-only data of the image", inImageReadOnly, sizeof inImageReadOnly, false},
      {"read-only page", readOnly(), kPage, false},
      {"one byte of a read-only page", readOnly() + 10, 1, false},
      {"writable into read-only", writable() + kPage - 8, 16, false},
      {"read-only into a guard page", readOnly() + kPage - 1, 2, false},
      {"guard page", noAccess(), 1, false},
      {"whole mapping", writable(), 3 * kPage, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(isWritable(row.address, row.size), row.writable);
  }
  // The probe writes nothing: contents are as they were.
  EXPECT_EQ(writable()[kPage - 1], 0x5A);
  EXPECT_EQ(readOnly()[0], 0x5A);
  EXPECT_STREQ(onHeap.get(), "heap");
  EXPECT_EQ(inImageData[0], 1);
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

#if !defined(_WIN32)  // descriptor limits are POSIX
// The probe needs no file descriptor.
TEST_F(MemoryProbe, WorksWithEveryDescriptorInUse) {
  // The addresses are had first: with no descriptor left, nothing but the
  // probe runs (a sanitizer's own checks may need one).
  char *const writablePage = writable();
  char *const readOnlyPage = readOnly();
  kz::test::EveryDescriptorTaken descriptors;
  ASSERT_TRUE(descriptors.lowered());
  const bool heapWritable = isWritable(writablePage, kPage);
  const bool readOnlyWritable = isWritable(readOnlyPage, 1);
  descriptors.give();
  ASSERT_EQ(descriptors.refusal(), EMFILE);
  EXPECT_TRUE(heapWritable);
  EXPECT_FALSE(readOnlyWritable);
}
#endif

TEST_F(MemoryProbe, AnEmptyRangeIsWritableAnywhereButNull) {
  EXPECT_TRUE(isWritable(readOnly(), 0));
  EXPECT_TRUE(isWritable(writable(), 0));
}

}  // namespace
