// Per-thread values through the system's fiber-local storage, whose callback
// runs in each exiting thread whose value is not null. FlsFree would also run
// it for every thread's value at once, on the deleting thread; a deleted key
// must run nothing more, so each key's callback goes through a trampoline of
// its own slot that forgets the callback before the key is freed. A thread
// may be in its callback just then, on its way out: deleting a key waits
// until every callback under way has returned, so that once it returns no
// callback of the library's runs, and what the callbacks would have given
// back can be given back by the deleting thread (the unload does so).
#include <windows.h>

#include <array>
#include <utility>

#include "platform/platform.h"

namespace kz::platform {
namespace {

// Keys the library makes at once: one per record pool, and room to spare.
constexpr std::size_t kSlots = 4;

struct Slot {
  std::atomic<void (*)(void *)> atExit{nullptr};
  std::atomic<bool> used{false};
  DWORD index = FLS_OUT_OF_INDEXES;
};
constinit std::array<Slot, kSlots> slots{};
// Callbacks under way, in any slot.
constinit std::atomic<std::uint32_t> running{0};

// The count goes up before the callback is read and the callback is cleared
// before the count is read (both sequentially consistent): either the
// callback is seen cleared, or the deleting thread sees it running.
template <std::size_t N>
void NTAPI trampoline(void *value) {
  running.fetch_add(1, std::memory_order_seq_cst);
  if (void (*const atExit)(void *) = slots[N].atExit.load(std::memory_order_seq_cst)) {
    atExit(value);
  }
  if (running.fetch_sub(1, std::memory_order_seq_cst) == 1) wakeAll(running);
}

template <std::size_t... N>
constexpr std::array<PFLS_CALLBACK_FUNCTION, kSlots> makeTrampolines(std::index_sequence<N...>) {
  return {&trampoline<N>...};
}
constexpr auto trampolines = makeTrampolines(std::make_index_sequence<kSlots>());

}  // namespace

bool createThreadKey(ThreadKey &key, void (*atExit)(void *)) noexcept {
  for (std::size_t n = 0; n < kSlots; ++n) {
    bool expected = false;
    if (!slots[n].used.compare_exchange_strong(expected, true)) continue;
    slots[n].atExit.store(atExit, std::memory_order_release);
    slots[n].index = FlsAlloc(trampolines[n]);
    if (slots[n].index == FLS_OUT_OF_INDEXES) {
      slots[n].atExit.store(nullptr, std::memory_order_relaxed);
      slots[n].used.store(false, std::memory_order_release);
      return false;
    }
    key = n;
    return true;
  }
  return false;
}

void deleteThreadKey(ThreadKey key) noexcept {
  Slot &slot = slots[key];
  slot.atExit.store(nullptr, std::memory_order_seq_cst);
  for (std::uint32_t now = running.load(std::memory_order_seq_cst); now != 0;
       now = running.load(std::memory_order_seq_cst)) {
    waitOnWord(running, now, -1);
  }
  FlsFree(slot.index);
  slot.index = FLS_OUT_OF_INDEXES;
  slot.used.store(false, std::memory_order_release);
}

void *threadValue(ThreadKey key) noexcept { return FlsGetValue(slots[key].index); }

bool setThreadValue(ThreadKey key, void *value) noexcept {
  return FlsSetValue(slots[key].index, value) != 0;
}

}  // namespace kz::platform
