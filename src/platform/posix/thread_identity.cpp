// Thread ids from the kernel, asked once per thread.
#include "platform/posix/thread_identity.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace kz::platform {
namespace detail {

__thread std::uint32_t cachedThreadId __attribute__((tls_model("initial-exec"))) = 0;

__attribute__((noinline, cold)) std::uint32_t fetchThreadId() noexcept {
  cachedThreadId = static_cast<std::uint32_t>(syscall(SYS_gettid));
  return cachedThreadId;
}

}  // namespace detail

void refreshThreadIdInChild() noexcept { static_cast<void>(detail::fetchThreadId()); }

}  // namespace kz::platform
