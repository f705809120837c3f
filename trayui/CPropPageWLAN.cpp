/*
 * Drives the network page: it fills the window's texts and console list, follows the switch and
 * deletes registered consoles. While a window is open the page observes the console store; each
 * notice is posted through PostToWindow with that window's token and becomes a list refresh or a
 * row removal. The switch's value stays in networkEnabled_ until ValidateChanges marks it as
 * changed and Commit writes it to the configuration. A deletion takes no such route:
 * OnDeleteClicked unregisters the console at once, so Cancel does not bring it back.
 */
#include "CPropPageWLAN.h"

#include <vector>

#include "ZovConfiguration.h"
#include "ZovFormatDeviceLabel.h"
#include "ZovTrayStrings.h"

namespace {

constexpr std::int32_t kIdsSwitch = 9007;
constexpr std::int32_t kIdsDescription = 9008;
constexpr std::int32_t kIdsDeleteConnected = 9020;
constexpr std::int32_t kIdsDeleteHeading = 9021;
constexpr std::int32_t kIdsDeleteButton = 9022;
constexpr std::int32_t kIdsDeviceColumn = 9023;
constexpr std::int32_t kIdsDeviceLabel = 9024;
constexpr std::int32_t kIdsSwitchOffTarq = 9003;
constexpr std::int32_t kIdsMacColumn = 9039;
constexpr std::int32_t kIdsMacLabel = 9040;
constexpr std::int32_t kIdsListLabel = 9051;
constexpr std::int32_t kIdsTrustedNetwork = 9069;
constexpr std::int32_t kIdsTitle = 9070;
constexpr std::int32_t kIdsSwitchOffTavrin = 9077;
constexpr std::int32_t kIdsIntroduction = 9012;
constexpr std::int32_t kTavrinDeviceClass = 1;
constexpr std::int32_t kMacDigits = 12;

bool IsHexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'f' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

int AskYesNo(ZovWindow owner, std::int32_t stringId) {
  return ZovMessageBox(owner, ZovLoadString(stringId), ZovLoadString(IDS_APP_NAME), MB_YESNO | MB_ICONWARNING);
}

}  // namespace

// The length test also keeps digits[i + 1] in range as the loop goes in steps of two. From
// 0a1b2c3d4e5f it makes 0A, then :1B, and ends with 0A:1B:2C:3D:4E:5F.
XpString ZovFormatMacAddress(const XpString& mac) {
  const std::u16string_view digits = mac.View();
  if (digits.size() != kMacDigits) return mac;
  for (char16_t c : digits)
    if (!IsHexDigit(c)) return mac;
  std::u16string text;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    if (i > 0) text += u':';
    text += Upper(digits[i]);
    text += Upper(digits[i + 1]);
  }
  return XpString(std::u16string_view(text));
}

// Clears the token as well, so a job still queued finds it false and does not touch the destroyed
// page.
CPropPageWLAN::~CPropPageWLAN() { OnWindowDestroyed(); }

XpString CPropPageWLAN::Title() const { return ZovLoadString(kIdsTitle); }

void CPropPageWLAN::OnInitialize() {
  // A window that was never reported gone stops observing now: the page observes once.
  StopObserving();
  if (!view_) return;
  networkSwitchChanged_ = false;
  view_->SetControlText(kControlSwitch, ZovLoadString(kIdsSwitch));
  XpString description = ZovLoadString(kIdsDescription);
  description += u"\r\n\r\n";
  description += ZovLoadString(kIdsTrustedNetwork);
  view_->SetControlText(kControlDescription, description);
  view_->SetControlText(kControlListLabel, ZovLoadString(kIdsListLabel));
  view_->SetControlText(kControlDelete, ZovLoadString(kIdsDeleteButton));
  view_->SetColumns(ZovLoadString(kIdsDeviceColumn), kDeviceColumnWidth, ZovLoadString(kIdsMacColumn), kMacColumnWidth);
  RefreshDeviceList();
  // The token has to exist before the page becomes an observer, because a notice may come on
  // another thread at once and copies window_.
  window_ = std::make_shared<bool>(true);
  core_.AddRegisteredDeviceCallback(this);
  // ValidateChanges compares the switch with this value to tell whether it has changed.
  initialNetworkEnabled_ = core_.IsWirelessCopyEnabled();
  networkEnabled_ = initialNetworkEnabled_ ? 1 : 0;
  view_->SetCheck(networkEnabled_ != 0);
  UpdateDialogControls();
}

void CPropPageWLAN::StopObserving() {
  if (!window_) return;
  // Once this returns no observer call runs, so none reads the token below.
  core_.RemoveRegisteredDeviceCallback(this);
  *window_ = false;
  window_.reset();
}

void CPropPageWLAN::OnWindowDestroyed() {
  StopObserving();
  view_ = nullptr;
}

void CPropPageWLAN::RefreshDeviceList() {
  if (!view_) return;
  view_->DeleteAllRows();
  std::vector<XpSharedPtr<ZovMtpDeviceInfo>> devices;
  if (core_.ListRegisteredDevices(devices) == 0) {
    for (const XpSharedPtr<ZovMtpDeviceInfo>& device : devices) {
      // The first row that cannot be added ends the filling; the consoles after it are left out.
      if (!view_->AddRow(ZovFormatDeviceLabel(device->type, device->name), ZovFormatMacAddress(device->mac),
                         device->id))
        break;
    }
  }
  UpdateDialogControls();
}

bool CPropPageWLAN::GetSelectedDeviceId(XpString& deviceId) {
  if (!view_) return false;
  for (std::int32_t row = view_->GetRowCount() - 1; row >= 0; --row) {
    if (view_->IsRowSelected(row)) {
      deviceId = view_->GetRowDeviceId(row);
      return true;
    }
  }
  return false;
}

std::int32_t CPropPageWLAN::FindDeviceRow(const XpString& deviceId) {
  if (!view_) return -1;
  for (std::int32_t row = view_->GetRowCount() - 1; row >= 0; --row)
    if (view_->GetRowDeviceId(row).View() == deviceId.View()) return row;
  return -1;
}

void CPropPageWLAN::UpdateDialogControls() {
  if (!view_) return;
  XpString selected;
  view_->EnableControl(kControlDelete, GetSelectedDeviceId(selected));
}

// Switching on is taken without a question. Switching off asks first if a console is connected
// over Wi-Fi and a console request is being processed; any answer but Yes puts networkEnabled_
// back to 1 and checks the box again.
void CPropPageWLAN::OnSwitchClicked(bool checked) {
  networkEnabled_ = checked ? 1 : 0;
  if (checked || !view_) return;
  if (!core_.IsConnectedByWiFi() || !core_.IsProcessingConsoleRequest()) return;
  XpString connected;
  std::int32_t deviceClass = 0;
  // If the connected console's id or class cannot be had, tavrin is false and the other text is
  // asked.
  const bool tavrin = core_.GetConnectedDeviceId(connected) && core_.GetDiscoveredDeviceClass(connected, deviceClass) &&
                      deviceClass == kTavrinDeviceClass;
  if (AskYesNo(view_->GetSheetWindow(), tavrin ? kIdsSwitchOffTavrin : kIdsSwitchOffTarq) == IDYES) return;
  networkEnabled_ = 1;
  if (view_) view_->SetCheck(true);
}

void CPropPageWLAN::OnDeleteClicked() {
  XpString deviceId;
  if (!GetSelectedDeviceId(deviceId)) return;
  ZovMtpDeviceInfo device;
  device.InitWithId(deviceId);
  // A non-zero result ends the deletion before any question and builds the list again from the
  // store.
  if (core_.FindRegisteredDevice(device) != 0) {
    RefreshDeviceList();
    return;
  }
  // The confirmation is modal, so the window may go while it is open; view_ is tested again before
  // its use below.
  if (view_->RunUnregisterConfirm(device) != IDOK || !view_) return;
  if (core_.IsConnectedDevice(deviceId) && core_.IsProcessingConsoleRequest() &&
      AskYesNo(view_->GetWindow(), kIdsDeleteConnected) != IDYES)
    return;
  // The row goes with the store's notice.
  core_.UnregisterDevice(deviceId);
}

bool CPropPageWLAN::ValidateChanges() {
  const bool enabled = networkEnabled_ != 0;
  // Ports are checked just for a switch from off to on; a switch that was on at opening passes.
  // With initialNetworkEnabled_ false, networkEnabled_ 1 and no ports, the page refuses and leaves
  // networkSwitchChanged_ as it was.
  if (enabled && !initialNetworkEnabled_ && !core_.ArePortsAvailable()) {
    ZovMessageBox(view_ ? view_->GetSheetWindow() : nullptr, ZovLoadString(IDS_PORTS_UNAVAILABLE),
                  ZovLoadString(IDS_APP_NAME), MB_ICONWARNING);
    core_.IncrementUsageCounter(kUsagePortsUnavailable);
    return false;
  }
  if (enabled != initialNetworkEnabled_) networkSwitchChanged_ = true;
  return true;
}

void CPropPageWLAN::Commit(ZovConfiguration& configuration) {
  if (!networkSwitchChanged_) return;
  configuration.SetWirelessCopyEnabled(networkEnabled_ != 0);
  networkSwitchChanged_ = false;
}

// The job holds its own share of the token, so it can read the flag after the page has let go of
// it. Each opening makes a new token: a job posted for an earlier window finds false and does
// nothing, even if the page has a new window by then.
void CPropPageWLAN::PostToWindow(void (CPropPageWLAN::*job)(const XpString&), const XpString& deviceId) {
  queue_.Post([this, job, window = window_, deviceId] {
    if (window && *window) (this->*job)(deviceId);
  });
}

void CPropPageWLAN::OnDeviceRegistered(const XpString& deviceId) { PostToWindow(&CPropPageWLAN::RefreshFor, deviceId); }

void CPropPageWLAN::OnRegisteredDeviceRemoved(const XpString& deviceId) {
  PostToWindow(&CPropPageWLAN::RemoveRowOf, deviceId);
}

void CPropPageWLAN::RemoveRowOf(const XpString& deviceId) {
  const std::int32_t row = FindDeviceRow(deviceId);
  // FindDeviceRow gives -1 without a view, so a row found here means view_ is set.
  if (row >= 0) view_->DeleteRow(row);
  UpdateDialogControls();
}

// device_ is a reference, so the caller's record has to live until these texts are set.
void CDlgUnregistConfirm::OnInitDialog(IZovDialogView& view) {
  view.SetCaption(ZovLoadString(IDS_APP_NAME));
  view.SetControlText(kControlHeading, ZovLoadString(kIdsDeleteHeading));
  view.SetControlText(kControlDeviceLabel, ZovLoadString(kIdsDeviceLabel));
  view.SetControlText(kControlMacLabel, ZovLoadString(kIdsMacLabel));
  view.SetControlText(kControlDevice, ZovFormatDeviceLabel(device_.type, device_.name));
  view.SetControlText(kControlMac, ZovFormatMacAddress(device_.mac));
  view.SetControlText(kControlOk, ZovLoadString(IDS_BUTTON_OK));
  view.SetControlText(kControlCancel, ZovLoadString(IDS_BUTTON_CANCEL));
}

void CDlgWirelessIntroduction::OnInitDialog(IZovDialogView& view) {
  view.SetCaption(ZovLoadString(IDS_APP_NAME));
  view.SetControlText(kControlText, ZovLoadString(kIdsIntroduction));
  view.SetControlText(kControlOk, ZovLoadString(kIdsTitle));
  view.SetControlText(kControlCancel, ZovLoadString(IDS_BUTTON_OK));
  // The setting is stored as the notice is filled, so it does not depend on which button ends it.
  core_.SaveWirelessCopySetting();
}
