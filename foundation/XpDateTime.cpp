/*
 * Converts between a day number whose fraction is the time of day, calendar parts, POSIX seconds,
 * FILETIME ticks and text. Setters that take parts go through XpComponentsToDayNumber, and getters
 * and formatters come back through XpDayNumberToComponents, which rounds to the nearest second.
 * Below zero the whole part counts backwards while the fraction still runs forwards, so sums and
 * comparisons first pass through ToContinuous. Time-zone crossings use the C library and the
 * process's current zone. Failure shows in the validity flag, a false result, -1 or empty text, so
 * test validity before trusting a stored day number.
 */
#include "XpDateTime.h"

#include <langinfo.h>
#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <limits>

#include "XpThread.h"

namespace {

constexpr double kSecondsPerDay = 86400.0;
// Half a second as a fraction of a day: 0.5 / 86400.
constexpr double kHalfSecond = 5.787037037037037e-6;
// Day 0 (1899-12-30) counted from 0000-01-01 of the proleptic Gregorian calendar.
constexpr std::int64_t kDaysFromYearZero = 693959;
// 1970-01-01 as a day number.
constexpr std::int64_t kUnixEpochDay = 25569;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kFileTimeEpochOffset = 11644473600;
constexpr std::uint64_t kFileTicksPerSecond = 10000000;
// Counts for a common year; XpComponentsToDayNumber corrects for the leap day itself.
constexpr std::int32_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool IsLeapYear(std::int32_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must already be 1..12, because it indexes the table directly.
std::int32_t DaysInMonth(std::int32_t year, std::int32_t month) {
  static constexpr std::int32_t kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kLengths[month - 1];
}

// Arithmetic runs on a value that grows steadily with time; negative day numbers keep the time
// of day as a positive fraction, so -1.25 is -0.75 here.
double ToContinuous(double dayNumber) {
  if (dayNumber >= 0) return dayNumber;
  // For -1.25, ceil gives -1 and the distance to it is 0.25, so the result is -1 + 0.25 = -0.75,
  // which is 06:00 on day -1.
  double day = std::ceil(dayNumber);
  return day + (day - dayNumber);
}

// Inverse of ToContinuous: -0.75 has floor -1 and fraction 0.25, which is stored as -1 - 0.25 =
// -1.25.
double FromContinuous(double value) {
  if (value >= 0) return value;
  double day = std::floor(value);
  return day - (value - day);
}

// Day relative to 1899-12-30 and seconds of that day, rounded to the nearest second.
void SplitDayNumber(double dayNumber, std::int64_t& day, std::int64_t& secondsOfDay) {
  // The half second is added to the magnitude, so a fraction that lies just under a whole second
  // through floating-point error is not cut down to the second before.
  double rounded = dayNumber >= 0 ? dayNumber + kHalfSecond : dayNumber - kHalfSecond;
  double magnitude = std::fabs(rounded);
  // The time of day comes from the magnitude, since the fraction counts forwards on both sides of
  // zero: -1.25 gives day -1 and 21600 seconds, 06:00.
  double fraction = magnitude - std::floor(magnitude);
  secondsOfDay = static_cast<std::int64_t>(std::floor(fraction * kSecondsPerDay));
  if (secondsOfDay > 86399) secondsOfDay = 86399;
  day = static_cast<std::int64_t>(std::trunc(rounded));
}

// Gregorian date of a day counted from 1970-01-01 (negative before).
void CivilFromDays(std::int64_t z, std::int32_t& year, std::int32_t& month, std::int32_t& day) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day is the last day of the
  // year, so month lengths need no leap-year case.
  z += 719468;
  // An era is 400 years, or 146097 days. Integer division truncates towards zero, so negative days
  // are shifted first to get the floor and keep dayOfEra in 0..146096.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t dayOfEra = z - era * 146097;
  // Takes out the leap days before dividing by 365. For 1970-01-01, z is 719468, era 4 and
  // dayOfEra 135080, which gives yearOfEra 369.
  std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March = 0, and each run of five months from March has 153 days. Day of year
  // 306 gives mp 10, then day 1 and month 1.
  std::int64_t mp = (5 * dayOfYear + 2) / 153;
  day = static_cast<std::int32_t>(dayOfYear - (153 * mp + 2) / 5 + 1);
  month = static_cast<std::int32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so they add one: 369 + 1600 + 1 =
  // 1970.
  year = static_cast<std::int32_t>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

// struct tm counts years from 1900 and months from 0. tm_yday and tm_isdst stay 0, so a caller
// that needs the daylight-saving rule must set tm_isdst itself.
std::tm ToTm(const XpDateTimeComponents& c) {
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_wday = c.dayOfWeek;
  return tm;
}

// Local components to seconds since 1970 UTC; the date's own daylight-saving rule applies.
bool LocalToUnix(const XpDateTimeComponents& c, std::int64_t& seconds) {
  std::tm tm = ToTm(c);
  // A negative value makes mktime work out whether daylight saving applies on that date; the 0
  // left by ToTm would declare standard time.
  tm.tm_isdst = -1;
  tm.tm_wday = -1;  // mktime fills it on success; -1 is also a valid result time
  tzset();
  std::time_t t = std::mktime(&tm);
  if (tm.tm_wday < 0) return false;
  seconds = static_cast<std::int64_t>(t);
  return true;
}

// Widens char by char, one UTF-16 unit for each, so the text must be plain ASCII, as the digits
// and punctuation formatted below are.
XpString AsciiToString(const char* text) {
  std::u16string wide(text, text + std::strlen(text));
  return XpString(std::u16string_view(wide));
}

// For strftime output, which may hold multi-byte characters from the user's locale and so cannot
// be widened char by char.
XpString Utf8ToString(const char* text) { return XpString(XpStringA(text)); }

// The terminating zero does not count as space, so loops that skip white space stop at the end of
// the text.
bool IsSpace(char16_t c) { return c < 0x80 ? (c == ' ' || (c >= 9 && c <= 13)) : std::iswspace(c) != 0; }

// scanf-style reading of %d conversions (with optional widths), literal characters and white
// space; returns the number of values read (values beyond the array are counted, not stored),
// or -1 when the text ended before the first conversion.
int ScanIntegers(const char16_t* text, const char16_t* format, std::int32_t* values, int capacity) {
  int count = 0;
  const char16_t* t = text;
  const char16_t* f = format;
  auto atEnd = [&] { return *t == 0; };
  while (*f) {
    // White space in the format matches any amount in the text, including none.
    if (IsSpace(*f)) {
      while (IsSpace(*f)) ++f;
      while (IsSpace(*t)) ++t;
      continue;
    }
    if (*f != u'%') {
      // A literal must match exactly. A mismatch ends the scan but keeps the values read so far,
      // which is what makes trailing parts optional.
      if (*t != *f) return count == 0 && atEnd() ? -1 : count;
      ++t;
      ++f;
      continue;
    }
    ++f;
    if (*f == u'%') {
      while (IsSpace(*t)) ++t;
      if (*t != u'%') return count == 0 && atEnd() ? -1 : count;
      ++t;
      ++f;
      continue;
    }
    // Width 0 means no limit. The leading zero of "%04d" adds nothing, so it reads as 4, and the
    // test in the loop stops an overlong width from overflowing.
    int width = 0;
    while (*f >= u'0' && *f <= u'9') {
      if (width < 1000) width = width * 10 + (*f - u'0');
      ++f;
    }
    if (*f != u'd') return count;
    ++f;
    while (IsSpace(*t)) ++t;
    if (atEnd()) return count == 0 ? -1 : count;
    int used = 0;
    bool negative = false;
    // A sign uses up one place of the width, so a width of 2 reads "-5" whole but takes only "-1"
    // from "-12".
    auto roomLeft = [&] { return width == 0 || used < width; };
    if ((*t == u'-' || *t == u'+') && roomLeft()) {
      negative = *t == u'-';
      ++t;
      ++used;
    }
    std::int64_t value = 0;
    int digits = 0;
    while (roomLeft() && *t >= u'0' && *t <= u'9') {
      // Further digits are consumed but no longer added once the value reaches 2^40. That is
      // already beyond 32 bits, so the clamp below gives the right limit and the 64-bit value
      // cannot overflow.
      if (value < (std::int64_t{1} << 40)) value = value * 10 + (*t - u'0');
      ++t;
      ++used;
      ++digits;
    }
    if (digits == 0) return count;
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) value = std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) value = std::numeric_limits<std::int32_t>::min();
    // Extra values still raise the count, which lets Parse refuse a format that yields more than
    // six.
    if (count < capacity) values[count] = static_cast<std::int32_t>(value);
    ++count;
  }
  // Text left over once the format is used up is not examined.
  return count;
}

}  // namespace

bool XpDayNumberToComponents(double dayNumber, XpDateTimeComponents& out) {
  // Written as a negated range test so that NaN, for which every comparison is false, is refused
  // too. The output is left untouched in that case.
  if (!(dayNumber >= XpDateTime::kMinDayNumber && dayNumber <= XpDateTime::kMaxDayNumber)) return false;
  std::int64_t day = 0;
  std::int64_t seconds = 0;
  SplitDayNumber(dayNumber, day, seconds);
  out.hour = static_cast<std::int32_t>(seconds / 3600);
  out.minute = static_cast<std::int32_t>(seconds / 60 % 60);
  out.second = static_cast<std::int32_t>(seconds % 60);
  CivilFromDays(day - kUnixEpochDay, out.year, out.month, out.day);
  // The sum stays positive over the accepted range, so % needs no correction. Day 0 gives 693958 %
  // 7 = 6, a Saturday.
  out.dayOfWeek = static_cast<std::int32_t>((day + kDaysFromYearZero - 1) % 7);
  return true;
}

bool XpComponentsToDayNumber(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                             std::int32_t minute, std::int32_t second, double& dayNumber) {
  // The unsigned casts turn negative parts into huge values, and month 0 wraps around when 1 is
  // subtracted, so one comparison covers both ends. DaysInMonth must come last because it relies
  // on the month check before it.
  if (static_cast<std::uint32_t>(year) > 9999 || static_cast<std::uint32_t>(month) - 1 > 11 ||
      static_cast<std::uint32_t>(hour) > 23 || static_cast<std::uint32_t>(minute) > 59 ||
      static_cast<std::uint32_t>(second) > 59 || day < 1 || day > DaysInMonth(year, month)) {
    return false;
  }
  // year / 4 already counts the leap day of the year itself, so dates in January and February take
  // it back. 1970-01-01 gives 719050 + 492 - 19 + 4 + 0 + 1 - 0 - 693959 = 25569.
  std::int64_t days = std::int64_t{year} * 365 + year / 4 - year / 100 + year / 400 + kDaysBeforeMonth[month - 1] +
                      day - (IsLeapYear(year) && month <= 2 ? 1 : 0) - kDaysFromYearZero;
  double time = (hour * 3600.0 + minute * 60.0 + second) / kSecondsPerDay;
  // Before day 0 the time is subtracted to push the magnitude up: 06:00 on day -1 is -1.25.
  dayNumber = days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
  return true;
}

// The number is stored even when it is out of range; only the flag records that.
XpDateTime::XpDateTime(double dayNumber) : dayNumber_(dayNumber) { Recompute(); }

XpDateTime::XpDateTime(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour, std::int32_t minute,
                       std::int32_t second) {
  SetComponents(year, month, day, hour, minute, second);
}

XpDateTime::XpDateTime(const XpString& compactText) { Parse(compactText, XpString(u"%04d%02d%02dT%02d%02d%02d")); }

XpDateTime::XpDateTime(XpFILETIME fileTime) {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
  if (!XpFileTimeToUnix(fileTime, seconds, nanoseconds)) return;
  // Rounds down rather than towards zero, so times before 1970 keep a positive time of day: -1
  // second gives day -1 and second 86399.
  std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  std::int64_t secondsOfDay = seconds - days * 86400;
  XpDateTimeComponents c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<std::int32_t>(secondsOfDay / 3600);
  c.minute = static_cast<std::int32_t>(secondsOfDay / 60 % 60);
  c.second = static_cast<std::int32_t>(secondsOfDay % 60);
  // A FILETIME can reach beyond year 9999; such a value is refused here and leaves the object
  // invalid.
  SetFromComponents(c);
}

void XpDateTime::SetDayNumber(double dayNumber) {
  dayNumber_ = dayNumber;
  Recompute();
}

bool XpDateTime::SetComponents(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                               std::int32_t minute, std::int32_t second) {
  // XpComponentsToDayNumber accepts years from 0, so the lower limit of the valid range is
  // enforced here. Any refusal clears the flag but keeps the old day number.
  if (year < 100) {
    valid_ = false;
    return false;
  }
  double dayNumber = 0;
  valid_ = XpComponentsToDayNumber(year, month, day, hour, minute, second, dayNumber);
  if (valid_) dayNumber_ = dayNumber;
  return valid_;
}

bool XpDateTime::SetFromComponents(const XpDateTimeComponents& c) {
  return SetComponents(c.year, c.month, c.day, c.hour, c.minute, c.second);
}

XpDateTime XpDateTime::FromTime64(std::int64_t t) {
  XpDateTime result;
  std::time_t value = static_cast<std::time_t>(t);
  std::tm tm{};
  // localtime_r, unlike localtime, need not read the zone settings itself, so they are loaded
  // first.
  tzset();
  if (!localtime_r(&value, &tm)) return result;
  XpDateTimeComponents c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second reads as :59
  result.SetFromComponents(c);
  return result;
}

XpDateTime XpDateTime::Now() { return FromTime64(static_cast<std::int64_t>(std::time(nullptr))); }

bool XpDateTime::GetComponents(XpDateTimeComponents& out) const {
  return valid_ && XpDayNumberToComponents(dayNumber_, out);
}

bool XpDateTime::GetComponents(std::int32_t& year, std::int32_t& month, std::int32_t& day, std::int32_t& hour,
                               std::int32_t& minute, std::int32_t& second, std::int32_t* dayOfWeek) const {
  XpDateTimeComponents c;
  if (!GetComponents(c)) return false;
  year = c.year;
  month = c.month;
  day = c.day;
  hour = c.hour;
  minute = c.minute;
  second = c.second;
  if (dayOfWeek) *dayOfWeek = c.dayOfWeek;
  return true;
}

// Every call converts the whole day number again, so code that needs several parts does better
// with one GetComponents call.
std::int32_t XpDateTime::Component(std::int32_t XpDateTimeComponents::*field) const {
  XpDateTimeComponents c;
  return GetComponents(c) ? c.*field : -1;
}

std::int32_t XpDateTime::GetYear() const { return Component(&XpDateTimeComponents::year); }
std::int32_t XpDateTime::GetMonth() const { return Component(&XpDateTimeComponents::month); }
std::int32_t XpDateTime::GetDay() const { return Component(&XpDateTimeComponents::day); }
std::int32_t XpDateTime::GetHour() const { return Component(&XpDateTimeComponents::hour); }
std::int32_t XpDateTime::GetMinute() const { return Component(&XpDateTimeComponents::minute); }
std::int32_t XpDateTime::GetSecond() const { return Component(&XpDateTimeComponents::second); }
std::int32_t XpDateTime::GetDayOfWeek() const { return Component(&XpDateTimeComponents::dayOfWeek); }

// Uses the stored day numbers alone; the flags of the operands play no part. From -1.25 to 0.0 is
// 0.75 days, not the 1.25 that plain subtraction would give.
XpDateTimeSpan XpDateTime::Subtract(const XpDateTime& a, const XpDateTime& b) {
  return XpDateTimeSpan(ToContinuous(a.dayNumber_) - ToContinuous(b.dayNumber_));
}

// Adding one day to -1.25 goes through -0.75 + 1 and gives 0.25. The constructor checks the range
// again, so a sum past either limit comes back invalid.
XpDateTime XpDateTime::AddSpan(const XpDateTime& date, double days) {
  return XpDateTime(FromContinuous(ToContinuous(date.dayNumber_) + days));
}

bool XpDateTime::AddMinutes(std::int32_t minutes) {
  // Multiplying by 60.0 keeps the product in double, so a large minute count cannot overflow the
  // integer.
  SetDayNumber(FromContinuous(ToContinuous(dayNumber_) + minutes * 60.0 / kSecondsPerDay));
  return valid_;
}

bool XpDateTime::SubtractMinutes(std::int32_t minutes) {
  SetDayNumber(FromContinuous(ToContinuous(dayNumber_) - minutes * 60.0 / kSecondsPerDay));
  return valid_;
}

// Raw numbers would order times within a negative day backwards: -1.75 is 18:00 and later than
// -1.25, which is 06:00.
bool XpDateTime::IsLaterThan(const XpDateTime& a, const XpDateTime& b) {
  return ToContinuous(a.dayNumber_) > ToContinuous(b.dayNumber_);
}

// An exact comparison, so values less than a second apart still differ. -0.25 and 0.25 are equal,
// as both stand for 06:00 on day 0.
bool XpDateTime::NotEquals(const XpDateTime& a, const XpDateTime& b) {
  return ToContinuous(a.dayNumber_) != ToContinuous(b.dayNumber_);
}

bool XpDateTime::DiffSeconds(const XpDateTime& a, const XpDateTime& b, std::int64_t& seconds) {
  seconds = 0;
  if (!a.valid_ || !b.valid_) return false;
  std::int64_t dayA = 0, secondsA = 0, dayB = 0, secondsB = 0;
  // Each side is rounded to whole seconds before subtracting, which keeps floating-point error out
  // of the result.
  SplitDayNumber(a.dayNumber_, dayA, secondsA);
  SplitDayNumber(b.dayNumber_, dayB, secondsB);
  seconds = (dayA - dayB) * 86400 + (secondsA - secondsB);
  return true;
}

bool XpDateTime::UtcToLocal() {
  XpDateTimeComponents utc;
  if (!GetComponents(utc)) return false;
  std::int64_t day = 0;
  std::int64_t secondsOfDay = 0;
  SplitDayNumber(dayNumber_, day, secondsOfDay);
  std::time_t t = static_cast<std::time_t>((day - kUnixEpochDay) * 86400 + secondsOfDay);
  std::tm tm{};
  tzset();
  if (!localtime_r(&t, &tm)) return false;
  std::int32_t year = tm.tm_year + 1900;
  // The zone offset can carry a time at the very start of the range back into year 99.
  if (year < 100) {
    valid_ = false;
    return false;
  }
  return SetComponents(year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec > 59 ? 59 : tm.tm_sec);
}

XpDateTime XpDateTime::LocalToUtc(const XpDateTime& localDateTime) {
  XpDateTime result;
  XpDateTimeComponents local;
  std::int64_t seconds = 0;
  if (!localDateTime.GetComponents(local) || !LocalToUnix(local, seconds)) return result;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return result;
  result.SetComponents(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return result;
}

XpFILETIME XpDateTime::ToFileTime() const {
  XpFILETIME result;
  XpDateTimeComponents local;
  std::int64_t seconds = 0;
  // The result keeps its 0 ticks when either step fails, including for dates before 1601, because
  // XpFileTimeFromUnix writes only on success.
  if (GetComponents(local) && LocalToUnix(local, seconds)) XpFileTimeFromUnix(seconds, 0, result);
  return result;
}

std::int64_t XpDateTime::ToTime64() const {
  XpDateTimeComponents local;
  std::int64_t seconds = 0;
  if (!GetComponents(local) || !LocalToUnix(local, seconds)) return -1;
  return seconds;
}

bool XpDateTime::Parse(const XpString& text, const XpString& format) {
  std::int32_t v[6] = {0, 0, 0, 0, 0, 0};
  // A null buffer is read as empty text. Time parts that are missing keep their 0, so a date alone
  // means midnight.
  int count =
      ScanIntegers(text.GetBuffer() ? text.GetBuffer() : u"", format.GetBuffer() ? format.GetBuffer() : u"", v, 6);
  if (count < 3 || count > 6) return false;
  return SetComponents(v[0], v[1], v[2], v[3], v[4], v[5]);
}

XpString XpDateTime::FormatDate() const {
  XpDateTimeComponents c;
  if (!GetComponents(c)) return XpString();
  std::tm tm = ToTm(c);
  char buffer[128];
  std::size_t n = strftime_l(buffer, sizeof buffer, "%x", &tm, XpUserDefaultLocale());
  // strftime_l returns 0 when the result does not fit, and the buffer contents are then
  // unspecified.
  if (n == 0) return XpString();
  return Utf8ToString(buffer);
}

XpString XpDateTime::FormatTime() const {
  XpDateTimeComponents c;
  if (!GetComponents(c)) return XpString();
  // The locale's own time format, unless it is a 12-hour one.
  const char* format = nl_langinfo_l(T_FMT, XpUserDefaultLocale());
  if (!format || !*format || std::strstr(format, "%r") || std::strstr(format, "%I") || std::strstr(format, "%l") ||
      std::strstr(format, "%p") || std::strstr(format, "%P")) {
    format = "%H:%M:%S";
  }
  std::tm tm = ToTm(c);
  char buffer[128];
  std::size_t n = strftime_l(buffer, sizeof buffer, format, &tm, XpUserDefaultLocale());
  if (n == 0) return XpString();
  return Utf8ToString(buffer);
}

// For an invalid date-time both halves are empty and just the blank remains.
XpString XpDateTime::Format() const {
  XpString result = FormatDate();
  result.AppendChar(u' ');
  result.Append(FormatTime());
  return result;
}

// The limit is the distance between the earliest and latest valid date-time. NaN fails the
// comparison and so makes the span invalid.
XpDateTimeSpan::XpDateTimeSpan(double days) : valid_(std::fabs(days) <= kMaxDays), days_(days) {}

// The argument type picks the unit: XpDateTimeSpan(60) is one minute, XpDateTimeSpan(60.0) is
// sixty days.
XpDateTimeSpan::XpDateTimeSpan(std::int32_t seconds) : XpDateTimeSpan(seconds / kSecondsPerDay) {}

namespace {

// Days rounded away from zero by half a second, times the units per day, truncated; a span far
// outside the valid range saturates instead of overflowing the integer (NaN gives 0).
template <typename Integer>
Integer TruncatedUnits(double days, double unitsPerDay) {
  // One hour held as slightly less than 1/24 day would truncate to 0 hours without the half
  // second.
  const double units = (days >= 0 ? days + kHalfSecond : days - kHalfSecond) * unitsPerDay;
  if (std::isnan(units)) return 0;
  // The negated minimum is a power of two and exact in double, while the 64-bit maximum is not, so
  // the limit is taken from the minimum.
  constexpr double kLimit = -static_cast<double>(std::numeric_limits<Integer>::min());
  if (units >= kLimit) return std::numeric_limits<Integer>::max();
  if (units <= -kLimit) return std::numeric_limits<Integer>::min();
  return static_cast<Integer>(units);
}

}  // namespace

// 1.5 days gives 36, from which GetHours takes 36 % 24 = 12.
std::int32_t XpDateTimeSpan::GetTotalHours() const { return TruncatedUnits<std::int32_t>(days_, 24); }

std::int64_t XpDateTimeSpan::GetTotalMinutes() const { return TruncatedUnits<std::int64_t>(days_, 1440); }

bool XpDateTimeSpan::IsGreaterThan(const XpDateTimeSpan& other) const {
  return valid_ && other.valid_ && days_ > other.days_;
}

// The XpDateTime constructor that takes text reads this form back.
XpString XpDateTimeToCompactText(const XpDateTime& dateTime) {
  XpDateTimeComponents c;
  if (!dateTime.GetComponents(c)) return XpString();
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return AsciiToString(buffer);
}

XpString XpDateTimeToIso8601(const XpDateTime& utcDateTime) {
  if (!utcDateTime.IsValid()) return XpString();
  // Converts a copy, because the original is still needed to work out the offset.
  XpDateTime local = utcDateTime;
  local.UtcToLocal();
  XpDateTimeComponents c;
  if (!local.GetComponents(c)) return XpString();
  // The sign belongs to the whole offset, so +00:30 is not "Z" and -00:30 keeps its minus.
  std::int64_t offset = XpDateTime::Subtract(local, utcDateTime).GetTotalMinutes();
  char zone[16] = "Z";
  if (offset != 0) {
    std::int64_t magnitude = offset < 0 ? -offset : offset;
    // An offset of -210 minutes prints as "-03:30".
    std::snprintf(zone, sizeof zone, "%c%02u:%02u", offset < 0 ? '-' : '+', static_cast<unsigned>(magnitude / 60 % 100),
                  static_cast<unsigned>(magnitude % 60));
  }
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d%s", c.year, c.month, c.day, c.hour, c.minute,
                c.second, zone);
  return AsciiToString(buffer);
}

// The text carries no zone suffix, and the year is padded to four digits.
XpString XpMonthStartIso8601(std::int32_t month, std::int32_t year) {
  if (static_cast<std::uint32_t>(year) > 9999 || month < 1 || month > 12) return XpString();
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-01T00:00:00", year, month);
  return AsciiToString(buffer);
}

bool XpFileTimeToUnix(XpFILETIME fileTime, std::int64_t& seconds, std::int32_t& nanoseconds) {
  std::uint64_t whole = fileTime.ticks / kFileTicksPerSecond;
  seconds = static_cast<std::int64_t>(whole) - kFileTimeEpochOffset;
  // The remainder is never negative, so for times before 1970 the nanoseconds also count forwards
  // from the second below.
  nanoseconds = static_cast<std::int32_t>(fileTime.ticks % kFileTicksPerSecond) * 100;
  return true;
}

bool XpFileTimeFromUnix(std::int64_t seconds, std::int32_t nanoseconds, XpFILETIME& fileTime) {
  // The lower bound keeps the sum below from going negative before the unsigned cast, and the
  // upper bound keeps it from overflowing.
  if (nanoseconds < 0 || nanoseconds >= 1000000000 || seconds < -kFileTimeEpochOffset ||
      seconds > std::numeric_limits<std::int64_t>::max() - kFileTimeEpochOffset) {
    return false;
  }
  std::uint64_t since1601 = static_cast<std::uint64_t>(seconds + kFileTimeEpochOffset);
  // Leaves room for the largest sub-second part, 999999999 / 100 = 9999999 ticks, so the sum below
  // cannot wrap.
  if (since1601 > (std::numeric_limits<std::uint64_t>::max() - 9999999) / kFileTicksPerSecond) return false;
  // Anything finer than a tick is dropped: 250 nanoseconds become 2 ticks.
  fileTime.ticks = since1601 * kFileTicksPerSecond + static_cast<std::uint64_t>(nanoseconds) / 100;
  return true;
}
