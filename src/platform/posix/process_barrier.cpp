// The barrier in every thread of the process, from the kernel's membarrier
// call: the kernel interrupts each processor that runs a thread of this
// process, and the scheduler orders the rest. The process registers for the
// expedited form once, as the library is loaded; where the kernel (or a tool
// that runs the program, such as a processor emulator) refuses, the locks
// leave with an exchange instead of a plain store.
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/platform.h"

namespace kz::platform {

std::atomic<bool> leaveWithPlainStore{false};
std::atomic<bool> barrierLost{false};

namespace {

long membarrier(int command) noexcept { return syscall(SYS_membarrier, command, 0, 0); }

// Before any other constructor of the library, so that no lock has been
// used before the choice is made, and the choice never changes after.
__attribute__((constructor(101))) void chooseLeave() {
  const long offered = membarrier(MEMBARRIER_CMD_QUERY);
  leaveWithPlainStore.store(offered > 0 && (offered & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
                                membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0,
                            std::memory_order_relaxed);
}

}  // namespace

// A barrier that the kernel refuses after all (a seccomp filter installed
// since the load, in this thread or the whole process) leaves the plain-store
// leaves unordered: they become exchanges, for every thread, for good.
bool processWideBarrier() noexcept {
  if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return true;
  barrierLost.store(true, std::memory_order_relaxed);
  leaveWithPlainStore.store(false, std::memory_order_seq_cst);
  return false;
}

}  // namespace kz::platform
