// The four queue operations: each side appends the buffers it holds at a
// list's tail and takes buffers from its head, and custody moves with them.
// Invariant: a buffer's owner is list L exactly when the buffer is in L's
// chain, and both change together under L's lock.
//
// Handle checks come before the lock, the custody test is the claim under
// it, and a take writes its result after leaving it, so the lock covers only
// the pointer and custody updates; append and take cost the same at any length. Each takes
// the lock through the list's guard (list_guard.h), so that a release racing
// it either waits for it or refuses it with 210; the guard costs an atomic
// add only when the lock is found held.
//
// Each operation has a fast path, inline in each exported call (so that
// the side is a constant there), that makes no call at all: it serves a call
// that finds the lock free at its first try, on a list that nobody waits for
// and whose descriptor, if asked for, it does not change (the append does
// not fill the list, the take does not empty it), and leaves nobody to wake. Anything
// else it hands over, with a tail call, to the whole way out of line: before
// it has changed anything (with the lock entered or not), or, once it has
// left the lock, for the wake that is due. Without calls the fast path saves
// and restores no registers that only the rare paths need.
//
// Each operation counts itself for the list's statistics (list_stats.h)
// and fires its trace probe (common/trace_probes.h) after leaving the lock.
//
// Waiting threads and the list's event descriptor cost an append one load
// under the lock while the list has neither (see list_waiting.h); a take
// pays that load only when it empties the list.
#include "common/handle_check.h"
#include "common/trace_probes.h"
#include "lists/list_fields.h"
#include "lists/list_guard.h"
#include "lists/list_stats.h"
#include "lists/list_waiting.h"
#include "lists/queue_steps.h"
#include "platform/platform.h"

namespace {

using kz::lists::ListHold;
using kz::lists::WaitState;

// Under the list's lock: links buffer at the tail of the list, which holds
// `before` buffers until then, the buffer's custody already claimed for the
// list, counts the append and returns the new count.
inline std::uint32_t linkClaimed(ListRecord &list, BufferRecord &buffer, unsigned side,
                                 std::uint32_t before) noexcept {
  kz::lists::storeNext(buffer, nullptr);
  if (before == 0) {
    kz::lists::storeHead(list, &buffer);
  } else {
    kz::lists::storeNext(*list.tail, &buffer);
  }
  list.tail = &buffer;
  const std::uint32_t count = before + 1;
  kz::lists::storeCount(list, count);
  kz::lists::countAppend(list, side, count);
  return count;
}

// Claimed, not just stored: should two threads append one buffer at once
// (a breach of custody by the caller), one of them gets 205 instead of the
// buffer entering two chains.
inline bool claimFor(ListRecord &list, BufferRecord &buffer, std::uintptr_t required) noexcept {
  return kz::lists::claimCustody(buffer, required, kz::lists::queuedOn(&list));
}

// The whole way of an append from the lock on, with the list's hold taken
// as the caller's way there asks (ListHold). Refused with 210, the buffer
// untouched, when the list's release has begun.
template <typename... HowToHold>
DmStatus appendHolding(ListRecord &list, BufferRecord &buffer, std::uintptr_t required,
                       HowToHold... how) noexcept {
  const unsigned side = kz::lists::sideOf(required);
  WaitState *toWake;
  std::uint32_t count;
  {
    const ListHold hold(list, how...);
    if (!hold.held()) return DM_ERR_BAD_LIST;
    if (!claimFor(list, buffer, required)) return DM_ERR_BUFFER_IN_USE;
    const std::uint32_t before = list.count;
    count = linkClaimed(list, buffer, side, before);
    toWake = kz::lists::noteArrival(list, before == 0);
  }
  KZ_PROBE4(append, &list, &buffer, side, count);
  // The wake is a system call: made after the lock, so that the woken
  // thread does not find it still held.
  if (toWake != nullptr) kz::lists::wakeWaiter(*toWake);
  return DM_OK;
}

[[gnu::noinline]] DmStatus appendThroughGuard(ListRecord &list, BufferRecord &buffer,
                                              std::uintptr_t required) noexcept {
  return appendHolding(list, buffer, required);
}

#if !defined(_WIN32)
[[gnu::noinline]] DmStatus appendCounted(ListRecord &list, BufferRecord &buffer,
                                         std::uintptr_t required) noexcept {
  return appendHolding(list, buffer, required, ListHold::From::kCounted);
}

[[gnu::noinline]] DmStatus appendAdopting(ListRecord &list, BufferRecord &buffer,
                                          std::uintptr_t required) noexcept {
  return appendHolding(list, buffer, required, ListHold::From::kAdopt);
}

// A fast path's refusal with its lock entered: leaves it and returns status.
[[gnu::noinline]] DmStatus leaveRefused(ListRecord &list, DmStatus status) noexcept {
  kz::platform::leaveLock(list.lock);
  return status;
}

// A fast append's end when a thread waiting for the lock is to be woken.
[[gnu::noinline]] DmStatus appendedWaking(ListRecord &list, BufferRecord &buffer, unsigned side,
                                          std::uint32_t count) noexcept {
  kz::platform::wakeAfterLeave(list.lock);
  KZ_PROBE4(append, &list, &buffer, side, count);
  return DM_OK;
}
#endif

template <std::uintptr_t kRequired>
[[gnu::always_inline]] inline DmStatus append(ListHandle list, BufferHandle buffer) noexcept {
  if (!kz::common::isLiveList(list)) return DM_ERR_BAD_LIST;
  if (!kz::common::isLiveBuffer(buffer)) return DM_ERR_BAD_BUFFER;
    // The custody test is the claim under the lock, which a buffer in another
    // party's custody fails with 205, nothing changed.
#if defined(_WIN32)
  return appendThroughGuard(*list, *buffer, kRequired);
#else
  constexpr unsigned side = kz::lists::sideOf(kRequired);
  // A thread's first call learns its id the whole way; a try that finds the
  // lock held counts the call in at once.
  const std::uint32_t me = kz::platform::knownThreadId();
  if (me == 0) [[unlikely]]
    return appendThroughGuard(*list, *buffer, kRequired);
  if (!kz::platform::tryEnterFreeLock(list->lock, me)) [[unlikely]]
    return appendCounted(*list, *buffer, kRequired);
  // The release closes the guard under the lock, so a call holding it sees
  // whether it has: see ListHold.
  if (kz::lists::isGoing(*list)) [[unlikely]]
    return leaveRefused(*list, DM_ERR_BAD_LIST);
  const std::uint32_t before = list->count;
  if (kz::lists::arrivalIsWatched(*list, before == 0)) [[unlikely]]
    return appendAdopting(*list, *buffer, kRequired);
  if (!claimFor(*list, *buffer, kRequired)) [[unlikely]]
    return leaveRefused(*list, DM_ERR_BUFFER_IN_USE);
  const std::uint32_t count = linkClaimed(*list, *buffer, side, before);
  if (kz::platform::leaveLockHeldOnce(list->lock)) [[unlikely]]
    return appendedWaking(*list, *buffer, side, count);
  KZ_PROBE4(append, list, buffer, side, count);
  return DM_OK;
#endif
}

// The whole way of a take that found buffers by the count, from the lock
// on, with the hold taken as for appendHolding.
template <typename... HowToHold>
DmStatus takeHolding(ListRecord &list, BufferHandle *result, std::uintptr_t custody,
                     HowToHold... how) noexcept {
  const unsigned side = kz::lists::sideOf(custody);
  BufferRecord *taken;
  std::uint32_t count;
  {
    const ListHold hold(list, how...);
    // A list that another thread emptied and released meanwhile.
    if (!hold.held()) return DM_ERR_BAD_LIST;
    taken = kz::lists::takeHeadLocked(list, custody);
    count = list.count;
    // Another thread took the last buffer between the count and the lock.
    if (taken == nullptr) kz::lists::countFoundEmpty(list, side);
  }
  if (taken == nullptr) {
    KZ_PROBE2(found_empty, &list, side);
  } else {
    KZ_PROBE4(take, &list, taken, side, count);
  }
  *result = taken;
  return DM_OK;
}

[[gnu::noinline]] DmStatus takeThroughGuard(ListRecord &list, BufferHandle *result,
                                            std::uintptr_t custody) noexcept {
  return takeHolding(list, result, custody);
}

#if !defined(_WIN32)
[[gnu::noinline]] DmStatus takeCounted(ListRecord &list, BufferHandle *result,
                                       std::uintptr_t custody) noexcept {
  return takeHolding(list, result, custody, ListHold::From::kCounted);
}

[[gnu::noinline]] DmStatus takeAdopting(ListRecord &list, BufferHandle *result,
                                        std::uintptr_t custody) noexcept {
  return takeHolding(list, result, custody, ListHold::From::kAdopt);
}

// A fast take's end when a thread waiting for the lock is to be woken.
[[gnu::noinline]] DmStatus tookWaking(ListRecord &list, BufferRecord *taken, BufferHandle *result,
                                      unsigned side, std::uint32_t count) noexcept {
  kz::platform::wakeAfterLeave(list.lock);
  KZ_PROBE4(take, &list, taken, side, count);
  *result = taken;
  return DM_OK;
}
#endif

template <std::uintptr_t kCustody>
[[gnu::always_inline]] inline DmStatus take(ListHandle list, BufferHandle *result) noexcept {
  if (!kz::common::isLiveList(list)) return DM_ERR_BAD_LIST;
  if (result == nullptr) return DM_ERR_BAD_ARGUMENT;
  constexpr unsigned side = kz::lists::sideOf(kCustody);
  // An empty list is told by its count alone, read whole without the lock:
  // a take that finds nothing leaves the lock to the threads that append,
  // instead of pulling the list's lines away from them while it polls.
  // It is counted all the same, on a line of its own (list_stats.h).
  if (kz::lists::loadCount(*list) == 0) {
    kz::lists::countFoundEmpty(*list, side);
    KZ_PROBE2(found_empty, list, side);
    *result = nullptr;
    return DM_OK;
  }
#if defined(_WIN32)
  return takeThroughGuard(*list, result, kCustody);
#else
  const std::uint32_t me = kz::platform::knownThreadId();
  if (me == 0) [[unlikely]]
    return takeThroughGuard(*list, result, kCustody);
  if (!kz::platform::tryEnterFreeLock(list->lock, me)) [[unlikely]]
    return takeCounted(*list, result, kCustody);
  if (kz::lists::isGoing(*list)) [[unlikely]]
    return leaveRefused(*list, DM_ERR_BAD_LIST);
  BufferRecord *const taken = list->head;
  // Emptied meanwhile by another thread, or about to be emptied with
  // someone to tell: the whole way.
  if (taken == nullptr || (list->count == 1 && kz::lists::emptyingIsWatched(*list))) [[unlikely]]
    return takeAdopting(*list, result, kCustody);
  kz::lists::unlinkHead(*list, *taken, kCustody);
  const std::uint32_t count = list->count;
  if (kz::platform::leaveLockHeldOnce(list->lock)) [[unlikely]]
    return tookWaking(*list, taken, result, side, count);
  KZ_PROBE4(take, list, taken, side, count);
  *result = taken;
  return DM_OK;
#endif
}

}  // namespace

extern "C" {

KZ_API DmStatus kzDmPutBufferToList(ListHandle list, BufferHandle buffer) {
  return append<kz::kApplication>(list, buffer);
}

KZ_API DmStatus drvDmPutBufferToListForDriver(ListHandle list, BufferHandle buffer) {
  return append<kz::kInDriver>(list, buffer);
}

KZ_API DmStatus kzDmGetBufferFromList(ListHandle list, BufferHandle *buffer) {
  return take<kz::kApplication>(list, buffer);
}

KZ_API DmStatus drvDmGetBufferFromListForDriver(ListHandle list, BufferHandle *buffer) {
  return take<kz::kInDriver>(list, buffer);
}

}  // extern "C"
