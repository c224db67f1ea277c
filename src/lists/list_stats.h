// The counters behind kzDmGetListStats. They live in the list's record slot,
// past the public record, where callers never look; the slot comes
// zero-filled, so a new list starts with every counter at 0.
//
// Where each counter sits follows who writes it, so that counting costs the
// queue operations no line they do not already use:
//  - appended and taken change with the chain, under the list's lock, as
//    plain increments: on 64-bit systems they fill the rest of the record's
//    second line, which the lock's own fields already bring in;
//  - peakCount and waits, also under the lock, change rarely (the peak only
//    when the list grows past it, waits only when a waiting take sleeps), so
//    their line stays in the appending thread's cache;
//  - foundEmpty is counted by takes that find the list empty without taking
//    its lock: atomic increments on a line of their own, so a thread that
//    polls an empty list writes nothing the appending side reads.
// The read and the reset take the list's lock; everything but foundEmpty is
// then one moment's state.
#ifndef KZMEM32_SRC_LISTS_LIST_STATS_H
#define KZMEM32_SRC_LISTS_LIST_STATS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "frame/records.h"
#include "kzmem32.h"
#include "platform/platform.h"

namespace kz::lists {

// The layout of a list's slot. Never constructed: the counters are reached
// at their offsets from the record.
struct ListSlotLayout {
  ListRecord record;
  alignas(8) std::uint64_t appended[2];  // by side: [0] application, [1] driver
  alignas(8) std::uint64_t taken[2];
  alignas(64) std::uint32_t peakCount;
  alignas(8) std::uint64_t waits;
  alignas(64) std::uint64_t foundEmpty[2];
};
static_assert(sizeof(ListSlotLayout) <= platform::kListSlot);

// The side a custody value stands for: 0 the application's, 1 the driver's.
inline constexpr unsigned sideOf(std::uintptr_t custody) noexcept {
  return custody == kApplication ? 0 : 1;
}

template <typename Field>
inline Field &counter(ListRecord &list, std::size_t offset) noexcept {
  return *reinterpret_cast<Field *>(reinterpret_cast<unsigned char *>(&list) + offset);
}
inline std::uint64_t *appendedOf(ListRecord &list) noexcept {
  return &counter<std::uint64_t>(list, offsetof(ListSlotLayout, appended));
}
inline std::uint64_t *takenOf(ListRecord &list) noexcept {
  return &counter<std::uint64_t>(list, offsetof(ListSlotLayout, taken));
}
inline std::uint32_t &peakOf(ListRecord &list) noexcept {
  return counter<std::uint32_t>(list, offsetof(ListSlotLayout, peakCount));
}
inline std::uint64_t &waitsOf(ListRecord &list) noexcept {
  return counter<std::uint64_t>(list, offsetof(ListSlotLayout, waits));
}
inline std::atomic_ref<std::uint64_t> foundEmptyOf(ListRecord &list, unsigned side) noexcept {
  return std::atomic_ref<std::uint64_t>(
      (&counter<std::uint64_t>(list, offsetof(ListSlotLayout, foundEmpty)))[side]);
}

// ---- Counting, from the queue operations ------------------------------------

// Under the lock, after an append has made the count newCount.
inline void countAppend(ListRecord &list, unsigned side, std::uint32_t newCount) noexcept {
  ++appendedOf(list)[side];
  std::uint32_t &peak = peakOf(list);
  if (newCount > peak) [[unlikely]] peak = newCount;
}
// Under the lock, after a take has returned a buffer.
inline void countTake(ListRecord &list, unsigned side) noexcept { ++takenOf(list)[side]; }
// With or without the lock: a take that returns null.
inline void countFoundEmpty(ListRecord &list, unsigned side) noexcept {
  foundEmptyOf(list, side).fetch_add(1, std::memory_order_relaxed);
}
// Under the lock: a waiting take about to sleep for the first time.
inline void countWait(ListRecord &list) noexcept { ++waitsOf(list); }

}  // namespace kz::lists

#endif  // KZMEM32_SRC_LISTS_LIST_STATS_H
