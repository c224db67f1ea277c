// The driver side's stamps: significant bits stored as given, and the local
// date and time in the broken-down time's own bases.
#include <gtest/gtest.h>

#include <time.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "buffer_test_support.h"
#include "buffers/driver_stamping.h"
#include "kzmem32.h"

namespace {

using kz::test::ScopedBuffer;

TEST(DriverDataBits, StoresAnyValueAsGiven) {
  const int32_t rows[] = {0, 100, -1, INT32_MIN, INT32_MAX, 12};
  ScopedBuffer buffer;
  ASSERT_EQ(kzDmAllocBuffer(0, 10, buffer.address()), DM_OK);  // two-byte samples
  for (int32_t bits : rows) {
    SCOPED_TRACE(bits);
    EXPECT_EQ(drvDmSetDataBits(buffer.get(), bits), DM_OK);
    int32_t read = 0;
    EXPECT_EQ(kzDmGetDataBits(buffer.get(), &read), DM_OK);
    EXPECT_EQ(read, bits);
    EXPECT_EQ(buffer->dataWidth, 2u) << "the width is not touched";
  }
}

// ---- The stamp's fields, from a clock the test controls -----------------

std::tm brokenDown(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_wday = 6;
  t.tm_yday = 200;
  t.tm_isdst = 1;
  return t;
}

std::tm clockTime;
int clockCalls = 0;

bool fixedClock(std::tm &out) noexcept {
  ++clockCalls;
  out = clockTime;
  return true;
}

bool brokenClock(std::tm &out) noexcept {
  ++clockCalls;
  out = brokenDown(1999, 12, 31, 23, 59, 59);  // must not be used
  return false;
}

// Stamps are compared as text, which also reads well in a failure.
std::string text(const TimeDateStamp &s) {
  return std::to_string(s.year) + "/" + std::to_string(s.month) + "/" + std::to_string(s.day) +
         " " + std::to_string(s.hour) + ":" + std::to_string(s.minute) + ":" +
         std::to_string(s.second);
}

TEST(DriverStamp, StoresTheBrokenDownFieldsInTheirOwnBases) {
  struct Row {
    std::tm time;
    TimeDateStamp expected;
  };
  const Row rows[] = {
      {brokenDown(2000, 1, 1, 0, 0, 5), {100, 0, 1, 0, 0, 5}},
      {brokenDown(1996, 7, 15, 12, 30, 45), {96, 6, 15, 12, 30, 45}},
      {brokenDown(2024, 12, 31, 23, 59, 59), {124, 11, 31, 23, 59, 59}},
      {brokenDown(2016, 12, 31, 23, 59, 60), {116, 11, 31, 23, 59, 60}},  // a leap second
  };
  ScopedBuffer buffer(kz::test::newBuffer(0, 10, 1));
  for (const Row &row : rows) {
    clockTime = row.time;
    EXPECT_EQ(kz::buffers::stampWithClock(buffer.get(), fixedClock), DM_OK);
    TimeDateStamp stamp{};
    EXPECT_EQ(kzDmGetTimeDateStamp(buffer.get(), &stamp), DM_OK);
    EXPECT_EQ(text(stamp), text(row.expected));
  }
}

TEST(DriverStamp, AClockThatCannotTellTheTimeLeavesTheStampAndReportsFailure) {
  ScopedBuffer buffer(kz::test::newBuffer(0, 10, 1));
  clockTime = brokenDown(2000, 1, 1, 0, 0, 5);
  ASSERT_EQ(kz::buffers::stampWithClock(buffer.get(), fixedClock), DM_OK);
  const auto before = kz::test::recordBytes(buffer.get());
  EXPECT_EQ(kz::buffers::stampWithClock(buffer.get(), brokenClock), DM_ERR_REALLOC);
  EXPECT_EQ(kz::test::recordBytes(buffer.get()), before);
}

TEST(DriverStamp, AnInvalidHandleIsRefusedBeforeTheClockIsRead) {
  const kz::test::NotABuffer bad;
  for (const auto &kind : bad.kinds()) {
    SCOPED_TRACE(kind.name);
    clockCalls = 0;
    EXPECT_EQ(kz::buffers::stampWithClock(kind.handle, fixedClock), DM_ERR_BAD_BUFFER);
    EXPECT_EQ(clockCalls, 0);
    EXPECT_EQ(drvDmSetCurrentTDS(kind.handle), DM_ERR_BAD_BUFFER);
    EXPECT_EQ(drvDmSetDataBits(kind.handle, 7), DM_ERR_BAD_BUFFER);
  }
}

// ---- The exported stamp against the C library's local time ---------------

#if !defined(_WIN32)
// Sets TZ for one test and restores the old value (or its absence) after.
// On Windows the local time is the system's zone's, whatever TZ says.
class TimeZone {
 public:
  explicit TimeZone(const char *zone) {
    if (const char *old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TimeZone(const TimeZone &) = delete;
  TimeZone &operator=(const TimeZone &) = delete;

 private:
  std::optional<std::string> old_;
};

#endif

std::string localStamp(std::time_t t) {
  std::tm local{};
#if defined(_WIN32)
  EXPECT_EQ(localtime_s(&local, &t), 0);
#else
  EXPECT_NE(localtime_r(&t, &local), nullptr);
#endif
  return text(
      TimeDateStamp{static_cast<uint16_t>(local.tm_year), static_cast<uint16_t>(local.tm_mon),
                    static_cast<uint16_t>(local.tm_mday), static_cast<uint16_t>(local.tm_hour),
                    static_cast<uint16_t>(local.tm_min), static_cast<uint16_t>(local.tm_sec)});
}

void expectStampIsLocalNow(BufferHandle buffer) {
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(drvDmSetCurrentTDS(buffer), DM_OK);
  const std::time_t after = std::time(nullptr);
  TimeDateStamp stamp{};
  ASSERT_EQ(kzDmGetTimeDateStamp(buffer, &stamp), DM_OK);
  // The clock may tick between the readings; the stamp must be one of them.
  if (text(stamp) == localStamp(before)) return;
  EXPECT_EQ(text(stamp), localStamp(after)) << "local time read before: " << localStamp(before);
}

#if !defined(_WIN32)
class DriverStampZone : public testing::TestWithParam<const char *> {};

// A zone half an hour off any whole-hour offset catches universal time and
// whole-hour mistakes; a zone with daylight saving in force for half the
// year catches a stamp that ignores it.
TEST_P(DriverStampZone, IsTheLocalTimeOfTheProcess) {
  TimeZone zone(GetParam());
  ScopedBuffer buffer(kz::test::newBuffer(0, 10, 1));
  expectStampIsLocalNow(buffer.get());
}

INSTANTIATE_TEST_SUITE_P(Zones, DriverStampZone,
                         testing::Values("<+0530>-5:30", "<-0930>9:30",
                                         "AEST-10AEDT,M10.1.0,M4.1.0/3", "EST5EDT,M3.2.0,M11.1.0"),
                         [](const auto &info) { return "zone" + std::to_string(info.index); });
#endif

TEST(DriverStamp, OverwritesAnEarlierStamp) {
  ScopedBuffer buffer(kz::test::newBuffer(0, 10, 1));
  buffer->timeDateStamp = TimeDateStamp{1, 2, 3, 4, 5, 6};
  expectStampIsLocalNow(buffer.get());
}

}  // namespace
