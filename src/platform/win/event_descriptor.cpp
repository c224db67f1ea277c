// Event "descriptors" on Windows: manual-reset event objects, signalled
// exactly while set, which a caller watches with WaitForSingleObject,
// WaitForMultipleObjects or a thread pool wait. The descriptor is the
// handle's value: handles of a process fit 32 bits on 64-bit Windows too.
#include <windows.h>

#include "platform/platform.h"

namespace kz::platform {
namespace {

HANDLE handleOf(int descriptor) noexcept { return LongToHandle(descriptor); }

}  // namespace

int openEvent() noexcept {
  // Not inheritable: the default security attributes give no inheritance.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return -1;
  return HandleToLong(event);
}

void setEvent(int descriptor) noexcept { SetEvent(handleOf(descriptor)); }

void clearEvent(int descriptor) noexcept { ResetEvent(handleOf(descriptor)); }

void closeEvent(int descriptor) noexcept { CloseHandle(handleOf(descriptor)); }

}  // namespace kz::platform
