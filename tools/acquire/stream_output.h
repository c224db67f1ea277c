// kzmem32-acquire --stream: the checked buffers sent to the receivers that
// connect, each returning to the empty list once the transport is done
// with it.
#ifndef KZMEM32_TOOLS_ACQUIRE_STREAM_OUTPUT_H
#define KZMEM32_TOOLS_ACQUIRE_STREAM_OUTPUT_H

#include <cstdint>
#include <mutex>
#include <string>

#include "application.h"
#include "kzmem32_stream.h"
#include "options.h"
#include "time_tally.h"

namespace kz::acquire {

struct StreamSummary {
  std::string endpoint;
  std::uint64_t sent = 0;
  std::uint64_t bytes = 0;
  std::uint64_t notSent = 0;        // given up at the end of the run, back on the empty list
  std::uint64_t inFlightAtEnd = 0;  // held by the stream when the run ended
  std::uint64_t returnFailed = 0;
  std::uint64_t peers = 0;
  std::uint64_t refusedPeers = 0;  // failed the CURVE handshake

  bool clean() const noexcept { return returnFailed == 0; }
};

class StreamOutput final : public BufferSink {
 public:
  // Binds the endpoint; throws a LibraryError when it cannot.
  StreamOutput(const Options &options, ListHandle empty);
  ~StreamOutput();
  StreamOutput(const StreamOutput &) = delete;
  StreamOutput &operator=(const StreamOutput &) = delete;

  // Waits while no receiver takes the buffer, until a stop signal or the
  // deadline; then hands it back (false).
  bool send(BufferHandle buffer) override;
  // Lets the transport drop what it queued for a receiver that left, so
  // that those buffers come back to the device.
  void idle() override { kzStreamFlush(stream_, 0); }
  void setDeadline(Clock::time_point deadline) noexcept { deadline_ = deadline; }

  // Closes the stream: every buffer in flight is back on the empty list.
  StreamSummary finish();

  // The stream's statistics now, from any thread; once finish() has closed
  // it, those it had at the close (the summary's).
  KzStreamStats statistics();

 private:
  // Guards stream_ against its close while another thread reads the
  // statistics, and the statistics kept at the close.
  std::mutex statsMutex_;
  KzStreamStats closedStats_{};
  KzStream *stream_ = nullptr;
  ListHandle empty_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::uint64_t notSent_ = 0;
};

// "stream: 731 buffers (5.99 MB) sent on tcp://0.0.0.0:5555 to 1 receiver;
//  4 in flight at the end, all back at close"
std::string streamLine(const StreamSummary &summary);

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_STREAM_OUTPUT_H
