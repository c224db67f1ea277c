// Recursive locks from the system: the list's lock field and the registry
// lock are critical sections. A waiter spins briefly (queue operations hold
// a list's lock for a few stores) and then sleeps in the kernel until the
// holder leaves.
#include <windows.h>

#include "platform/platform.h"

namespace kz::platform {
namespace {

static_assert(sizeof(LockStorage) == sizeof(CRITICAL_SECTION) &&
                  alignof(LockStorage) == alignof(CRITICAL_SECTION),
              "the public header's storage is a CRITICAL_SECTION, field for field");

CRITICAL_SECTION &section(LockStorage &lock) noexcept {
  return *reinterpret_cast<CRITICAL_SECTION *>(&lock);
}

// Spins before sleeping: about a queue operation's hold on another processor.
constexpr DWORD kSpins = 1000;

}  // namespace

void createLock(LockStorage &lock) noexcept {
  // Cannot fail from Windows Vista on; the flag keeps the section from
  // allocating debug information that DeleteCriticalSection must free.
  InitializeCriticalSectionEx(&section(lock), kSpins, CRITICAL_SECTION_NO_DEBUG_INFO);
}

void destroyLock(LockStorage &lock) noexcept { DeleteCriticalSection(&section(lock)); }

void enterLock(LockStorage &lock) noexcept { EnterCriticalSection(&section(lock)); }

void leaveLock(LockStorage &lock) noexcept { LeaveCriticalSection(&section(lock)); }

}  // namespace kz::platform
