#include "share_output.h"

#include "library_status.h"
#include "number_text.h"
#include "share_statistics.h"
#include "stop_signals.h"

namespace kz::acquire {
namespace {

using share_tools::checkShare;

constexpr std::uint32_t kFilled = 0;
// The list's lock is held only for a few instructions, unless its holder
// was stopped (SIGSTOP) right then: a second, then the buffer goes back.
constexpr std::uint32_t kLockMs = 1000;

}  // namespace

ShareOutput::ShareOutput(const Options &options) : name_(options.share) {
  static const char *const lists[] = {"filled"};
  KzShareOptions o;
  checkShare(kzShareInitOptions(&o), "kzShareInitOptions");
  o.bufferCount = options.pool;
  o.bufferBytes = options.bufferSamples * static_cast<std::uint32_t>(sizeof(std::int16_t));
  o.listCount = 1;
  o.listNames = lists;
  checkShare(kzShareCreate(name_.c_str(), &o, &segment_), "kzShareCreate");
  summary_.name = name_;
  summary_.buffers = options.pool;
}

ShareOutput::~ShareOutput() {
  if (segment_ == nullptr) return;
  if (kzShareDetach(segment_) == DM_OK) (void)kzShareRemove(name_.c_str());
}

BufferHandle ShareOutput::allocate() {
  BufferHandle buffer = nullptr;
  checkShare(kzShareAllocBuffer(segment_, sizeof(std::int16_t), 0, &buffer), "kzShareAllocBuffer");
  return buffer;
}

void ShareOutput::backToPool(BufferHandle buffer) {
  check(kzDmPutBufferToList(pool_->empty(), buffer), "kzDmPutBufferToList");
}

bool ShareOutput::send(BufferHandle buffer) {
  std::uint32_t valid = 0;
  check(kzDmGetValidSamples(buffer, &valid), "kzDmGetValidSamples");
  const DmStatus put = kzSharePut(segment_, kFilled, buffer, kLockMs);
  if (put == KZ_SHARE_ERR_TIMEOUT) {
    ++summary_.notPublished;
    return false;  // still this process's: the application gives it back
  }
  checkShare(put, "kzSharePut");
  ++summary_.published;
  summary_.bytes += std::uint64_t{valid} * sizeof(std::int16_t);
  // The handle is gone with the put; the pool gets whichever buffer comes
  // free next. Short waits, so that a stop or the run's end is noticed
  // while every buffer is with the other processes.
  for (;;) {
    BufferHandle fresh = nullptr;
    const DmStatus status = kzShareAllocBuffer(segment_, sizeof(std::int16_t), 50, &fresh);
    if (status == DM_OK) {
      pool_->replace(buffer, fresh);
      backToPool(fresh);
      return true;
    }
    if (status != KZ_SHARE_ERR_TIMEOUT) checkShare(status, "kzShareAllocBuffer");
    if (stopSignal() != 0 || Clock::now() >= deadline_) break;
  }
  pool_->forget(buffer);  // finish() looks for it again
  return true;
}

ShareSummary ShareOutput::finish() {
  // What nobody took is taken back from the list...
  for (;;) {
    BufferHandle buffer = nullptr;
    const DmStatus status = kzShareTake(segment_, kFilled, 0, &buffer);
    if (status == KZ_SHARE_ERR_TIMEOUT) break;
    checkShare(status, "kzShareTake");
    pool_->adopt(buffer);
    backToPool(buffer);
    ++summary_.takenBack;
  }
  // ... and what a consumer still reads comes back free, as it finishes.
  const Clock::time_point end = Clock::now() + std::chrono::seconds(1);
  while (pool_->buffers().size() < summary_.buffers && Clock::now() < end) {
    BufferHandle buffer = nullptr;
    const DmStatus status = kzShareAllocBuffer(segment_, sizeof(std::int16_t), 50, &buffer);
    if (status == KZ_SHARE_ERR_TIMEOUT) continue;
    checkShare(status, "kzShareAllocBuffer");
    pool_->adopt(buffer);
    backToPool(buffer);
  }
  summary_.missing = summary_.buffers - static_cast<std::uint32_t>(pool_->buffers().size());
  return summary_;
}

std::string shareLine(const ShareSummary &s) {
  std::string line = "share: " + countOf(s.published, kBufferUnit) + " (" +
                     engineering(static_cast<double>(s.bytes), kByteUnit) + ") put on \"" + s.name +
                     "\"'s list \"filled\"; " + groupedDigits(s.buffers - s.missing) + " of " +
                     groupedDigits(s.buffers) + " buffers back at the end";
  if (s.takenBack) line += ", " + groupedDigits(s.takenBack) + " taken back from the list";
  if (s.notPublished)
    line += "; " + countOf(s.notPublished, kBufferUnit) + " not put (list locked)";
  if (s.missing) line += "; " + countOf(s.missing, kBufferUnit) + " NOT BACK";
  return line;
}

}  // namespace kz::acquire
