// The guard that lets a list's release wait for the calls acting on it.
//
// A call passes its handle check without a lock, so a release on another
// thread may begin at any moment after the check: the call must then
// neither link a buffer into the list that is going nor take a lock that
// the release destroys. So every call that takes a list's lock either gets
// it at its first try (the release, which closes the guard under the lock,
// then comes after it) or counts itself in before it waits for the lock,
// and the release waits until each call counted before it has left the
// lock.
//
// Two words of the record's first line, where the lock's own word is, so
// that two threads handing buffers over through the list pass no cache line
// more between them than before: with 32-bit addresses they stand right
// behind the record, which leaves 8 bytes of its line; with 64-bit
// addresses in the record's two alignment gaps, after recordSize and after
// userValue, which the layout leaves unused and which no caller reads.
//
// entered: the calls add 2 to it, one atomic add, before they wait for the
// lock; the release sets its bit 0, under the lock, once it is sure to go
// ahead (it has found the list empty). left: each call adds 2 to it just
// before it leaves the lock, a plain store, since the lock orders the
// stores. A call that finds bit 0 set as it enters, or again under the
// lock, is refused with 210 and changes nothing. The calls counted when the
// bit was set are the value entered had then; they are still to take the
// lock, and each finds the bit there, counts itself out and wakes the
// release, which sleeps on left until left reaches that value. It then
// holds the lock once more, so the last of them is out of it too, before
// the lock is destroyed.
//
// Where the lock can be tried without waiting, a call counts itself in only
// when its first try finds the lock held (see ListHold); the release then
// retires the lock instead of leaving it for the last time.
//
// The counts wrap together, in steps of 2, so bit 0 of entered is never
// carried into. A released slot keeps the bit set until the pool hands the
// slot out again (zero-filled, for a new list).
//
// A take that finds the list empty, and the unlocked readers (peek, count,
// the walk over the buffers), take no lock and need no guard: they read
// whole words of the record, and what they read of a list being released
// is what it held just before, an empty list.
#ifndef KZMEM32_SRC_LISTS_LIST_GUARD_H
#define KZMEM32_SRC_LISTS_LIST_GUARD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "kzmem32.h"
#include "lists/list_stats.h"
#include "platform/platform.h"

namespace kz::lists {

inline constexpr std::uint32_t kReleasing = 1;  // bit 0 of entered
inline constexpr std::uint32_t kCallStep = 2;

inline std::atomic<std::uint32_t> &guardWord(ListRecord &list, std::size_t offset) noexcept {
  return *std::launder(reinterpret_cast<std::atomic<std::uint32_t> *>(
      reinterpret_cast<unsigned char *>(&list) + offset));
}
#if UINTPTR_MAX == 0xFFFFFFFFu
inline constexpr std::size_t kEnteredAt = offsetof(ListSlotLayout, guardWords);
inline constexpr std::size_t kLeftAt = kEnteredAt + 4;
#else
// Each gap is the 4 bytes between a 32-bit field and the pointer after it.
inline constexpr std::size_t kEnteredAt = offsetof(ListRecord, recordSize) + 4;
inline constexpr std::size_t kLeftAt = offsetof(ListRecord, userValue) + 4;
static_assert(offsetof(ListRecord, self) == kEnteredAt + 4 &&
              offsetof(ListRecord, head) == kLeftAt + 4);
#endif
static_assert(kEnteredAt % alignof(std::atomic<std::uint32_t>) == 0 &&
              kLeftAt % alignof(std::atomic<std::uint32_t>) == 0 &&
              sizeof(std::atomic<std::uint32_t>) == 4 &&
              std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(kEnteredAt / 64 == offsetof(ListRecord, lock) / 64 &&
                  kLeftAt / 64 == offsetof(ListRecord, lock) / 64,
              "the guard shares the line of the lock's word");
inline std::atomic<std::uint32_t> &enteredOf(ListRecord &list) noexcept {
  return guardWord(list, kEnteredAt);
}
inline std::atomic<std::uint32_t> &leftOf(ListRecord &list) noexcept {
  return guardWord(list, kLeftAt);
}

// For a new list, before it is handed out.
inline void makeGuard(ListRecord &list) noexcept {
  auto *bytes = reinterpret_cast<unsigned char *>(&list);
  new (bytes + kEnteredAt) std::atomic<std::uint32_t>(0);
  new (bytes + kLeftAt) std::atomic<std::uint32_t>(0);
}

// Under the list's lock: whether the list is going. A record whose identity
// is gone (its slot given back and its memory with the system) counts as
// going too.
inline bool isGoing(ListRecord &list) noexcept {
  return (enteredOf(list).load(std::memory_order_relaxed) & kReleasing) != 0 ||
         std::atomic_ref<ListRecord *>(list.self).load(std::memory_order_relaxed) != &list;
}

// The list's lock, held for a scope by a call that the release must wait
// for; held() is false, nothing changed and the lock not held, when the list
// is going: the call then returns 210.
//
// Where the lock can be tried without waiting (POSIX), a call first tries
// it and counts itself in only when that fails. A call that gets the lock
// at the first try needs no count: while it holds the lock the release
// cannot close the guard, and once the release has closed it the call sees
// that under the lock. The release ends by retiring the lock (holding it
// for good, platform.h), so a try that comes after the release fails and
// takes the counted way, which refuses at its atomic add without touching
// the lock. An uncontended call thus costs the lock's own compare-and-swap
// and nothing more; a call that finds the lock held pays the add as well,
// beside a wait that costs far more.
class ListHold {
 public:
  explicit ListHold(ListRecord &list) noexcept : list_(list) { enter(); }
  // How a fast path (tryEnterFreeLock) hands over to the whole way:
  // kAdopt, the lock entered already, held once, the list found not going;
  // kCounted, its try found the lock held (by another thread or by this
  // one), so the call counts itself in at once instead of trying again.
  enum class From { kAdopt, kCounted };
  ListHold(ListRecord &list, From from) noexcept : list_(list) {
    if (from == From::kAdopt) {
      how_ = kTried;
    } else {
      how_ = enterCounted(list);
    }
  }
  ~ListHold() {
    if (how_ == kNotHeld) return;
    if (how_ == kCounted) countOut(list_);
    platform::leaveLock(list_.lock);
  }
  ListHold(const ListHold &) = delete;
  ListHold &operator=(const ListHold &) = delete;

  bool held() const noexcept { return how_ != kNotHeld; }

 private:
  static constexpr unsigned kNotHeld = 0, kTried = 1, kCounted = 2;

  void enter() noexcept {
#if !defined(_WIN32)
    if (platform::tryEnterLock(list_.lock)) [[likely]] {
      if (!isGoing(list_)) [[likely]] {
        how_ = kTried;
        return;
      }
      platform::leaveLock(list_.lock);
      return;
    }
#endif
    how_ = enterCounted(list_);
  }

  // The counted way in: the add, then the lock, however long it takes.
  // Out of line and static, so that the hold stays in registers.
  __attribute__((noinline)) static unsigned enterCounted(ListRecord &list) noexcept {
    if ((enteredOf(list).fetch_add(kCallStep, std::memory_order_relaxed) & kReleasing) != 0) {
      return kNotHeld;
    }
    platform::enterLock(list.lock);
    if (isGoing(list)) [[unlikely]] {
      countOut(list);
      // The release sleeps until the last call counted before it is out.
      platform::wakeAll(leftOf(list));
      platform::leaveLock(list.lock);
      return kNotHeld;
    }
    return kCounted;
  }
  static void countOut(ListRecord &list) noexcept {
    std::atomic<std::uint32_t> &left = leftOf(list);
    left.store(left.load(std::memory_order_relaxed) + kCallStep, std::memory_order_relaxed);
  }

  ListRecord &list_;
  unsigned how_ = kNotHeld;
};

// The release's side, under the list's lock once it has found the list
// empty: no call enters from now on. Returns the count the release must
// wait for, or kReleasing when no call is inside.
inline std::uint32_t closeGuard(ListRecord &list) noexcept {
  const std::uint32_t entered = enteredOf(list).fetch_or(kReleasing, std::memory_order_relaxed);
  return entered == leftOf(list).load(std::memory_order_relaxed) ? kReleasing : entered;
}

// Without the list's lock: sleeps until the calls counted before the guard
// closed (closeGuard's count) have left the lock.
void awaitCallsInside(ListRecord &list, std::uint32_t entered) noexcept;

// In the child of a fork, with the list's lock held by the child's thread:
// the calls of the parent's other threads that had counted themselves in
// and not yet taken the lock have no thread here to finish them.
inline void resetGuardInForkChild(ListRecord &list) noexcept {
  leftOf(list).store(enteredOf(list).load(std::memory_order_relaxed) & ~kReleasing,
                     std::memory_order_relaxed);
}

}  // namespace kz::lists

#endif  // KZMEM32_SRC_LISTS_LIST_GUARD_H
