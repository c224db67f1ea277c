#include "report.h"

#include <array>

#include "buffer_tag.h"
#include "library_status.h"

namespace kz::acquire {
namespace {

// 12.3 k, 4.56 M: three significant digits are plenty for a rate.
std::string scaled(double value) {
  static constexpr std::array<const char *, 4> kPrefixes = {"", " k", " M", " G"};
  std::size_t prefix = 0;
  while (value >= 1000.0 && prefix + 1 < kPrefixes.size()) {
    value /= 1000.0;
    ++prefix;
  }
  char text[32];
  std::snprintf(text, sizeof text,
                value < 10    ? "%.2f%s"
                : value < 100 ? "%.1f%s"
                              : "%.0f%s",
                value, kPrefixes[prefix]);
  return text;
}

std::uint32_t listCount(ListHandle list) {
  std::uint32_t count = 0;
  check(kzDmGetListCount(list, &count), "kzDmGetListCount");
  return count;
}

}  // namespace

ProgressLine::ProgressLine(std::FILE *stream, bool terminal, Clock::time_point start)
    : stream_(stream),
      terminal_(terminal),
      interval_(terminal ? std::chrono::milliseconds(250) : std::chrono::seconds(1)),
      start_(start),
      lastDraw_(start) {}

void ProgressLine::update(Clock::time_point now, std::uint64_t buffers, std::uint64_t samples,
                          ListHandle empty, ListHandle filled) {
  if (now - lastDraw_ < interval_) return;
  const double span = std::chrono::duration<double>(now - lastDraw_).count();
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // Counts read while the device runs: a snapshot, good for a display only.
  std::fprintf(stream_,
               "%s%6.1f s  %8llu buffers  %9s buffers/s  %9s samples/s  queued: empty %4u, "
               "filled %4u%s",
               terminal_ ? "\r" : "", elapsed, static_cast<unsigned long long>(buffers),
               scaled(static_cast<double>(buffers - lastBuffers_) / span).c_str(),
               scaled(static_cast<double>(samples - lastSamples_) / span).c_str(), listCount(empty),
               listCount(filled), terminal_ ? "" : "\n");
  std::fflush(stream_);
  lastDraw_ = now;
  lastBuffers_ = buffers;
  lastSamples_ = samples;
  drawn_ = true;
}

void ProgressLine::finish() {
  if (terminal_ && drawn_) std::fputc('\n', stream_);
  drawn_ = false;
}

std::string listIds(ListHandle list) {
  std::array<char, 64> first{};
  std::array<char, 64> second{};
  check(kzDmGetListIds(list, first.data(), static_cast<std::int32_t>(first.size()), second.data(),
                       static_cast<std::int32_t>(second.size())),
        "kzDmGetListIds");
  return std::string(first.data()) + "/" + second.data();
}

std::string auditLine(const CustodyAudit &audit) {
  char line[160];
  std::snprintf(line, sizeof line, "audit: %u of %u buffers accounted for, %u lost, %u duplicated",
                audit.accounted, audit.pool, audit.lost, audit.duplicated);
  return line;
}

void printSummary(std::FILE *out, const RunSummary &s) {
  const Options &o = s.options;
  const SignalStatistics &stats = s.statistics;
  const BufferChecks &checks = s.checks;
  const double seconds = s.seconds > 0 ? s.seconds : 1e-9;
  const double bytes = 2.0 * static_cast<double>(stats.samples);

  std::fprintf(out, "run:        %.2f s, %s, %u buffers of %u samples, %s samples/s time base\n",
               s.seconds, o.realtime ? "paced in real time" : "device as fast as it can", o.pool,
               o.bufferSamples, scaled(o.rate).c_str());
  std::fprintf(out, "moved:      %llu buffers, %llu samples (%sB)\n",
               static_cast<unsigned long long>(checks.received),
               static_cast<unsigned long long>(stats.samples), scaled(bytes).c_str());
  std::fprintf(out, "throughput: %s buffers/s, %s samples/s, %sB/s\n",
               scaled(static_cast<double>(checks.received) / seconds).c_str(),
               scaled(static_cast<double>(stats.samples) / seconds).c_str(),
               scaled(bytes / seconds).c_str());
  std::fprintf(out, "signal:     min %d, max %d, mean %.2f, rms %.1f (%d-bit samples)\n",
               stats.samples ? stats.minimum : 0, stats.samples ? stats.maximum : 0, stats.mean(),
               stats.rms(), kSampleBits);
  std::fprintf(
      out, "checks:     %llu buffers received, %llu missing, %llu repeated, %llu damaged%s\n",
      static_cast<unsigned long long>(checks.received),
      static_cast<unsigned long long>(checks.missing),
      static_cast<unsigned long long>(checks.repeated),
      static_cast<unsigned long long>(checks.damaged()), checks.clean() ? "" : "  <-- FAILED");
  if (checks.damaged() != 0) {
    std::fprintf(out,
                 "            damaged: %llu sample count, %llu format, %llu checksum, "
                 "%llu stamp, %llu custody\n",
                 static_cast<unsigned long long>(checks.wrongCount),
                 static_cast<unsigned long long>(checks.wrongFormat),
                 static_cast<unsigned long long>(checks.badChecksum),
                 static_cast<unsigned long long>(checks.unstamped),
                 static_cast<unsigned long long>(checks.wrongCustody));
  }
  std::fprintf(out, "device:     waited %llu times for an empty buffer\n",
               static_cast<unsigned long long>(s.stalls));
  std::fprintf(out, "custody:    at the device's stop:");
  for (std::size_t i = 0; i < s.audit.lists.size(); ++i) {
    const ListCensus &census = s.audit.lists[i];
    std::fprintf(out, " %u on \"%s\"%s", census.visited,
                 i < s.listIds.size() ? s.listIds[i].c_str() : "?",
                 census.visited == census.counted ? "" : " (count disagrees)");
    std::fputc(',', out);
  }
  std::fprintf(out, " %u held by the application, %u by the driver\n", s.audit.heldByApplication,
               s.audit.heldByDriver);
  if (!o.output.empty()) {
    std::fprintf(out, "output:     %s, %llu bytes of little-endian int16\n", o.output.c_str(),
                 static_cast<unsigned long long>(s.outputBytes));
  }
  if (!o.plot.empty()) std::fprintf(out, "plot:       %s\n", o.plot.c_str());
  std::fprintf(out, "%s\n", auditLine(s.audit).c_str());
}

}  // namespace kz::acquire
