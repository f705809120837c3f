#pragma once

#include <cstdint>

#include "IZovRequestCoreServices.h"
#include "ZovResponseCodes.h"
#include "ZovTask.h"

constexpr std::uint32_t OPERATION_CODE_SEND_SETTING_INFO = 0x9523;
constexpr std::uint32_t OPERATION_CODE_GET_SETTING_INFO = 0x9524;

// The console names the account it is signed in with; the per-account folders follow it.
class ZovTaskEventGetSettingInfo : public ZovTaskEvent {
 public:
  ZovTaskEventGetSettingInfo(std::uint32_t eventCode, std::uint32_t requestId, std::uint32_t settingKind,
                             IZovRequestCoreServices* services)
      : ZovTaskEvent(eventCode, requestId), settingKind_(settingKind), services_(services) {}
  std::uint32_t GetType() override { return 28; }
  XpResult Execute() override;

 private:
  std::uint32_t settingKind_;
  IZovRequestCoreServices* services_;
};

// The console hands over its sign-in; the PC answers the account's details from a ticket.
class ZovTaskEventSendKvAccountInfo : public ZovTaskEvent {
 public:
  ZovTaskEventSendKvAccountInfo(std::uint32_t eventCode, std::uint32_t requestId, IZovRequestCoreServices* services)
      : ZovTaskEvent(eventCode, requestId), services_(services) {}
  std::uint32_t GetType() override { return 29; }
  XpResult Execute() override;

 private:
  XpResult RequestAccountInfo(const ZofXmlElement& account);
  IZovRequestCoreServices* services_;
};

// Reads the console's settingInfo document and finds its account element; sets the response on
// failure. minimumSize: the data must be longer than this.
XpResult ZovReadConsoleAccount(ZovTaskEvent& task, IZovRequestCoreServices* services, std::size_t minimumSize,
                               XpSharedPtr<ZofXmlElement>* root, XpSharedPtr<ZofXmlElement>* account);
