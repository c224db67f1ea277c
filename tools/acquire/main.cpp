// kzmem32-acquire: a simulated acquisition run through kzmem32, the
// application side on the main thread and the device (the driver side) on
// a thread of its own, ending with a custody audit of every buffer.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>

#include "application.h"
#include "buffer_pool.h"
#include "buffer_tag.h"
#include "custody_audit.h"
#include "device.h"
#include "doorbell.h"
#include "library_status.h"
#include "options.h"
#include "report.h"
#include "svg_plot.h"

namespace kz::acquire {
namespace {

constexpr const char *kProgram = "kzmem32-acquire";

std::string plotCaption(const Options &o, std::size_t samples) {
  char caption[160];
  std::snprintf(caption, sizeof caption,
                "kzmem32-acquire: last buffer, %zu samples at %.0f samples/s, %.0f Hz sine, "
                "%d significant bits",
                samples, o.rate, o.frequency, kSampleBits);
  return caption;
}

// The application's loop: take what the device has filled, wait for the
// device's doorbell when there is nothing, until the duration has passed.
void acquire(const Options &o, const Handoff &handoff, Application &application, Device &device,
             Clock::time_point start) {
  std::optional<ProgressLine> progress;
  if (!o.quiet) progress.emplace(stdout, isatty(STDOUT_FILENO) != 0, start);
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(o.duration));
  for (Clock::time_point now = start; now < end; now = Clock::now()) {
    const std::uint64_t seen = handoff.produced.rings();
    if (application.takeFilled(o.pool) == 0) {
      device.rethrowFailure();
      const auto wait = std::min<Clock::duration>(end - now, std::chrono::milliseconds(50));
      // No stop token: the application's waits end by a ring or the timeout.
      handoff.produced.waitPast(seen, std::stop_token(),
                                std::chrono::duration_cast<std::chrono::microseconds>(wait));
    }
    if (progress) {
      progress->update(Clock::now(), application.checks().received,
                       application.statistics().samples, handoff.empty, handoff.filled);
    }
  }
  if (progress) progress->finish();
}

int run(const Options &o) {
  BufferPool pool(o.pool, o.bufferSamples);
  std::optional<SampleFile> output;
  if (!o.output.empty()) output.emplace(o.output);

  Doorbell recycled;
  Doorbell produced;
  const Handoff handoff{pool.empty(), pool.filled(), recycled, produced};
  Application application(o, handoff, output ? &*output : nullptr);
  // Declared after the pool, so on an error the device thread has ended
  // before the pool is released.
  Device device(o, handoff);

  const Clock::time_point start = Clock::now();
  device.start();
  acquire(o, handoff, application, device, start);
  device.stop();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  device.rethrowFailure();

  // The device has stopped and the application holds nothing: every buffer
  // must now stand on one of the two lists.
  RunSummary summary;
  const ListHandle lists[] = {pool.empty(), pool.filled()};
  summary.audit = auditCustody(pool.buffers(), lists);
  for (const ListHandle list : lists) summary.listIds.push_back(listIds(list));

  // What the device filled last is checked too; it has stopped, so the
  // filled list holds at most the whole pool.
  application.takeFilled(o.pool);
  pool.release();
  if (output) {
    summary.outputBytes = output->bytesWritten();
    output->close();
  }
  if (!o.plot.empty()) {
    writeWaveformSvg(o.plot, application.lastBuffer(), kSampleBits,
                     plotCaption(o, application.lastBuffer().size()));
  }

  summary.options = o;
  summary.seconds = seconds;
  summary.stalls = device.stalls();
  summary.statistics = application.statistics();
  summary.checks = application.checks();
  if (o.quiet) {
    std::printf("%s\n", auditLine(summary.audit).c_str());
  } else {
    printSummary(stdout, summary);
  }
  return summary.audit.clean() && summary.checks.clean() ? 0 : 1;
}

}  // namespace
}  // namespace kz::acquire

int main(int argc, char **argv) {
  using namespace kz::acquire;
  const ParsedOptions parsed = parseOptions(std::span<char *const>(argv, argc));
  switch (parsed.outcome) {
    case ParsedOptions::Outcome::help:
      printUsage(stdout, kProgram);
      return 0;
    case ParsedOptions::Outcome::error:
      std::fprintf(stderr, "%s: %s\n\n", kProgram, parsed.error.c_str());
      printUsage(stderr, kProgram);
      return 2;
    case ParsedOptions::Outcome::run:
      break;
  }
  try {
    return run(parsed.options);
  } catch (const std::exception &error) {
    // A LibraryError's text names the call, the code and the library's text.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
  }
  return 1;
}
