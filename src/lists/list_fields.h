// The words of the two records that are read outside the list locks: a
// list's head (peek, the buffer walk) and count (the count query), and a
// buffer's next (the buffer walk) and owner (every custody test and the
// owner query). The queue operations change them only under the list's lock
// and always as whole words through these functions, so an unlocked reader
// sees an old or a new value, never a torn one. Reads made under the lock
// may use the fields directly.
#ifndef KZMEM32_SRC_LISTS_LIST_FIELDS_H
#define KZMEM32_SRC_LISTS_LIST_FIELDS_H

#include <atomic>
#include <cstdint>

#include "common/records.h"
#include "kzmem32.h"

namespace kz::lists {

// head and next are published with release, so that whoever reaches a
// buffer through them without the lock also sees it as it was queued.
inline BufferRecord *loadHead(ListRecord &list) noexcept {
  return std::atomic_ref<BufferRecord *>(list.head).load(std::memory_order_acquire);
}
inline void storeHead(ListRecord &list, BufferRecord *buffer) noexcept {
  std::atomic_ref<BufferRecord *>(list.head).store(buffer, std::memory_order_release);
}

inline BufferRecord *loadNext(BufferRecord &buffer) noexcept {
  return std::atomic_ref<BufferRecord *>(buffer.next).load(std::memory_order_acquire);
}
inline void storeNext(BufferRecord &buffer, BufferRecord *next) noexcept {
  std::atomic_ref<BufferRecord *>(buffer.next).store(next, std::memory_order_release);
}

// A count read without the lock is a snapshot and orders nothing.
inline std::uint32_t loadCount(ListRecord &list) noexcept {
  return std::atomic_ref<std::uint32_t>(list.count).load(std::memory_order_relaxed);
}
inline void storeCount(ListRecord &list, std::uint32_t count) noexcept {
  std::atomic_ref<std::uint32_t>(list.count).store(count, std::memory_order_relaxed);
}

// Custody needs no ordering of its own: the party that holds a buffer is the
// one that set its custody last, or it took the buffer under the lock of the
// list where the custody was set.
inline void storeOwner(BufferRecord &buffer, std::uintptr_t custody) noexcept {
  std::atomic_ref<std::uintptr_t>(buffer.owner).store(custody, std::memory_order_relaxed);
}
// Moves custody from expected to custody in one step; false, nothing
// changed, when the buffer's custody is not expected.
inline bool claimCustody(BufferRecord &buffer, std::uintptr_t expected,
                         std::uintptr_t custody) noexcept {
  return std::atomic_ref<std::uintptr_t>(buffer.owner)
      .compare_exchange_strong(expected, custody, std::memory_order_relaxed);
}

inline std::uintptr_t queuedOn(const ListRecord *list) noexcept {
  return reinterpret_cast<std::uintptr_t>(list);
}

}  // namespace kz::lists

#endif  // KZMEM32_SRC_LISTS_LIST_FIELDS_H
