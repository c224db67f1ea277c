// The wait state of a list: made on first need, counted in and out by the
// waiters, signalled by appends and takes, closed by the release.
#include "lists/list_waiting.h"

#include <new>

#include "frame/handle_check.h"
#include "lists/list_fields.h"

namespace kz::lists {

std::atomic<std::uint32_t> listsWithWaitState{0};

bool WaitState::enterRecord() noexcept {
  std::uint32_t gate = gate_.load(std::memory_order_relaxed);
  do {
    if ((gate & kClosed) != 0) return false;
  } while (!gate_.compare_exchange_weak(gate, gate + 1, std::memory_order_acquire,
                                        std::memory_order_relaxed));
  return true;
}

void WaitState::leaveRecord() noexcept {
  // The release sleeps on the gate only once it is closed; the last thread
  // out of a closed gate wakes it.
  if (gate_.fetch_sub(1, std::memory_order_release) == (kClosed | 1)) platform::wakeAll(gate_);
}

void WaitState::closeGate() noexcept { gate_.fetch_or(kClosed, std::memory_order_relaxed); }

void WaitState::awaitEmptyGate() noexcept {
  for (;;) {
    const std::uint32_t gate = gate_.load(std::memory_order_acquire);
    if (gate == kClosed) return;
    platform::waitOnWord(gate_, gate, -1);
  }
}

void WaitState::dropReference() noexcept {
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

WaitState *noteArrivalSlow(std::uintptr_t word, bool wasEmpty) noexcept {
  WaitState *state = stateOf(word);
  if ((word & kHasDescriptor) != 0 && wasEmpty) platform::setEvent(state->descriptor);
  if ((word & kSomeoneWaits) == 0) return nullptr;
  // The reference keeps the state alive for the wake made after the lock.
  state->arrivals.fetch_add(1, std::memory_order_relaxed);
  state->addReference();
  return state;
}

void wakeWaiter(WaitState &state) noexcept {
  // One buffer came, so one waiter is woken; should another thread take the
  // buffer first, the woken one finds the list empty and sleeps again.
  platform::wakeOne(state.arrivals);
  state.dropReference();
}

bool wasReleased(const ListRecord &list) noexcept {
  return watchWord(list) == kReleased || !frame::isLiveList(const_cast<ListRecord *>(&list));
}

WaitState *waitStateFor(ListRecord &list) noexcept {
  std::uintptr_t &word = watchWord(list);
  if (word != 0) return stateOf(word);
  // A failure point like every allocation of the library, so that tests can
  // sweep it.
  if (memory::fault::shouldFailAllocation()) return nullptr;
  auto *state = new (std::nothrow) WaitState;
  if (state == nullptr) return nullptr;
  word = reinterpret_cast<std::uintptr_t>(state);
  listsWithWaitState.fetch_add(1, std::memory_order_relaxed);
  return state;
}

void addWaiter(ListRecord &list, WaitState &state) noexcept {
  state.addReference();
  // Cannot fail: the gate closes only under the lock the caller holds.
  state.enterRecord();
  if (state.waiters++ == 0) watchWord(list) |= kSomeoneWaits;
}

void dropWaiter(ListRecord &list, WaitState &state) noexcept {
  if (--state.waiters == 0) watchWord(list) &= ~kSomeoneWaits;
}

int eventDescriptorFor(ListRecord &list) noexcept {
  WaitState *state = waitStateFor(list);
  if (state == nullptr) return -1;
  if (state->descriptor < 0) {
    state->descriptor = platform::openEvent();
    if (state->descriptor < 0) return -1;
    if (list.count != 0) platform::setEvent(state->descriptor);
    watchWord(list) |= kHasDescriptor;
  }
  return state->descriptor;
}

WaitState *detachForRelease(ListRecord &list) noexcept {
  std::uintptr_t &word = watchWord(list);
  WaitState *state = stateOf(word);
  word = kReleased;
  if (state != nullptr) {
    listsWithWaitState.fetch_sub(1, std::memory_order_relaxed);
    state->closeGate();
    state->arrivals.fetch_add(1, std::memory_order_relaxed);
  }
  return state;
}

void finishRelease(WaitState *state) noexcept {
  if (state == nullptr) return;
  platform::wakeAll(state->arrivals);
  state->awaitEmptyGate();
  if (state->descriptor >= 0) platform::closeEvent(state->descriptor);
  state->descriptor = -1;
  state->dropReference();
}

}  // namespace kz::lists
