// Event descriptors through the kernel's eventfd: its counter is made 1 to
// set the descriptor and read back to 0 to clear it, and the descriptor polls
// readable exactly while the counter is not 0. One descriptor costs one open
// file and no thread.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"
#include "platform/posix/no_cancel.h"

namespace kz::platform {

int openEvent() noexcept { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void setEvent(int descriptor) noexcept {
  // Adding to a counter that is already 1 would leave it 2, still readable;
  // callers set only a clear descriptor, so the counter stays 0 or 1. The
  // write cannot block: the counter is far below its limit.
  const std::uint64_t one = 1;
  const NoCancel noCancel;
  while (write(descriptor, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void clearEvent(int descriptor) noexcept {
  // A read of a clear nonblocking eventfd fails with EAGAIN and changes
  // nothing, which is what clearing a clear descriptor should do.
  std::uint64_t value = 0;
  const NoCancel noCancel;
  while (read(descriptor, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// The new object is put under the old number (dup3 replaces it in one step),
// so a number the caller has stored, or handed to an event loop, stays valid.
// The nonblocking flag belongs to the new object; close-on-exec to the number.
bool renewEventInChild(int descriptor, bool set) noexcept {
  const int fresh = eventfd(set ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fresh < 0) return false;
  const bool moved = dup3(fresh, descriptor, O_CLOEXEC) == descriptor;
  const NoCancel noCancel;
  close(fresh);
  return moved;
}

// Not retried on EINTR: on Linux the descriptor is gone whatever close
// reports, and a retry could close one that another thread has just opened.
void closeEvent(int descriptor) noexcept {
  const NoCancel noCancel;
  close(descriptor);
}

}  // namespace kz::platform
