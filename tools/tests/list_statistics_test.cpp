// The --stats-json line: the core's sources, and those of other components
// as further keys of the same object.
#include "list_statistics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kz::acquire {
namespace {

// Sets only one half of each pair, so that exchanged indices would show: appended[1] = 7 must
// print as [0,7] and taken[0] = 4 as [4,0]. What is not set must appear as 0.
ListReport sampleList() {
  ListReport report;
  report.ids = "empty/acquire";
  report.stats.count = 3;
  report.stats.peakCount = 4;
  report.stats.appended[1] = 7;
  report.stats.taken[0] = 4;
  report.stats.foundEmpty[1] = 2;
  report.stats.waits = 1;
  return report;
}

KzDmMemoryStats sampleMemory() {
  KzDmMemoryStats memory{};
  memory.liveBuffers = 4;
  memory.liveLists = 1;
  memory.sampleBytes = 64;
  return memory;
}

// Ends without the outer object's closing brace, which each case's tail supplies after its further
// keys.
constexpr const char *kCore =
    "{\"time\":1.500,\"lists\":{\"empty/acquire\":{\"count\":3,\"peak_count\":4,\"waiting\":0,"
    "\"appended\":[0,7],\"taken\":[4,0],\"found_empty\":[0,2],\"waits\":1}},"
    "\"memory\":{\"live_buffers\":4,\"live_lists\":1,\"sample_bytes\":64,"
    "\"record_bytes_reserved\":0,\"record_bytes_resident\":0}";

TEST(StatsJsonLine, OtherSourcesFollowTheCoresInTheirOrder) {
  const std::vector<ListReport> lists{sampleList()};
  struct Case {
    std::vector<StatsObject> others;
    std::string tail;
  };
  // The values are JSON already and must go in unchanged, while the keys are plain text to be
  // escaped: a"b becomes a\"b.
  const Case cases[] = {
      {{}, "}\n"},
      {{{"stream", "{\"buffers_sent\":9}"}}, ",\"stream\":{\"buffers_sent\":9}}\n"},
      {{{"stream", "{}"}, {"a\"b", "{\"x\":1}"}}, ",\"stream\":{},\"a\\\"b\":{\"x\":1}}\n"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(statsJsonLine(1.5, lists, sampleMemory(), c.others), std::string(kCore) + c.tail);
  }
}

}  // namespace
}  // namespace kz::acquire
