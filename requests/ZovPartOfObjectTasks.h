#pragma once

#include <cstdint>

#include "IZofDBElement.h"
#include "XpSharedPtr.h"
#include "ZovTask.h"

// After a failed step: a gone volume or file answers 0x2013 (result 0x811A) instead of the
// particular file error. Shared by the part tasks.
XpResult ZovApplyVolumeRule(ZovTaskEvent& task, const XpSharedPtr<IZofDBElement>& element, XpResult result);

// Sends a byte range of a PC file to the console.
class ZovTaskEventSendPartOfObject : public ZovTaskEvent {
 public:
  using ZovTaskEvent::ZovTaskEvent;
  std::uint32_t GetType() override { return 20; }
  XpResult Execute() override;

 private:
  XpResult SendPart();
  XpSharedPtr<IZofDBElement> element_;
};

// Writes a byte range the console sends into a PC file created for it beforehand.
class ZovTaskEventGetPartOfObject : public ZovTaskEvent {
 public:
  using ZovTaskEvent::ZovTaskEvent;
  std::uint32_t GetType() override { return 22; }
  XpResult Execute() override;

 private:
  XpResult ReceivePart();
  XpSharedPtr<IZofDBElement> element_;
};
