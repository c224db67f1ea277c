// A segment's statistics as a source of the --stats-json lines: the "share"
// object, with the segment's name, its processes and each of its lists
// (and its free set, "free") by name, with the counters of a core list:
//   "share":{"segment":"run","attached":2,"lists":{"filled":{"count":3,
//   "peak_count":8,"waiting":1,"appended":[1200,0],"taken":[1197,0],
//   "found_empty":[40,0],"waits":40},"free":{...}}}
// Built only with the share library, for both programs that share.
#ifndef KZMEM32_TOOLS_SHARE_SHARE_STATISTICS_H
#define KZMEM32_TOOLS_SHARE_SHARE_STATISTICS_H

#include <string>

#include "kzmem32_share.h"
#include "list_statistics.h"

namespace kz::share_tools {

// Throws a runtime_error naming the call and the share library's text.
void checkShare(DmStatus status, const char *call);

// The object of one moment; the segment must stay attached meanwhile.
std::string shareStatsJson(KzShareSegment *segment, const std::string &name);

// The "share" source of a StatsRecorder, read on the recorder's thread.
acquire::StatsSource shareStatsSource(KzShareSegment *segment, std::string name);

}  // namespace kz::share_tools

#endif  // KZMEM32_TOOLS_SHARE_SHARE_STATISTICS_H
