// The stream component's statistics as a source of the --stats-json lines:
// the "stream" object, every field of KzStreamStats by its snake_case name.
// Built only with the stream library, for both programs that stream.
#ifndef KZMEM32_TOOLS_ACQUIRE_STREAM_STATISTICS_H
#define KZMEM32_TOOLS_ACQUIRE_STREAM_STATISTICS_H

#include <functional>
#include <string>

#include "kzmem32_stream.h"
#include "list_statistics.h"

namespace kz::acquire {

// {"buffers_sent":731,"bytes_sent":1462000,...,"peers_lost":0}
std::string streamStatsJson(const KzStreamStats &stats);

// The "stream" source of a StatsRecorder; read() is called on the
// recorder's thread and gives the stream's statistics of the moment.
StatsSource streamStatsSource(std::function<KzStreamStats()> read);

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_STREAM_STATISTICS_H
