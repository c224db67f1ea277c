// The four queue operations: each side appends the buffers it holds at a
// list's tail and takes buffers from its head, and custody moves with them.
// Invariant: a buffer's owner is list L exactly when the buffer is in L's
// chain, and both change together under L's lock.
//
// Handle checks and the custody test come before the lock, and a take writes
// its result after leaving it, so the lock covers only the pointer and
// custody updates; append and take cost the same at any length. Each takes
// the lock through the list's guard (list_guard.h), so that a release racing
// it either waits for it or refuses it with 210; the guard costs an atomic
// add only when the lock is found held.
//
// Each operation counts itself for the list's statistics (list_stats.h)
// and fires its trace probe (common/trace_probes.h) after leaving the lock.
//
// Waiting threads and the list's event descriptor cost an append one load
// under the lock while the list has neither (see list_waiting.h); a take
// pays that load only when it empties the list.
#include "buffers/custody.h"
#include "common/handle_check.h"
#include "common/trace_probes.h"
#include "lists/list_fields.h"
#include "lists/list_guard.h"
#include "lists/list_stats.h"
#include "lists/list_waiting.h"
#include "lists/queue_steps.h"
#include "platform/platform.h"

namespace {

DmStatus append(ListHandle list, BufferHandle buffer, std::uintptr_t required) {
  if (!kz::common::isLiveList(list)) return DM_ERR_BAD_LIST;
  if (!kz::common::isLiveBuffer(buffer)) return DM_ERR_BAD_BUFFER;
  if (kz::buffers::custodyOf(*buffer) != required) return DM_ERR_BUFFER_IN_USE;
  kz::lists::WaitState *toWake;
  std::uint32_t count;
  {
    // Refused, the buffer untouched, when the list's release has begun.
    kz::lists::ListHold hold(*list);
    if (!hold.held()) return DM_ERR_BAD_LIST;
    // Claimed, not just stored: should two threads append one buffer at once
    // (a breach of custody by the caller), one of them gets 205 instead of
    // the buffer entering two chains.
    if (!kz::lists::claimCustody(*buffer, required, kz::lists::queuedOn(list))) {
      return DM_ERR_BUFFER_IN_USE;
    }
    kz::lists::storeNext(*buffer, nullptr);
    const bool wasEmpty = list->count == 0;
    if (wasEmpty) {
      kz::lists::storeHead(*list, buffer);
    } else {
      kz::lists::storeNext(*list->tail, buffer);
    }
    list->tail = buffer;
    count = list->count + 1;
    kz::lists::storeCount(*list, count);
    kz::lists::countAppend(*list, kz::lists::sideOf(required), count);
    toWake = kz::lists::noteArrival(*list, wasEmpty);
  }
  KZ_PROBE4(append, list, buffer, kz::lists::sideOf(required), count);
  // The wake is a system call: made after the lock, so that the woken
  // thread does not find it still held.
  if (toWake != nullptr) [[unlikely]]
    kz::lists::wakeWaiter(*toWake);
  return DM_OK;
}

DmStatus take(ListHandle list, BufferHandle *result, std::uintptr_t custody) {
  if (!kz::common::isLiveList(list)) return DM_ERR_BAD_LIST;
  if (result == nullptr) return DM_ERR_BAD_ARGUMENT;
  // An empty list is told by its count alone, read whole without the lock:
  // a take that finds nothing leaves the lock to the threads that append,
  // instead of pulling the list's lines away from them while it polls.
  // It is counted all the same, on a line of its own (list_stats.h).
  const unsigned side = kz::lists::sideOf(custody);
  if (kz::lists::loadCount(*list) == 0) {
    kz::lists::countFoundEmpty(*list, side);
    KZ_PROBE2(found_empty, list, side);
    *result = nullptr;
    return DM_OK;
  }
  BufferRecord *taken;
  std::uint32_t count;
  {
    // A list that another thread emptied and released meanwhile.
    kz::lists::ListHold hold(*list);
    if (!hold.held()) return DM_ERR_BAD_LIST;
    taken = kz::lists::takeHeadLocked(*list, custody);
    count = list->count;
    // Another thread took the last buffer between the count and the lock.
    if (taken == nullptr) kz::lists::countFoundEmpty(*list, side);
  }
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

KZ_API DmStatus kzDmPutBufferToList(ListHandle list, BufferHandle buffer) {
  return append(list, buffer, kz::kApplication);
}

KZ_API DmStatus drvDmPutBufferToListForDriver(ListHandle list, BufferHandle buffer) {
  return append(list, buffer, kz::kInDriver);
}

KZ_API DmStatus kzDmGetBufferFromList(ListHandle list, BufferHandle *buffer) {
  return take(list, buffer, kz::kApplication);
}

KZ_API DmStatus drvDmGetBufferFromListForDriver(ListHandle list, BufferHandle *buffer) {
  return take(list, buffer, kz::kInDriver);
}

}  // extern "C"
