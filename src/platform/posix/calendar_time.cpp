// The local calendar time, through the re-entrant conversion so that
// concurrent callers do not share the C library's static result. Unlike
// localtime, localtime_r need not look at the time zone again, and the C
// library keeps the zone of its first call: tzset first makes the stamp
// follow TZ as localtime does, also when the process changes it.
#include <time.h>

#include "platform/platform.h"

namespace kz::platform {

bool localNow(std::tm &out) noexcept {
  const std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1)) {
    return false;
  }
  tzset();
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    return false;
  }
  out = local;
  return true;
}

}  // namespace kz::platform
