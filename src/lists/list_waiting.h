// What a list keeps for the threads that wait on it and for the event
// descriptor it hands out: a wait state, made the first time either is
// needed and reached through the hidden word of the list's slot, which holds
// the state's address with two flags in its low bits (someone waits; the
// descriptor exists). The library reads and writes the hidden word under
// the list's lock, so an append learns that nobody waits from one relaxed
// (plain) load; the record pool clears it without the lock as the slot goes
// back.
//
// A waiter must not touch the list's record once the list is released, yet
// it sleeps without the list's lock and wakes at any time. So waiters hold on
// to the wait state, not the record: the state is reference counted (the list
// holds one reference, each waiter and each waking append one more), and its
// gate counts the threads that may still touch the record. The release closes
// the gate under the list's lock, wakes every waiter and waits until the
// threads inside have left; a waiter that finds the gate closed returns
// without touching the record, and the last reference frees the state.
#ifndef KZMEM32_SRC_LISTS_LIST_WAITING_H
#define KZMEM32_SRC_LISTS_LIST_WAITING_H

#include <atomic>
#include <cstdint>

#include "kzmem32.h"
#include "memory/memory.h"
#include "platform/platform.h"

namespace kz::lists {

class alignas(64) WaitState {
 public:
  // Bumped by every append that finds waiters, and by the release: the word
  // the waiters sleep on. A waiter reads it under the list's lock after
  // finding the list empty, so an append made after that wakes it.
  std::atomic<std::uint32_t> arrivals{0};

  // True, with the caller counted inside, unless the list has been released.
  bool enterRecord() noexcept;
  // Leaves the record; wakes a release that waits for the last one out.
  void leaveRecord() noexcept;
  // Under the list's lock: whether the list is being released.
  bool isClosed() const noexcept { return (gate_.load(std::memory_order_relaxed) & kClosed) != 0; }

  void addReference() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one frees the state.
  void dropReference() noexcept;

  // Guarded by the list's lock.
  std::uint32_t waiters = 0;
  int descriptor = -1;

  // The release's half of the gate: close it under the list's lock; then,
  // without the lock, wait for the threads inside to leave.
  void closeGate() noexcept;
  void awaitEmptyGate() noexcept;

  // In the child of a fork, for a list of the registry (whose lock the
  // child's thread holds): the child has none of the threads that were
  // counted, so nobody waits, nobody is inside the gate and only the list
  // holds a reference.
  void resetInForkChild() noexcept;

 private:
  static constexpr std::uint32_t kClosed = std::uint32_t{1} << 31;
  std::atomic<std::uint32_t> gate_{0};  // kClosed | threads that may touch the record
  std::atomic<std::uint32_t> references_{1};
};

inline constexpr std::uintptr_t kSomeoneWaits = 1;
inline constexpr std::uintptr_t kHasDescriptor = 2;
inline constexpr std::uintptr_t kWatchFlags = kSomeoneWaits | kHasDescriptor;
// What the release leaves in the hidden word until the slot goes back to the
// pool: no state, no flags, and no address either.
inline constexpr std::uintptr_t kReleased = 4;
static_assert(alignof(WaitState) > (kWatchFlags | kReleased));

// Lists that have a wait state, in the whole process. Reaching a list's
// hidden word costs a call into the record pool (and a division there), so
// while no list has a state an append or a take learns that nobody waits
// from this one load instead. It changes only when a state is made or a list
// that has one is released, both under that list's lock, so a queue
// operation on a list with a state, made under the same lock, never reads 0.
extern std::atomic<std::uint32_t> listsWithWaitState;

inline std::atomic<std::uintptr_t> &watchWord(const ListRecord &list) noexcept {
  return memory::listRecords().hiddenWord(&list, memory::HiddenWord::kWatchWord);
}
// Under the list's lock.
inline std::uintptr_t loadWatch(const ListRecord &list) noexcept {
  return watchWord(list).load(std::memory_order_relaxed);
}
inline void storeWatch(const ListRecord &list, std::uintptr_t word) noexcept {
  watchWord(list).store(word, std::memory_order_relaxed);
}
inline WaitState *stateOf(std::uintptr_t word) noexcept {
  return reinterpret_cast<WaitState *>(word & ~kWatchFlags);
}

// ---- Called by the queue operations, under the list's lock ----------------

WaitState *noteArrivalSlow(std::uintptr_t word, bool wasEmpty) noexcept;
// Whether an append has more to do than noteArrival's loads: a waiter to
// count the buffer for, or the descriptor to set with the list's first
// buffer (wasEmpty: the list holds none yet).
inline bool arrivalIsWatched(const ListRecord &list, bool wasEmpty) noexcept {
  if (listsWithWaitState.load(std::memory_order_relaxed) == 0) [[likely]]
    return false;
  const std::uintptr_t word = loadWatch(list);
  return (word & kSomeoneWaits) != 0 || (wasEmpty && (word & kHasDescriptor) != 0);
}
// Whether a take that empties the list has the descriptor to clear.
inline bool emptyingIsWatched(const ListRecord &list) noexcept {
  return listsWithWaitState.load(std::memory_order_relaxed) != 0 &&
         (loadWatch(list) & kHasDescriptor) != 0;
}
// After an append has chained a buffer (wasEmpty: the list held none before):
// the wait state whose waiter is to be woken once the lock is left, or null.
inline WaitState *noteArrival(const ListRecord &list, bool wasEmpty) noexcept {
  if (listsWithWaitState.load(std::memory_order_relaxed) == 0) [[likely]]
    return nullptr;
  const std::uintptr_t word = loadWatch(list);
  if ((word & kWatchFlags) == 0) [[likely]]
    return nullptr;
  return noteArrivalSlow(word, wasEmpty);
}
// After a take has emptied the list.
inline void noteEmptied(const ListRecord &list) noexcept {
  if (listsWithWaitState.load(std::memory_order_relaxed) == 0) [[likely]]
    return;
  const std::uintptr_t word = loadWatch(list);
  if ((word & kHasDescriptor) != 0) [[unlikely]]
    platform::clearEvent(stateOf(word)->descriptor);
}
// Without the lock, for a state that noteArrival returned: wakes one waiter.
void wakeWaiter(WaitState &state) noexcept;

// ---- Waiters and the descriptor, under the list's lock ---------------------

// The list's wait state, made if it has none (counted in listsWithWaitState
// until the list is released); null when it cannot be had.
WaitState *waitStateFor(ListRecord &list) noexcept;
// Counts a waiter in: one reference, a place inside the gate (left by the
// caller once it has left the list's lock) and the flag appends test.
void addWaiter(ListRecord &list, WaitState &state) noexcept;
void dropWaiter(ListRecord &list, WaitState &state) noexcept;
// The list's descriptor, opened on first need and set if the list holds a
// buffer; -1 when it cannot be had.
int eventDescriptorFor(ListRecord &list) noexcept;

// ---- Release ----------------------------------------------------------------

// Under the list's lock, once the release is sure to go ahead: detaches the
// wait state from the record and closes its gate. The state, or null.
WaitState *detachForRelease(ListRecord &list) noexcept;
// After the list's lock is left and before the record goes: wakes every
// waiter, waits for those inside the record to leave, closes the descriptor
// and drops the list's reference.
void finishRelease(WaitState *state) noexcept;

// ---- Fork ---------------------------------------------------------------------

#if !defined(_WIN32)
// In the child of a fork, for each list of the registry, its lock held by
// the child's thread: the wait state's counts of the parent's threads are
// dropped, and the list's event descriptor becomes one of the child's own,
// under the same number and at the level of the child's copy of the list.
// Part of the lists' step of the fork handler (list_lifecycle.cpp).
void inForkChild(ListRecord &list) noexcept;
#endif

}  // namespace kz::lists

#endif  // KZMEM32_SRC_LISTS_LIST_WAITING_H
