// The waiting takes and the list's event descriptor.
//
// A waiting take first tries as a plain take. Finding the list empty, it
// counts itself in as a waiter under the list's lock, reads the list's
// arrivals word, leaves the lock and sleeps on the word; an append made after
// the read changes the word, so its wake cannot be missed. Woken (by an
// append, the release, the clock or for no reason), it takes the list's lock
// again and tests the list before the clock, so a buffer that arrived is
// taken even at the very end of the time. From counting in to going away,
// the waiter reaches the record only through the wait state's gate (see
// list_waiting.h), which a release closes. Before it counts in, it holds the
// list's lock through the list's guard (list_guard.h), like every call that
// takes it after its handle check.
#include <chrono>
#include <cstdint>

#include "common/handle_check.h"
#include "common/trace_probes.h"
#include "lists/list_guard.h"
#include "lists/list_stats.h"
#include "lists/list_waiting.h"
#include "lists/queue_steps.h"
#include "platform/platform.h"

namespace {

using kz::lists::WaitState;
using kz::platform::LockGuard;
using Clock = std::chrono::steady_clock;

// The end of a wait on the monotonic clock, the one the kernel's relative
// timeouts are measured on; no end for DM_WAIT_FOREVER.
class Deadline {
 public:
  explicit Deadline(std::uint32_t timeoutMs) noexcept
      : forever_(timeoutMs == DM_WAIT_FOREVER),
        end_(Clock::now() + std::chrono::milliseconds(timeoutMs)) {}
  // Nanoseconds left: -1 for no limit, 0 once the end has passed.
  std::int64_t remainingNs() const noexcept {
    if (forever_) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end_ - Clock::now());
    return left.count() > 0 ? left.count() : 0;
  }

 private:
  bool forever_;
  Clock::time_point end_;
};

enum class Outcome { kTaken, kTimedOut, kReleased, kWaitAgain };

// One turn after a wake: the list's lock, then the list before the clock.
Outcome tryAfterWake(ListHandle list, WaitState &state, const Deadline &deadline,
                     std::uintptr_t custody, BufferRecord *&taken, std::uint32_t &seen,
                     std::uint32_t &count) noexcept {
  if (!state.enterRecord()) return Outcome::kReleased;
  Outcome outcome;
  {
    LockGuard guard(list->lock);
    if (state.isClosed()) {
      outcome = Outcome::kReleased;
    } else {
      taken = kz::lists::takeHeadLocked(*list, custody);
      count = list->count;
      outcome = taken != nullptr              ? Outcome::kTaken
                : deadline.remainingNs() == 0 ? Outcome::kTimedOut
                                              : Outcome::kWaitAgain;
      if (outcome == Outcome::kWaitAgain) {
        seen = state.arrivals.load(std::memory_order_relaxed);
      } else {
        if (outcome == Outcome::kTimedOut) {
          kz::lists::countFoundEmpty(*list, kz::lists::sideOf(custody));
        }
        kz::lists::dropWaiter(*list, state);
      }
    }
  }
  state.leaveRecord();
  return outcome;
}

DmStatus waitAndTake(ListHandle list, std::uint32_t timeoutMs, BufferHandle *result,
                     std::uintptr_t custody) {
  if (!kz::common::isLiveList(list)) return DM_ERR_BAD_LIST;
  if (result == nullptr) return DM_ERR_BAD_ARGUMENT;
  const Deadline deadline(timeoutMs);
  const unsigned side = kz::lists::sideOf(custody);
  BufferRecord *taken;
  WaitState *state = nullptr;
  std::uint32_t seen = 0;
  std::uint32_t count = 0;
  {
    kz::lists::ListHold hold(*list);
    if (!hold.held()) return DM_ERR_BAD_LIST;
    taken = kz::lists::takeHeadLocked(*list, custody);
    count = list->count;
    if (taken == nullptr) {
      state = kz::lists::waitStateFor(*list);
      if (state == nullptr) return DM_ERR_LIST_ALLOC;
      kz::lists::addWaiter(*list, *state);
      kz::lists::countWait(*list);
      seen = state->arrivals.load(std::memory_order_relaxed);
    }
  }
  if (taken != nullptr) {
    KZ_PROBE4(take, list, taken, side, count);
    *result = taken;
    return DM_OK;
  }
  KZ_PROBE2(wait_begin, list, side);
  // Counted inside the gate by addWaiter, until the lock has been left.
  state->leaveRecord();
  Outcome outcome;
  do {
    const std::int64_t remaining = deadline.remainingNs();
    if (remaining != 0) kz::platform::waitOnWord(state->arrivals, seen, remaining);
    outcome = tryAfterWake(list, *state, deadline, custody, taken, seen, count);
  } while (outcome == Outcome::kWaitAgain);
  state->dropReference();
  if (outcome != Outcome::kTaken) taken = nullptr;
  KZ_PROBE3(wait_end, list, taken, side);
  if (outcome == Outcome::kReleased) return DM_ERR_BAD_LIST;
  if (taken != nullptr) {
    KZ_PROBE4(take, list, taken, side, count);
  } else {
    KZ_PROBE2(found_empty, list, side);
  }
  *result = taken;
  return DM_OK;
}

}  // namespace

extern "C" {

KZ_API DmStatus kzDmWaitBufferFromList(ListHandle list, uint32_t timeoutMs, BufferHandle *buffer) {
  if (timeoutMs == 0) return kzDmGetBufferFromList(list, buffer);
  return waitAndTake(list, timeoutMs, buffer, kz::kApplication);
}

KZ_API DmStatus drvDmWaitBufferFromListForDriver(ListHandle list, uint32_t timeoutMs,
                                                 BufferHandle *buffer) {
  if (timeoutMs == 0) return drvDmGetBufferFromListForDriver(list, buffer);
  return waitAndTake(list, timeoutMs, buffer, kz::kInDriver);
}

KZ_API DmStatus kzDmGetListEventFd(ListHandle list, int32_t *fd) {
  if (!kz::common::isLiveList(list)) return DM_ERR_BAD_LIST;
  if (fd == nullptr) return DM_ERR_BAD_ARGUMENT;
  int descriptor;
  {
    kz::lists::ListHold hold(*list);
    if (!hold.held()) return DM_ERR_BAD_LIST;
    descriptor = kz::lists::eventDescriptorFor(*list);
  }
  if (descriptor < 0) return DM_ERR_LIST_ALLOC;
  *fd = descriptor;
  return DM_OK;
}

}  // extern "C"
