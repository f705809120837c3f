/*
 * Finds the tray's texts by id in the language of a replaceable LCID source. The source is asked
 * again on each load, so a language change shows at the next lookup.
 */
#include "ZovTrayStrings.h"

#include <mutex>

#include "XpUiLanguage.h"
#include "kZovTrayStringTables.h"

namespace {

std::mutex g_sourceLock;
std::function<std::int32_t()> g_lcidSource;

}  // namespace

std::int32_t ZovGetResourceLanguage(std::int32_t lcid) {
  return XpResourceLanguageOfLcid(static_cast<std::uint32_t>(lcid));
}

void ZovSetLcidSource(std::function<std::int32_t()> source) {
  std::lock_guard<std::mutex> hold(g_sourceLock);
  g_lcidSource = std::move(source);
}

std::int32_t ZovGetConfiguredLcid() {
  std::function<std::int32_t()> source;
  {
    std::lock_guard<std::mutex> hold(g_sourceLock);
    source = g_lcidSource;
  }
  // The copy is called after g_sourceLock is released, so a source may itself call
  // ZovSetLcidSource. Without one, 1033 (US English) applies.
  return source ? source() : 1033;
}

const XpStringTable& ZovTrayStringTables() { return kZovTrayStringTables; }

bool ZovLoadString(std::int32_t id, XpString& text) {
  const auto language = static_cast<std::uint16_t>(ZovGetResourceLanguage(ZovGetConfiguredLcid()));
  const char16_t* found = XpFindString(kZovTrayStringTables, language, id);
  // An id that is not found leaves text untouched.
  if (!found) return false;
  text = found;
  return true;
}

XpString ZovLoadString(std::int32_t id) {
  XpString text;
  ZovLoadString(id, text);
  return text;
}
