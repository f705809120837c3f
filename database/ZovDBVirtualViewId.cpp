/*
 * Hands out negative ids for virtual views by key and converts date-times to and from the
 * database's text. The ids come from one shared map and counter, and a key keeps its id until the
 * reset. For dates, a fixed-width writer and reader handle the usual form, with Format and sscanf
 * taking over for the rest.
 */
#include "ZovDBVirtualViewId.h"

#include <cstdio>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

namespace {

struct VirtualIds {
  std::map<XpString, std::int64_t> byKey;
  std::int64_t counter = 0;
};

VirtualIds& Ids() {
  static VirtualIds ids;
  return ids;
}

// %04d sets a minimum width, so a year above 9999 keeps all its digits.
const char16_t kDateFormat[] = u"%04d-%02d-%02dT%02d:%02d:%02dZ";

}  // namespace

std::int64_t ZovDBGetVirtualViewId(const XpString& key) {
  VirtualIds& ids = Ids();
  auto found = ids.byKey.find(key);
  if (found != ids.byKey.end()) return found->second;
  // Counts down from zero: the first key gets -1, a second key -2, and asking for the first again
  // returns -1.
  const std::int64_t id = --ids.counter;
  ids.byKey.emplace(key, id);
  return id;
}

// Map and counter are reset together, or a new key could get an id still in use. Ids handed out
// earlier may afterwards stand for other keys.
void ZovDBResetVirtualViewIds() {
  Ids().byKey.clear();
  Ids().counter = 0;
}

std::int64_t ZovDBVirtualViewIdOfName(const XpString& name) { return ZovDBGetVirtualViewId(name); }

std::int64_t ZovDBVirtualViewIdOfChild(const XpString& name, std::int64_t parentId) {
  XpString key;
  // The parent is part of the key, so equal names under different parents get different ids:
  // "Jazz" under -3 is looked up as "Jazz<-3>".
  key.Format(u"%s<%lld>", name.GetBuffer(), static_cast<long long>(parentId));
  return ZovDBGetVirtualViewId(key);
}

XpDateTime ZovDBDateTimeFromText(const XpString& text) { return ZovDBDateTimeFromText(text.ToUtf8()); }

XpDateTime ZovDBDateTimeFromText(std::string_view text) {
  // All six fields are required (a bare date is not a database date text); what follows them is
  // not read.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Listings read one date per row: the form the database writes is read without the scanner.
  const auto digits = [&](std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  // The size test comes first and guards the indexing. A field that fails may leave earlier ones
  // set, but the scanner then overwrites all six or the function throws. "2024-3-5T7:8:9" takes
  // that slower way.
  const bool canonical = text.size() >= 19 && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' &&
                         text[16] == ':' && (year = digits(0, 4)) >= 0 && (month = digits(5, 2)) >= 0 &&
                         (day = digits(8, 2)) >= 0 && (hour = digits(11, 2)) >= 0 && (minute = digits(14, 2)) >= 0 &&
                         (second = digits(17, 2)) >= 0;
  // The copy supplies the terminating null that sscanf needs and a string_view may lack.
  if (!canonical && std::sscanf(std::string(text).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour,
                                &minute, &second) < 6) {
    throw std::invalid_argument("InvalidArgumentException");
  }
  XpDateTime dateTime(year, month, day, hour, minute, second);
  if (!dateTime.IsValid()) throw std::invalid_argument("InvalidArgumentException");
  return dateTime;
}

// Writes 20 characters with no terminating null, so out must have room for them. On a return of 0
// it may be partly written.
std::size_t ZovDBDateTimeToAscii(const XpDateTime& dateTime, char* out) {
  std::int32_t year, month, day, hour, minute, second;
  if (!dateTime.IsValid() || !dateTime.GetComponents(year, month, day, hour, minute, second)) return 0;
  const std::int32_t fields[] = {year, month, day, hour, minute, second};
  const char after[] = {'-', '-', 'T', ':', ':', 'Z'};
  std::size_t at = 0;
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    const std::int32_t width = i == 0 ? 4 : 2;
    if (fields[i] < 0 || fields[i] >= (i == 0 ? 10000 : 100)) return 0;
    // Fills each field from its last digit back, which pads with zeros: 7 in two places gives
    // "07".
    for (std::int32_t digit = width - 1, value = fields[i]; digit >= 0; --digit, value /= 10) {
      out[at + static_cast<std::size_t>(digit)] = static_cast<char>('0' + value % 10);
    }
    at += static_cast<std::size_t>(width);
    out[at++] = after[i];
  }
  return at;
}

XpString ZovDBDateTimeToText(const XpDateTime& dateTime) {
  char ascii[kZovDBDateTextSize];
  const std::size_t length = ZovDBDateTimeToAscii(dateTime, ascii);
  if (length > 0) {
    char16_t wide[kZovDBDateTextSize];
    for (std::size_t i = 0; i < length; ++i) wide[i] = static_cast<char16_t>(ascii[i]);
    return XpString(wide, static_cast<std::int32_t>(length));
  }
  std::int32_t year, month, day, hour, minute, second;
  // Reached for an invalid date-time or for a field too wide for the fixed form; only the first
  // throws.
  if (!dateTime.IsValid() || !dateTime.GetComponents(year, month, day, hour, minute, second)) {
    throw std::invalid_argument("InvalidArgumentException");
  }
  XpString text;
  text.Format(kDateFormat, year, month, day, hour, minute, second);
  return text;
}
