#pragma once

#include <QObject>
#include <QPointer>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "DlgAbout.h"
#include "DlgProgress.h"
#include "IZovSettingsPage.h"
#include "IZovTrayCore.h"
#include "IZovTrayDialogs.h"
#include "ZovDialogView.h"

class QDialog;
class QSocketNotifier;
class QWidget;
class CDlgPinCode;
class QtAboutDialog;
class QtPinCodeDialog;
class QtProgressDialog;

// The user-interface thread's queue over the Qt event loop; jobs queued when it goes are dropped.
// Make it on the user-interface thread. The jobs pass under a mutex of ours and an eventfd wakes
// the loop, so that the hand-over is plain to a thread checker.
class QtUiQueue : public IZovUiQueue {
 public:
  QtUiQueue();
  ~QtUiQueue() override;
  void Post(std::function<void()> job) override;

 private:
  void RunPending();

  int wake_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::mutex lock_;
  std::deque<std::function<void()>> jobs_;
};

// The tray's dialogs as Qt windows. The settings calls go to the settings window; without one
// the settings close at once (settingsClosed runs, so that whoever waits for them goes on).
class QtTrayDialogs : public IZovTrayDialogs {
 public:
  // core and settings: not owned; settings may be null.
  QtTrayDialogs(IZovTrayCore& core, IZovSettingsWindow* settings, std::function<void()> settingsClosed = {});
  ~QtTrayDialogs() override;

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
  bool HasSettingsWindow() override;
  void ShowSettings(std::int32_t page) override;
  void ActivateSettings() override;
  void RefreshSettings() override;
  void ActivateProgramWindow() override;

  IZovUiQueue& GetUiQueue() { return queue_; }
  // The windows, for a look from outside (null when there is none).
  QWidget* GetProgressWindow();
  QWidget* GetAboutWindow();
  QWidget* GetPinCodeWindow();

 private:
  int RunModal(QDialog* dialog);

  IZovTrayCore& core_;
  IZovSettingsWindow* settings_;
  std::function<void()> settingsClosed_;
  QtUiQueue queue_;
  DlgProgress progress_;
  std::unique_ptr<QtProgressDialog> progressWindow_;
  DlgAbout about_;
  std::unique_ptr<QtAboutDialog> aboutWindow_;
  std::unique_ptr<CDlgPinCode> pin_;
  std::unique_ptr<QtPinCodeDialog> pinWindow_;
  QPointer<QDialog> modal_;
};

// The connection history, modal over parent: IDOK or IDCANCEL.
int ZovRunQtConnectionHistory(QWidget* parent, IZovTrayCore& core, IZovUiQueue& queue);
