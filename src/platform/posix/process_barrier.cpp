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

bool leaveWithPlainStore = false;

namespace {

long membarrier(int command) noexcept { return syscall(SYS_membarrier, command, 0, 0); }

// Before any other constructor of the library, so that no lock has been
// used before the choice is made, and the choice never changes after.
__attribute__((constructor(101))) void chooseLeave() {
  const long offered = membarrier(MEMBARRIER_CMD_QUERY);
  leaveWithPlainStore = offered > 0 && (offered & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
                        membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

}  // namespace

void processWideBarrier() noexcept { membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED); }

}  // namespace kz::platform
