// Reading a list and a buffer's custody without changing either: peek,
// count, the walk over a list's buffers and the owner query. None takes a
// lock; each word is read whole and may be out of date at once (a peeked
// buffer may already have been taken by the other side).
#include "buffers/custody.h"
#include "common/handle_check.h"
#include "lists/list_fields.h"

extern "C" {

KZ_API DmStatus kzDmPeekBufferFromList(ListHandle list, BufferHandle *buffer) {
  if (!kz::common::isLiveList(list)) return DM_ERR_BAD_LIST;
  if (buffer == nullptr) return DM_ERR_BAD_ARGUMENT;
  *buffer = kz::lists::loadHead(*list);
  return DM_OK;
}

KZ_API DmStatus kzDmGetListCount(ListHandle list, uint32_t *count) {
  if (!kz::common::isLiveList(list)) return DM_ERR_BAD_LIST;
  if (count == nullptr) return DM_ERR_BAD_ARGUMENT;
  *count = kz::lists::loadCount(*list);
  return DM_OK;
}

// Head to tail; each buffer's successor is read after its callback returns.
// The list must not change under the walk from other threads. Its own
// callback may take buffers, though: if the buffer just visited is no longer
// queued on this list, the callback took it, and with it every buffer before
// it (buffers leave only at the head), so its next means nothing and the walk
// goes on from the current head instead; if the callback also released the
// list, now empty, the walk ends. A buffer taken and queued again here stands
// at the tail, and the walk goes on after it. Record memory stays readable
// after release, so reading a taken and freed buffer's owner is safe.
KZ_API DmStatus kzDmEnumBuffers(ListHandle list, BufferEnumProc proc, uintptr_t userValue) {
  if (!kz::common::isLiveList(list)) return DM_ERR_BAD_LIST;
  if (proc == nullptr) return DM_OK;
  const std::uintptr_t queuedHere = kz::lists::queuedOn(list);
  BufferRecord *buffer = kz::lists::loadHead(*list);
  while (buffer != nullptr) {
    if (proc(buffer, userValue) == 0) break;
    if (kz::buffers::custodyOf(*buffer) == queuedHere) {
      buffer = kz::lists::loadNext(*buffer);
    } else {
      buffer = kz::common::isLiveList(list) ? kz::lists::loadHead(*list) : nullptr;
    }
  }
  return DM_OK;
}

KZ_API DmStatus kzDmGetListHandle(BufferHandle buffer, ListHandle *owner) {
  if (!kz::common::isLiveBuffer(buffer)) return DM_ERR_BAD_BUFFER;
  if (owner == nullptr) return DM_ERR_BAD_ARGUMENT;
  *owner = reinterpret_cast<ListHandle>(kz::buffers::custodyOf(*buffer));
  return DM_OK;
}

}  // extern "C"
