// The local clock against the C library's own conversion of the seconds read
// just before and just after it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <tuple>

#include "platform/platform.h"

namespace {

std::tm *toLocal(const std::time_t &t, std::tm &out) {
#if defined(_WIN32)
  return localtime_s(&out, &t) == 0 ? &out : nullptr;
#else
  return localtime_r(&t, &out);
#endif
}

auto fields(const std::tm &t) {
  return std::make_tuple(t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_isdst,
                         t.tm_yday, t.tm_wday);
}

TEST(CalendarTime, LocalNowIsTheLocalTimeOfNow) {
  const std::time_t before = std::time(nullptr);
  std::tm got{};
  ASSERT_TRUE(kz::platform::localNow(got));
  const std::time_t after = std::time(nullptr);
  ASSERT_NE(before, static_cast<std::time_t>(-1));
  ASSERT_LE(after - before, 1) << "the clock moved by more than a tick";

  std::tm atBefore{}, atAfter{};
  ASSERT_NE(toLocal(before, atBefore), nullptr);
  ASSERT_NE(toLocal(after, atAfter), nullptr);
#if defined(_WIN32)
  // The system's local time comes without the daylight-saving flag, and no
  // stamp keeps it: it is left unknown.
  EXPECT_EQ(got.tm_isdst, -1);
  got.tm_isdst = atBefore.tm_isdst;
#endif
  // A second may tick over between the readings: either side is right.
  EXPECT_TRUE(fields(got) == fields(atBefore) || fields(got) == fields(atAfter))
      << got.tm_year + 1900 << "-" << got.tm_mon + 1 << "-" << got.tm_mday << " " << got.tm_hour
      << ":" << got.tm_min << ":" << got.tm_sec;
}

#if !defined(_WIN32)  // on Windows the zone is the system's, whatever TZ says
// The zone is the process's at each call: a change of TZ at run time moves
// the hour as it moves localtime's.
TEST(CalendarTime, LocalNowFollowsAChangeOfTheTimeZone) {
  const char *saved = std::getenv("TZ");
  const std::string previous = saved != nullptr ? saved : "";
  struct Row {
    const char *zone;
    int hoursEastOfUtc;
  };
  const Row rows[] = {{"UTC0", 0}, {"<+05>-5", 5}, {"<-03>3", -3}, {"UTC0", 0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.zone);
    ASSERT_EQ(setenv("TZ", row.zone, 1), 0);
    const std::time_t before = std::time(nullptr);
    std::tm got{};
    ASSERT_TRUE(kz::platform::localNow(got));
    std::tm utc{};
    ASSERT_NE(gmtime_r(&before, &utc), nullptr);
    const int minutesGot = got.tm_hour * 60 + got.tm_min;
    const int minutesUtc = utc.tm_hour * 60 + utc.tm_min;
    // The difference in minutes of the day, allowing for a minute's tick.
    const int shift = ((minutesGot - minutesUtc) % 1440 + 1440 + 720) % 1440 - 720;
    EXPECT_NEAR(shift, row.hoursEastOfUtc * 60, 1);
  }
  if (saved != nullptr) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
#endif

}  // namespace
