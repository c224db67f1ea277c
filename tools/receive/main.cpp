// kzmem32-receive: receives a kzmem32-acquire --stream run into a pool of
// its own and makes the demo's checks on every buffer, then says how many
// were received, lost, repeated and damaged.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "application.h"
#include "buffer_pool.h"
#include "buffer_tag.h"
#include "kzmem32_stream.h"
#include "list_statistics.h"
#include "output_files.h"
#include "receive_options.h"
#include "receive_summary.h"
#if KZMEM32_RECEIVE_SHARE
#include "share_input.h"
#endif
#include "stop_signals.h"
#include "stream_statistics.h"
#include "svg_plot.h"

namespace kz::receive {
namespace {

using acquire::Clock;

constexpr const char *kProgram = "kzmem32-receive";

// Turns a failed status into an exception that carries the call's name, the number and the
// library's text. In this program it travels up to main, which prints it and ends with status 1.
void checkStream(DmStatus status, const char *call) {
  if (status != DM_OK) {
    throw std::runtime_error(std::string(call) + " failed: " + std::to_string(status) + ", " +
                             kzStreamStatusText(status));
  }
}

// Extraction skips leading white space and stops at the next, so the newline that makeKeys puts
// after the key does not become part of it. A file that cannot be opened and one that holds no
// text fail the same test.
std::string readKeyFile(const std::string &path) {
  std::ifstream in(path);
  std::string key;
  if (!(in >> key)) throw std::runtime_error("cannot read a key from " + path);
  return key;
}

int makeKeys(const std::string &prefix) {
  // One character more than the key's text, for the terminating null: both arrays are printed as C
  // strings below.
  char publicKey[KZ_STREAM_CURVE_KEY_TEXT + 1];
  char secretKey[KZ_STREAM_CURVE_KEY_TEXT + 1];
  checkStream(kzStreamCurveKeyPair(publicKey, secretKey), "kzStreamCurveKeyPair");
  const std::string secretPath = prefix + ".key";
  // The mask has to be in place while the stream creates the file: 0666 without the bits of 077
  // leaves 0600. It belongs to the whole process, so it is put back before the public file is
  // created.
  const mode_t previous = umask(077);  // the secret key is for its owner only
  std::ofstream secret(secretPath, std::ios::trunc);
  umask(previous);
  secret << secretKey << '\n';
  std::ofstream pub(prefix + ".pub", std::ios::trunc);
  pub << publicKey << '\n';
  // Flushing brings a write error out here, while it can still be reported. A stream whose opening
  // failed is still in its failed state, so this one test covers that too.
  if (!secret.flush() || !pub.flush()) throw std::runtime_error("cannot write the key files");
  std::printf("%s.pub: %s\n", prefix.c_str(), publicKey);
  return 0;
}

// Why a run received no buffer, from the stream's own counts: its
// connections as the transport reported them and the messages it refused.
std::string whyNothingArrived(const KzStreamStats &stats, std::uint64_t refusedMessages) {
  if (stats.peersRejected != 0) {
    return "the security handshake failed " + std::to_string(stats.peersRejected) +
           (stats.peersRejected == 1 ? " time" : " times") +
           ": the sender did not admit this receiver (its CURVE key is not allowed there, or "
           "only one side uses CURVE)";
  }
  if (stats.peersConnected == 0 && stats.peersLost == 0) return "no peer connected";
  if (refusedMessages != 0) {
    return "a peer connected, and each of its " + std::to_string(refusedMessages) +
           (refusedMessages == 1 ? " message was" : " messages were") +
           " refused (see the damaged line)";
  }
  return "a peer connected, but no buffer arrived from it";
}

int run(const ReceiveOptions &o) {
  // The demo's checks are the application's of kzmem32-acquire, on buffers
  // that arrive on its filled list from the stream instead of the device.
  acquire::Options checks;
  checks.bufferSamples = o.bufferSamples;
  checks.pool = o.pool;
  checks.plot = o.plot;
  checks.output = o.output;
  checks.rate = o.rate;
  acquire::RunFiles files(o.output, o.plot, o.statsJson);
  std::optional<acquire::SampleFile> &output = files.output;
  std::optional<acquire::OutputFile> &plot = files.plot;

  acquire::BufferPool pool(o.pool, o.bufferSamples);
  const acquire::Handoff handoff{pool.empty(), pool.filled()};
  acquire::Application application(checks, handoff, output ? &*output : nullptr);

  KzStreamOptions so;
  checkStream(kzStreamInitOptions(&so, KZ_STREAM_RECEIVER, KZ_STREAM_PUSH_PULL),
              "kzStreamInitOptions");
  so.flags = (o.bind ? KZ_STREAM_BIND : 0u) | KZ_STREAM_ALLOW_RESIZE;
  so.highWaterMark = o.pool;
  so.maxBufferBytes = std::max<std::uint64_t>(64u << 20, std::uint64_t{o.bufferSamples} * 2);
  std::string secret;
  if (!o.curveSecretFile.empty()) {
    secret = readKeyFile(o.curveSecretFile);
    so.curveServerPublicKey = o.curveServerKey.c_str();
    so.curveClientSecretKey = secret.c_str();
  }
  KzStream *stream = nullptr;
  checkStream(kzStreamOpen(o.endpoint.c_str(), &so, &stream), "kzStreamOpen");

  const Clock::time_point start = Clock::now();
  // Read on the recorder's thread while this one receives, which the
  // stream allows; the recorder stops before the stream closes.
  std::optional<acquire::StatsRecorder> recorder;
  if (files.statsJson) {
    std::vector<acquire::StatsSource> sources;
    sources.push_back(acquire::streamStatsSource([stream] {
      KzStreamStats now{};
      checkStream(kzStreamGetStats(stream, &now), "kzStreamGetStats");
      return now;
    }));
    recorder.emplace(*files.statsJson, std::vector{pool.empty(), pool.filled()}, start,
                     std::move(sources));
    recorder->start();
  }
  const auto end = o.duration > 0 ? start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(o.duration))
                                  : Clock::time_point::max();
  std::uint64_t got = 0;
  while (acquire::stopSignal() == 0 && (o.count == 0 || got < o.count) && Clock::now() < end) {
    const DmStatus status = kzStreamReceive(stream, pool.empty(), pool.filled(), 50, nullptr);
    if (status == DM_OK) {
      got += application.takeFilled(1);
    } else if (status != KZ_STREAM_ERR_TIMEOUT && status != KZ_STREAM_ERR_INTERRUPTED &&
               status != KZ_STREAM_ERR_MALFORMED && status != KZ_STREAM_ERR_VERSION &&
               status != KZ_STREAM_ERR_TOO_LARGE) {
      recorder.reset();  // its thread reads the stream: ended before the close
      kzStreamClose(stream);
      checkStream(status, "kzStreamReceive");
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  KzStreamStats stats{};
  checkStream(kzStreamGetStats(stream, &stats), "kzStreamGetStats");
  if (recorder) {
    recorder->stop();
    files.statsJson->close();
  }
  checkStream(kzStreamClose(stream), "kzStreamClose");
  pool.release();
  if (output) output->close();
  if (plot) {
    const std::string svg =
        acquire::waveformSvg({application.lastBuffer(), o.rate, 1000.0, acquire::kSampleBits});
    plot->write(svg.data(), svg.size());
    plot->close();
  }

  const acquire::BufferChecks &c = application.checks();
  RunCounts out;
  out.received = c.received;
  // The device's own numbering and the stream's tell the same losses in
  // two ways; a restarted sender shows only in the device's.
  out.lost = std::max(c.missing, stats.lost);
  out.repeated = std::max(c.repeated, stats.repeated);
  out.refused = stats.refusedMalformed + stats.refusedVersion + stats.refusedTooLarge;
  out.damaged = c.damaged() + out.refused;
  const bool complete = o.count == 0 || out.received >= o.count;
  printRunSummary(o, seconds, application, out, "refused messages", {});
  if (out.received == 0) {
    // Said even with --quiet: the final line alone reads like a clean run.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: nothing received from %s in %.2f s: %s\n", kProgram,
                 o.endpoint.c_str(), seconds, whyNothingArrived(stats, out.refused).c_str());
    return kNothingReceived;
  }
  return out.lost == 0 && out.repeated == 0 && out.damaged == 0 && complete ? 0 : 1;
}

}  // namespace
}  // namespace kz::receive

int main(int argc, char **argv) {
  using namespace kz::receive;
  const ParsedReceiveOptions parsed = parseReceiveOptions(std::span<char *const>(argv, argc));
  switch (parsed.outcome) {
    case ParsedReceiveOptions::Outcome::help:
      printReceiveUsage(stdout, kProgram);
      return 0;
    case ParsedReceiveOptions::Outcome::error:
      std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, parsed.error.c_str());
      return 2;
    case ParsedReceiveOptions::Outcome::run:
      break;
  }
  try {
    if (!parsed.options.curveKeygen.empty()) return makeKeys(parsed.options.curveKeygen);
    kz::acquire::installStopSignals();
#if KZMEM32_RECEIVE_SHARE
    if (parsed.options.endpoint.starts_with(kSharePrefix)) return runShare(parsed.options);
#endif
    return run(parsed.options);
  } catch (const std::exception &error) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
  }
  return 1;
}
