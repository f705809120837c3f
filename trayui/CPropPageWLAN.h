#pragma once

#include <cstdint>

#include "IZovSettingsPage.h"
#include "IZovTrayCore.h"
#include "ZovDialogView.h"
#include "ZovRegisteredDeviceStore.h"

// A registered console's MAC as the page shows it: six upper-case pairs joined by colons. A
// stored text that is not 12 hexadecimal digits is shown as stored.
XpString ZovFormatMacAddress(const XpString& mac);

// The network page's window: the switch, the list of registered consoles (one row each, holding
// the console's id) and the delete button.
class IZovNetworkPageView : public IZovDialogView {
 public:
  virtual void SetCheck(bool checked) = 0;
  // The list's two columns, titled, with their widths in pixels.
  virtual void SetColumns(const XpString& first, std::int32_t firstWidth, const XpString& second,
                          std::int32_t secondWidth) = 0;
  virtual void DeleteAllRows() = 0;
  // False when the row could not be added.
  virtual bool AddRow(const XpString& label, const XpString& mac, const XpString& deviceId) = 0;
  virtual std::int32_t GetRowCount() = 0;
  virtual XpString GetRowDeviceId(std::int32_t row) = 0;
  virtual bool IsRowSelected(std::int32_t row) = 0;
  virtual void DeleteRow(std::int32_t row) = 0;
  // CDlgUnregistConfirm, modal, for the record: IDOK or IDCANCEL.
  virtual int RunUnregisterConfirm(const ZovMtpDeviceInfo& device) = 0;
  // The settings sheet's window, owner of some of the page's boxes.
  virtual ZovWindow GetSheetWindow() = 0;
};

// The settings sheet's network page: switches network connections and lists the consoles
// registered for them, with a delete button. The registered-console store calls it on any
// thread; it hands the refresh or the row removal to the user-interface thread and returns at
// once, so it never waits there while the store's lock is held. One object per sheet object;
// its window is made on every opening of the sheet.
class CPropPageWLAN : public IZovSettingsPage, public IZovMtpDeviceManagerCallback {
 public:
  static constexpr std::int32_t kControlSwitch = 1281;
  static constexpr std::int32_t kControlDescription = 1282;
  static constexpr std::int32_t kControlListLabel = 1283;
  static constexpr std::int32_t kControlList = 1284;
  static constexpr std::int32_t kControlDelete = 1285;
  static constexpr std::int32_t kDeviceColumnWidth = 260;
  static constexpr std::int32_t kMacColumnWidth = 250;
  static constexpr std::int32_t kUsagePortsUnavailable = 1006;

  CPropPageWLAN(IZovTrayCore& core, IZovUiQueue& queue) : core_(core), queue_(queue) {}
  ~CPropPageWLAN() override;

  // The widget made for an opening of the sheet binds itself before OnInitialize and unbinds
  // when it goes (which counts as OnWindowDestroyed), unless a later opening's widget has taken
  // the page since.
  void AttachView(IZovNetworkPageView* view) { view_ = view; }
  void DetachView(IZovNetworkPageView* view) {
    if (view_ == view) OnWindowDestroyed();
  }

  // IZovSettingsPage
  XpString Title() const override;
  void OnInitialize() override;
  bool ValidateChanges() override;
  void Commit(ZovConfiguration& configuration) override;
  // Cancel: the validated switch is dropped.
  void OnReset() override { networkSwitchChanged_ = false; }
  void OnWindowDestroyed() override;

  void RefreshDeviceList();
  // The first selected row's id, from the last row up; false when none is selected.
  bool GetSelectedDeviceId(XpString& deviceId);
  // The row holding exactly the id, from the last row up; -1 when none does.
  std::int32_t FindDeviceRow(const XpString& deviceId);

  // The update of the dialog controls (also on every change of the selection): the delete button
  // is enabled exactly while a row is selected.
  void UpdateDialogControls();

  // The widget's events.
  void OnSwitchClicked(bool checked);
  void OnDeleteClicked();

  // IZovMtpDeviceManagerCallback: any thread.
  void OnDeviceRegistered(const XpString& deviceId) override;
  void OnRegisteredDeviceRemoved(const XpString& deviceId) override;

  std::int32_t GetNetworkEnabled() const { return networkEnabled_; }
  bool IsNetworkSwitchChanged() const { return networkSwitchChanged_; }

 private:
  void StopObserving();
  // Runs the job on the user-interface thread while this opening's window exists.
  void PostToWindow(void (CPropPageWLAN::*job)(const XpString&), const XpString& deviceId);
  void RefreshFor(const XpString&) { RefreshDeviceList(); }
  void RemoveRowOf(const XpString& deviceId);

  IZovTrayCore& core_;
  IZovUiQueue& queue_;
  IZovNetworkPageView* view_ = nullptr;
  // Set and cleared on the user-interface thread while the page is no observer.
  ZovWindowToken window_;
  std::int32_t networkEnabled_ = 0;
  bool networkSwitchChanged_ = false;
  bool initialNetworkEnabled_ = false;
};

// The confirmation before a registered console is deleted.
class CDlgUnregistConfirm {
 public:
  static constexpr std::int32_t kControlHeading = 1511;
  static constexpr std::int32_t kControlDeviceLabel = 1512;
  static constexpr std::int32_t kControlMacLabel = 1513;
  static constexpr std::int32_t kControlMac = 1514;
  static constexpr std::int32_t kControlDevice = 1515;

  explicit CDlgUnregistConfirm(const ZovMtpDeviceInfo& device) : device_(device) {}
  void OnInitDialog(IZovDialogView& view);

 private:
  const ZovMtpDeviceInfo& device_;
};

// The notice the tray shows while network connections were never configured: it offers the
// network page (IDOK) and stores the network setting, which ends the offers.
class CDlgWirelessIntroduction {
 public:
  static constexpr std::int32_t kControlText = 1508;

  explicit CDlgWirelessIntroduction(IZovTrayCore& core) : core_(core) {}
  void OnInitDialog(IZovDialogView& view);

 private:
  IZovTrayCore& core_;
};
