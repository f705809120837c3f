#pragma once

#include <QDialog>
#include <QTimer>

#include "Logind.h"
#include "ProgressDlg.h"

class QLabel;
class QProgressBar;
class QPushButton;

// The progress dialog's window: widgets only; every decision is ProgressDlg's.
class ProgressDlgWindow : public QDialog, public IProgressView {
  Q_OBJECT

 public:
  explicit ProgressDlgWindow(ProgressDlg& logic);
  ~ProgressDlgWindow() override;

  void SetTitle(const std::u16string& text) override;
  void SetIcon(int iconId) override;
  void SetStatusText(const std::u16string& text) override;
  void SetCancelText(const std::u16string& text) override;
  void SetProgress(std::int32_t range, std::int32_t position) override;
  void Centre() override;
  void StartTimer(int milliseconds) override;
  void StopTimer() override;
  void EndDialog(int result) override;
  void PostToUiThread(std::function<void()> task) override;
  DownloaderWindow GetWindow() override { return static_cast<QWidget*>(this); }

  // Esc and the close box are the Cancel button.
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  ProgressDlg& m_logic;
  QLabel* m_status;
  QProgressBar* m_bar;
  QPushButton* m_cancel;
  QTimer m_timer;
  qln::logind::SessionWatcher m_session;
};

// The updater's icons: 128 is the program's icon (any other id none).
QIcon DownloaderIconImage(int iconId);

// The modal run of the dialog over the info; returns when it has closed.
void DownloaderShowProgressDialog(UpdateInfo& info, IDownloaderLauncher* launcher, IKeepAwake* keepAwake);
