// What the run tells its user: a progress line while it runs, and a summary
// at the end whose last line is the custody audit.
#ifndef KZMEM32_TOOLS_ACQUIRE_REPORT_H
#define KZMEM32_TOOLS_ACQUIRE_REPORT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "application.h"
#include "custody_audit.h"
#include "kzmem32.h"
#include "list_statistics.h"
#include "options.h"
#include "time_tally.h"

namespace kz::acquire {

// On a terminal one line, redrawn in place a few times a second; otherwise
// a plain line each second.
class ProgressLine {
 public:
  ProgressLine(std::FILE *stream, bool terminal, Clock::time_point start);

  void update(Clock::time_point now, std::uint64_t buffers, std::uint64_t samples, ListHandle empty,
              ListHandle filled);
  // Ends a line drawn in place, so that what follows starts on a line of its own.
  void finish();

 private:
  std::FILE *stream_;
  bool terminal_;
  Clock::duration interval_;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
  std::uint64_t lastBuffers_ = 0;
  std::uint64_t lastSamples_ = 0;
  bool drawn_ = false;
};

struct RunSummary {
  Options options;
  double seconds = 0.0;             // from the device's start to its stop
  int stopSignal = 0;               // the signal that ended the run early, 0 if none did
  std::uint64_t deviceBuffers = 0;  // the device filled and appended
  std::uint64_t stalls = 0;
  std::uint64_t abandonedSamples = 0;  // in the buffer the stop cut short
  DeviceTimes deviceTimes;
  ApplicationTimes applicationTimes;
  double applicationCpuSeconds = 0.0;  // processor time of the application's thread in the run
  SignalStatistics statistics;
  BufferChecks checks;
  CustodyAudit audit;                // taken when the device had stopped
  std::vector<std::string> listIds;  // of audit.lists, read back from the library
  std::uint64_t outputBytes = 0;
  std::vector<ListReport> listReports;  // each list's statistics at the end of the run
};

// "empty/acquire": the list's two identifiers as the library gives them back.
std::string listIds(ListHandle list);

// "audit: 32 of 32 buffers accounted for, 0 lost, 0 duplicated"
std::string auditLine(const CustodyAudit &audit);

void printSummary(std::FILE *stream, const RunSummary &summary);

// What bounded the throughput, from where the device thread's time went:
// "paced at the chosen rate", "bounded by the signal generator", ...
std::string throughputBound(const RunSummary &summary);

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_REPORT_H
