// The calling thread's id, as the kernel knows it: what a lock's word holds
// while the thread holds the lock, so that the kernel can tell whose
// priority to raise while others wait for it.
#ifndef KZMEM32_SRC_PLATFORM_POSIX_THREAD_IDENTITY_H
#define KZMEM32_SRC_PLATFORM_POSIX_THREAD_IDENTITY_H

#include <cstdint>

namespace kz::platform {

// A thread id never has these bits clear but for 0, and never sets the bits
// above them (the kernel keeps those for itself in the word of a lock it
// manages; the library's locks, which the kernel never sees, keep flags
// there).
inline constexpr std::uint32_t kOwnerBits = 0x3FFFFFFF;

namespace detail {
// 0 until the thread first asks; one load from the thread's own block after.
extern __thread std::uint32_t cachedThreadId __attribute__((tls_model("initial-exec")));
std::uint32_t fetchThreadId() noexcept;
}  // namespace detail

// Non-zero, within kOwnerBits, unique among the live threads of the process.
inline std::uint32_t currentThreadId() noexcept {
  const std::uint32_t id = detail::cachedThreadId;
  return id != 0 ? id : detail::fetchThreadId();
}

// The calling thread's id where it has been fetched already, 0 before: for
// a fast path that hands a thread's first call to its whole way.
inline std::uint32_t knownThreadId() noexcept { return detail::cachedThreadId; }

// In the child of a fork the forking thread has a new id; the fork handler
// calls this first.
void refreshThreadIdInChild() noexcept;

}  // namespace kz::platform

#endif  // KZMEM32_SRC_PLATFORM_POSIX_THREAD_IDENTITY_H
