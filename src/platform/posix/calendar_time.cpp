// The local calendar time, through the re-entrant conversion so that
// concurrent callers do not share the C library's static result. Unlike
// localtime, localtime_r need not look at the time zone again, and the C
// library keeps the zone of its first call: tzset first makes the stamp
// follow TZ as localtime does, also when the process changes it. The C
// library locks its zone inside tzset; a lock of ours around the pair as
// well makes that order visible to the thread sanitizer, which cannot see
// the C library's own locks. The zone's file may be read on the way, and
// the reads of a C library may be cancellation points: the pair runs with
// cancellation off, so that no cancellation finds the lock held.
#include <time.h>

#include "platform/platform.h"
#include "platform/posix/no_cancel.h"

namespace kz::platform {
namespace {
Mutex zoneLock;
}  // namespace

void clockForkPrepare() noexcept { zoneLock.lock(); }
void clockForkParent() noexcept { zoneLock.unlock(); }
void clockForkChild() noexcept { zoneLock.resetInChild(); }

bool localNow(std::tm &out) noexcept {
  const std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1)) {
    return false;
  }
  std::tm local{};
  {
    const NoCancel noCancel;
    MutexGuard guard(zoneLock);
    tzset();
    if (localtime_r(&now, &local) == nullptr) {
      return false;
    }
  }
  out = local;
  return true;
}

}  // namespace kz::platform
