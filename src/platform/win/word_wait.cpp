// Sleeping on a word through the system's wait on an address: a waiter that
// finds the word still holding the value it expects sleeps until a wake for
// that address, and waiting costs no processor time however long it lasts.
#include <windows.h>

#include "platform/platform.h"

namespace kz::platform {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// The wait takes milliseconds: a timeout is rounded up, so that a short one
// does not become a busy poll of 0 ms, and one beyond the wait's range (about
// 49 days) counts as none.
DWORD milliseconds(std::int64_t timeoutNs) noexcept {
  if (timeoutNs < 0) return INFINITE;
  const std::int64_t ms = timeoutNs / 1'000'000 + (timeoutNs % 1'000'000 != 0 ? 1 : 0);
  return ms >= static_cast<std::int64_t>(INFINITE) ? INFINITE : static_cast<DWORD>(ms);
}

volatile void *address(std::atomic<std::uint32_t> &word) noexcept {
  return reinterpret_cast<volatile void *>(&word);
}

}  // namespace

bool waitOnWord(std::atomic<std::uint32_t> &word, std::uint32_t expected,
                std::int64_t timeoutNs) noexcept {
  if (WaitOnAddress(address(word), &expected, sizeof expected, milliseconds(timeoutNs))) {
    return true;
  }
  return GetLastError() != ERROR_TIMEOUT;
}

void wakeOne(std::atomic<std::uint32_t> &word) noexcept {
  WakeByAddressSingle(const_cast<void *>(address(word)));
}

void wakeAll(std::atomic<std::uint32_t> &word) noexcept {
  WakeByAddressAll(const_cast<void *>(address(word)));
}

}  // namespace kz::platform
