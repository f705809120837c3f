#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "XpUiLanguage.h"

// What a translation must keep of its English text, for the tests of each program's string tables.
namespace string_table_checks {

// Placeholders ("%1", "%%"...) in the order they come; their order may differ between languages.
inline std::multiset<std::u16string> Placeholders(std::u16string_view text) {
  std::multiset<std::u16string> found;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != u'%' || at + 1 >= text.size()) continue;
    std::size_t end = at + 1;
    if (text[end] == u'%') ++end;
    else
      while (end < text.size() && text[end] >= u'0' && text[end] <= u'9') ++end;
    found.insert(std::u16string(text.substr(at, end - at)));
    at = end - 1;
  }
  return found;
}

inline std::size_t LineBreaks(std::u16string_view text) { return std::count(text.begin(), text.end(), u'\n'); }

// Accelerator marks: '&' not doubled.
inline std::size_t Accelerators(std::u16string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != u'&') continue;
    if (at + 1 < text.size() && text[at + 1] == u'&') ++at;
    else ++count;
  }
  return count;
}

// The faults of every language of a table against English: a missing or extra id, other
// placeholders, another number of line breaks or accelerators, a text left English that is not on
// the allow-list of (tag, id) pairs ("*" for every language).
inline std::vector<std::string> Faults(const XpStringTable& table,
                                       const std::set<std::pair<std::string, std::int32_t>>& mayEqualEnglish) {
  std::vector<std::string> faults;
  const XpStringTableLanguage* english = XpFindStringLanguage(table, 9);
  if (!english) return {"no English table"};
  for (const XpStringTableLanguage& language : table.languages) {
    const std::string tag = language.tag;
    auto fault = [&](std::int32_t id, const std::string& what) {
      faults.push_back(tag + " " + std::to_string(id) + ": " + what);
    };
    for (const XpStringTableEntry& entry : language.entries) {
      const auto match = std::find_if(english->entries.begin(), english->entries.end(),
                                      [&](const XpStringTableEntry& e) { return e.id == entry.id; });
      if (match == english->entries.end()) fault(entry.id, "an id English does not have");
    }
    for (const XpStringTableEntry& base : english->entries) {
      const auto match = std::find_if(language.entries.begin(), language.entries.end(),
                                      [&](const XpStringTableEntry& e) { return e.id == base.id; });
      if (match == language.entries.end()) {
        fault(base.id, "missing");
        continue;
      }
      const std::u16string_view text = match->text;
      const std::u16string_view source = base.text;
      if (Placeholders(text) != Placeholders(source)) fault(base.id, "other placeholders than English");
      if (LineBreaks(text) != LineBreaks(source)) fault(base.id, "another number of line breaks than English");
      if (Accelerators(source) > 0 ? Accelerators(text) != 1 : Accelerators(text) != 0)
        fault(base.id, "another number of & accelerators than English");
      if (language.resourceLanguage != 9 && text == source && !mayEqualEnglish.count({tag, base.id}) &&
          !mayEqualEnglish.count({"*", base.id}))
        fault(base.id, "left in English");
    }
  }
  return faults;
}

}  // namespace string_table_checks
