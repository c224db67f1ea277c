#include "share_input.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "application.h"
#include "buffer_pool.h"
#include "buffer_tag.h"
#include "kzmem32_share.h"
#include "library_status.h"
#include "list_statistics.h"
#include "output_files.h"
#include "receive_summary.h"
#include "share_statistics.h"
#include "stop_signals.h"
#include "svg_plot.h"

namespace kz::receive {
namespace {

using acquire::Clock;
using share_tools::checkShare;

// Checked buffers go straight back to the segment's free set.
class FreeToSegment final : public acquire::BufferSink {
 public:
  bool send(BufferHandle buffer) override {
    acquire::check(kzDmFreeBuffer(buffer), "kzDmFreeBuffer");
    return true;
  }
};

// The producer may start a moment after this program: its segment is
// looked for every 50 ms until it appears, the run ends or a stop signal
// comes.
KzShareSegment *attachWhenThere(const std::string &name, Clock::time_point end) {
  for (;;) {
    KzShareSegment *segment = nullptr;
    const DmStatus status = kzShareAttach(name.c_str(), nullptr, &segment);
    if (status == DM_OK) return segment;
    if (status != KZ_SHARE_ERR_NOT_FOUND && status != KZ_SHARE_ERR_BUSY)
      checkShare(status, "kzShareAttach");
    if (acquire::stopSignal() != 0 || Clock::now() >= end) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::uint32_t attachedNow(KzShareSegment *segment) {
  KzShareInfo info{};
  info.structSize = sizeof info;
  checkShare(kzShareGetInfo(segment, &info), "kzShareGetInfo");
  return info.attached;
}

}  // namespace

int runShare(const ReceiveOptions &o) {
  const std::string name = o.endpoint.substr(kSharePrefix.size());
  acquire::Options checks;
  checks.bufferSamples = o.bufferSamples;
  checks.pool = o.pool;
  checks.plot = o.plot;
  checks.output = o.output;
  checks.rate = o.rate;
  acquire::RunFiles files(o.output, o.plot, o.statsJson);
  // Lists only: the buffers are the segment's. A taken buffer goes on the
  // filled list for the demo's checks, which free it back to the segment.
  acquire::BufferPool lists(0, o.bufferSamples);
  const acquire::Handoff handoff{lists.empty(), lists.filled()};
  acquire::Application application(checks, handoff, files.output ? &*files.output : nullptr);
  FreeToSegment freeing;
  application.sendTo(&freeing);

  const Clock::time_point start = Clock::now();
  const auto end = o.duration > 0 ? start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(o.duration))
                                  : Clock::time_point::max();
  KzShareSegment *segment = attachWhenThere(name, end);
  bool producerLeft = false;
  std::uint64_t spoilt = 0;  // takes refused for facts that failed their checks
  std::optional<acquire::StatsRecorder> recorder;
  if (segment != nullptr) {
    if (files.statsJson) {
      std::vector<acquire::StatsSource> sources;
      sources.push_back(share_tools::shareStatsSource(segment, name));
      recorder.emplace(*files.statsJson, std::vector{lists.empty(), lists.filled()}, start,
                       std::move(sources));
      recorder->start();
    }
    std::uint64_t got = 0;
    while (acquire::stopSignal() == 0 && (o.count == 0 || got < o.count) && Clock::now() < end) {
      BufferHandle buffer = nullptr;
      const DmStatus status = kzShareTake(segment, 0, 50, &buffer);
      if (status == DM_OK) {
        acquire::check(kzDmPutBufferToList(lists.filled(), buffer), "kzDmPutBufferToList");
        got += application.takeFilled(1);
      } else if (status == KZ_SHARE_ERR_TIMEOUT) {
        // Nothing came, and nobody else is attached: the run is over.
        if (attachedNow(segment) == 1) {
          producerLeft = true;
          break;
        }
      } else if (status == KZ_SHARE_ERR_CORRUPT) {
        // The head's facts failed their checks (another process wrote
        // garbage into the segment): that buffer went back to the segment's
        // free set, and counts as damaged here.
        ++spoilt;
        ++got;
      } else {
        checkShare(status, "kzShareTake");
      }
    }
    if (recorder) {
      recorder->stop();
      files.statsJson->close();
    }
    checkShare(kzShareDetach(segment), "kzShareDetach");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  lists.release();
  if (files.output) files.output->close();
  if (files.plot) {
    const std::string svg =
        acquire::waveformSvg({application.lastBuffer(), o.rate, 1000.0, acquire::kSampleBits});
    files.plot->write(svg.data(), svg.size());
    files.plot->close();
  }

  const acquire::BufferChecks &c = application.checks();
  const bool complete = o.count == 0 || c.received >= o.count;
  RunCounts counts;
  counts.received = c.received;
  counts.lost = c.missing;
  counts.repeated = c.repeated;
  counts.refused = spoilt;
  counts.damaged = c.damaged() + spoilt;
  std::vector<std::string> notes;
  if (segment == nullptr) notes.push_back("no segment named \"" + name + "\" appeared");
  if (producerLeft) notes.push_back("the sharing process left");
  printRunSummary(o, seconds, application, counts, "refused by the segment's checks", notes);
  if (c.received == 0 && spoilt == 0) {
    // As for a stream: said even with --quiet, and a status of its own.
    std::fflush(stdout);
    std::fprintf(stderr, "kzmem32-receive: nothing received from %s in %.2f s: %s\n",
                 o.endpoint.c_str(), seconds,
                 segment == nullptr ? "no segment of that name appeared"
                 : producerLeft     ? "the sharing process left without putting a buffer"
                                    : "the segment was there, but no buffer was put on its list");
    return kNothingReceived;
  }
  return c.clean() && spoilt == 0 && complete ? 0 : 1;
}

}  // namespace kz::receive
