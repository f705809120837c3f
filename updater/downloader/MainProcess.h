#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "DownloaderErrors.h"
#include "DownloaderPlatform.h"
#include "DownloaderUtil.h"
#include "XpdReader.h"

// The folder under the temporary folder that holds the installer (and a relocated updater).
constexpr const char16_t* kDownloaderTempFolderName = u"{EA73FE24-9ED9-4327-84AF-2E29115E6077}";
constexpr const char16_t* kInstallerFileName = u"QLNSetup.exe";

// Makes the folder anew, empty, mode 0700 and ours; false when something else holds its place
// (another user's entry, a link we cannot remove) or it cannot be made.
bool DownloaderMakePrivateFolder(const std::u16string& folder);
// When the folder is a directory, deletes its tree.
void DownloaderDeleteTempFolder(const std::u16string& folder);
// Adds 1 to "info_27" under the user's ConsoleInfo key (a missing value becomes 2); does nothing
// when the key does not exist.
void DownloaderCountLaunch();
// Starts the installer without arguments; counts the start. False when it could not be started.
bool DownloaderLaunchInstaller(IDownloaderLauncher& launcher, const std::u16string& path);

// What the job asks of its dialog; both are called on the worker thread.
class IMainProcessHost {
 public:
  virtual ~IMainProcessHost() = default;
  // Shows the error prompt on the UI thread and waits for it: 1 = retry, 0 = give up (also when
  // the dialog is going away).
  virtual int RequestErrorPrompt(HRESULT code) = 0;
  // The job is over: the dialog closes with result 1.
  virtual void PostFinished() = 0;
};

class IFileOpProgressObserver {
 public:
  virtual ~IFileOpProgressObserver() = default;
  virtual bool OnProgress(double percent) = 0;
};

// The installer download: synchronous, with the job's cancel flag and position over 90 points.
class DownloadInstaller {
 public:
  DownloadInstaller(const std::atomic<bool>* cancel, std::atomic<std::int32_t>* position)
      : m_cancel(cancel), m_position(position) {}
  virtual ~DownloadInstaller() = default;
  HRESULT Run(const std::u16string& url, const std::u16string& path);

 private:
  const std::atomic<bool>* m_cancel;
  std::atomic<std::int32_t>* m_position;
  std::int32_t m_span = 90;
};

// The install job: finds the installer URL, downloads, verifies and starts the installer on a
// worker thread of its own.
class MainProcess : public IFileOpProgressObserver {
 public:
  MainProcess(IMainProcessHost* host, CriticalSection* dialogLock, UpdateInfo* info, IDownloaderLauncher* launcher);
  ~MainProcess() override;
  MainProcess(const MainProcess&) = delete;
  MainProcess& operator=(const MainProcess&) = delete;

  bool Start();
  // Sets the cancel event and the cancel flag.
  void RequestCancel();
  bool IsInstallerAccepted();
  std::int32_t GetPosition();
  std::int32_t GetRange();
  void SetPosition(std::int32_t value);
  bool OnProgress(double percent) override;
  // Sets the cancel flag and joins the worker (the dialog answers its prompts with "give up").
  void WaitForWorker();

  // The steps of the job, run by the worker; public for tests that drive them on their own thread.
  void Install();

 private:
  void ThreadProc();
  int ReportError(HRESULT code);
  // Lets a question that the dialog shows under its lock be answered first; true when cancelled.
  bool Barrier();
  bool Cancelled() const { return m_cancel.load(); }

  IMainProcessHost* m_host;
  CriticalSection* m_dialogLock;
  UpdateInfo* m_info;
  IDownloaderLauncher* m_launcher;
  CriticalSection m_jobLock;
  std::atomic<bool> m_cancel{false};
  bool m_accepted = false;  // under the dialog lock
  std::atomic<std::int32_t> m_position{0};
  std::atomic<std::int32_t> m_range{0};
  std::thread m_worker;
};
