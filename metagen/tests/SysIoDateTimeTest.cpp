/*
 * Checks conversions between calendar fields, ticks and RFC 3339 text, a tick being one
 * microsecond counted from midnight of 0001-01-01. The helper Tick turns literal fields into
 * expected ticks, so later checks rest on SysIoDateTimeToTick, which the round-trip test covers.
 * Conversions that can fail return 0 or an error code and write the result through a pointer,
 * while SysIoIsLeapYear and SysIoDaysInMonth put the answer or the code in the same return value.
 * The local time test changes the process-wide TZ variable and puts it back at its end.
 */
#include "SysIoDateTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

namespace {

// Fields that do not convert fail the calling test but do not stop it, because EXPECT_EQ carries
// on; the caller then goes on with whatever tick holds.
SysIoTick Tick(int y, int mo, int d, int h, int mi, int s, uint32_t us = 0) {
  SysIoDateTime dt{static_cast<uint16_t>(y),
                   static_cast<uint16_t>(mo),
                   static_cast<uint16_t>(d),
                   static_cast<uint16_t>(h),
                   static_cast<uint16_t>(mi),
                   static_cast<uint16_t>(s),
                   us};
  SysIoTick tick = 0;
  EXPECT_EQ(SysIoDateTimeToTick(dt, &tick), 0u);
  return tick;
}

}  // namespace

TEST(SysIoDateTimeTest, LeapYearsFollowTheGregorianRule) {
  EXPECT_EQ(SysIoIsLeapYear(2000), 1u);
  EXPECT_EQ(SysIoIsLeapYear(1900), 0u);
  EXPECT_EQ(SysIoIsLeapYear(2012), 1u);
  EXPECT_EQ(SysIoIsLeapYear(2015), 0u);
  EXPECT_EQ(SysIoIsLeapYear(0), SYSIO_E_BAD_YEAR);
  EXPECT_EQ(SysIoDaysInMonth(2016, 2), 29u);
  EXPECT_EQ(SysIoDaysInMonth(2015, 2), 28u);
  EXPECT_EQ(SysIoDaysInMonth(2015, 13), SYSIO_E_BAD_MONTH);
}

// The last row has a bad month, day, hour, minute and second at once and expects the month's code,
// so callers learn of the largest unit that is wrong.
TEST(SysIoDateTimeTest, ValidationReportsTheFirstBadField) {
  struct Case {
    SysIoDateTime dt;
    uint32_t expected;
  } cases[] = {
      {{2016, 2, 29, 0, 0, 0, 0}, 0},
      {{2015, 2, 29, 0, 0, 0, 0}, SYSIO_E_BAD_DAY},
      {{0, 1, 1, 0, 0, 0, 0}, SYSIO_E_BAD_YEAR},
      {{10000, 1, 1, 0, 0, 0, 0}, SYSIO_E_BAD_YEAR},
      {{2015, 0, 1, 0, 0, 0, 0}, SYSIO_E_BAD_MONTH},
      {{2015, 4, 31, 0, 0, 0, 0}, SYSIO_E_BAD_DAY},
      {{2015, 4, 30, 24, 0, 0, 0}, SYSIO_E_BAD_HOUR},
      {{2015, 4, 30, 23, 60, 0, 0}, SYSIO_E_BAD_MINUTE},
      {{2015, 4, 30, 23, 59, 60, 0}, SYSIO_E_BAD_SECOND},
      {{2015, 4, 30, 23, 59, 59, 1000000}, SYSIO_E_BAD_MICROSECOND},
      {{2015, 0, 0, 99, 99, 99, 0}, SYSIO_E_BAD_MONTH},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(SysIoCheckDateTime(cases[i].dt), cases[i].expected) << "case " << i;
  }
}

TEST(SysIoDateTimeTest, TicksCountFromTheFirstDayOfYearOne) {
  SysIoDateTime dt = SysIoDateTimeFromTick(0);
  EXPECT_EQ(dt.year, 1);
  EXPECT_EQ(dt.month, 1);
  EXPECT_EQ(dt.day, 1);
  // None of these fields can be negative, so a sum of zero stands for four separate checks.
  EXPECT_EQ(dt.hour + dt.minute + dt.second + dt.microsecond, 0u);
  EXPECT_EQ(Tick(1, 1, 2, 0, 0, 0), 86400000000ULL);
  // The POSIX epoch is 719162 days after 0001-01-01.
  EXPECT_EQ(Tick(1970, 1, 1, 0, 0, 0), 719162ULL * kSysIoTicksPerDay);
}

// The years sit on both sides of the 4, 100 and 400 year cycles, where a day count that mishandles
// the last day of a cycle would slip by one.
TEST(SysIoDateTimeTest, ConversionRoundTripsEveryDayAcrossCycleBoundaries) {
  const int years[] = {1, 4, 99, 100, 101, 399, 400, 401, 1600, 1900, 2000, 2015, 2016, 9999};
  for (int year : years) {
    for (int month = 1; month <= 12; ++month) {
      int days = static_cast<int>(SysIoDaysInMonth(year, month));
      for (int day = 1; day <= days; ++day) {
        SysIoDateTime in{
            static_cast<uint16_t>(year), static_cast<uint16_t>(month), static_cast<uint16_t>(day), 23, 59, 59, 999999};
        SysIoTick tick = 0;
        ASSERT_EQ(SysIoDateTimeToTick(in, &tick), 0u) << year << "-" << month << "-" << day;
        SysIoDateTime out = SysIoDateTimeFromTick(tick);
        // memcmp also compares padding bytes, so this check relies on SysIoDateTime having none.
        ASSERT_EQ(std::memcmp(&in, &out, sizeof in), 0) << year << "-" << month << "-" << day;
        // The next microsecond is the next day at midnight.
        SysIoDateTime next = SysIoDateTimeFromTick(tick + 1);
        // The date is left out here because the last round steps past 9999-12-31, beyond the years
        // that validation accepts.
        ASSERT_EQ(next.hour + next.minute + next.second + next.microsecond, 0u) << year << "-" << month;
      }
    }
  }
}

TEST(SysIoDateTimeTest, ConversionAgreesWithTheCLibraryForPosixTimes) {
  // Among these are 2000-02-29 (951782400), the day before the epoch (-86400) and the last second
  // of year 9999 (253402300799).
  const int64_t seconds[] = {0, 951782400, 1441088262, 4102444799, -86400, 253402300799};
  for (size_t i = 0; i < std::size(seconds); ++i) {
    std::time_t t = static_cast<std::time_t>(seconds[i]);
    std::tm tm{};
    gmtime_r(&t, &tm);
    SysIoDateTime dt = SysIoDateTimeFromTick(SysIoTickFromUnixTime(seconds[i], 0));
    EXPECT_EQ(dt.year, tm.tm_year + 1900) << "case " << i;
    EXPECT_EQ(dt.month, tm.tm_mon + 1) << "case " << i;
    EXPECT_EQ(dt.day, tm.tm_mday) << "case " << i;
    EXPECT_EQ(dt.hour, tm.tm_hour) << "case " << i;
    EXPECT_EQ(dt.minute, tm.tm_min) << "case " << i;
    EXPECT_EQ(dt.second, tm.tm_sec) << "case " << i;
  }
}

TEST(SysIoDateTimeTest, FormatWritesHundredthsWithoutRounding) {
  char text[24];
  // The filler leaves no zero byte in the buffer, so the string comparison holds only if the
  // formatter writes its own terminator: 23 characters plus the zero fill all 24 bytes.
  std::memset(text, 'x', sizeof text);
  // 567891 microseconds give .56, where rounding would give .57; in the next case 999999 gives .99
  // instead of carrying into the next second.
  ASSERT_EQ(SysIoFormatRfc3339(Tick(2015, 9, 1, 6, 17, 42, 567891), text), 0u);
  EXPECT_STREQ(text, "2015-09-01T06:17:42.56Z");
  ASSERT_EQ(SysIoFormatRfc3339(Tick(1, 1, 1, 0, 0, 0, 999999), text), 0u);
  EXPECT_STREQ(text, "0001-01-01T00:00:00.99Z");
  EXPECT_EQ(SysIoFormatRfc3339(0, nullptr), SYSIO_E_CALENDAR_ARGUMENT);
}

TEST(SysIoDateTimeTest, ParseReadsFieldsFractionsAndZones) {
  // An offset is subtracted to reach UTC: 15:17:42+09:00 and 21:47:42-08:30 of the day before both
  // give this tick. Text without a zone counts as UTC, and fraction digits after the sixth are
  // dropped. The last row is refused because one minute before 0001-01-01 has no tick.
  const SysIoTick base = Tick(2015, 9, 1, 6, 17, 42);
  struct Case {
    const char* text;
    uint32_t code;
    SysIoTick tick;
  } cases[] = {
      {"2015-09-01T06:17:42Z", 0, base},
      {"2015-09-01T06:17:42z", 0, base},
      {"2015-09-01T06:17:42", 0, base},
      {"2015-09-01T15:17:42+09:00", 0, base},
      {"2015-08-31T21:47:42-08:30", 0, base},
      {"2015-09-01T06:17:42.5Z", 0, base + 500000},
      {"2015-09-01T06:17:42.1234567Z", 0, base + 123456},
      {"2015-09-01T06:17:42.25", 0, base + 250000},
      {"2015-09-01T06:17:42+09:00trailing", 0, base - 9ULL * 3600 * 1000000},
      {"2015-09-01T06:17:4", SYSIO_E_CALENDAR_ARGUMENT, 0},
      {"", SYSIO_E_CALENDAR_ARGUMENT, 0},
      {"2015-09-01t06:17:42Z", SYSIO_E_CALENDAR_FORMAT, 0},
      {"2015/09-01T06:17:42Z", SYSIO_E_CALENDAR_FORMAT, 0},
      {"2015-09-01T06-17:42Z", SYSIO_E_CALENDAR_FORMAT, 0},
      {"2015-09-01T06:17:42X", SYSIO_E_CALENDAR_FORMAT, 0},
      {"2015-09-01T06:17:42+09:0", SYSIO_E_CALENDAR_FORMAT, 0},
      {"2015-09-01T06:17:42+0900x", SYSIO_E_CALENDAR_FORMAT, 0},
      {"20a5-09-01T06:17:42Z", SYSIO_E_BAD_YEAR, 0},
      {"2015-13-01T06:17:42Z", SYSIO_E_BAD_MONTH, 0},
      {"2015-02-29T06:17:42Z", SYSIO_E_BAD_DAY, 0},
      {"2015-09-01T24:17:42Z", SYSIO_E_BAD_HOUR, 0},
      {"2015-09-01T06:60:42Z", SYSIO_E_BAD_MINUTE, 0},
      {"2015-09-01T06:17:x2Z", SYSIO_E_BAD_SECOND, 0},
      {"2016-12-31T23:59:60Z", SYSIO_E_BAD_SECOND, 0},
      {"0001-01-01T00:00:00+00:01", SYSIO_E_BAD_YEAR, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The 7 is a marker: a failed parse must leave the caller's tick untouched.
    SysIoTick tick = 7;
    EXPECT_EQ(SysIoParseRfc3339(cases[i].text, &tick), cases[i].code) << "case " << i;
    EXPECT_EQ(tick, cases[i].code == 0 ? cases[i].tick : 7u) << "case " << i;
  }
  SysIoTick tick = 0;
  EXPECT_EQ(SysIoParseRfc3339(nullptr, &tick), SYSIO_E_CALENDAR_ARGUMENT);
  EXPECT_EQ(SysIoParseRfc3339("2015-09-01T06:17:42Z", nullptr), SYSIO_E_CALENDAR_ARGUMENT);
}

TEST(SysIoDateTimeTest, LocalTimeMovesToUtcByTheZoneRulesOfThatDate) {
  if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0) GTEST_SKIP() << "tzdata not installed";
  const char* saved = std::getenv("TZ");
  // The value is copied because the setenv below may invalidate the pointer that getenv returned.
  std::string savedValue = saved ? saved : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  SysIoTick utc = 0;
  ASSERT_EQ(SysIoLocalTickToUtc(Tick(2015, 1, 15, 12, 0, 0, 250999), &utc), 0u);
  EXPECT_EQ(utc, Tick(2015, 1, 15, 11, 0, 0, 250000));  // winter: +01:00, millisecond precision
  ASSERT_EQ(SysIoLocalTickToUtc(Tick(2015, 7, 15, 12, 0, 0), &utc), 0u);
  EXPECT_EQ(utc, Tick(2015, 7, 15, 10, 0, 0));  // summer: +02:00
  // An unset TZ is removed again rather than set to an empty string, since the C library tells the
  // two apart.
  if (saved) setenv("TZ", savedValue.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(SysIoDateTimeTest, AddingMinutesMovesBothWays) {
  SysIoTick tick = 0;
  // Minus 90 minutes takes 06:17:42 to 04:47:42; the second case carries one minute across the end
  // of the year.
  ASSERT_EQ(SysIoTickAddMinutes(Tick(2015, 9, 1, 6, 17, 42), -90, &tick), 0u);
  EXPECT_EQ(tick, Tick(2015, 9, 1, 4, 47, 42));
  ASSERT_EQ(SysIoTickAddMinutes(Tick(2015, 12, 31, 23, 59, 0), 1, &tick), 0u);
  EXPECT_EQ(tick, Tick(2016, 1, 1, 0, 0, 0));
}

TEST(SysIoDateTimeTest, CurrentTimeIsValidUtc) {
  SysIoDateTime now;
  SysIoGetCurrentTime(&now);
  EXPECT_EQ(SysIoCheckDateTime(now), 0u);
  // The current time has millisecond precision, so the last three microsecond digits are zero.
  EXPECT_EQ(now.microsecond % 1000, 0u);
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  EXPECT_EQ(now.year, tm.tm_year + 1900);
}
