/*
 * Shows a PIN beside the console's label and counts down the seconds it stays up. OnInitDialog
 * takes the view, fills in the texts and starts the timer; each tick lowers the count and redraws
 * it until the time is used up, which raises the end event. The view is borrowed until OnDestroy,
 * and ticks without it are ignored.
 */
#include "CDlgPinCode.h"

#include "ZovEventArgs.h"
#include "ZovTrayStrings.h"

namespace {

constexpr std::int32_t kIdsNotice = 9014;
constexpr std::int32_t kIdsDeviceLabel = 9024;
constexpr std::int32_t kIdsInstruction = 9025;
constexpr std::int32_t kIdsRemainingTime = 9052;
constexpr std::int32_t kIdsNoticeTavrin = 9078;
constexpr std::int32_t kIdsInstructionTavrin = 9079;
constexpr std::int32_t kTavrinDeviceClass = 1;

}  // namespace

void CDlgPinCode::OnInitDialog(IZovDialogView& view) {
  view_ = &view;
  view.SetCaption(ZovLoadString(IDS_APP_NAME));
  std::int32_t deviceClass = 0;
  // If the device class can't be read, the general texts are used.
  const bool tavrin = core_.GetPinTargetDeviceClass(deviceClass) && deviceClass == kTavrinDeviceClass;
  view.SetControlText(kControlNotice, ZovLoadString(tavrin ? kIdsNoticeTavrin : kIdsNotice));
  view.SetControlText(kControlInstruction, ZovLoadString(tavrin ? kIdsInstructionTavrin : kIdsInstruction));
  view.SetControlText(kControlCancel, ZovLoadString(IDS_BUTTON_CANCEL));
  view.SetControlText(kControlPin, pin_);
  view.SetControlText(kControlDeviceLabel, ZovLoadString(kIdsDeviceLabel));
  view.SetControlText(kControlConsole, consoleLabel_);
  secondsLeft_ = kCountdownSeconds;
  ShowRemainingTime();
  view.SetTimer(kTimerCountdown, kTimerPeriodMs);
  ZovForceForegroundWindow(view.GetWindow());
}

void CDlgPinCode::ShowRemainingTime() {
  if (view_)
    view_->SetControlText(kControlRemaining, ZovFormatNumberTemplate(ZovLoadString(kIdsRemainingTime), secondsLeft_));
}

void CDlgPinCode::OnTimer(std::uint32_t id) {
  // After expiry the count stays at -1, so a late tick can't raise the end event twice.
  if (id != kTimerCountdown || !view_ || secondsLeft_ < 0) return;
  if (--secondsLeft_ >= 0) {
    ShowRemainingTime();
    return;
  }
  // The display ends one second after 0 was shown; the tray closes the dialog for event 23.
  view_->KillTimer(kTimerCountdown);
  view_->EnableWindow(false);
  // Raised last, because the tray answers by closing the dialog, and OnDestroy clears view_.
  core_.RaiseEvent(ZovEventId::EndShowingPINCode, ZovEndShowingPINCodeEventArgs(kReasonTimedOut));
}

void CDlgPinCode::OnCancel() { core_.CancelPinCodeDisplay(); }

void CDlgPinCode::OnDestroy() {
  if (view_) view_->KillTimer(kTimerCountdown);
  view_ = nullptr;
}
