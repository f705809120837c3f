#include "ZovDBVirtualViewId.h"

#include <cstdio>
#include <map>
#include <stdexcept>

namespace {

struct VirtualIds {
  std::map<XpString, std::int64_t> byKey;
  std::int64_t counter = 0;
};

VirtualIds& Ids() {
  static VirtualIds ids;
  return ids;
}

const char16_t kDateFormat[] = u"%04d-%02d-%02dT%02d:%02d:%02dZ";

}  // namespace

std::int64_t ZovDBGetVirtualViewId(const XpString& key) {
  VirtualIds& ids = Ids();
  auto found = ids.byKey.find(key);
  if (found != ids.byKey.end()) return found->second;
  const std::int64_t id = --ids.counter;
  ids.byKey.emplace(key, id);
  return id;
}

void ZovDBResetVirtualViewIds() {
  Ids().byKey.clear();
  Ids().counter = 0;
}

std::int64_t ZovDBVirtualViewIdOfName(const XpString& name) { return ZovDBGetVirtualViewId(name); }

std::int64_t ZovDBVirtualViewIdOfChild(const XpString& name, std::int64_t parentId) {
  XpString key;
  key.Format(u"%s<%lld>", name.GetBuffer(), static_cast<long long>(parentId));
  return ZovDBGetVirtualViewId(key);
}

XpDateTime ZovDBDateTimeFromText(const XpString& text) {
  // All six fields are required (a bare date is not a database date text); what follows them is
  // not read.
  int year, month, day, hour, minute, second;
  const int fields = std::sscanf(text.ToUtf8().c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour,
                                 &minute, &second);
  if (fields < 6) throw std::invalid_argument("InvalidArgumentException");
  XpDateTime dateTime(year, month, day, hour, minute, second);
  if (!dateTime.IsValid()) throw std::invalid_argument("InvalidArgumentException");
  return dateTime;
}

XpString ZovDBDateTimeToText(const XpDateTime& dateTime) {
  std::int32_t year, month, day, hour, minute, second;
  if (!dateTime.IsValid() || !dateTime.GetComponents(year, month, day, hour, minute, second)) {
    throw std::invalid_argument("InvalidArgumentException");
  }
  XpString text;
  text.Format(kDateFormat, year, month, day, hour, minute, second);
  return text;
}
