// Creating and releasing lists, the walk over all of them and the reading
// back of their identifiers.
//
// Locks: registryLock guards the chain and the creation and destruction of
// each list's lock. kzDmFreeList enters a list's lock while it holds
// registryLock, and a callback of kzDmEnumLists may run queue operations
// while the walk holds it; nothing enters registryLock while it holds a
// list's lock, so the one order, registry before list, cannot deadlock.
// A release waits for the calls counted in by the list's guard
// (list_guard.h) without holding the list's lock; those calls hold no
// other lock, so that wait cannot deadlock either.
#include <atomic>

#include "common/handle_check.h"
#include "common/module_state.h"
#include "common/trace_probes.h"
#include "lists/list_fields.h"
#include "lists/list_guard.h"
#include "lists/list_waiting.h"
#include "lists/registry.h"
#include "memory/memory.h"
#include "platform/platform.h"

namespace {

using kz::platform::LockGuard;

std::uint16_t atomFor(const char *id) noexcept {
  return id != nullptr ? kz::memory::addAtom(id) : 0;
}

// Writes the identifier behind atom, or an empty string when the list has
// none; leaves a buffer of size below 1 untouched.
void readIdentifier(std::uint16_t atom, char *buffer, std::int32_t size) noexcept {
  if (buffer == nullptr || size < 1) return;
  if (atom == 0 || kz::memory::getAtomName(atom, buffer, size) == 0) buffer[0] = '\0';
}

// The handle check reads these two words without a lock.
void setIdentity(ListRecord &list, ListRecord *self, std::uint32_t size) noexcept {
  std::atomic_ref<std::uint32_t>(list.recordSize).store(size, std::memory_order_relaxed);
  std::atomic_ref<ListRecord *>(list.self).store(self, std::memory_order_relaxed);
}

#if !defined(_WIN32)
// In the child of a fork, for each list of the registry, its lock held by
// the child's thread.
void forkChildStep(ListRecord &list) noexcept {
  kz::lists::resetGuardInForkChild(list);
  kz::lists::inForkChild(list);
}
#endif

}  // namespace

namespace kz::lists {

void awaitCallsInside(ListRecord &list, std::uint32_t entered) noexcept {
  std::atomic<std::uint32_t> &left = leftOf(list);
  for (;;) {
    std::uint32_t seen;
    {
      // Read under the lock: once it shows the last call counted out, that
      // call has left the lock as well.
      LockGuard guard(list.lock);
      seen = left.load(std::memory_order_relaxed);
    }
    if (seen == entered) return;
    platform::waitOnWord(left, seen, -1);
  }
}

}  // namespace kz::lists

extern "C" {

KZ_API DmStatus kzDmCreateList(ListHandle *handle, int32_t userValue, const char *id1,
                               const char *id2) {
  if (handle == nullptr) return DM_ERR_BAD_ARGUMENT;
  auto *list = static_cast<ListRecord *>(kz::memory::listRecords().allocate());
  if (list == nullptr) return DM_ERR_LIST_ALLOC;
  // The slot is the only step that can fail, and it comes first: an atom the
  // table refuses only leaves that identifier absent, so nothing taken below
  // ever has to be given back.
  list->idAtom1 = atomFor(id1);
  list->idAtom2 = atomFor(id2);
  list->userValue = userValue;
  kz::platform::createLock(list->lock);
  kz::lists::makeGuard(*list);
  setIdentity(*list, list, sizeof(ListRecord));
  {
    // Complete before it is linked: a walk on another thread may hand it to
    // a callback at once.
    LockGuard guard(kz::common::moduleState().registryLock);
#if !defined(_WIN32)
    // Before the first list is in the registry, where a fork finds it.
    kz::common::setListForkStep(forkChildStep);
#endif
    kz::lists::linkFirst(*list);
  }
  KZ_PROBE1(list_create, list);
  *handle = list;
  return DM_OK;
}

KZ_API DmStatus kzDmFreeList(ListHandle list) {
  if (!kz::common::isLiveList(list)) return DM_ERR_BAD_LIST;
  {
    LockGuard guard(kz::common::moduleState().registryLock);
    // Registration is tested before the list's lock is touched: a record that
    // is not registered may hold a lock that was destroyed long ago.
    if (!kz::lists::isRegistered(*list)) return DM_ERR_BAD_LIST;
    kz::lists::WaitState *waiting;
    std::uint32_t callsInside;
    {
      // Emptiness is tested under the list's lock rather than by a bare read,
      // so the release is ordered after every queue operation that has
      // finished, and a thread still leaving the lock is waited for before
      // the lock is destroyed. A list found holding a buffer is left exactly
      // as it was: the guard closes only once the release is sure.
      LockGuard listGuard(list->lock);
      if (list->count != 0) return DM_ERR_LIST_NOT_EMPTY;
      callsInside = kz::lists::closeGuard(*list);
      waiting = kz::lists::detachForRelease(*list);
    }
    // Calls that passed their handle check before the guard closed are
    // still to take the lock: each finds the list going and is refused,
    // and the release waits until the last of them is out.
    if (callsInside != kz::lists::kReleasing) kz::lists::awaitCallsInside(*list, callsInside);
    // Threads waiting on the list are woken and told it is gone, and those
    // still inside its record are waited for before the record changes.
    kz::lists::finishRelease(waiting);
    kz::lists::unlink(*list);
#if !defined(_WIN32)
    // Held for good from here: a call that passed its handle check and
    // tries the lock only now fails the try, and its counted way in finds
    // the guard closed (list_guard.h). Nobody waits for the lock any more:
    // the counted calls are out and the waiters have left the record.
    kz::platform::enterLock(list->lock);
    kz::platform::retireLock(list->lock);
#endif
    kz::platform::destroyLock(list->lock);
    setIdentity(*list, nullptr, 0);
  }
  if (list->idAtom1 != 0) kz::memory::deleteAtom(list->idAtom1);
  if (list->idAtom2 != 0) kz::memory::deleteAtom(list->idAtom2);
  kz::memory::listRecords().release(list);
  KZ_PROBE1(list_free, list);
  return DM_OK;
}

// registryLock is held for the whole walk: other threads that create or
// release lists wait until it ends, while its callbacks, on this thread, may
// create lists (they go to the front and this walk does not visit them) and
// release any list, the one they were handed and the next one included
// (see RegistryWalk).
KZ_API DmStatus kzDmEnumLists(ListEnumProc proc, uintptr_t userValue) {
  if (proc == nullptr) return DM_OK;
  LockGuard guard(kz::common::moduleState().registryLock);
  kz::lists::RegistryWalk walk;
  while (ListRecord *list = walk.advance()) {
    if (proc(list, userValue) == 0) break;
  }
  return DM_OK;
}

// No lock: the atoms do not change while the list lives.
KZ_API DmStatus kzDmGetListIds(ListHandle list, char *id1, int32_t size1, char *id2,
                               int32_t size2) {
  if (!kz::common::isLiveList(list)) return DM_ERR_BAD_LIST;
  readIdentifier(list->idAtom1, id1, size1);
  readIdentifier(list->idAtom2, id2, size2);
  return DM_OK;
}

}  // extern "C"
