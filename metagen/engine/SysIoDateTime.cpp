/*
 * Converts between calendar fields, a 64-bit count of microseconds and RFC 3339 text. Fields
 * become a tick only after passing the range check, while ticks are broken down into fields
 * without one. Functions that return uint32_t report 0 or a SYSIO_E_ code; the two helpers that
 * return their value directly drop that code. Parsing, local time and the system clock all end in
 * the same tick scale, so their results can be compared and shifted with plain integer arithmetic.
 */
#include "SysIoDateTime.h"

#include <ctime>

namespace {

// The first index is the leap flag, the second the month minus one: [1][1] is 29, February of a
// leap year.
constexpr uint16_t kDaysPerMonth[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Signed, so that a negative minute count multiplies to a negative shift.
constexpr int64_t kMicrosecondsPerMinute = 60000000LL;

bool IsLeap(int year) { return (year % 400 == 0) || (year % 4 == 0 && year % 100 != 0); }

// Days from 0001-01-01 to January 1 of the year.
int64_t DaysBeforeYear(int64_t year) {
  // Counts leap days with rounded-up divisions, then takes off the 366 that year 0 adds. Year 1
  // gives 1 + 1 + 365 - 1 - 366 = 0, and year 5 gives 1 + 2 + 1825 - 1 - 366 = 1461.
  return (year + 399) / 400 + (year + 3) / 4 + 365 * year - (year + 99) / 100 - 366;
}

// Stops at the first non-digit, which includes the terminating zero, and then leaves *value
// untouched.
bool ReadDigits(const char* text, int count, int* value) {
  int result = 0;
  for (int i = 0; i < count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  *value = result;
  return true;
}

}  // namespace

uint32_t SysIoIsLeapYear(int year) {
  if (year < 1) return SYSIO_E_BAD_YEAR;
  return IsLeap(year) ? 1 : 0;
}

uint32_t SysIoDaysInMonth(int year, int month) {
  if (month < 1 || month > 12) return SYSIO_E_BAD_MONTH;
  uint32_t leap = SysIoIsLeapYear(year);
  // The flag is 0 or 1 and the error code is far larger, so anything above 1 is passed on before
  // it could index the table.
  if (leap > 1) return leap;
  return kDaysPerMonth[leap][month - 1];
}

// Year and month must be checked before the day: SysIoDaysInMonth would otherwise return an error
// code, which as a number is larger than any day.
uint32_t SysIoCheckDateTime(const SysIoDateTime& dt) {
  if (dt.year < 1 || dt.year > 9999) return SYSIO_E_BAD_YEAR;
  if (dt.month < 1 || dt.month > 12) return SYSIO_E_BAD_MONTH;
  if (dt.day < 1 || dt.day > SysIoDaysInMonth(dt.year, dt.month)) return SYSIO_E_BAD_DAY;
  if (dt.hour > 23) return SYSIO_E_BAD_HOUR;
  if (dt.minute >= 60) return SYSIO_E_BAD_MINUTE;
  if (dt.second >= 60) return SYSIO_E_BAD_SECOND;
  if (dt.microsecond >= 1000000) return SYSIO_E_BAD_MICROSECOND;
  return 0;
}

uint32_t SysIoTickToDateTime(SysIoTick tick, SysIoDateTime* out) {
  if (out == nullptr) return SYSIO_E_CALENDAR_ARGUMENT;
  uint64_t days = tick / kSysIoTicksPerDay;
  uint64_t rest = tick % kSysIoTicksPerDay;
  out->microsecond = static_cast<uint32_t>(rest % 1000000);
  rest /= 1000000;
  out->second = static_cast<uint16_t>(rest % 60);
  rest /= 60;
  out->minute = static_cast<uint16_t>(rest % 60);
  out->hour = static_cast<uint16_t>(rest / 60);

  // A 400-year cycle has 146097 days, a century 36524 and a 4-year group 1461. Day 146096 divides
  // into 4 centuries and must be held at 3; it then yields 24 groups, 3 years and day index 365,
  // which is 31 December 400.
  uint64_t cycles400 = days / 146097;
  days %= 146097;
  uint64_t centuries = days / 36524;
  if (centuries == 4) centuries = 3;  // last day of a 400-year cycle
  days -= centuries * 36524;
  uint64_t cycles4 = days / 1461;
  days %= 1461;
  uint64_t years = days / 365;
  if (years == 4) years = 3;  // last day of a 4-year cycle
  days -= years * 365;
  uint64_t year = cycles400 * 400 + centuries * 100 + cycles4 * 4 + years + 1;

  const uint16_t* months = kDaysPerMonth[IsLeap(static_cast<int>(year)) ? 1 : 0];
  int month = 0;
  // The days left are zero-based. In a common year 59 becomes 28 after January and 0 after
  // February, giving 1 March.
  while (month < 11 && days >= months[month]) {
    days -= months[month];
    ++month;
  }
  out->year = static_cast<uint16_t>(year);
  out->month = static_cast<uint16_t>(month + 1);
  out->day = static_cast<uint16_t>(days + 1);
  return 0;
}

uint32_t SysIoDateTimeToTick(const SysIoDateTime& dt, SysIoTick* out) {
  uint32_t check = SysIoCheckDateTime(dt);
  if (check != 0) return check;
  if (out == nullptr) return SYSIO_E_CALENDAR_ARGUMENT;
  int64_t days = DaysBeforeYear(dt.year);
  const uint16_t* months = kDaysPerMonth[IsLeap(dt.year) ? 1 : 0];
  for (int m = 0; m < dt.month - 1; ++m) days += months[m];
  days += dt.day - 1;
  // For 1970-01-01 the 719162 days become 62135596800 seconds. The widening to 64 bits comes
  // first, so the products do not overflow.
  uint64_t seconds = ((static_cast<uint64_t>(days) * 24 + dt.hour) * 60 + dt.minute) * 60 + dt.second;
  *out = seconds * 1000000 + dt.microsecond;
  return 0;
}

SysIoDateTime SysIoDateTimeFromTick(SysIoTick tick) {
  SysIoDateTime result;
  // The conversion fails only on a null pointer, so its code can be dropped here.
  SysIoTickToDateTime(tick, &result);
  return result;
}

SysIoTick SysIoTickFromDateTime(const SysIoDateTime& dateTime) {
  SysIoTick tick = 0;
  // 0 is also the valid tick of 0001-01-01, so callers who must tell an error apart need
  // SysIoDateTimeToTick.
  if (SysIoDateTimeToTick(dateTime, &tick) != 0) return 0;
  return tick;
}

uint32_t SysIoFormatRfc3339(SysIoTick tick, char* out) {
  if (out == nullptr) return SYSIO_E_CALENDAR_ARGUMENT;
  SysIoDateTime dt = SysIoDateTimeFromTick(tick);
  auto two = [](char* at, unsigned value) {
    at[0] = static_cast<char>('0' + value / 10 % 10);
    at[1] = static_cast<char>('0' + value % 10);
  };
  out[0] = static_cast<char>('0' + dt.year / 1000 % 10);
  out[1] = static_cast<char>('0' + dt.year / 100 % 10);
  two(out + 2, dt.year % 100);
  out[4] = '-';
  two(out + 5, dt.month);
  out[7] = '-';
  two(out + 8, dt.day);
  out[10] = 'T';
  two(out + 11, dt.hour);
  out[13] = ':';
  two(out + 14, dt.minute);
  out[16] = ':';
  two(out + 17, dt.second);
  out[19] = '.';
  // Hundredths are cut off, not rounded: 129999 microseconds print as 12.
  two(out + 20, dt.microsecond / 10000);
  out[22] = 'Z';
  out[23] = '\0';
  return 0;
}

uint32_t SysIoParseRfc3339(const char* text, SysIoTick* out) {
  if (text == nullptr || out == nullptr) return SYSIO_E_CALENDAR_ARGUMENT;
  // Counting ends at 20 characters. At least 19 are required, so the fixed positions up to 18 can
  // be read below.
  size_t length = 0;
  while (text[length] != '\0' && length <= 19) ++length;
  if (length <= 18) return SYSIO_E_CALENDAR_ARGUMENT;

  SysIoDateTime dt;
  int year, month, day, hour, minute, second;
  if (!ReadDigits(text, 4, &year)) return SYSIO_E_BAD_YEAR;
  if (text[4] != '-') return SYSIO_E_CALENDAR_FORMAT;
  if (!ReadDigits(text + 5, 2, &month)) return SYSIO_E_BAD_MONTH;
  if (text[7] != '-') return SYSIO_E_CALENDAR_FORMAT;
  if (!ReadDigits(text + 8, 2, &day)) return SYSIO_E_BAD_DAY;
  if (text[10] != 'T') return SYSIO_E_CALENDAR_FORMAT;
  if (!ReadDigits(text + 11, 2, &hour)) return SYSIO_E_BAD_HOUR;
  if (text[13] != ':') return SYSIO_E_CALENDAR_FORMAT;
  if (!ReadDigits(text + 14, 2, &minute)) return SYSIO_E_BAD_MINUTE;
  if (text[16] != ':') return SYSIO_E_CALENDAR_FORMAT;
  if (!ReadDigits(text + 17, 2, &second)) return SYSIO_E_BAD_SECOND;
  dt.year = static_cast<uint16_t>(year);
  dt.month = static_cast<uint16_t>(month);
  dt.day = static_cast<uint16_t>(day);
  dt.hour = static_cast<uint16_t>(hour);
  dt.minute = static_cast<uint16_t>(minute);
  dt.second = static_cast<uint16_t>(second);

  int64_t offsetMinutes = 0;
  const char* rest = text + 19;
  if (*rest == '.') {
    ++rest;
    // The first digit is worth 100000 microseconds, so .5 gives 500000. After six digits the
    // weight is 0 and further digits add nothing.
    uint32_t weight = 100000;
    while (*rest >= '0' && *rest <= '9') {
      dt.microsecond += static_cast<uint32_t>(*rest - '0') * weight;
      weight /= 10;
      ++rest;
    }
  }
  if (*rest != '\0') {
    if (*rest == 'Z' || *rest == 'z') {
      offsetMinutes = 0;
    } else if (*rest == '+' || *rest == '-') {
      int zoneHour, zoneMinute;
      const char* zone = rest + 1;
      // Makes sure that all five characters of hh:mm exist before they are read by position.
      for (int i = 0; i < 5; ++i) {
        if (zone[i] == '\0') return SYSIO_E_CALENDAR_FORMAT;
      }
      if (!ReadDigits(zone, 2, &zoneHour) || zone[2] != ':' || !ReadDigits(zone + 3, 2, &zoneMinute)) {
        return SYSIO_E_CALENDAR_FORMAT;
      }
      offsetMinutes = zoneHour * 60 + zoneMinute;
      if (*rest == '-') offsetMinutes = -offsetMinutes;
    } else {
      return SYSIO_E_CALENDAR_FORMAT;
    }
  }

  // A leap second cannot be placed on the tick scale, so it is refused rather than guessed.
  SysIoTick tick = 0;
  uint32_t result = SysIoDateTimeToTick(dt, &tick);
  if (result != 0) return result;
  // The offset is subtracted to reach UTC: 12:00+02:00 becomes 10:00. A negative shift wraps in
  // unsigned arithmetic and so adds, while a positive one larger than the tick would fall before
  // year 1 and is refused.
  int64_t shift = offsetMinutes * kMicrosecondsPerMinute;
  if (shift > 0 && tick < static_cast<uint64_t>(shift)) return SYSIO_E_BAD_YEAR;
  *out = tick - static_cast<uint64_t>(shift);
  return 0;
}

// A negative count moves the tick back, because the unsigned addition wraps modulo 2^64.
uint32_t SysIoTickAddMinutes(SysIoTick tick, int64_t minutes, SysIoTick* out) {
  if (out == nullptr) return SYSIO_E_CALENDAR_ARGUMENT;
  *out = tick + static_cast<uint64_t>(minutes * kMicrosecondsPerMinute);
  return 0;
}

SysIoTick SysIoTickFromUnixTime(int64_t seconds, int64_t nanoseconds) {
  static const SysIoTick epoch = SysIoTickFromDateTime(SysIoDateTime{1970, 1, 1, 0, 0, 0, 0});
  // Nanoseconds are cut to whole milliseconds, so 1999999 becomes 1000 microseconds. Negative
  // seconds give ticks before 1970 through the same wrapping addition.
  int64_t micro = seconds * 1000000 + (nanoseconds / 1000000) * 1000;
  return epoch + static_cast<uint64_t>(micro);
}

uint32_t SysIoLocalTickToUtc(SysIoTick localTick, SysIoTick* out) {
  if (out == nullptr) return SYSIO_E_CALENDAR_ARGUMENT;
  SysIoDateTime dt = SysIoDateTimeFromTick(localTick);
  // std::tm counts years from 1900 and months from 0. It has no place for a fraction, so the
  // milliseconds are added back after the conversion.
  std::tm local{};
  local.tm_year = dt.year - 1900;
  local.tm_mon = dt.month - 1;
  local.tm_mday = dt.day;
  local.tm_hour = dt.hour;
  local.tm_min = dt.minute;
  local.tm_sec = dt.second;
  local.tm_isdst = -1;  // let the zone rules decide, so summer dates land on the right instant
  std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1) && local.tm_year != 69) {
    *out = localTick;
    return 0;
  }
  *out = SysIoTickFromUnixTime(seconds, static_cast<int64_t>(dt.microsecond / 1000) * 1000000);
  return 0;
}

void SysIoGetCurrentTime(SysIoDateTime* out) {
  if (out == nullptr) return;
  std::timespec now{};
  std::timespec_get(&now, TIME_UTC);
  *out = SysIoDateTimeFromTick(SysIoTickFromUnixTime(now.tv_sec, now.tv_nsec));
}
