/*
 * Turns the figures of a run into text: a progress line while it lasts and a summary at its end.
 * printSummary takes a finished RunSummary and prints it section by section through the local
 * helpers, each of which derives its rates and shares from the same totals. ProgressLine instead
 * keeps the totals of its last drawing, so that update() can show the rate since then. Numbers
 * mostly go through the number_text functions, which pick the prefix and the plural.
 */
#include "report.h"

#include <algorithm>
#include <array>

#include "buffer_tag.h"
#include "library_status.h"
#include "number_text.h"
#include "stop_signals.h"

namespace kz::acquire {
namespace {

// One decimal below ten, none above: 4.23 gives "4.2 %" and 37.4 gives "37 %". A whole of zero
// gives "0.0 %" instead of a division by zero.
std::string percent(double part, double whole) {
  const double share = whole > 0 ? 100.0 * part / whole : 0.0;
  return formatted(share < 10 ? "%.1f %%" : "%.0f %%", share);
}

// "2.56 µs per buffer", or with no buffer "12.3 µs in all".
std::string perBuffer(double seconds, std::uint64_t count) {
  if (count == 0) return engineering(seconds, kSecondUnit) + " in all";
  return engineering(seconds / static_cast<double>(count), kSecondUnit) + " per buffer";
}

// "1.41 µs", or "none" with no buffer.
std::string each(double seconds, std::uint64_t count) {
  return count == 0 ? "none" : engineering(seconds / static_cast<double>(count), kSecondUnit);
}

std::uint32_t listCount(ListHandle list) {
  std::uint32_t count = 0;
  check(kzDmGetListCount(list, &count), "kzDmGetListCount");
  return count;
}

void printRun(std::FILE *out, const RunSummary &s) {
  const Options &o = s.options;
  std::fprintf(out, "run:         %.2f s, %s, %s of %s, time base %s\n", s.seconds,
               o.realtime ? "paced in real time" : "device as fast as it can",
               countOf(o.pool, kBufferUnit).c_str(), countOf(o.bufferSamples, kSampleUnit).c_str(),
               engineering(o.rate, kSampleRateUnit).c_str());
  // Zero means that no signal ended the run. The line sets the measured time against the duration
  // asked for, since the two differ here.
  if (s.stopSignal != 0) {
    std::fprintf(out, "             ended early by %s, %s into the %s asked for\n",
                 stopSignalName(s.stopSignal), engineering(s.seconds, kSecondUnit).c_str(),
                 engineering(o.duration, kSecondUnit).c_str());
  }
}

void printCosts(std::FILE *out, const RunSummary &s) {
  // Keeps the divisions below finite for a run of no measurable length.
  const double seconds = s.seconds > 0 ? s.seconds : 1e-9;
  const std::uint64_t received = s.checks.received;
  // Two bytes for each int16 sample.
  const double bytes = 2.0 * static_cast<double>(s.statistics.samples);
  std::fprintf(
      out, "throughput:  %s, %s, %s: %s\n",
      engineering(static_cast<double>(received) / seconds, kBufferRateUnit).c_str(),
      engineering(static_cast<double>(s.statistics.samples) / seconds, kSampleRateUnit).c_str(),
      engineering(bytes / seconds, kByteRateUnit).c_str(), throughputBound(s).c_str());
  const DeviceTimes &d = s.deviceTimes;
  const ApplicationTimes &a = s.applicationTimes;
  // Buffers the device completed, which can differ from those the application received. Device
  // times are divided by this count and application times by received; the combined library time
  // takes the larger of the two.
  const std::uint64_t made = s.deviceBuffers;
  std::fprintf(
      out,
      "library:     %s inside library calls, measured (device side %s, application "
      "side %s)\n",
      perBuffer(d.library.seconds() + a.library.seconds(), std::max(received, made)).c_str(),
      each(d.library.seconds(), made).c_str(), each(a.library.seconds(), received).c_str());
  // Includes the samples of a buffer that the stop cut short: 10 buffers of 4,096 and 100
  // abandoned samples make 41,060. The time per sample is divided by this, the time per buffer by
  // whole buffers only.
  const std::uint64_t generated = made * s.options.bufferSamples + s.abandonedSamples;
  std::fprintf(out,
               "generator:   %s, %s per sample, computing the simulated signal (not the library)\n",
               perBuffer(d.generator.seconds(), made).c_str(),
               each(d.generator.seconds(), generated).c_str());
  // Four shares of the same run time, to be read against each other; throughputBound names the
  // limit from the first three.
  std::fprintf(out,
               "device time: %s generating, %s in library calls, %s waiting for empty buffers, "
               "%s pacing\n",
               percent(d.generator.seconds(), seconds).c_str(),
               percent(d.library.seconds(), seconds).c_str(),
               percent(d.waitingForEmpty.seconds(), seconds).c_str(),
               percent(d.pacing.seconds(), seconds).c_str());
  std::fprintf(out,
               "application: %s checking, measuring and writing the samples (not the library)\n",
               perBuffer(a.work.seconds(), received).c_str());
  // The application sleeps in the library while no buffer is ready, so its
  // thread uses the processor only for the buffers themselves.
  std::fprintf(out, "application thread: %s of processor time, %s of the run\n",
               engineering(s.applicationCpuSeconds, kSecondUnit).c_str(),
               percent(s.applicationCpuSeconds, seconds).c_str());
}

void printDevice(std::FILE *out, const RunSummary &s) {
  // The line is left open here, because the note on falling behind may follow; the fputc below
  // ends it.
  std::fprintf(out, "device:      waited for an empty buffer %s",
               countOf(s.stalls, kTimeUnit).c_str());
  // The same 0.05 s as in throughputBound. Were they to differ, one report could call a run paced
  // at the chosen rate and also say that it fell behind.
  if (s.options.realtime && s.deviceTimes.behindSeconds >= 0.05) {
    std::fprintf(out, "; it fell behind real time by %s",
                 engineering(s.deviceTimes.behindSeconds, kSecondUnit).c_str());
  }
  std::fputc('\n', out);
  if (s.abandonedSamples != 0) {
    std::fprintf(out,
                 "             the stop cut a buffer short (%s made of %s); it went back to the "
                 "empty list unsent\n",
                 countOf(s.abandonedSamples, kSampleUnit).c_str(),
                 groupedDigits(s.options.bufferSamples).c_str());
  }
}

}  // namespace

// Draws four times a second on a terminal, where the line overwrites itself, and once a second
// elsewhere, where each one stays. Starting lastDraw_ at start puts the first line one interval
// into the run.
ProgressLine::ProgressLine(std::FILE *stream, bool terminal, Clock::time_point start)
    : stream_(stream),
      terminal_(terminal),
      interval_(terminal ? std::chrono::milliseconds(250) : std::chrono::seconds(1)),
      start_(start),
      lastDraw_(start) {}

// Meant to be called often: it returns at once until the interval has passed. buffers and samples
// are running totals that must not go down, since the differences below are unsigned.
void ProgressLine::update(Clock::time_point now, std::uint64_t buffers, std::uint64_t samples,
                          ListHandle empty, ListHandle filled) {
  if (now - lastDraw_ < interval_) return;
  // The rates cover the time since the last line, not the whole run: 500,000 more samples in 0.25
  // s show as "2 Msamples/s". The interval test above keeps this span from being zero.
  const double span = std::chrono::duration<double>(now - lastDraw_).count();
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // Counts read while the device runs: a snapshot, good for a display only.
  std::fprintf(
      stream_, "%s%6.1f s  %16s  %16s  %18s  queued: empty %4u, filled %4u%s",
      terminal_ ? "\r" : "", elapsed, countOf(buffers, kBufferUnit).c_str(),
      engineering(static_cast<double>(buffers - lastBuffers_) / span, kBufferRateUnit).c_str(),
      engineering(static_cast<double>(samples - lastSamples_) / span, kSampleRateUnit).c_str(),
      listCount(empty), listCount(filled), terminal_ ? "" : "\n");
  // On a terminal the line has no newline, so without a flush it could stay in the stream's
  // buffer.
  std::fflush(stream_);
  lastDraw_ = now;
  lastBuffers_ = buffers;
  lastSamples_ = samples;
  drawn_ = true;
}

// Ends the line that "\r" kept open, so that what is printed next starts on its own line. Clearing
// drawn_ makes a second call do nothing.
void ProgressLine::finish() {
  if (terminal_ && drawn_) std::fputc('\n', stream_);
  drawn_ = false;
}

// Joins the two identifiers of a list with a slash, as in "a/b". Each is read into a zeroed buffer
// of 64 characters, whose size is passed along with it.
std::string listIds(ListHandle list) {
  std::array<char, 64> first{};
  std::array<char, 64> second{};
  check(kzDmGetListIds(list, first.data(), static_cast<std::int32_t>(first.size()), second.data(),
                       static_cast<std::int32_t>(second.size())),
        "kzDmGetListIds");
  return std::string(first.data()) + "/" + second.data();
}

std::string auditLine(const CustodyAudit &audit) {
  // Ample room: with four numbers of ten digits the line stays below 100 characters.
  char line[160];
  std::snprintf(line, sizeof line, "audit: %u of %u %s accounted for, %u lost, %u duplicated",
                audit.accounted, audit.pool, audit.pool == 1 ? "buffer" : "buffers", audit.lost,
                audit.duplicated);
  return line;
}

// Names what limited the run, and the order of the tests matters. A run that kept up with real
// time was held by its pacing, whatever the other times say. Otherwise the largest of three device
// times decides: 1.2 s waiting, 0.9 s generating and 0.3 s in the library gives the return of
// empty buffers.
std::string throughputBound(const RunSummary &s) {
  if (s.checks.received == 0) return "no buffer was completed";
  const DeviceTimes &t = s.deviceTimes;
  if (s.options.realtime && t.behindSeconds < 0.05) return "paced at the chosen rate";
  const double generator = t.generator.seconds();
  const double waiting = t.waitingForEmpty.seconds();
  const double library = t.library.seconds();
  // Strict comparisons, so a tie between waiting and generating goes on to the tests below, where
  // the generator is the last resort.
  if (waiting > generator && waiting > library) {
    return "bounded by the return of empty buffers: the device waited for them";
  }
  if (library > generator) return "bounded by the library calls";
  return "bounded by the signal generator, not the library";
}

void printSummary(std::FILE *out, const RunSummary &s) {
  const Options &o = s.options;
  const SignalStatistics &stats = s.statistics;
  const BufferChecks &checks = s.checks;
  const double bytes = 2.0 * static_cast<double>(stats.samples);

  printRun(out, s);
  std::fprintf(out, "moved:       %s, %s (%s)\n", countOf(checks.received, kBufferUnit).c_str(),
               countOf(stats.samples, kSampleUnit).c_str(), engineering(bytes, kByteUnit).c_str());
  printCosts(out, s);
  // Without samples there is no minimum, maximum or mean to show.
  if (stats.samples == 0) {
    std::fprintf(out, "signal:      no samples received\n");
  } else {
    std::fprintf(out, "signal:      min %d, max %d, mean %.2f, rms %.1f (%d-bit samples)\n",
                 stats.minimum, stats.maximum, stats.mean(), stats.rms(), kSampleBits);
  }
  std::fprintf(out, "checks:      %s received, %s missing, %s repeated, %s damaged%s\n",
               countOf(checks.received, kBufferUnit).c_str(), groupedDigits(checks.missing).c_str(),
               groupedDigits(checks.repeated).c_str(), groupedDigits(checks.damaged()).c_str(),
               checks.clean() ? "" : "  <-- FAILED");
  // Splits the damaged total by kind, and appears only when there is something to split. The casts
  // match %llu, since the type behind a 64-bit count differs between platforms.
  if (checks.damaged() != 0) {
    std::fprintf(out,
                 "             damaged: %llu sample count, %llu format, %llu checksum, "
                 "%llu stamp, %llu custody\n",
                 static_cast<unsigned long long>(checks.wrongCount),
                 static_cast<unsigned long long>(checks.wrongFormat),
                 static_cast<unsigned long long>(checks.badChecksum),
                 static_cast<unsigned long long>(checks.unstamped),
                 static_cast<unsigned long long>(checks.wrongCustody));
  }
  printDevice(out, s);
  for (const ListReport &report : s.listReports) {
    std::fprintf(out, "%s\n", listSummaryLine(report, o.pool).c_str());
  }
  std::fprintf(out, "custody:     at the device's stop:");
  // Identifiers are matched to the audited lists by position, so listIds has to follow the order
  // of audit.lists; a list without an identifier shows as "?". The note appears when the two
  // figures kept for a list, visited and counted, differ.
  for (std::size_t i = 0; i < s.audit.lists.size(); ++i) {
    const ListCensus &census = s.audit.lists[i];
    std::fprintf(out, " %u on \"%s\"%s,", census.visited,
                 i < s.listIds.size() ? s.listIds[i].c_str() : "?",
                 census.visited == census.counted ? "" : " (count disagrees)");
  }
  // Completes the sentence that the loop left at a comma.
  std::fprintf(out, " %u held by the application, %u by the driver\n", s.audit.heldByApplication,
               s.audit.heldByDriver);
  if (!o.output.empty()) {
    std::fprintf(out, "output:      %s, %s of little-endian int16, every sample received\n",
                 o.output.c_str(), countOf(s.outputBytes, kByteCountUnit).c_str());
  }
  if (!o.plot.empty()) std::fprintf(out, "plot:        %s\n", o.plot.c_str());
  // Kept as the last line, which the usage text promises as the only one under --quiet.
  std::fprintf(out, "%s\n", auditLine(s.audit).c_str());
}

}  // namespace kz::acquire
