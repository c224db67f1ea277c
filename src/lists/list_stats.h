// The counters behind kzDmGetListStats, where callers never look: those that
// appends write in the list's record slot, past the public record, and those
// that takes write in the slot's extra area, a line of the record pool's own
// (memory.h). The pool zero-fills both when it hands the slot out, so a new
// list starts with every counter at 0, whatever the slot's last list counted.
//
// The slot is two lines. The first holds the record's queue fields and the
// words of its lock that every enter and leave touches; the second, with
// 64-bit addresses, the rest of the lock, which only nested holds and
// sleeping waiters use, and then the appends' counters. The line that takes
// write is at an address computed from the slot's instead of in it. A
// creation clears three lines, where a slot holding every counter was four,
// and 100,000 lists take 22 MB of lines, not 28: with that many alive, the
// lines a creation clears have long left the nearest caches, and the fewer
// of them the less a creation (and a release of the oldest list) waits.
//
// Where each counter sits follows who writes it, so that counting costs the
// queue operations no cache line that another thread writes:
//  - appended and peakCount, written by appends under the list's lock, share
//    the slot's second line, which only appends write (and a leave that
//    wakes a sleeping waiter, through the lock's wake word);
//  - taken and waits, written by takes under the lock, and foundEmpty,
//    counted by takes that find the list empty without taking the lock
//    (atomic increments), share the extra area's line, which only takes
//    write.
// Where one thread appends and another takes, as in a hand-off, each line
// stays in its writer's cache, and a thread that polls an empty list writes
// nothing that the appending side reads. The read and the reset take the
// list's lock; everything but foundEmpty is then one moment's state.
//
// With 32-bit addresses the two words of the release's guard (list_guard.h)
// stand right behind the record, on its first line.
#ifndef KZMEM32_SRC_LISTS_LIST_STATS_H
#define KZMEM32_SRC_LISTS_LIST_STATS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/records.h"
#include "kzmem32.h"
#include "memory/memory.h"
#include "platform/platform.h"

namespace kz::lists {

// The layout of a list's slot. Never constructed: the counters are reached
// at their offsets from the record.
struct ListSlotLayout {
  ListRecord record;
#if UINTPTR_MAX == 0xFFFFFFFFu
  std::uint32_t guardWords[2];
#endif
  // The appending side's counters, on the slot's second line.
  std::uint64_t appended[2];  // by side: [0] application, [1] driver
  std::uint32_t peakCount;
};
// The layout of the slot's extra area, the taking side's line.
struct ListExtraLayout {
  std::uint64_t taken[2];
  std::uint64_t waits;
  std::uint64_t foundEmpty[2];
};
// Slots start on a cache line (the pool's colours are whole lines) and extra
// areas are whole lines, so the offsets here are lines of memory. The
// appends' counters must not share the first line, which holds the queue's
// fields and the lock's word. foundEmpty must also suit a 64-bit atomic on
// 32-bit systems, where a struct aligns uint64_t to 4 only.
static_assert(sizeof(ListSlotLayout) <= memory::kListSlot &&
              sizeof(ListExtraLayout) <= memory::kListExtra);
static_assert(offsetof(ListSlotLayout, appended) >= 64 &&
              offsetof(ListSlotLayout, appended) % 8 == 0);
static_assert(offsetof(ListExtraLayout, foundEmpty) %
                      std::atomic_ref<std::uint64_t>::required_alignment ==
                  0 &&
              offsetof(ListExtraLayout, foundEmpty) % 8 == 0);

// The side a custody value stands for: 0 the application's, 1 the driver's.
inline constexpr unsigned sideOf(std::uintptr_t custody) noexcept {
  return custody == kApplication ? 0 : 1;
}

template <typename Field>
inline Field &counter(ListRecord &list, std::size_t offset) noexcept {
  return *reinterpret_cast<Field *>(reinterpret_cast<unsigned char *>(&list) + offset);
}
// The list's extra area; the list is live (its handle checked).
template <typename Field>
inline Field &extraCounter(ListRecord &list, std::size_t offset) noexcept {
  void *extra = memory::listRecords().extraOf<memory::kListSlot, memory::kListExtra>(&list);
  return *reinterpret_cast<Field *>(static_cast<unsigned char *>(extra) + offset);
}
inline std::uint64_t *appendedOf(ListRecord &list) noexcept {
  return &counter<std::uint64_t>(list, offsetof(ListSlotLayout, appended));
}
inline std::uint64_t *takenOf(ListRecord &list) noexcept {
  return &extraCounter<std::uint64_t>(list, offsetof(ListExtraLayout, taken));
}
inline std::uint32_t &peakOf(ListRecord &list) noexcept {
  return counter<std::uint32_t>(list, offsetof(ListSlotLayout, peakCount));
}
inline std::uint64_t &waitsOf(ListRecord &list) noexcept {
  return extraCounter<std::uint64_t>(list, offsetof(ListExtraLayout, waits));
}
inline std::atomic_ref<std::uint64_t> foundEmptyOf(ListRecord &list, unsigned side) noexcept {
  return std::atomic_ref<std::uint64_t>(
      (&extraCounter<std::uint64_t>(list, offsetof(ListExtraLayout, foundEmpty)))[side]);
}

// ---- Counting, from the queue operations ------------------------------------

// Under the lock, after an append has made the count newCount.
inline void countAppend(ListRecord &list, unsigned side, std::uint32_t newCount) noexcept {
  ++appendedOf(list)[side];
  std::uint32_t &peak = peakOf(list);
  if (newCount > peak) [[unlikely]]
    peak = newCount;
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
