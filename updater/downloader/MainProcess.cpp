/*
 * Runs the updater's install job on a worker thread: it settles the installer URL, checks that
 * such a program can start here, then downloads, verifies and launches it from a private folder.
 * Prompts go through the host, which answers from the UI thread. The cancel flag is polled between
 * steps, the dialog lock guards the accepted mark, and the job lock covers the progress accessors.
 * The worker must be joined before the object goes, since it uses the members throughout.
 */
#include "MainProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include "DownloaderSignature.h"
#include "DownloaderUi.h"
#include "InstallerPlatform.h"
#include "NetworkUtil.h"
#include "XpFileUtil.h"
#include "XpRegistry.h"
#include "XpTextConv.h"

namespace {

constexpr const char16_t* kConsoleInfoKey = u"SOFTWARE\\Vorn\\Quillon\\ConsoleInfo";
constexpr const char16_t* kLaunchCounter = u"info_27";

std::string Utf8(const std::u16string& text) { return XpUtf16ToUtf8(text.c_str()); }

// lstat doesn't follow links, so a link to a proper folder fails S_ISDIR. The 07777 mask takes in
// the setuid, setgid and sticky bits, so 01700 is refused as well.
bool IsOurPrivateFolder(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 07777) == 0700;
}

}  // namespace

bool DownloaderMakePrivateFolder(const std::u16string& folder) {
  // Trailing slashes must go: with one, lstat would look through a link to the folder behind it.
  // Install passes such a path. The size test keeps "/" itself.
  std::u16string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == u'/') trimmed.pop_back();
  const std::string path = Utf8(trimmed);
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    // Whatever is there goes, links as links; what we may not remove keeps its place from us.
    if (S_ISDIR(info.st_mode) && info.st_uid != ::geteuid()) return false;
    XpDeleteTree(XpString(std::u16string_view(trimmed)), true);
    // The delete's own result is not used; whether the name is gone decides.
    if (::lstat(path.c_str(), &info) == 0) return false;
  }
  // mkdir fails when the name exists, so an entry that appears after the check above is never
  // adopted.
  if (::mkdir(path.c_str(), 0700) != 0) return false;
  // The umask can take bits from mkdir's mode, for example 0277 leaves 0500; chmod sets the exact
  // mode that the last check demands.
  if (::chmod(path.c_str(), 0700) != 0) return false;
  return IsOurPrivateFolder(path);
}

void DownloaderDeleteTempFolder(const std::u16string& folder) {
  if (DownloaderIsDirectory(folder)) DownloaderDeleteTree(folder, true);
}

void DownloaderCountLaunch() {
  // The key is opened only when it exists; the updater never creates it.
  XpRegistry probe;
  if (probe.Open(XpString(kConsoleInfoKey), XpRegistry::kRootCurrentUser, XpRegistry::kAccessRead) != XP_S_OK) return;
  probe.Close();
  XpRegistry key;
  if (key.Open(XpString(kConsoleInfoKey), XpRegistry::kRootCurrentUser,
               XpRegistry::kAccessRead | XpRegistry::kAccessWrite) != XP_S_OK)
    return;
  // A stored 5 becomes 6.
  const std::uint32_t value =
      key.HasValue(XpString(kLaunchCounter)) ? key.ReadDword(XpString(kLaunchCounter), 1) + 1 : 2;
  key.WriteDword(value, XpString(kLaunchCounter));
}

bool DownloaderLaunchInstaller(IDownloaderLauncher& launcher, const std::u16string& path) {
  if (!launcher.Launch(path, {})) return false;
  DownloaderCountLaunch();
  return true;
}

HRESULT DownloadInstaller::Run(const std::u16string& url, const std::u16string& path) {
  CFileDownloader downloader(false);
  downloader.SetCancelFlag(m_cancel);
  downloader.SetProgress(m_position, m_span);
  return downloader.Download(&url, &path);
}

MainProcess::MainProcess(IMainProcessHost* host, CriticalSection* dialogLock, UpdateInfo* info,
                         IDownloaderLauncher* launcher)
    : m_host(host), m_dialogLock(dialogLock), m_info(info), m_launcher(launcher) {}

// Joining here matters twice: the worker uses this object, and destroying a joinable std::thread
// terminates the process.
MainProcess::~MainProcess() { WaitForWorker(); }

// std::thread throws when no thread can be created. After false, neither Install nor PostFinished
// has run.
bool MainProcess::Start() {
  try {
    m_worker = std::thread([this] { ThreadProc(); });
  } catch (...) {
    return false;
  }
  return true;
}

void MainProcess::ThreadProc() {
  Install();
  // Reached from every return in Install, so the host hears of the end after success, error and
  // cancel alike.
  m_host->PostFinished();
}

void MainProcess::RequestCancel() {
  if (auto cancel = DownloaderGetCancelEvent()) cancel->Set();
  m_cancel = true;
}

bool MainProcess::IsInstallerAccepted() {
  SingleLock lock(m_dialogLock);
  return m_accepted;
}

std::int32_t MainProcess::GetPosition() {
  SingleLock lock(m_jobLock);
  return m_position.load();
}

std::int32_t MainProcess::GetRange() {
  SingleLock lock(m_jobLock);
  return m_range.load();
}

void MainProcess::SetPosition(std::int32_t value) {
  SingleLock lock(m_jobLock);
  m_position = value;
}

bool MainProcess::OnProgress(double percent) {
  // The first 10 points belong to the steps before the download: 50 percent gives 10 + 45 = 55,
  // and 100 percent gives 100. The fraction is cut off.
  SetPosition(10 + static_cast<std::int32_t>(0.9 * percent));
  return false;
}

void MainProcess::WaitForWorker() {
  m_cancel = true;
  if (auto cancel = DownloaderGetCancelEvent()) cancel->Set();
  // A thread can't join itself, so a call on the worker only requests the cancel. Once joined, the
  // thread is no longer joinable and later calls pass through.
  if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id()) m_worker.join();
}

int MainProcess::ReportError(HRESULT code) { return m_host->RequestErrorPrompt(code); }

// The lock is dropped again before the caller prompts, because the prompt waits for the UI thread,
// which may need it.
bool MainProcess::Barrier() {
  { SingleLock lock(m_dialogLock); }
  return Cancelled();
}

void MainProcess::Install() {
  {
    SingleLock lock(m_jobLock);
    m_range = 100;
    m_position = 0;
  }
  if (XpGetModulePath().IsEmpty()) {
    if (!Barrier()) ReportError(DL_E_OWN_PATH);
    return;
  }
  const std::u16string temp = DownloaderGetTempPath();
  if (temp.empty()) {
    if (!Barrier()) ReportError(DL_E_NO_TEMP);
    return;
  }
  if (Cancelled()) return;

  if (m_info->IsInstallerUrlEmpty()) {
    for (;;) {
      const HRESULT checked = DownloaderCheckUpdate(*m_info);
      if (checked >= 0) break;
      if (Cancelled()) return;
      // The job's own prompt goes to the UI thread like every other.
      if (m_host->RequestErrorPrompt(checked) == 0) return;
    }
  }
  // A check can succeed and still bring no URL.
  if (m_info->IsInstallerUrlEmpty()) {
    // Nothing to install: say so rather than closing without a word.
    if (!Barrier()) ReportError(E_FAIL);
    return;
  }
  // An installer that cannot start here is not worth its download; what the URL calls it does not
  // matter, only the kind of program the signature check lets through.
  if (!DownloaderCheckInstallerRuns(kInstallerFileName)) {
    if (!Barrier()) ReportError(DL_E_INSTALLER_FOREIGN);
    return;
  }
  SetPosition(10);
  if (Cancelled()) return;

  const std::u16string folder = temp + kDownloaderTempFolderName + u"/";
  const std::u16string installer = folder + kInstallerFileName;
  if (!DownloaderMakePrivateFolder(folder)) {
    if (!Barrier()) ReportError(DL_E_NO_TEMP);
    return;
  }
  // Only a failed download is retried, into the same folder; a failed signature check ends the
  // job. Each break leads to the folder's deletion below, while the return after the launch skips
  // it because the installer runs from there.
  for (;;) {
    DownloadInstaller download(&m_cancel, &m_position);
    const HRESULT result = download.Run(m_info->GetInstallerUrl(), installer);
    if (result >= 0) {
      SetPosition(100);
      if (Cancelled()) break;
      if (DownloaderVerifyInstaller(installer)) {
        {
          // Waits while the dialog holds the lock for a question. The cancel test that follows
          // then sees a cancel given in the answer, before anything is started.
          SingleLock lock(m_dialogLock);
          m_accepted = true;
        }
        if (Cancelled()) break;
        // Only the checked file becomes runnable.
        ::chmod(Utf8(installer).c_str(), 0700);
        DownloaderLaunchInstaller(*m_launcher, installer);
        return;
      }
      if (!Barrier()) ReportError(DL_E_SIGNATURE);
      break;
    }
    // Cancel is tested before the prompt, so a user who has just cancelled isn't asked whether to
    // retry.
    if (Barrier()) break;
    if (ReportError(result) == 0) break;
  }
  DownloaderDeleteTempFolder(folder);
}
