#pragma once

#include <cstdint>
#include <functional>

#include "XpString.h"

// The dialogs and the settings sheet that the tray drives, all on the user-interface thread.
class IZovTrayDialogs {
 public:
  virtual ~IZovTrayDialogs() = default;

  virtual bool CreateProgressDialog() = 0;
  virtual void DestroyProgressDialog() = 0;
  // 32775 show, 32776 progress (text and value), 32777 hide (the result).
  virtual void PostToProgressDialog(std::uint32_t message, std::int32_t value, const XpString& text) = 0;

  virtual bool CreateAboutDialog() = 0;
  virtual void DestroyAboutDialog() = 0;
  virtual void ShowAboutDialog() = 0;

  virtual void ShowPinCodeDialog(const XpString& label, const XpString& pin) = 0;
  virtual void ClosePinCodeDialog() = 0;

  // Modal; the dialog's answer (IDOK, IDCANCEL).
  virtual int RunConnectionGuide() = 0;
  virtual int RunWirelessIntroduction() = 0;

  virtual bool HasSettingsWindow() = 0;
  // Creates the sheet's window when it has none, selects the page, activates it.
  virtual void ShowSettings(std::int32_t page) = 0;
  virtual void ActivateSettings() = 0;
  virtual void RefreshSettings() = 0;
  // Activates the open modal dialog of the tray (the window titled "Quillon" that is not the
  // hidden one).
  virtual void ActivateProgramWindow() = 0;
};

// Until the dialogs land: each call writes a line to the text log and shows nothing; the modal
// dialogs answer IDCANCEL, and the settings sheet closes at once (settingsClosed runs, so that
// whoever waits for the sheet goes on).
class ZovTrayDialogStandIns : public IZovTrayDialogs {
 public:
  explicit ZovTrayDialogStandIns(std::function<void()> settingsClosed = {})
      : settingsClosed_(std::move(settingsClosed)) {}

  bool CreateProgressDialog() override;
  void DestroyProgressDialog() override;
  void PostToProgressDialog(std::uint32_t message, std::int32_t value, const XpString& text) override;
  bool CreateAboutDialog() override;
  void DestroyAboutDialog() override;
  void ShowAboutDialog() override;
  void ShowPinCodeDialog(const XpString& label, const XpString& pin) override;
  void ClosePinCodeDialog() override;
  int RunConnectionGuide() override;
  int RunWirelessIntroduction() override;
  bool HasSettingsWindow() override { return false; }
  void ShowSettings(std::int32_t page) override;
  void ActivateSettings() override {}
  void RefreshSettings() override {}
  void ActivateProgramWindow() override {}

 private:
  std::function<void()> settingsClosed_;
};
