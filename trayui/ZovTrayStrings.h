#pragma once

#include <cstdint>
#include <functional>

#include "XpString.h"
#include "XpUiLanguage.h"

// Ids of the tray's user-interface strings.
enum ZovStringId : std::int32_t {
  IDS_VERSION_INFORMATION_MENU = 9000,
  IDS_PIN_NOTICE = 9004,
  IDS_EXIT_QUESTION = 9005,
  IDS_EXIT_QUESTION_BUSY = 9006,
  IDS_CONNECTED_TOOLTIP = 9013,
  IDS_APP_NAME = 9016,
  IDS_STARTED = 9017,
  IDS_TWO_CONSOLES = 9027,
  IDS_SHUTDOWN_REASON = 9029,
  IDS_ERROR = 9030,
  IDS_PORTS_UNAVAILABLE = 9031,
  IDS_REGISTRATION_FAILED = 9032,
  IDS_CONNECTED_LOG = 9036,
  IDS_REGISTERED_LOG = 9037,
  IDS_CREATE_DATABASE_QUESTION = 9042,
  IDS_CONNECTED_NOTICE = 9044,
  IDS_DISCONNECTED_NOTICE = 9045,
  IDS_REBUILD_NEEDED = 9048,
  IDS_UPDATING_DATABASE = 9057,
  IDS_BUTTON_CANCEL = 9061,
  IDS_EXIT_MENU = 9062,
  IDS_BUTTON_NO = 9063,
  IDS_BUTTON_OK = 9064,
  IDS_BUTTON_RETRY = 9066,
  IDS_SETTINGS_MENU = 9067,
  IDS_BUTTON_YES = 9068,
  IDS_CONNECTED_TOOLTIP_UNNAMED = 9071,
  IDS_CONNECTED_LOG_UNNAMED = 9072,
  IDS_CONNECTED_NOTICE_UNNAMED = 9073,
  IDS_DISCONNECTED_NOTICE_UNNAMED = 9074,
  IDS_REGISTRATION_FAILED_TAVRIN = 9080,
};

// The resource language that serves a configured LCID; 9 (English) for any LCID without one.
std::int32_t ZovGetResourceLanguage(std::int32_t lcid);

// The compiled tables of every language, for a look from outside.
const XpStringTable& ZovTrayStringTables();

// Where the configured LCID comes from (the configuration's, under its lock); none reads 1033.
void ZovSetLcidSource(std::function<std::int32_t()> source);
std::int32_t ZovGetConfiguredLcid();

// The text of a string id in the configured language (trayui/translations/<tag>.txt, compiled in);
// English for an LCID without a table and for an id a table lacks. False for an id that has no
// string (9009, 9049, anything outside 9000..9080); the text is then unchanged.
bool ZovLoadString(std::int32_t id, XpString& text);
// The text, or empty.
XpString ZovLoadString(std::int32_t id);
