#pragma once

#include <cstdint>

#include "IZovTrayCore.h"
#include "XpString.h"
#include "ZovDialogView.h"

// The PIN an unregistered console must enter to register, with a 300-second countdown. The tray
// creates it for event 22 and closes it on event 23 (which the countdown's end raises, reason 3).
class CDlgPinCode {
 public:
  static constexpr std::int32_t kCountdownSeconds = 300;
  static constexpr std::uint32_t kTimerCountdown = 1500;
  static constexpr std::uint32_t kTimerPeriodMs = 1000;
  static constexpr std::int32_t kReasonTimedOut = 3;
  static constexpr std::int32_t kControlPin = 1501;
  static constexpr std::int32_t kControlRemaining = 1503;
  static constexpr std::int32_t kControlNotice = 1504;
  static constexpr std::int32_t kControlConsole = 1506;
  static constexpr std::int32_t kControlDeviceLabel = 1507;
  static constexpr std::int32_t kControlInstruction = 1509;

  CDlgPinCode(IZovTrayCore& core, const XpString& consoleLabel, const XpString& pin)
      : core_(core), consoleLabel_(consoleLabel), pin_(pin) {}

  // The window was made: texts, the countdown at 300 and its timer, the window to the front.
  void OnInitDialog(IZovDialogView& view);
  void OnTimer(std::uint32_t id);
  void OnCancel();
  // The tray closes the dialog: the timer ends with the window.
  void OnDestroy();

  std::int32_t GetSecondsLeft() const { return secondsLeft_; }

 private:
  void ShowRemainingTime();

  IZovTrayCore& core_;
  XpString consoleLabel_;
  XpString pin_;
  IZovDialogView* view_ = nullptr;
  std::int32_t secondsLeft_ = kCountdownSeconds;
};
