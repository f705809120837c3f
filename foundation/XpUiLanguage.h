#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// The user-interface language of the programs (a Windows language id, LCID) and their string
// tables, compiled in from one text file per language (cmake/QlnStringTables.cmake).

struct XpStringTableEntry {
  std::int32_t id;
  const char16_t* text;
};

// One language's strings, sorted by id, stored under its resource language (9 for English).
struct XpStringTableLanguage {
  std::uint16_t resourceLanguage;
  const char* tag;  // the file's name: "de", "pt-BR"...
  std::span<const XpStringTableEntry> entries;
};

struct XpStringTable {
  std::span<const XpStringTableLanguage> languages;
};

// The resource language that serves an LCID (1031 -> 7, 1046 -> 1046...); 9 (English) for any LCID
// without one.
std::uint16_t XpResourceLanguageOfLcid(std::uint32_t lcid);

// The LCID of a POSIX locale name ("fr_FR.UTF-8" -> 1036, "pt_PT" -> 2070); 1033 when unknown.
std::uint16_t XpLocaleToLanguageId(std::string_view locale);

// The user's language: the locale of messages (LC_ALL, LC_MESSAGES, LANG, the first one set and not
// empty) as an LCID; 1033 when none is set.
std::uint16_t XpUserDefaultUiLanguage();

// The language's table, or null when the table has none for that resource language.
const XpStringTableLanguage* XpFindStringLanguage(const XpStringTable& table, std::uint16_t resourceLanguage);

// The text of an id in a resource language; English where that language has no table or lacks the
// id; null for an id English lacks too.
const char16_t* XpFindString(const XpStringTable& table, std::uint16_t resourceLanguage, std::int32_t id);
