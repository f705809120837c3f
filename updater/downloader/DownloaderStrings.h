#pragma once

#include <cstdint>
#include <string>

#include "XpUiLanguage.h"

// Ids of the updater's string table.
constexpr int IDS_CANCEL_QUESTION = 10000;
constexpr int IDS_CAPTION = 10001;
constexpr int IDS_STATUS = 10002;
constexpr int IDS_ALREADY_INSTALLED = 10003;
constexpr int IDS_NO_SERVER = 10004;
constexpr int IDS_NO_INTERNET = 10005;
constexpr int IDS_ERROR = 10006;
constexpr int IDS_INSTALL = 10007;
constexpr int IDS_OPTIONAL_UPDATE = 10008;
constexpr int IDS_MANDATORY_UPDATE = 10009;
constexpr int IDS_BUTTON_CANCEL = 10010;
constexpr int IDS_BUTTON_NO = 10011;
constexpr int IDS_BUTTON_OK = 10012;
constexpr int IDS_BUTTON_YES = 10013;
constexpr int IDS_BUTTON_RETRY = 10014;
constexpr int IDS_PERCENT = 10016;
constexpr int IDS_INSTALLER_FOREIGN = 10017;

// The UI language (a Windows language id) chosen at start; 1033 until set.
void DownloaderSetUiLanguage(std::uint16_t language);
std::uint16_t DownloaderGetUiLanguageId();
// The resource language that serves a UI language (English, 9, for any other).
std::uint16_t DownloaderMapResourceLanguage(std::uint16_t uiLanguage);
// The Windows language id of a POSIX locale name ("fr_FR.UTF-8" -> 1036); 1033 when unknown.
std::uint16_t DownloaderLocaleToLanguageId(const std::string& locale);
// The text of an id in the UI language; English where no table for it is supplied; empty for an
// unknown id.
std::u16string DownloaderLoadString(int id);
std::u16string DownloaderLoadString(int id, std::uint16_t uiLanguage);
// The compiled tables of every language (translations/<tag>.txt), for a look from outside.
const XpStringTable& DownloaderStringTables();
