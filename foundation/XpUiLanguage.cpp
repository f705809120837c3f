/*
 * Works out the user's interface language from the environment and looks up texts in the
 * compiled-in string tables. A locale name becomes an LCID, the LCID becomes a resource language,
 * and that selects the table. The middle step matters: tables are stored under the resource
 * language, so German texts are found under 7, not 1031. Unknown input falls back to English at
 * each of these steps.
 */
#include "XpUiLanguage.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

struct ResourceRow {
  std::uint16_t lcid;
  std::uint16_t resource;
};

// LCIDs without a row, such as 1033 and 2057, end up at English.
constexpr ResourceRow kResourceLanguages[] = {
    {1028, 1028}, {1030, 1030}, {1031, 7},    {1034, 10},   {1035, 1035}, {1036, 12},
    {1040, 16},   {1041, 1041}, {1042, 1042}, {1043, 19},   {1044, 20},   {1045, 1045},
    {1046, 1046}, {1049, 1049}, {1053, 29},   {1055, 1055}, {2052, 2052}, {2070, 2070},
};

constexpr std::uint16_t kEnglish = 9;

struct LocaleRow {
  std::string_view name;  // language, or language_TERRITORY where the territory decides
  std::uint16_t lcid;
};

// Checked in order: a territory-specific row before its language's row.
constexpr LocaleRow kLocales[] = {
    {"zh_TW", 1028}, {"zh_HK", 1028}, {"zh", 2052},    {"da", 1030},    {"de", 1031}, {"es", 1034},
    {"fi", 1035},    {"fr", 1036},    {"it", 1040},    {"ja", 1041},    {"ko", 1042}, {"nl", 1043},
    {"nb", 1044},    {"no", 1044},    {"pl", 1045},    {"pt_PT", 2070}, {"pt", 1046}, {"ru", 1049},
    {"sv", 1053},    {"tr", 1055},    {"en_GB", 2057}, {"en", 1033},
};

}  // namespace

std::uint16_t XpResourceLanguageOfLcid(std::uint32_t lcid) {
  for (const ResourceRow& row : kResourceLanguages)
    if (row.lcid == lcid) return row.resource;
  return kEnglish;
}

std::uint16_t XpLocaleToLanguageId(std::string_view locale) {
  // Drops the encoding and modifier: "de_DE.UTF-8" becomes "de_DE". Without either, the whole name
  // is kept.
  const std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  for (const LocaleRow& row : kLocales) {
    if (name == row.name) return row.lcid;
    const bool languageOnly = row.name.find('_') == std::string_view::npos;
    // "fr_CA" matches the row "fr", but "fra" does not, because "_" must follow. The size test
    // comes first and keeps that index in range.
    if (languageOnly && name.size() > row.name.size() && name.substr(0, row.name.size()) == row.name &&
        name[row.name.size()] == '_')
      return row.lcid;
  }
  return 1033;
}

std::uint16_t XpUserDefaultUiLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // The first variable with a value decides, even if its locale is unknown: LC_ALL=C gives 1033
    // whatever LANG says.
    if (value && *value) return XpLocaleToLanguageId(value);
  }
  return 1033;
}

const XpStringTableLanguage* XpFindStringLanguage(const XpStringTable& table, std::uint16_t resourceLanguage) {
  for (const XpStringTableLanguage& language : table.languages)
    if (language.resourceLanguage == resourceLanguage) return &language;
  return nullptr;
}

namespace {

const char16_t* Lookup(const XpStringTableLanguage* language, std::int32_t id) {
  if (!language) return nullptr;
  // The binary search depends on the entries being sorted by id; an unsorted table would miss ids
  // that it holds.
  const auto found =
      std::lower_bound(language->entries.begin(), language->entries.end(), id,
                       [](const XpStringTableEntry& entry, std::int32_t wanted) { return entry.id < wanted; });
  return found != language->entries.end() && found->id == id ? found->text : nullptr;
}

}  // namespace

const char16_t* XpFindString(const XpStringTable& table, std::uint16_t resourceLanguage, std::int32_t id) {
  if (const char16_t* text = Lookup(XpFindStringLanguage(table, resourceLanguage), id)) return text;
  return Lookup(XpFindStringLanguage(table, kEnglish), id);
}
