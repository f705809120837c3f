#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "DownloaderUi.h"
#include "MainProcess.h"

// The dialog window as the dialog's logic drives it. Every call comes on the UI thread except
// PostToUiThread, which any thread may call.
// The dialog's icon resource.
constexpr int kDialogIcon = 128;

class IProgressView {
 public:
  virtual ~IProgressView() = default;
  virtual void SetTitle(const std::u16string& text) = 0;
  // The icon resource shown as the window's big and small icon.
  virtual void SetIcon(int iconId) = 0;
  virtual void SetStatusText(const std::u16string& text) = 0;
  virtual void SetCancelText(const std::u16string& text) = 0;
  virtual void SetProgress(std::int32_t range, std::int32_t position) = 0;
  virtual void Centre() = 0;
  virtual void StartTimer(int milliseconds) = 0;
  virtual void StopTimer() = 0;
  // Ends the modal run with the result; the window is destroyed afterwards.
  virtual void EndDialog(int result) = 0;
  // Runs the task on the UI thread soon; dropped when the window has gone.
  virtual void PostToUiThread(std::function<void()> task) = 0;
  // The owner handle of the dialog's own boxes.
  virtual DownloaderWindow GetWindow() = 0;
};

// Keeps the machine from sleeping while held.
class IKeepAwake {
 public:
  virtual ~IKeepAwake() = default;
  virtual bool Acquire() = 0;
  virtual void Release() = 0;
};

// Suspend queries and their answers.
constexpr std::uint32_t PBT_APMQUERYSUSPEND = 0;
constexpr std::uintptr_t BROADCAST_QUERY_DENY = 0x424D5144;

// The progress dialog's logic: what each message, button and timer does.
class ProgressDlg : public IMainProcessHost {
 public:
  ProgressDlg(UpdateInfo* info, IDownloaderLauncher* launcher, IKeepAwake* keepAwake);
  ~ProgressDlg() override;
  ProgressDlg(const ProgressDlg&) = delete;
  ProgressDlg& operator=(const ProgressDlg&) = delete;

  // The caption of the dialog and of its boxes (text 10001).
  const std::u16string& GetCaption() const { return m_caption; }

  void OnInitDialog(IProgressView* view);
  void OnTimer(int id);
  void OnCancel();
  // The job's final command.
  void OnFinished();
  // False refuses the end of the session.
  bool OnQueryEndSession();
  void OnEndSession(bool ending);
  std::uintptr_t OnPowerBroadcast(std::uint32_t event, std::uintptr_t data);
  int OnErrorPrompt(HRESULT code);
  void OnDestroy();

  int RequestErrorPrompt(HRESULT code) override;
  void PostFinished() override;

  MainProcess* GetJob() { return m_job.get(); }

 private:
  void ServePrompt();
  bool AskCancel();

  UpdateInfo* m_info;
  IDownloaderLauncher* m_launcher;
  IKeepAwake* m_keepAwake;
  IProgressView* m_view = nullptr;
  CriticalSection m_dialogLock;
  std::unique_ptr<MainProcess> m_job;
  std::u16string m_caption;
  std::int32_t m_shownPosition = 0;
  std::int32_t m_shownRange = 0;
  bool m_awake = false;
  bool m_timerRunning = false;

  // One prompt at a time travels from the worker to the UI thread.
  std::mutex m_promptLock;
  std::condition_variable m_promptAnswered;
  bool m_promptsClosed = false;
  bool m_promptPending = false;
  HRESULT m_promptCode = 0;
  int m_promptAnswer = 0;
};

constexpr int kProgressTimerId = 100;
constexpr int kProgressTimerPeriodMs = 100;
