/*
 * Finds the updater's texts in compiled tables by id and language. The language chosen at start is
 * kept in one atomic, which the lookup by id alone reads on each call, so a later change affects
 * only texts loaded after it.
 */
#include "DownloaderStrings.h"

#include <atomic>

#include "XpUiLanguage.h"
#include "kDownloaderStringTables.h"

namespace {

std::atomic<std::uint16_t> g_uiLanguage{1033};

}  // namespace

void DownloaderSetUiLanguage(std::uint16_t language) { g_uiLanguage = language; }
std::uint16_t DownloaderGetUiLanguageId() { return g_uiLanguage; }

std::uint16_t DownloaderMapResourceLanguage(std::uint16_t uiLanguage) { return XpResourceLanguageOfLcid(uiLanguage); }

std::uint16_t DownloaderLocaleToLanguageId(const std::string& locale) { return XpLocaleToLanguageId(locale); }

std::u16string DownloaderLoadString(int id, std::uint16_t uiLanguage) {
  // XpFindString's null becomes an empty string.
  const char16_t* text = XpFindString(kDownloaderStringTables, DownloaderMapResourceLanguage(uiLanguage), id);
  return text ? std::u16string(text) : std::u16string();
}

const XpStringTable& DownloaderStringTables() { return kDownloaderStringTables; }

std::u16string DownloaderLoadString(int id) { return DownloaderLoadString(id, g_uiLanguage); }
