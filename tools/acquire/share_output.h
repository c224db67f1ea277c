// kzmem32-acquire --share NAME: the run's pool is the buffers of a segment
// this program creates, and every checked buffer is put on the segment's
// "filled" list for other processes to take, read in place and free back to
// the segment, whence the pool takes it again.
#ifndef KZMEM32_TOOLS_ACQUIRE_SHARE_OUTPUT_H
#define KZMEM32_TOOLS_ACQUIRE_SHARE_OUTPUT_H

#include <cstdint>
#include <string>

#include "application.h"
#include "buffer_pool.h"
#include "kzmem32_share.h"
#include "options.h"
#include "time_tally.h"

namespace kz::acquire {

struct ShareSummary {
  std::string name;
  std::uint32_t buffers = 0;       // of the segment
  std::uint64_t published = 0;     // put on the shared list
  std::uint64_t bytes = 0;         // their valid samples' bytes
  std::uint64_t notPublished = 0;  // a put refused: the buffer went back to the device
  std::uint64_t takenBack = 0;     // still on the shared list at the end, taken back
  std::uint32_t missing = 0;       // held elsewhere at the end: not back in the pool

  bool clean() const noexcept { return missing == 0; }
};

class ShareOutput final : public BufferSink {
 public:
  // Creates the segment: options.pool buffers of options.bufferSamples
  // 16-bit samples and one list, "filled". Throws when it cannot.
  explicit ShareOutput(const Options &options);
  // Detaches (the pool has freed its buffers by then) and removes the name
  // unless another process is still attached.
  ~ShareOutput();
  ShareOutput(const ShareOutput &) = delete;
  ShareOutput &operator=(const ShareOutput &) = delete;

  // A free buffer of the segment as a local buffer of 16-bit samples: the
  // pool's allocation.
  BufferHandle allocate();
  // The pool and its empty list, where buffers come back.
  void servePool(BufferPool &pool) noexcept { pool_ = &pool; }

  // Puts the buffer on the shared list, then takes a free buffer of the
  // segment for the device in its place, waiting while every buffer is
  // elsewhere, until a stop signal or the deadline.
  bool send(BufferHandle buffer) override;
  void setDeadline(Clock::time_point deadline) noexcept { deadline_ = deadline; }

  // Once the device has stopped: the buffers still on the shared list and
  // those the other processes give back within a second come back to the
  // pool's empty list.
  ShareSummary finish();

  KzShareSegment *segment() const noexcept { return segment_; }
  const std::string &name() const noexcept { return name_; }

 private:
  void backToPool(BufferHandle buffer);

  std::string name_;
  KzShareSegment *segment_ = nullptr;
  BufferPool *pool_ = nullptr;
  Clock::time_point deadline_ = Clock::time_point::max();
  ShareSummary summary_;
};

// "share: 731 buffers (5.99 MB) put on "run"'s list "filled"; 8 of 8
//  buffers back at the end, 2 taken back from the list"
std::string shareLine(const ShareSummary &summary);

}  // namespace kz::acquire

#endif  // KZMEM32_TOOLS_ACQUIRE_SHARE_OUTPUT_H
