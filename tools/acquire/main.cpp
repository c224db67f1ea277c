// kzmem32-acquire: a simulated acquisition run through kzmem32, the
// application side on the main thread and the device (the driver side) on
// a thread of its own, ending with a custody audit of every buffer.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "application.h"
#include "buffer_pool.h"
#include "buffer_tag.h"
#include "custody_audit.h"
#include "device.h"
#include "library_status.h"
#include "list_statistics.h"
#include "options.h"
#include "output_files.h"
#include "report.h"
#include "stop_signals.h"
#include "svg_plot.h"
#if KZMEM32_ACQUIRE_STREAM
#include "stream_output.h"
#include "stream_statistics.h"
#endif
#if KZMEM32_ACQUIRE_SHARE
#include "share_output.h"
#include "share_statistics.h"
#endif

namespace kz::acquire {
namespace {

constexpr const char *kProgram = "kzmem32-acquire";
#if KZMEM32_ACQUIRE_STREAM
constexpr Streaming kStreaming = Streaming::built;
#else
constexpr Streaming kStreaming = Streaming::notBuilt;
#endif

// Processor time used by the calling thread so far, in seconds.
double threadCpuSeconds() {
  timespec used{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}

// The application's loop: take what the device has filled, sleeping in the
// library's waiting take while there is nothing, until the duration has
// passed or a stop signal has come. No wait is longer than 50 ms, so a
// signal is noticed within that.
void acquire(const Options &o, const Handoff &handoff, Application &application, Device &device,
             Clock::time_point start) {
  std::optional<ProgressLine> progress;
  if (!o.quiet) progress.emplace(stdout, isatty(STDOUT_FILENO) != 0, start);
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(o.duration));
  for (Clock::time_point now = start; now < end && stopSignal() == 0; now = Clock::now()) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::min<Clock::duration>(end - now, std::chrono::milliseconds(50)));
    if (application.takeFilled(o.pool, static_cast<std::uint32_t>(wait.count())) == 0) {
      device.rethrowFailure();
    }
    if (progress) {
      progress->update(Clock::now(), application.checks().received,
                       application.statistics().samples, handoff.empty, handoff.filled);
    }
  }
  if (progress) progress->finish();
}

int run(const Options &o) {
  RunFiles files(o.output, o.plot, o.statsJson);
  // With --share the pool's buffers are the segment's, made before the pool
  // and gone after it.
  std::function<BufferHandle()> allocate;
#if KZMEM32_ACQUIRE_SHARE
  std::optional<ShareOutput> share;
  if (!o.share.empty()) {
    share.emplace(o);
    allocate = [&share] { return share->allocate(); };
  }
#endif
  BufferPool pool(o.pool, o.bufferSamples, allocate);

  const Handoff handoff{pool.empty(), pool.filled()};
  Application application(o, handoff, files.output ? &*files.output : nullptr);
#if KZMEM32_ACQUIRE_STREAM
  std::optional<StreamOutput> stream;
  if (!o.stream.empty()) {
    stream.emplace(o, pool.empty());
    application.sendTo(&*stream);
  }
#else
  if (!o.stream.empty()) throw std::runtime_error("--stream: built without libkzmem32-stream");
#endif
#if KZMEM32_ACQUIRE_SHARE
  if (share) {
    share->servePool(pool);
    application.sendTo(&*share);
  }
#endif
  // Declared after the pool, so on an error the device thread has ended
  // before the pool is released.
  Device device(o, handoff);

  const double cpuAtStart = threadCpuSeconds();
  const Clock::time_point start = Clock::now();
  std::optional<StatsRecorder> recorder;
  if (files.statsJson) {
    std::vector<StatsSource> sources;
#if KZMEM32_ACQUIRE_STREAM
    if (stream) sources.push_back(streamStatsSource([&stream] { return stream->statistics(); }));
#endif
#if KZMEM32_ACQUIRE_SHARE
    if (share) sources.push_back(share_tools::shareStatsSource(share->segment(), share->name()));
#endif
    recorder.emplace(*files.statsJson, std::vector{pool.empty(), pool.filled()}, start,
                     std::move(sources));
  }
  if (recorder) recorder->start();
#if KZMEM32_ACQUIRE_STREAM
  // A send that no receiver takes gives up a little after the run's end.
  if (stream) {
    stream->setDeadline(start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(o.duration + 1.0)));
  }
#endif
#if KZMEM32_ACQUIRE_SHARE
  // A buffer that no other process gives back is waited for until a little
  // after the run's end.
  if (share) {
    share->setDeadline(start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(o.duration + 1.0)));
  }
#endif
  device.start();
  acquire(o, handoff, application, device, start);
  device.stop();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double applicationCpu = threadCpuSeconds() - cpuAtStart;
  device.rethrowFailure();
#if KZMEM32_ACQUIRE_STREAM
  // What the device filled last is sent too; then the close brings every
  // buffer in flight back to the empty list, for the audit to find.
  std::optional<StreamSummary> streamed;
  if (stream) {
    application.takeFilled(o.pool);
    application.sendTo(nullptr);
    streamed = stream->finish();
  }
#endif
#if KZMEM32_ACQUIRE_SHARE
  // The same for a segment: what the device filled last is put on the
  // shared list too, then every buffer comes back to the empty list.
  std::optional<ShareSummary> shared;
  if (share) {
    application.takeFilled(o.pool);
    application.sendTo(nullptr);
    shared = share->finish();
  }
#endif

  // The device has stopped and the application holds nothing: every buffer
  // must now stand on one of the two lists.
  RunSummary summary;
  const ListHandle lists[] = {pool.empty(), pool.filled()};
  summary.audit = auditCustody(pool.buffers(), lists);
  for (const ListHandle list : lists) summary.listIds.push_back(listIds(list));

  // What the device filled last is checked (and written) too; it has
  // stopped, so the filled list holds at most the whole pool.
  application.takeFilled(o.pool);
  for (const ListHandle list : lists) summary.listReports.push_back(readListReport(list));
  if (recorder) {
    recorder->stop();
    files.statsJson->close();
  }
  pool.release();
  if (files.output) {
    summary.outputBytes = files.output->bytesWritten();
    files.output->close();
  }
  if (files.plot) {
    const std::string svg =
        waveformSvg({application.lastBuffer(), o.rate, o.frequency, kSampleBits});
    files.plot->write(svg.data(), svg.size());
    files.plot->close();
  }

  summary.options = o;
  summary.seconds = seconds;
  summary.stopSignal = stopSignal();
  summary.deviceBuffers = device.buffersProduced();
  summary.stalls = device.stalls();
  summary.abandonedSamples = device.abandonedSamples();
  summary.deviceTimes = device.times();
  summary.applicationTimes = application.times();
  summary.applicationCpuSeconds = applicationCpu;
  summary.statistics = application.statistics();
  summary.checks = application.checks();
  if (o.quiet) {
    std::printf("%s\n", auditLine(summary.audit).c_str());
  } else {
    printSummary(stdout, summary);
  }
#if KZMEM32_ACQUIRE_STREAM
  if (streamed) {
    if (!o.quiet) std::printf("%s\n", streamLine(*streamed).c_str());
    if (!streamed->clean()) return 1;
  }
#endif
#if KZMEM32_ACQUIRE_SHARE
  if (shared) {
    if (!o.quiet) std::printf("%s\n", shareLine(*shared).c_str());
    if (!shared->clean()) return 1;
  }
#endif
  if (!summary.audit.clean() || !summary.checks.clean()) return 1;
  // The shell's convention for a program ended by a signal.
  return summary.stopSignal != 0 ? 128 + summary.stopSignal : 0;
}

}  // namespace
}  // namespace kz::acquire

int main(int argc, char **argv) {
  using namespace kz::acquire;
  const ParsedOptions parsed = parseOptions(std::span<char *const>(argv, argc), kStreaming);
  switch (parsed.outcome) {
    case ParsedOptions::Outcome::help:
      printUsage(stdout, kProgram, kStreaming);
      return 0;
    case ParsedOptions::Outcome::error:
      std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, parsed.error.c_str());
      return 2;
    case ParsedOptions::Outcome::run:
      break;
  }
#if !KZMEM32_ACQUIRE_SHARE
  if (!parsed.options.share.empty()) {
    std::fprintf(stderr, "%s: --share: this build has no libkzmem32-share (see --help)\n",
                 kProgram);
    return 2;
  }
#endif
  for (const std::string &warning : parsed.warnings) {
    std::fprintf(stderr, "%s: warning: %s\n", kProgram, warning.c_str());
  }
  try {
    installStopSignals();
    return run(parsed.options);
  } catch (const std::exception &error) {
    // A LibraryError's text names the call, the code and the library's text.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
  }
  return 1;
}
