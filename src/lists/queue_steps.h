// The locked step of a take, shared by the plain takes and the waiting ones.
#ifndef KZMEM32_SRC_LISTS_QUEUE_STEPS_H
#define KZMEM32_SRC_LISTS_QUEUE_STEPS_H

#include <cstdint>

#include "kzmem32.h"
#include "lists/list_fields.h"
#include "lists/list_stats.h"
#include "lists/list_waiting.h"

namespace kz::lists {

// Under the list's lock, for a list that holds buffers: unlinks the head,
// taken, into custody and counts the take. The taken buffer's next is left
// as it was; it means nothing now. Whoever waits for the list or watches
// its descriptor is the caller's to tell (takeHeadLocked).
inline void unlinkHead(ListRecord &list, BufferRecord &taken, std::uintptr_t custody) noexcept {
  const std::uint32_t remaining = list.count - 1;
  storeCount(list, remaining);
  if (remaining == 0) list.tail = nullptr;
  storeHead(list, remaining == 0 ? nullptr : taken.next);
  storeOwner(taken, custody);
  countTake(list, sideOf(custody));
}

// Under the list's lock: takes the head into custody and returns it, or
// returns null from an empty list, and counts the take it made.
inline BufferRecord *takeHeadLocked(ListRecord &list, std::uintptr_t custody) noexcept {
  BufferRecord *taken = list.head;
  if (taken == nullptr) return nullptr;
  if (list.count == 1) noteEmptied(list);
  unlinkHead(list, *taken, custody);
  return taken;
}

}  // namespace kz::lists

#endif  // KZMEM32_SRC_LISTS_QUEUE_STEPS_H
