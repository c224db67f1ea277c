// Sleeping on a word through the kernel's futex: a waiter that finds the
// word still holding the value it expects is put to sleep by the kernel, so
// waiting costs no processor time however long it lasts. The process-private
// form is used: the words are never shared with another process.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/platform.h"

namespace kz::platform {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

long futex(std::atomic<std::uint32_t> &word, int op, std::uint32_t value,
           const timespec *timeout) noexcept {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), op, value, timeout, nullptr,
                 0);
}

}  // namespace

bool waitOnWord(std::atomic<std::uint32_t> &word, std::uint32_t expected,
                std::int64_t timeoutNs) noexcept {
  timespec relative{};
  const timespec *timeout = nullptr;
  if (timeoutNs >= 0) {
    relative.tv_sec = static_cast<std::time_t>(timeoutNs / 1'000'000'000);
    relative.tv_nsec = static_cast<long>(timeoutNs % 1'000'000'000);
    timeout = &relative;
  }
  // The relative timeout of FUTEX_WAIT is measured on the monotonic clock.
  if (futex(word, FUTEX_WAIT_PRIVATE, expected, timeout) == 0) return true;
  return errno != ETIMEDOUT;
}

void wakeOne(std::atomic<std::uint32_t> &word) noexcept {
  futex(word, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void wakeAll(std::atomic<std::uint32_t> &word) noexcept {
  futex(word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

}  // namespace kz::platform
