#pragma once

#include <cstdint>

// Calendar fields and microsecond ticks shared by the file layer and the promoters.

struct SysIoDateTime {
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint32_t microsecond = 0;
};

// Microseconds since 0001-01-01 00:00:00 in the proleptic Gregorian calendar.
using SysIoTick = uint64_t;

inline constexpr SysIoTick kSysIoTicksPerDay = 86400000000ULL;

inline constexpr uint32_t SYSIO_E_CALENDAR_ARGUMENT = 0x80251000;
inline constexpr uint32_t SYSIO_E_CALENDAR_FORMAT = 0x80251080;
inline constexpr uint32_t SYSIO_E_BAD_YEAR = 0x80251081;
inline constexpr uint32_t SYSIO_E_BAD_MONTH = 0x80251082;
inline constexpr uint32_t SYSIO_E_BAD_DAY = 0x80251083;
inline constexpr uint32_t SYSIO_E_BAD_HOUR = 0x80251084;
inline constexpr uint32_t SYSIO_E_BAD_MINUTE = 0x80251085;
inline constexpr uint32_t SYSIO_E_BAD_SECOND = 0x80251086;
inline constexpr uint32_t SYSIO_E_BAD_MICROSECOND = 0x80251087;

// 1 or 0, or SYSIO_E_BAD_YEAR for a year below 1.
uint32_t SysIoIsLeapYear(int year);
// Days of the month, SYSIO_E_BAD_MONTH, or the leap-year error.
uint32_t SysIoDaysInMonth(int year, int month);
uint32_t SysIoCheckDateTime(const SysIoDateTime& dateTime);

uint32_t SysIoTickToDateTime(SysIoTick tick, SysIoDateTime* out);
uint32_t SysIoDateTimeToTick(const SysIoDateTime& dateTime, SysIoTick* out);
SysIoDateTime SysIoDateTimeFromTick(SysIoTick tick);
// Invalid fields give 0.
SysIoTick SysIoTickFromDateTime(const SysIoDateTime& dateTime);

// Writes "YYYY-MM-DDThh:mm:ss.ffZ" and a terminating zero into a 24-byte buffer.
uint32_t SysIoFormatRfc3339(SysIoTick tick, char* out);
// The resulting tick is UTC; a text without a zone is taken as UTC.
uint32_t SysIoParseRfc3339(const char* text, SysIoTick* out);

uint32_t SysIoLocalTickToUtc(SysIoTick localTick, SysIoTick* out);
uint32_t SysIoTickAddMinutes(SysIoTick tick, int64_t minutes, SysIoTick* out);
// Current UTC time at millisecond precision.
void SysIoGetCurrentTime(SysIoDateTime* out);

// Tick of a POSIX time (seconds and nanoseconds since 1970-01-01 UTC), at millisecond precision.
SysIoTick SysIoTickFromUnixTime(int64_t seconds, int64_t nanoseconds);
