#pragma once

#include <cstdint>

#include "XpString.h"

// Windows FILETIME: 100-nanosecond intervals since 1601-01-01 00:00 UTC. File-system code turns
// it into POSIX times with XpFileTimeToUnix / XpFileTimeFromUnix.
struct XpFILETIME {
  std::uint64_t ticks = 0;
};

// A date-time split into its parts; dayOfWeek 0 = Sunday.
struct XpDateTimeComponents {
  std::int32_t year = 0;
  std::int32_t month = 0;
  std::int32_t day = 0;
  std::int32_t hour = 0;
  std::int32_t minute = 0;
  std::int32_t second = 0;
  std::int32_t dayOfWeek = 0;
};

// Day number (days since 1899-12-30, fraction = time of day) to components, rounded to the
// nearest second; false outside 0100-01-01 .. 9999-12-31 23:59:59.
bool XpDayNumberToComponents(double dayNumber, XpDateTimeComponents& out);
// Components to day number; false for a part out of range (year 0..9999). Does not check the
// lower year limit: callers refuse years below 100 themselves.
bool XpComponentsToDayNumber(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                             std::int32_t minute, std::int32_t second, double& dayNumber);

class XpDateTimeSpan;

// A point in time held as an OLE Automation date plus a validity flag. By convention it holds
// local time; UtcToLocal, LocalToUtc, ToFileTime and ToTime64 cross to and from UTC.
class XpDateTime {
 public:
  static constexpr double kMinDayNumber = -657434.0;          // 0100-01-01 00:00:00
  static constexpr double kMaxDayNumber = 2958465.999988426;  // 9999-12-31 23:59:59

  XpDateTime() = default;
  explicit XpDateTime(double dayNumber);
  XpDateTime(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour, std::int32_t minute,
             std::int32_t second);
  // Parses "%04d%02d%02dT%02d%02d%02d" (time parts optional); invalid when it does not match.
  explicit XpDateTime(const XpString& compactText);
  // Calendar reading of a FILETIME, without time-zone conversion.
  explicit XpDateTime(XpFILETIME fileTime);
  XpDateTime(const XpDateTime&) = default;
  XpDateTime& operator=(const XpDateTime&) = default;
  virtual ~XpDateTime() = default;

  void Assign(const XpDateTime& other) { *this = other; }
  void SetDayNumber(double dayNumber);
  bool SetComponents(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour, std::int32_t minute,
                     std::int32_t second);

  // Local time of seconds since 1970-01-01 UTC.
  static XpDateTime FromTime64(std::int64_t t);
  static XpDateTime Now();

  double GetDayNumber() const { return dayNumber_; }
  bool IsValid() const { return valid_; }
  bool GetComponents(XpDateTimeComponents& out) const;
  bool GetComponents(std::int32_t& year, std::int32_t& month, std::int32_t& day, std::int32_t& hour,
                     std::int32_t& minute, std::int32_t& second, std::int32_t* dayOfWeek = nullptr) const;
  // Each gives -1 for an invalid date-time.
  std::int32_t GetYear() const;
  std::int32_t GetMonth() const;
  std::int32_t GetDay() const;
  std::int32_t GetHour() const;
  std::int32_t GetMinute() const;
  std::int32_t GetSecond() const;
  std::int32_t GetDayOfWeek() const;

  static XpDateTimeSpan Subtract(const XpDateTime& a, const XpDateTime& b);
  static XpDateTime AddSpan(const XpDateTime& date, double days);
  bool AddMinutes(std::int32_t minutes);
  bool SubtractMinutes(std::int32_t minutes);
  static bool IsLaterThan(const XpDateTime& a, const XpDateTime& b);
  static bool NotEquals(const XpDateTime& a, const XpDateTime& b);
  // a - b in whole seconds; false (and 0) when either is invalid.
  static bool DiffSeconds(const XpDateTime& a, const XpDateTime& b, std::int64_t& seconds);

  // Takes this date-time as UTC and replaces it by the local time of the current zone.
  bool UtcToLocal();
  // UTC date-time of a local one (the date's own daylight-saving rule); invalid on failure.
  static XpDateTime LocalToUtc(const XpDateTime& localDateTime);
  // UTC FILETIME of this local date-time; ticks 0 when it cannot be converted.
  XpFILETIME ToFileTime() const;
  // Seconds since 1970-01-01 UTC of this local date-time; -1 when it cannot be converted.
  std::int64_t ToTime64() const;

  // Reads year, month, day and optionally hour, minute, second with a scanf-style format of %d
  // conversions (widths allowed); false and unchanged when fewer than 3 or more than 6 match.
  bool Parse(const XpString& text, const XpString& format);
  // The user's short date; 24-hour time without marker; both joined by one blank.
  XpString FormatDate() const;
  XpString FormatTime() const;
  XpString Format() const;

 private:
  void Recompute() { valid_ = dayNumber_ >= kMinDayNumber && dayNumber_ <= kMaxDayNumber; }
  bool SetFromComponents(const XpDateTimeComponents& c);
  std::int32_t Component(std::int32_t XpDateTimeComponents::*field) const;

  double dayNumber_ = 0.0;
  bool valid_ = false;
};

// A difference of two date-times in days.
class XpDateTimeSpan {
 public:
  static constexpr double kMaxDays = 3615899.999988426;

  XpDateTimeSpan() = default;
  explicit XpDateTimeSpan(double days);
  explicit XpDateTimeSpan(std::int32_t seconds);
  XpDateTimeSpan(const XpDateTimeSpan&) = default;
  XpDateTimeSpan& operator=(const XpDateTimeSpan&) = default;
  virtual ~XpDateTimeSpan() = default;

  bool IsValid() const { return valid_; }
  double GetDays() const { return days_; }
  std::int32_t GetTotalHours() const;
  std::int32_t GetHours() const { return GetTotalHours() % 24; }
  std::int64_t GetTotalMinutes() const;
  std::int32_t GetMinutes() const { return static_cast<std::int32_t>(GetTotalMinutes() % 60); }
  // False unless both spans are valid.
  bool IsGreaterThan(const XpDateTimeSpan& other) const;

 private:
  bool valid_ = false;
  double days_ = 0.0;
};

// "20140305T081500" of the date-time as it stands; "" when invalid.
XpString XpDateTimeToCompactText(const XpDateTime& dateTime);
// ISO 8601 text of a UTC date-time in local time with the zone's offset ("Z" for UTC).
XpString XpDateTimeToIso8601(const XpDateTime& utcDateTime);
// "2014-03-01T00:00:00"; "" for a month outside 1..12 or a year outside 0..9999.
XpString XpMonthStartIso8601(std::int32_t month, std::int32_t year);

// FILETIME <-> POSIX seconds and nanoseconds; false when out of range.
bool XpFileTimeToUnix(XpFILETIME fileTime, std::int64_t& seconds, std::int32_t& nanoseconds);
bool XpFileTimeFromUnix(std::int64_t seconds, std::int32_t nanoseconds, XpFILETIME& fileTime);
