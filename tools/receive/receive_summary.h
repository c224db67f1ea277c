// The summary kzmem32-receive prints at the end of a run, from a stream or
// from a shared segment alike: what arrived, what was wrong with it, and the
// final line a script reads.
#ifndef KZMEM32_TOOLS_RECEIVE_RECEIVE_SUMMARY_H
#define KZMEM32_TOOLS_RECEIVE_RECEIVE_SUMMARY_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "application.h"
#include "receive_options.h"
#include "stop_signals.h"

namespace kz::receive {

struct RunCounts {
  std::uint64_t received = 0, lost = 0, repeated = 0, damaged = 0;
  std::uint64_t refused = 0;  // refused by the source's own checks, in damaged too
};

// The lines of the summary (without --quiet), then the final line.
// refusedWhat names the source's refusals ("refused messages"); notes are
// the source's own lines about the run, printed after the first.
inline void printRunSummary(const ReceiveOptions &o, double seconds,
                            const acquire::Application &application, const RunCounts &counts,
                            const char *refusedWhat, const std::vector<std::string> &notes) {
  const acquire::BufferChecks &c = application.checks();
  const bool complete = o.count == 0 || counts.received >= o.count;
  if (!o.quiet) {
    std::printf("kzmem32-receive: %s, %.2f s\n", o.endpoint.c_str(), seconds);
    for (const std::string &note : notes) std::printf("  %s\n", note.c_str());
    std::printf("  samples: %llu, mean %.2f, rms %.2f\n",
                static_cast<unsigned long long>(application.statistics().samples),
                application.statistics().mean(), application.statistics().rms());
    std::printf(
        "  damaged: %llu wrong count, %llu wrong format, %llu bad checksum, %llu unstamped, "
        "%llu %s\n",
        static_cast<unsigned long long>(c.wrongCount),
        static_cast<unsigned long long>(c.wrongFormat),
        static_cast<unsigned long long>(c.badChecksum),
        static_cast<unsigned long long>(c.unstamped),
        static_cast<unsigned long long>(counts.refused), refusedWhat);
    if (acquire::stopSignal() != 0)
      std::printf("  ended by %s\n", acquire::stopSignalName(acquire::stopSignal()));
    if (!complete)
      std::printf("  only %llu of the %llu buffers asked for\n",
                  static_cast<unsigned long long>(counts.received),
                  static_cast<unsigned long long>(o.count));
  }
  std::printf("received %llu buffers, lost %llu, repeated %llu, damaged %llu\n",
              static_cast<unsigned long long>(counts.received),
              static_cast<unsigned long long>(counts.lost),
              static_cast<unsigned long long>(counts.repeated),
              static_cast<unsigned long long>(counts.damaged));
}

}  // namespace kz::receive

#endif  // KZMEM32_TOOLS_RECEIVE_RECEIVE_SUMMARY_H
