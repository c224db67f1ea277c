#include "stream_output.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "number_text.h"
#include "stop_signals.h"

namespace kz::acquire {
namespace {

void checkStream(DmStatus status, const char *call) {
  if (status != DM_OK) {
    throw std::runtime_error(std::string(call) + " failed: " + std::to_string(status) + ", " +
                             kzStreamStatusText(status));
  }
}

// The keys of a file, one a line, each as kzmem32-receive --curve-keygen
// writes them.
std::vector<std::string> readKeys(const std::string &path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<std::string> keys;
  // Splits at any white space, so blank lines are skipped and two keys on one line count as two.
  for (std::string key; in >> key;) keys.push_back(key);
  // Callers rely on at least one key: the constructor takes front() without looking.
  if (keys.empty()) throw std::runtime_error("no key in " + path);
  return keys;
}

}  // namespace

StreamOutput::StreamOutput(const Options &options, ListHandle empty) : empty_(empty) {
  KzStreamOptions o;
  checkStream(kzStreamInitOptions(&o, KZ_STREAM_SENDER, KZ_STREAM_PUSH_PULL),
              "kzStreamInitOptions");
  o.flags = KZ_STREAM_BIND;
  // Every buffer of the pool may be queued: the pool, not the stream,
  // decides how far the device may run ahead of a slow receiver.
  o.highWaterMark = options.pool;
  std::string secret;
  std::vector<std::string> allowed;
  std::vector<const char *> allowedTexts;
  if (!options.curveSecretFile.empty()) {
    secret = readKeys(options.curveSecretFile).front();
    for (const std::string &file : options.curveAllowed)
      for (std::string &key : readKeys(file)) allowed.push_back(std::move(key));
    for (const std::string &key : allowed) allowedTexts.push_back(key.c_str());
    o.curveServerSecretKey = secret.c_str();
    o.curveAllowedClients = allowedTexts.empty() ? nullptr : allowedTexts.data();
    o.curveAllowedClientCount = static_cast<std::uint32_t>(allowedTexts.size());
  }
  checkStream(kzStreamOpen(options.stream.c_str(), &o, &stream_), "kzStreamOpen");
}

StreamOutput::~StreamOutput() {
  if (stream_) kzStreamClose(stream_);
}

bool StreamOutput::send(BufferHandle buffer) {
  // Short waits, so that a stop signal or the end of the run is noticed
  // while no receiver takes anything.
  for (;;) {
    const DmStatus status = kzStreamSend(stream_, buffer, empty_, 50);
    if (status == DM_OK) return true;
    if (status != KZ_STREAM_ERR_TIMEOUT && status != KZ_STREAM_ERR_INTERRUPTED)
      checkStream(status, "kzStreamSend");
    // Looked at only after a failed try, so even a buffer that comes after the deadline is offered
    // once.
    if (stopSignal() != 0 || Clock::now() >= deadline_) break;
  }
  ++notSent_;
  return false;
}

StreamSummary StreamOutput::finish() {
  StreamSummary summary;
  KzStreamStats stats{};
  // Read before the close, while the count in flight still shows what the stream held at the end
  // of the run.
  checkStream(kzStreamGetStats(stream_, &stats), "kzStreamGetStats");
  char endpoint[256] = {};
  kzStreamGetEndpoint(stream_, endpoint, sizeof endpoint);
  summary.endpoint = endpoint;
  summary.inFlightAtEnd = stats.inFlight;
  summary.peers = stats.peersConnected;
  summary.refusedPeers = stats.peersRejected;
  summary.notSent = notSent_;
  {
    std::lock_guard<std::mutex> guard(statsMutex_);
    closedStats_ = stats;
    // A refused close leaves the stream valid, for the destructor's.
    checkStream(kzStreamClose(stream_), "kzStreamClose");
    // Cleared under the same lock as the close, so statistics() finds either an open stream or
    // closedStats_, and the destructor does not close it twice.
    stream_ = nullptr;
  }
  summary.sent = stats.buffersSent;
  summary.bytes = stats.bytesSent;
  summary.returnFailed = stats.returnFailed;
  return summary;
}

KzStreamStats StreamOutput::statistics() {
  std::lock_guard<std::mutex> guard(statsMutex_);
  if (!stream_) return closedStats_;
  KzStreamStats stats{};
  checkStream(kzStreamGetStats(stream_, &stats), "kzStreamGetStats");
  return stats;
}

std::string streamLine(const StreamSummary &s) {
  std::string line = "stream: " + countOf(s.sent, kBufferUnit) + " (" +
                     engineering(static_cast<double>(s.bytes), kByteUnit) + ") sent on " +
                     s.endpoint + " to " + countOf(s.peers, Unit{"receiver", "receivers"}) +
                     " connected at the end; " + groupedDigits(s.inFlightAtEnd) +
                     " in flight then, all back at close";
  if (s.refusedPeers) line += "; " + countOf(s.refusedPeers, Unit{"peer", "peers"}) + " refused";
  if (s.notSent)
    line += "; " + countOf(s.notSent, kBufferUnit) + " not sent (no receiver took them)";
  if (s.returnFailed) line += "; " + countOf(s.returnFailed, kBufferUnit) + " NOT RETURNED";
  return line;
}

}  // namespace kz::acquire
