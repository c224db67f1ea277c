// The version text and the error texts: the fallback for codes without an
// entry, cutting to the caller's size, and refusals that write nothing.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "kzmem32.h"
#include "support/test_pages.h"
#if !defined(_WIN32)
#include "support/every_descriptor_taken.h"
#endif

namespace {

constexpr char kCanary = '#';

struct Row {
  std::uint32_t code;
  std::uint32_t size;
  const char *expected;
};

std::ostream &operator<<(std::ostream &out, const Row &row) {
  return out << "code " << row.code << ", size " << row.size;
}

class ErrorString : public ::testing::TestWithParam<Row> {};

// The caller's buffer sits at the start of a larger canary-filled array, so
// a write past the stated size shows.
TEST_P(ErrorString, DeliversTheTextCutToTheSizeAndWritesNothingBeyond) {
  const Row row = GetParam();
  std::array<char, 256> storage;
  storage.fill(kCanary);
  ASSERT_LE(row.size, storage.size());
  ASSERT_EQ(kzDmGetErrorString(row.code, storage.data(), row.size), storage.data());
  EXPECT_STREQ(storage.data(), row.expected);
  for (std::size_t i = std::strlen(row.expected) + 1; i < storage.size(); ++i) {
    ASSERT_EQ(storage[i], kCanary) << "byte " << i << " written";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorString,
    ::testing::Values(Row{DM_ERR_BAD_BUFFER, 64, "KZ Unknown Error: 0xCA"},
                      Row{DM_ERR_TOO_MANY_SAMPLES, 64, "KZ Unknown Error: 0xDA"},
                      Row{DM_OK, 64, "KZ Unknown Error: 0x0"},
                      Row{DM_ERR_BAD_ARGUMENT, 64, "KZ Unknown Error: 0xDB"},
                      Row{0xFFFFFFFFu, 64, "KZ Unknown Error: 0xFFFFFFFF"},
                      Row{0xFFFFFFFFu, 29, "KZ Unknown Error: 0xFFFFFFFF"},
                      Row{0xFFFFFFFFu, 28, "KZ Unknown Error: 0xFFFFFFF"},
                      Row{0x10064u, 64, "KZ Unknown Error: 0x10064"},
                      Row{DM_ERR_BAD_BUFFER, 10, "KZ Unknow"}, Row{DM_ERR_BAD_BUFFER, 1, ""},
                      Row{DM_ERR_BAD_BUFFER, 200, "KZ Unknown Error: 0xCA"},
                      Row{0xFFFFFFFFu, 256, "KZ Unknown Error: 0xFFFFFFFF"},
                      Row{100, 64, "V2.00.01"}, Row{100, 9, "V2.00.01"}, Row{100, 5, "V2.0"},
                      Row{100, 1, ""}));

TEST(ErrorStringFallback, TheWidestCodeGives28Characters) {
  std::array<char, 100> text{};
  ASSERT_NE(kzDmGetErrorString(0xFFFFFFFFu, text.data(), text.size()), nullptr);
  EXPECT_EQ(std::strlen(text.data()), 28u);
}

TEST(ErrorStringRefusals, ANullBufferOrSizeZeroGivesNullAndWritesNothing) {
  EXPECT_EQ(kzDmGetErrorString(DM_ERR_BAD_BUFFER, nullptr, 64), nullptr);
  EXPECT_EQ(kzDmGetErrorString(DM_ERR_BAD_BUFFER, nullptr, 0), nullptr);
  std::array<char, 16> text;
  text.fill(kCanary);
  EXPECT_EQ(kzDmGetErrorString(DM_ERR_BAD_BUFFER, text.data(), 0), nullptr);
  EXPECT_EQ(kzDmGetErrorString(100, text.data(), 0), nullptr);
  for (char c : text) {
    ASSERT_EQ(c, kCanary);
  }
}

// A buffer that cannot be written for its whole size is refused before any
// byte goes in, also when only its tail lies in memory that is read-only.
TEST(ErrorStringRefusals, ABufferThatCannotBeWrittenGivesNullAndWritesNothing) {
  const std::size_t page = kz::test::TestPages::pageSize();
  kz::test::TestPages pages(2);
  ASSERT_NE(pages.base(), nullptr);
  char *bytes = pages.base();
  std::memset(bytes, kCanary, 2 * page);
  ASSERT_TRUE(pages.makeReadOnly(1));

  EXPECT_EQ(kzDmGetErrorString(DM_ERR_BAD_BUFFER, bytes + page, 64), nullptr);
  EXPECT_EQ(kzDmGetErrorString(100, bytes + page, 64), nullptr);
  char *straddling = bytes + page - 8;
  EXPECT_EQ(kzDmGetErrorString(DM_ERR_BAD_BUFFER, straddling, 64), nullptr);
  for (std::size_t i = 0; i < 2 * page; ++i) {
    ASSERT_EQ(bytes[i], kCanary) << "byte " << i;
  }

  // The writable part alone is accepted.
  EXPECT_EQ(kzDmGetErrorString(DM_ERR_BAD_BUFFER, straddling, 8), straddling);
  EXPECT_STREQ(straddling, "KZ Unkn");
}

TEST(Version, FillsTheVersionText) {
  std::array<char, 40> text;
  text.fill(kCanary);
  EXPECT_EQ(kzDmGetVersion(text.data()), DM_OK);
  EXPECT_STREQ(text.data(), "V2.00.01");
  for (std::size_t i = std::strlen("V2.00.01") + 1; i < text.size(); ++i) {
    ASSERT_EQ(text[i], kCanary);
  }
}

TEST(Version, ANullBufferWritesNothingAndStillSucceeds) {
  EXPECT_EQ(kzDmGetVersion(nullptr), DM_OK);
}

#if !defined(_WIN32)  // descriptor limits are POSIX
// The text buffer's probe needs no file descriptor: with every one in use
// the text is still written.
TEST(ErrorStringProbe, WritesItsTextWithEveryDescriptorInUse) {
  kz::test::EveryDescriptorTaken descriptors;
  ASSERT_TRUE(descriptors.lowered());
  std::array<char, 64> text;
  text.fill(kCanary);
  const char *result = kzDmGetErrorString(202, text.data(), text.size());
  descriptors.give();
  ASSERT_EQ(descriptors.refusal(), EMFILE);
  EXPECT_EQ(result, text.data());
  EXPECT_STREQ(text.data(), "KZ Unknown Error: 0xCA");
}
#endif

}  // namespace
