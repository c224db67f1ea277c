// The library's statistics as the demo shows them: each list's counters in
// the summary, and --stats-json, a file of one JSON line a second.
//
// A line of the file is one object. "time" is the seconds since the run
// started; every other key is a source of statistics, an object of its own:
// "lists" (each list by its identifiers, its counters since it was created)
// and "memory" (the library's memory). A reader takes the sources it knows
// and skips the others, so a new source (another component's) is one more
// key and breaks no reader; the stream component's is "stream", written by
// a program that streams (stream_statistics.h), and the share component's
// "share", written by a program that shares (share/share_statistics.h):
//   {"time":1.000,"lists":{"empty/acquire":{"count":30,"peak_count":32,
//    "waiting":0,"appended":[1234,0],"taken":[0,1204],"found_empty":[0,3],
//    "waits":2},"filled/acquire":{...}},"memory":{"live_buffers":32,...}}
#ifndef KZMEM32_TOOLS_ACQUIRE_LIST_STATISTICS_H
#define KZMEM32_TOOLS_ACQUIRE_LIST_STATISTICS_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kzmem32.h"
#include "output_files.h"
#include "time_tally.h"

namespace kz::acquire {

// A list's statistics with the identifiers it is shown by.
struct ListReport {
  std::string ids;  // "empty/acquire"
  KzDmListStats stats{};
};

ListReport readListReport(ListHandle list);
KzDmMemoryStats readMemoryStats();

// The summary's line for a list: "list:        "empty/acquire" peak 32 of
// 32 buffers, 20 waits, 3 overruns (the driver's takes that found it empty)".
std::string listSummaryLine(const ListReport &report, std::uint32_t pool);

// A source of statistics beyond the core's, one more key of every line:
// "stream" for the stream component. object() returns its value, a JSON
// object ("{...}"), and is called on the recorder's thread.
struct StatsSource {
  std::string key;
  std::function<std::string()> object;
};

// A source's key and the object it gave for one line.
struct StatsObject {
  std::string key;
  std::string json;
};

// One line of the --stats-json file, with its line end.
std::string statsJsonLine(double seconds, std::span<const ListReport> lists,
                          const KzDmMemoryStats &memory, std::span<const StatsObject> others = {});

// Writes a line to the file each second of the run, on a thread of its own,
// and a last one when stopped. The lists must live until stop() returns.
class StatsRecorder {
 public:
  StatsRecorder(OutputFile &file, std::vector<ListHandle> lists, Clock::time_point start,
                std::vector<StatsSource> sources = {});
  ~StatsRecorder();
  StatsRecorder(const StatsRecorder &) = delete;
  StatsRecorder &operator=(const StatsRecorder &) = delete;

  void start();
  // Ends the thread after a last line; rethrows what failed on it (a write).
  void stop();

 private:
  void writeLine();
  void run();

  OutputFile &file_;
  std::vector<ListHandle> lists_;
  std::vector<StatsSource> sources_;
  Clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_LIST_STATISTICS_H
