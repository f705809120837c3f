/*
 * Pins down how date-times stored as day numbers are composed, split, compared, parsed, formatted
 * and moved between time zones. Day 0 is 1899-12-30, the whole part picks the day and the fraction
 * is a time of day that runs forward even below zero, which is where much of the trouble lies.
 * Many tests walk a table of cases and read results back through the compact text, so a mismatch
 * shows the full date and time. Tests that depend on a zone set it with ScopedTimeZone, whose
 * setting ends with its block. Two tests compare against outside calendars, glibc and Python's
 * zoneinfo.
 */
#include "XpDateTime.h"
#include "XpScopedTimeZone.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::string Text(const XpString& s) { return s.ToUtf8(); }

// Joins all seven components into one string, so that one comparison covers them and a failure
// prints the whole date. The number after w is the weekday, counted from Sunday as 0.
std::string ComponentsText(const XpDateTimeComponents& c) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d w%d", c.year, c.month, c.day, c.hour, c.minute,
                c.second, c.dayOfWeek);
  return buffer;
}

}  // namespace

TEST(XpDateTimeTest, DayNumbersDecomposeToCalendarComponents) {
  struct Case {
    double dayNumber;
    const char* expected;
  };
  // For -1.25 the whole part -1 gives 1899-12-29 and the fraction .25 gives 06:00 on that day, not
  // six hours before it. The cases with 86399.6 and 86399.4 seconds show rounding to the nearest
  // second: the first carries into the next day, weekday included, the second stays at 23:59:59.
  const Case cases[] = {
      {0.0, "1899-12-30 00:00:00 w6"},
      {-1.25, "1899-12-29 06:00:00 w5"},
      {1.75, "1899-12-31 18:00:00 w0"},
      {-657434.0, "0100-01-01 00:00:00 w5"},
      {2958465.999988426, "9999-12-31 23:59:59 w5"},
      {41640.0, "2014-01-01 00:00:00 w3"},
      {41640.0 + 86399.6 / 86400.0, "2014-01-02 00:00:00 w4"},
      {41640.0 + 86399.4 / 86400.0, "2014-01-01 23:59:59 w3"},
      {36585.5, "2000-02-29 12:00:00 w2"},
      {-36463.0, "1800-03-01 00:00:00 w6"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    XpDateTimeComponents c;
    ASSERT_TRUE(XpDayNumberToComponents(cases[i].dayNumber, c)) << "case " << i;
    EXPECT_EQ(ComponentsText(c), cases[i].expected) << "case " << i;
    EXPECT_TRUE(XpDateTime(cases[i].dayNumber).IsValid()) << "case " << i;
  }
  // The range ends just before 2958466, the day after 9999-12-31. The value slightly under -657434
  // is refused too, although its tiny fraction read as a time of day would still fall on
  // 0100-01-01.
  for (double outside : {-657434.0000001, 2958466.0, std::nan(""), 1e300}) {
    XpDateTimeComponents c;
    EXPECT_FALSE(XpDayNumberToComponents(outside, c)) << outside;
    XpDateTime d(outside);
    EXPECT_FALSE(d.IsValid()) << outside;
    // -1 marks an invalid date-time here, as 0 could be taken for a year.
    EXPECT_EQ(d.GetYear(), -1);
  }
}

TEST(XpDateTimeTest, ComposingRefusesImpossibleDates) {
  struct Case {
    int y, mo, d, h, mi, s;
    bool valid;
  };
  // Impossible fields are refused, not carried over: 2014-04-31 does not become May 1. The years
  // run from 100 to 9999, and 1900 against 2000 tests the century rule for leap years.
  const Case cases[] = {
      {9999, 12, 31, 23, 59, 59, true}, {10000, 1, 1, 0, 0, 0, false}, {99, 12, 31, 0, 0, 0, false},
      {100, 1, 1, 0, 0, 0, true},       {2015, 2, 29, 0, 0, 0, false}, {2016, 2, 29, 0, 0, 0, true},
      {1900, 2, 29, 0, 0, 0, false},    {2000, 2, 29, 0, 0, 0, true},  {2014, 0, 1, 0, 0, 0, false},
      {2014, 13, 1, 0, 0, 0, false},    {2014, 4, 31, 0, 0, 0, false}, {2014, 1, 0, 0, 0, 0, false},
      {2014, 1, 1, 24, 0, 0, false},    {2014, 1, 1, 0, 60, 0, false}, {2014, 1, 1, 0, 0, 60, false},
      {2014, 1, 1, -1, 0, 0, false},    {-5, 1, 1, 0, 0, 0, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    XpDateTime d(c.y, c.mo, c.d, c.h, c.mi, c.s);
    EXPECT_EQ(d.IsValid(), c.valid) << "case " << i;
    if (c.valid) {
      std::int32_t y, mo, day, h, mi, s;
      ASSERT_TRUE(d.GetComponents(y, mo, day, h, mi, s)) << "case " << i;
      // Comparing the fields as vectors catches a value that is valid but has slipped to a
      // neighbouring day or second.
      EXPECT_EQ((std::vector<int>{y, mo, day, h, mi, s}), (std::vector<int>{c.y, c.mo, c.d, c.h, c.mi, c.s}))
          << "case " << i;
    }
  }
  XpDateTime d(2014, 3, 5, 8, 15, 0);
  // A failed set does not keep the old value: the date-time was valid before the call and is
  // invalid after it.
  EXPECT_FALSE(d.SetComponents(2014, 2, 30, 0, 0, 0));
  EXPECT_FALSE(d.IsValid());
  double composed = 0;
  EXPECT_TRUE(XpComponentsToDayNumber(0, 1, 1, 0, 0, 0, composed)) << "year 0 composes; only callers refuse it";
}

TEST(XpDateTimeTest, DayNumbersAgreeWithTheSystemCalendar) {
  // Every day of 1600..2400 against glibc's own UTC calendar arithmetic.
  std::tm tm{};
  // tm_year counts from 1900, so the start year is stored as -300.
  tm.tm_year = 1600 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  std::time_t start = timegm(&tm);
  // 800 Gregorian years hold 292194 days, so 292200 steps from 1600-01-01 run on to 2400-01-06 and
  // take in the leap day rules of two full 400-year cycles.
  for (std::int64_t dayIndex = 0; dayIndex < 292200; ++dayIndex) {
    std::time_t t = start + dayIndex * 86400;
    std::tm cal{};
    ASSERT_NE(gmtime_r(&t, &cal), nullptr);
    double dayNumber = 0;
    ASSERT_TRUE(XpComponentsToDayNumber(cal.tm_year + 1900, cal.tm_mon + 1, cal.tm_mday, 0, 0, 0, dayNumber));
    // 25569 is the day number of 1970-01-01. t is a whole multiple of 86400, so the division is
    // exact before 1970 as well, where truncation would otherwise pick the wrong day. For
    // 2014-01-01 it gives 16071 + 25569 = 41640.
    ASSERT_EQ(dayNumber, static_cast<double>(t / 86400 + 25569)) << "day " << dayIndex;
    XpDateTimeComponents back;
    ASSERT_TRUE(XpDayNumberToComponents(dayNumber, back));
    ASSERT_EQ(back.year, cal.tm_year + 1900) << "day " << dayIndex;
    ASSERT_EQ(back.month, cal.tm_mon + 1) << "day " << dayIndex;
    ASSERT_EQ(back.day, cal.tm_mday) << "day " << dayIndex;
    ASSERT_EQ(back.dayOfWeek, cal.tm_wday) << "day " << dayIndex;
  }
}

TEST(XpDateTimeTest, EverySecondOfADayRoundTripsInBothRoundingModes) {
  // Worker threads round toward zero; the half-second step must absorb that.
  const int savedMode = std::fegetround();
  for (int mode : {FE_TONEAREST, FE_TOWARDZERO}) {
    std::fesetround(mode);
    // 1850 has negative day numbers and 2014 positive ones. Rounding toward zero pushes the two in
    // opposite directions on the time line, so both signs are needed.
    for (int year : {1850, 2014}) {
      for (int s = 0; s < 86400; ++s) {
        // Second 3725, for example, becomes 01:02:05.
        XpDateTime d(year, 6, 15, s / 3600, s / 60 % 60, s % 60);
        XpDateTimeComponents c;
        ASSERT_TRUE(d.GetComponents(c));
        ASSERT_EQ(c.hour * 3600 + c.minute * 60 + c.second, s) << "mode " << mode << " year " << year;
        ASSERT_EQ(c.day, 15) << "mode " << mode << " year " << year << " second " << s;
      }
    }
  }
  // The rounding mode is state of the thread, so the saved one is put back for the tests that run
  // after this one.
  std::fesetround(savedMode);
}

TEST(XpDateTimeTest, ArithmeticRunsOnTheContinuousTimeLine) {
  XpDateTime epoch(0.0);
  XpDateTime before(-1.25);  // 1899-12-29 06:00
  // From 1899-12-29 06:00 to 1899-12-30 00:00 is 18 hours, or 0.75 days. Subtracting the raw day
  // numbers would give 1.25.
  XpDateTimeSpan span = XpDateTime::Subtract(epoch, before);
  EXPECT_TRUE(span.IsValid());
  EXPECT_DOUBLE_EQ(span.GetDays(), 0.75);
  // Both values lie on 1899-12-29, at 06:00 and 00:00, so -1.25 is the later one although it is
  // the smaller number.
  EXPECT_TRUE(XpDateTime::IsLaterThan(before, XpDateTime(-1.0)));
  EXPECT_FALSE(XpDateTime::IsLaterThan(XpDateTime(-1.0), before));
  EXPECT_TRUE(XpDateTime::NotEquals(before, XpDateTime(-1.0)));
  EXPECT_FALSE(XpDateTime::NotEquals(before, XpDateTime(-1.25)));

  XpDateTime back = XpDateTime::AddSpan(epoch, -0.75);
  EXPECT_DOUBLE_EQ(back.GetDayNumber(), -1.25);
  XpDateTime midnight(0.0);
  // Going back 60 minutes and forward 90 crosses day 0 in both directions, where the stored number
  // switches between the two sign rules.
  EXPECT_TRUE(midnight.SubtractMinutes(60));
  EXPECT_EQ(Text(XpDateTimeToCompactText(midnight)), "18991229T230000");
  EXPECT_TRUE(midnight.AddMinutes(90));
  EXPECT_EQ(Text(XpDateTimeToCompactText(midnight)), "18991230T003000");
  XpDateTime last(9999, 12, 31, 23, 59, 0);
  EXPECT_FALSE(last.AddMinutes(1)) << "leaving the range makes the date-time invalid";

  std::int64_t seconds = 77;
  EXPECT_TRUE(XpDateTime::DiffSeconds(XpDateTime(2014, 1, 2, 0, 0, 0), XpDateTime(2014, 1, 1, 23, 59, 59), seconds));
  EXPECT_EQ(seconds, 1);
  // The result is the first argument minus the second: 1899-12-29 06:00 lies 2 days and 12 hours
  // before 1899-12-31 18:00, hence the minus sign.
  EXPECT_TRUE(XpDateTime::DiffSeconds(XpDateTime(-1.25), XpDateTime(1.75), seconds));
  EXPECT_EQ(seconds, -(2 * 86400 + 12 * 3600));
  // 77 is a marker that shows the output is written on failure too: an invalid operand gives false
  // and sets the seconds to 0.
  seconds = 77;
  EXPECT_FALSE(XpDateTime::DiffSeconds(XpDateTime(), XpDateTime(2014, 1, 1, 0, 0, 0), seconds));
  EXPECT_EQ(seconds, 0);
}

TEST(XpDateTimeTest, SpansSplitIntoSignedHoursAndMinutes) {
  struct Case {
    std::int32_t seconds;
    std::int32_t totalHours, hours;
    std::int64_t totalMinutes;
    std::int32_t minutes;
  };
  // Totals are cut toward zero and the smaller parts keep the sign of the span. Minus 49 hours 7
  // minutes has -49 total hours, -1 hour beside the two whole days, -2947 total minutes and -7
  // minutes.
  const Case cases[] = {
      {-90 * 60, -1, -1, -90, -30},
      {90 * 60, 1, 1, 90, 30},
      {0, 0, 0, 0, 0},
      {25 * 3600 + 59, 25, 1, 1500, 0},
      {-(49 * 3600 + 60 * 7), -49, -1, -2947, -7},
      {59 * 60 + 59, 0, 0, 59, 59},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The argument type picks the constructor: a 32-bit integer counts seconds, while a double, as
    // in the extremes below, counts days.
    XpDateTimeSpan span(cases[i].seconds);
    EXPECT_TRUE(span.IsValid()) << "case " << i;
    EXPECT_EQ(span.GetTotalHours(), cases[i].totalHours) << "case " << i;
    EXPECT_EQ(span.GetHours(), cases[i].hours) << "case " << i;
    EXPECT_EQ(span.GetTotalMinutes(), cases[i].totalMinutes) << "case " << i;
    EXPECT_EQ(span.GetMinutes(), cases[i].minutes) << "case " << i;
  }
  // Spans of date-times far out of range saturate rather than wrap to the other sign.
  const struct {
    double days;
    std::int32_t totalHours;
    // The two totals saturate separately. 1e8 days are 2.4e9 hours, too many for 32 bits, but
    // their 144000000000 minutes fit in 64 bits and come back exact. NaN gives 0 for both.
    std::int64_t totalMinutes;
  } extremes[] = {
      {1e300, INT32_MAX, INT64_MAX},
      {-1e300, INT32_MIN, INT64_MIN},
      {1e8, INT32_MAX, 144000000000},
      {std::nan(""), 0, 0},
  };
  for (size_t i = 0; i < std::size(extremes); ++i) {
    XpDateTimeSpan span(extremes[i].days);
    EXPECT_FALSE(span.IsValid()) << "extreme " << i;
    EXPECT_EQ(span.GetTotalHours(), extremes[i].totalHours) << "extreme " << i;
    EXPECT_EQ(span.GetTotalMinutes(), extremes[i].totalMinutes) << "extreme " << i;
  }
  // The limit is the width of the date-time range: 2958466 + 657434 = 3615900 days, itself
  // excluded. The sign does not matter, so -3615899.5 is still valid.
  EXPECT_FALSE(XpDateTimeSpan(3615900.0).IsValid());
  EXPECT_TRUE(XpDateTimeSpan(-3615899.5).IsValid());
  EXPECT_TRUE(XpDateTimeSpan(2.0).IsGreaterThan(XpDateTimeSpan(1.0)));
  EXPECT_FALSE(XpDateTimeSpan(4e6).IsGreaterThan(XpDateTimeSpan(1.0))) << "an invalid span is never greater";
}

TEST(XpDateTimeTest, ParseReadsThreeToSixFields) {
  const char16_t* iso = u"%04d-%02d-%02dT%02d:%02d:%02dZ";
  struct Case {
    const char16_t* text;
    const char16_t* format;
    bool ok;
    const char* compact;
  };
  // Year, month and day are required, and time fields missing at the end count as zero, so
  // "2014-09-10T07" reads as 07:00:00. The field widths are what split the digits of the compact
  // form. Seven fields are refused, as are complete dates that are out of range or impossible.
  const Case cases[] = {
      {u"2014-09-10T12:34:56Z", iso, true, "20140910T123456"},
      {u"2014-09-10", iso, true, "20140910T000000"},
      {u"2014-09-10T07", iso, true, "20140910T070000"},
      {u"2014-09-10T07:08", iso, true, "20140910T070800"},
      {u"20140305T081500", u"%04d%02d%02dT%02d%02d%02d", true, "20140305T081500"},
      {u"20140305", u"%04d%02d%02dT%02d%02d%02d", true, "20140305T000000"},
      {u"  2014 - 9-1", u"%d -%d-%d", true, "20140901T000000"},
      {u"0099-01-01", iso, false, ""},
      {u"2014-02-30", iso, false, ""},
      {u"1-2-3-4-5-6-7", u"%d-%d-%d-%d-%d-%d-%d", false, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    XpDateTime d;
    EXPECT_EQ(d.Parse(XpString(cases[i].text), XpString(cases[i].format)), cases[i].ok) << "case " << i;
    EXPECT_EQ(Text(XpDateTimeToCompactText(d)), cases[i].compact) << "case " << i;
  }
  // Too few fields leave the value as it was.
  XpDateTime kept(2001, 2, 3, 4, 5, 6);
  // Reading stops at the first mismatch, so these texts yield two, none, none and one field. That
  // differs from an impossible date given to SetComponents, which does invalidate the object.
  for (const char16_t* text : {u"2014-09", u"", u"x2014-09-10", u"2014/09/10"}) {
    EXPECT_FALSE(kept.Parse(XpString(text), XpString(iso)));
    EXPECT_EQ(Text(XpDateTimeToCompactText(kept)), "20010203T040506");
  }
}

TEST(XpDateTimeTest, CompactTextRoundTrips) {
  XpDateTime d(2014, 3, 5, 8, 15, 0);
  EXPECT_EQ(Text(XpDateTimeToCompactText(d)), "20140305T081500");
  XpDateTime parsed(XpString(u"20140305T081500"));
  EXPECT_TRUE(parsed.IsValid());
  EXPECT_FALSE(XpDateTime::NotEquals(parsed, d));
  // The text constructor reports failure through IsValid: "201403" is too short for a date, and
  // year 99 is below the range even though the text is well formed.
  EXPECT_TRUE(XpDateTime(XpString(u"201403")).IsValid() == false);
  EXPECT_FALSE(XpDateTime(XpString(u"00990305T081500")).IsValid());
  EXPECT_EQ(Text(XpDateTimeToCompactText(XpDateTime())), "");
}

TEST(XpDateTimeTest, MonthStartTexts) {
  // The arguments are month, then year. Years 0 to 9999 are accepted here, wider than the range of
  // XpDateTime, and anything outside gives an empty text.
  EXPECT_EQ(Text(XpMonthStartIso8601(3, 2014)), "2014-03-01T00:00:00");
  EXPECT_EQ(Text(XpMonthStartIso8601(1, 0)), "0000-01-01T00:00:00");
  EXPECT_EQ(Text(XpMonthStartIso8601(13, 2014)), "");
  EXPECT_EQ(Text(XpMonthStartIso8601(0, 2014)), "");
  EXPECT_EQ(Text(XpMonthStartIso8601(1, 10000)), "");
  EXPECT_EQ(Text(XpMonthStartIso8601(1, -1)), "");
}

TEST(XpDateTimeTest, InvalidDateTimeFormatsAsOneBlank) {
  XpDateTime d;
  EXPECT_FALSE(d.IsValid());
  EXPECT_EQ(d.GetYear(), -1);
  EXPECT_EQ(d.GetSecond(), -1);
  EXPECT_EQ(Text(d.Format()), " ");
  // Fixes the zone, so the failures below come from the invalid value and not from the machine's
  // settings.
  ScopedTimeZone zone("UTC");
  EXPECT_EQ(Text(XpDateTimeToIso8601(d)), "");
  EXPECT_FALSE(d.UtcToLocal());
  EXPECT_FALSE(XpDateTime::LocalToUtc(d).IsValid());
  EXPECT_EQ(d.ToFileTime().ticks, 0u);
}

TEST(XpDateTimeTest, FormatUsesTwentyFourHourTime) {
  XpDateTime d(2014, 9, 10, 17, 4, 5);
  EXPECT_EQ(Text(d.FormatTime()), "17:04:05");
  // The wording of the date is left open and just has to be non-empty. Format must then be that
  // same text, one blank and the time.
  EXPECT_GT(d.FormatDate().GetLength(), 0);
  EXPECT_EQ(Text(d.Format()), Text(d.FormatDate()) + " 17:04:05");
}

TEST(XpDateTimeTest, FileTimesConvertWithoutZone) {
  // 2014-07-01 10:00:00 UTC.
  const std::uint64_t ticks = (1404208800ull + 11644473600ull) * 10000000ull + 1234567;
  // Building from a file time applies no zone shift: the value holds the UTC clock time, and the
  // fraction of a second does not show in the text.
  XpDateTime d(XpFILETIME{ticks});
  EXPECT_EQ(Text(XpDateTimeToCompactText(d)), "20140701T100000");
  EXPECT_EQ(Text(XpDateTimeToCompactText(XpDateTime(XpFILETIME{0}))), "16010101T000000");
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
  ASSERT_TRUE(XpFileTimeToUnix(XpFILETIME{ticks}, seconds, nanoseconds));
  EXPECT_EQ(seconds, 1404208800);
  // One tick is 100 ns, so the 1234567 ticks beyond the whole second are 123456700 ns. Converting
  // back must restore them exactly.
  EXPECT_EQ(nanoseconds, 123456700);
  XpFILETIME back;
  ASSERT_TRUE(XpFileTimeFromUnix(seconds, nanoseconds, back));
  EXPECT_EQ(back.ticks, ticks);
  // Tick 0 is 1601-01-01, 11644473600 seconds before 1970, so this is one second too early for an
  // unsigned tick count. The nanoseconds have to stay below one full second.
  EXPECT_FALSE(XpFileTimeFromUnix(-11644473601, 0, back)) << "before 1601";
  EXPECT_FALSE(XpFileTimeFromUnix(0, 1000000000, back));
  EXPECT_FALSE(XpDateTime(XpFILETIME{~0ull}).IsValid()) << "beyond year 9999";
}

// Known instants, checked by hand against tzdata: 1404208800 is 2014-07-01 10:00 UTC,
// 1388577600 is 2014-01-01 12:00 UTC, 1394007300 is 2014-03-05 08:15 UTC.
TEST(XpDateTimeTest, LocalConversionsFollowTheZoneRules) {
  struct Case {
    const char* zone;
    std::int64_t t;
    const char* local;
  };
  // Each zone with summer time rules needs the offset of the date itself: Berlin is two hours
  // ahead in July and one in January. St. John's adds an offset that is not a whole hour.
  const Case cases[] = {
      {"Europe/Berlin", 1404208800, "20140701T120000"},    {"Europe/Berlin", 1388577600, "20140101T130000"},
      {"Asia/Tokyo", 1404208800, "20140701T190000"},       {"Asia/Tokyo", 1388577600, "20140101T210000"},
      {"America/St_Johns", 1404208800, "20140701T073000"}, {"UTC", 1394007300, "20140305T081500"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ScopedTimeZone zone(cases[i].zone);
    XpDateTime local = XpDateTime::FromTime64(cases[i].t);
    EXPECT_EQ(Text(XpDateTimeToCompactText(local)), cases[i].local) << "case " << i;
    // Summer dates must come back to the same instant.
    EXPECT_EQ(local.ToTime64(), cases[i].t) << "case " << i;
    // ToFileTime reads the value as local time and shifts it to UTC, unlike the constructor from a
    // file time, which shifts nothing.
    EXPECT_EQ(local.ToFileTime().ticks, (static_cast<std::uint64_t>(cases[i].t) + 11644473600ull) * 10000000ull)
        << "case " << i;
    XpDateTime utc = XpDateTime::FromTime64(0);
    {
      // Under UTC, FromTime64 yields the UTC clock time. The block ends the override, so
      // UtcToLocal below runs under the zone of the case again.
      ScopedTimeZone utcZone("UTC");
      utc = XpDateTime::FromTime64(cases[i].t);
    }
    XpDateTime converted = utc;
    EXPECT_TRUE(converted.UtcToLocal()) << "case " << i;
    EXPECT_EQ(Text(XpDateTimeToCompactText(converted)), cases[i].local) << "case " << i;
    EXPECT_EQ(Text(XpDateTimeToCompactText(XpDateTime::LocalToUtc(local))), Text(XpDateTimeToCompactText(utc)))
        << "case " << i;
  }
}

TEST(XpDateTimeTest, Iso8601CarriesTheWholeOffset) {
  struct Case {
    const char* zone;
    const char* expected;
  };
  // The signs in these zone strings follow POSIX, where the number is what must be added to local
  // time to reach UTC: 3:30 means behind UTC and prints as -03:30. With an offset of half an hour
  // the hour part is 0, so the sign must not be taken from it.
  const Case cases[] = {
      {"Asia/Tokyo", "2014-03-05T17:15:00+09:00"},
      {"<-0330>3:30", "2014-03-05T04:45:00-03:30"},
      {"UTC", "2014-03-05T08:15:00Z"},
      {"<+0030>-0:30", "2014-03-05T08:45:00+00:30"},
      {"<-0030>0:30", "2014-03-05T07:45:00-00:30"},
      {"Europe/Berlin", "2014-03-05T09:15:00+01:00"},
  };
  const XpDateTime utc(2014, 3, 5, 8, 15, 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    ScopedTimeZone zone(cases[i].zone);
    EXPECT_EQ(Text(XpDateTimeToIso8601(utc)), cases[i].expected) << "case " << i;
  }
}

TEST(XpDateTimeTest, Iso8601AgreesWithPythonZoneinfo) {
  const char* zones[] = {"Europe/Berlin", "America/St_Johns", "Australia/Lord_Howe", "America/Sao_Paulo"};
  // 1711846800 is 2024-03-31 01:00 UTC, the very second Berlin moves to summer time, and 946684799
  // is the last second of 1999 in UTC. Lord Howe, among the zones, shifts by just half an hour in
  // summer.
  const std::int64_t instants[] = {1404208800, 1388577600, 1394007300, 1711846800, 946684799, 2000000000};
  std::string script = "import datetime, zoneinfo\n";
  for (const char* zone : zones) {
    for (std::int64_t t : instants) {
      script += "print(datetime.datetime.fromtimestamp(" + std::to_string(t) + ", zoneinfo.ZoneInfo('" + zone +
                "')).isoformat())\n";
    }
  }
  // The script stands in double quotes for the shell, so the Python code inside uses single
  // quotes. Error output is dropped because a missing python3 leads to a skip, not a failure.
  std::string command = "python3 -c \"" + script + "\" 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> lines;
  char line[128];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    lines.push_back(s);
  }
  int status = pclose(pipe);
  // A full run prints 4 zones times 6 instants, 24 lines. The count is checked as well, since the
  // comparison below indexes lines without further tests.
  if (status != 0 || lines.size() != std::size(zones) * std::size(instants)) {
    GTEST_SKIP() << "python3 with zoneinfo is not available";
  }
  // The loops must nest in the same order as those that built the script, as the index is the sole
  // link between an output line and its case.
  size_t index = 0;
  for (const char* zone : zones) {
    ScopedTimeZone scoped(zone);
    for (std::int64_t t : instants) {
      XpDateTime utc;
      {
        ScopedTimeZone utcZone("UTC");
        utc = XpDateTime::FromTime64(t);
      }
      EXPECT_EQ(Text(XpDateTimeToIso8601(utc)), lines[index]) << zone << " " << t;
      ++index;
    }
  }
}
