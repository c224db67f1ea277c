// The local calendar time from the Windows clock: the system's local time
// (the time zone the system is set to, daylight saving applied) in the
// fields of a C broken-down time. The C library's TZ is not consulted: the
// system's zone is what Windows programs show. Whether daylight saving is in
// force is left unknown (-1): no stamp keeps it, and asking the system's
// zone for it at every stamp would cost a call for nothing.
#include <windows.h>

#include "platform/platform.h"

namespace kz::platform {
namespace {

bool isLeapYear(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int dayOfYear(const SYSTEMTIME &time) noexcept {
  static constexpr int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int month = time.wMonth - 1;
  const int leapDay = month > 1 && isLeapYear(time.wYear) ? 1 : 0;
  return kBefore[month] + leapDay + time.wDay - 1;
}

}  // namespace

bool localNow(std::tm &out) noexcept {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  if (now.wMonth < 1 || now.wMonth > 12) return false;
  std::tm local{};
  local.tm_year = now.wYear - 1900;
  local.tm_mon = now.wMonth - 1;
  local.tm_mday = now.wDay;
  local.tm_hour = now.wHour;
  local.tm_min = now.wMinute;
  local.tm_sec = now.wSecond;
  local.tm_wday = now.wDayOfWeek;
  local.tm_yday = dayOfYear(now);
  local.tm_isdst = -1;
  out = local;
  return true;
}

}  // namespace kz::platform
