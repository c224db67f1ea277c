// The module's string table, read the way the old platform's loader was.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>

#include "common/module_state.h"
#include "platform/platform.h"

namespace {

using kz::platform::loadString;
using kz::platform::thisModule;

constexpr char kCanary = '#';

struct Row {
  std::uint32_t size;
  const char *expected;
};
// Without it GoogleTest prints the row's bytes, padding included, which are
// uninitialised in the rows that Values() builds.
void PrintTo(const Row &row, std::ostream *out) {
  *out << row.size << " -> \"" << row.expected << '"';
}

class StringTable : public ::testing::TestWithParam<Row> {};

TEST_P(StringTable, TheVersionEntryIsCutToTheSizeLessOneAndTerminated) {
  const Row row = GetParam();
  std::array<char, 64> buffer;
  buffer.fill(kCanary);
  const std::uint32_t copied = loadString(thisModule(), 100, buffer.data(), row.size);
  EXPECT_EQ(copied, std::strlen(row.expected));
  EXPECT_STREQ(buffer.data(), row.expected);
  for (std::size_t i = copied + 1; i < buffer.size(); ++i) {
    ASSERT_EQ(buffer[i], kCanary) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, StringTable,
                         ::testing::Values(Row{1, ""}, Row{2, "V"}, Row{8, "V2.00.0"},
                                           Row{9, "V2.00.01"}, Row{30, "V2.00.01"}));

TEST(StringTableMisses, WriteNothingAndReturnZero) {
  const char other = 0;
  struct Miss {
    const void *module;
    std::uint32_t id;
    std::uint32_t size;
  };
  const Miss misses[] = {
      {thisModule(), 100, 0},                                // no room at all
      {thisModule(), 0, 30},                                 // no such entry
      {thisModule(), 101, 30},     {thisModule(), 202, 30},  // status codes have no entries
      {thisModule(), 0x10064, 30},  // 100 plus bits above 16: not the same identifier
      {nullptr, 100, 30},           // not this module
      {&other, 100, 30},
  };
  for (const Miss &miss : misses) {
    SCOPED_TRACE(miss.id);
    std::array<char, 32> buffer;
    buffer.fill(kCanary);
    EXPECT_EQ(loadString(miss.module, miss.id, buffer.data(), miss.size), 0u);
    for (char c : buffer) {
      ASSERT_EQ(c, kCanary);
    }
  }
}

TEST(StringTableModule, ThisModuleIsFixedAndIsTheSavedInstance) {
  const void *module = thisModule();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(thisModule(), module);
  EXPECT_EQ(kz::common::moduleState().moduleInstance, module) << "attach saves this module";
}

}  // namespace
