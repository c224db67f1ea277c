// The local calendar time, through the re-entrant conversion so that
// concurrent callers do not share the C library's static result.
#include "platform/platform.h"

namespace kz::platform {

bool localNow(std::tm &out) noexcept {
  const std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1)) {
    return false;
  }
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    return false;
  }
  out = local;
  return true;
}

}  // namespace kz::platform
