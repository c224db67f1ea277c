// The wait state of a list: made on first need, counted in and out by the
// waiters, signalled by appends and takes, closed by the release.
#include "lists/list_waiting.h"

#include <new>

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

void WaitState::resetInForkChild() noexcept {
  gate_.store(0, std::memory_order_relaxed);
  references_.store(1, std::memory_order_relaxed);
  waiters = 0;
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

WaitState *waitStateFor(ListRecord &list) noexcept {
  const std::uintptr_t word = loadWatch(list);
  if (word != 0) return stateOf(word);
  // A failure point like every allocation of the library, so that tests can
  // sweep it.
  if (memory::fault::shouldFailAllocation()) return nullptr;
  auto *state = new (std::nothrow) WaitState;
  if (state == nullptr) return nullptr;
  storeWatch(list, reinterpret_cast<std::uintptr_t>(state));
  listsWithWaitState.fetch_add(1, std::memory_order_relaxed);
  return state;
}

void addWaiter(ListRecord &list, WaitState &state) noexcept {
  state.addReference();
  // Cannot fail: the gate closes only under the lock the caller holds.
  state.enterRecord();
  if (state.waiters++ == 0) storeWatch(list, loadWatch(list) | kSomeoneWaits);
}

void dropWaiter(ListRecord &list, WaitState &state) noexcept {
  if (--state.waiters == 0) storeWatch(list, loadWatch(list) & ~kSomeoneWaits);
}

int eventDescriptorFor(ListRecord &list) noexcept {
  WaitState *state = waitStateFor(list);
  if (state == nullptr) return -1;
  if (state->descriptor < 0) {
    state->descriptor = platform::openEvent();
    if (state->descriptor < 0) return -1;
    if (list.count != 0) platform::setEvent(state->descriptor);
    storeWatch(list, loadWatch(list) | kHasDescriptor);
  }
  return state->descriptor;
}

WaitState *detachForRelease(ListRecord &list) noexcept {
  WaitState *state = stateOf(loadWatch(list));
  storeWatch(list, kReleased);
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

#if !defined(_WIN32)
void inForkChild(ListRecord &list) noexcept {
  const std::uintptr_t word = loadWatch(list);
  // A list of the registry is not being released: the fork waited for the
  // registry lock, which a release holds throughout.
  if (word == 0 || word == kReleased) return;
  WaitState *state = stateOf(word);
  state->resetInForkChild();
  std::uintptr_t flags = word & kHasDescriptor;
  // The descriptor the child inherited is the parent's kernel object: a take
  // or an append in either process would change what the other's says.
  if (state->descriptor >= 0 && !platform::renewEventInChild(state->descriptor, list.count != 0)) {
    // No new one could be had (no descriptor or no memory left): the list
    // stops writing the parent's, whose number stays open so that it is not
    // handed to another file, and a later call opens one of the child's own.
    state->descriptor = -1;
    flags = 0;
  }
  storeWatch(list, reinterpret_cast<std::uintptr_t>(state) | flags);
}
#endif

}  // namespace kz::lists
