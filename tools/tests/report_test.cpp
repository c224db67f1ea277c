// What the summary claims bounded the throughput, from where the device
// thread's time went.
#include "report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kz::acquire {
namespace {

// Checks two pieces of report text against exact strings: the limit that throughputBound names for
// a run, and the sentence auditLine builds from a custody audit. No device runs; the tests write
// the summary and audit fields directly, so each expected string follows from the numbers beside
// it.
struct BoundCase {
  std::uint64_t received;
  bool realtime;
  // Decides only the realtime rows: 0.01 still counts as paced, while at 2.0 the largest of the
  // three times names the bound, as without realtime.
  double behind;    // seconds
  int generatorMs;  // the device thread's time in each kind of work
  int waitingMs;
  int libraryMs;
  const char *bound;
};

TEST(Report, TheThroughputBoundNamesWhatTheDeviceSpentItsTimeOn) {
  // The first row has 900 ms in the generator, yet zero received buffers take precedence over the
  // times.
  const BoundCase cases[] = {
      {0, false, 0, 900, 0, 1, "no buffer was completed"},
      {10, false, 0, 900, 50, 10, "bounded by the signal generator, not the library"},
      {10, false, 0, 100, 800, 10,
       "bounded by the return of empty buffers: the device waited for them"},
      {10, false, 0, 100, 50, 300, "bounded by the library calls"},
      {10, true, 0.01, 10, 0, 1, "paced at the chosen rate"},
      {10, true, 2.0, 900, 50, 10, "bounded by the signal generator, not the library"},
      {10, true, 2.0, 100, 800, 10,
       "bounded by the return of empty buffers: the device waited for them"},
  };
  for (const BoundCase &c : cases) {
    RunSummary summary;
    summary.checks.received = c.received;
    summary.options.realtime = c.realtime;
    summary.deviceTimes.behindSeconds = c.behind;
    summary.deviceTimes.generator.total = std::chrono::milliseconds(c.generatorMs);
    summary.deviceTimes.waitingForEmpty.total = std::chrono::milliseconds(c.waitingMs);
    summary.deviceTimes.library.total = std::chrono::milliseconds(c.libraryMs);
    EXPECT_EQ(throughputBound(summary), c.bound)
        << c.generatorMs << " " << c.waitingMs << " " << c.libraryMs;
  }
}

TEST(Report, TheAuditLineAgreesInNumber) {
  CustodyAudit audit;
  // Lost and duplicated stay unset, so the expected zeros rest on CustodyAudit's defaults.
  audit.pool = audit.accounted = 1;
  EXPECT_EQ(auditLine(audit), "audit: 1 of 1 buffer accounted for, 0 lost, 0 duplicated");
  // The counts add up: 30 + 1 + 1 = 32.
  audit.pool = 32;
  audit.accounted = 30;
  audit.lost = 1;
  audit.duplicated = 1;
  EXPECT_EQ(auditLine(audit), "audit: 30 of 32 buffers accounted for, 1 lost, 1 duplicated");
}

}  // namespace
}  // namespace kz::acquire
