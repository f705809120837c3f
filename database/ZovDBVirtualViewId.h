#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "XpDateTime.h"
#include "XpString.h"

// Stable negative ids of the virtual views: a new key gets the next id from -1 down. Used on the
// database thread only, so nothing is locked.
std::int64_t ZovDBGetVirtualViewId(const XpString& key);
void ZovDBResetVirtualViewIds();
// The id of a view that exists once per parent object: key "%s<%lld>".
std::int64_t ZovDBVirtualViewIdOfName(const XpString& name);
std::int64_t ZovDBVirtualViewIdOfChild(const XpString& name, std::int64_t parentId);

// Date texts of the database ("%04d-%02d-%02dT%02d:%02d:%02dZ"; the "Z" is optional when read).
// Both throw std::invalid_argument("InvalidArgumentException") for a text or date-time that does
// not convert.
XpDateTime ZovDBDateTimeFromText(const XpString& text);
XpDateTime ZovDBDateTimeFromText(std::string_view text);
XpString ZovDBDateTimeToText(const XpDateTime& dateTime);
// The same text in ASCII into out (at least kZovDBDateTextSize bytes); its length, or 0 for a date
// whose fields do not fit the fixed widths (ZovDBDateTimeToText writes those).
constexpr std::size_t kZovDBDateTextSize = 20;
std::size_t ZovDBDateTimeToAscii(const XpDateTime& dateTime, char* out);
