#include "MainProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "DownloaderStrings.h"
#include "DownloaderTestSupport.h"
#include "InstallerPlatform.h"
#include "NetworkUtil.h"
#include "ProgressDlg.h"
#include "XpRegistry.h"

namespace {

namespace fs = std::filesystem;

constexpr const char16_t* kConsoleInfo = u"SOFTWARE\\Vorn\\Quillon\\ConsoleInfo";

// The dialog window as the tests see it: posted tasks wait in a queue that the test's own
// "UI thread" (the test thread) runs.
class FakeView : public IProgressView {
 public:
  void SetTitle(const std::u16string& text) override { title = text; }
  void SetIcon(int id) override { icon = id; }
  void SetStatusText(const std::u16string& text) override { status = text; }
  void SetCancelText(const std::u16string&) override {}
  void SetProgress(std::int32_t r, std::int32_t p) override {
    range = r;
    position = p;
  }
  void Centre() override {}
  void StartTimer(int) override {}
  void StopTimer() override {}
  void EndDialog(int r) override { result = r; }
  // Only queues the task and wakes the waiting loop. The task runs later, on the thread that is
  // inside RunUntilEnded, so the queue is guarded by the lock.
  void PostToUiThread(std::function<void()> task) override {
    std::lock_guard<std::mutex> guard(lock);
    tasks.push_back(std::move(task));
    posted.notify_all();
  }
  DownloaderWindow GetWindow() override { return this; }

  // Runs posted tasks and the timer until the dialog ends (bounded).
  bool RunUntilEnded(ProgressDlg& dialog, const std::function<void()>& eachTick = {}) {
    // The limit turns a dialog that never ends into a false return instead of a test run that
    // hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Zero stands for "still open", so the loop notices only a dialog that ends with another
    // number.
    while (result == 0 && std::chrono::steady_clock::now() < deadline) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate catches a task posted before the wait began. The 20 ms limit keeps the
        // timer ticking while no task arrives.
        posted.wait_for(guard, std::chrono::milliseconds(20), [this] { return !tasks.empty(); });
        if (!tasks.empty()) {
          task = std::move(tasks.front());
          tasks.pop_front();
        }
      }
      // Runs after the guard's block has closed: a task that posts another one would otherwise
      // block on the same mutex.
      if (task) task();
      // StartTimer does nothing in this view, so the ticks come from here. The pass in which a
      // task ends the dialog still ticks once more.
      dialog.OnTimer(kProgressTimerId);
      if (eachTick) eachTick();
    }
    return result != 0;
  }

  std::u16string title, status;
  int icon = 0;
  // -1 means that no progress was reported yet, which 0 could not tell apart from a real position.
  std::int32_t range = -1, position = -1;
  int result = 0;
  std::mutex lock;
  std::condition_variable posted;
  std::deque<std::function<void()>> tasks;
};

class MainProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the possible skip, because googletest still calls TearDown after a skipped SetUp
    // and TearDown uses this pointer.
    world_ = &DownloaderTestWorld::Get();
    if (!world_->pkiMade) GTEST_SKIP() << "openssl or osslsigncode could not make the test signatures";
    folder_ = world_->temp + "/{EA73FE24-9ED9-4327-84AF-2E29115E6077}";
    // The download is stored under this name whatever the URL calls it: good.exe and the
    // extensionless QLNSetup route both end up here.
    installer_ = folder_ + "/QLNSetup.exe";
    std::error_code ignored;
    // A run that starts the installer leaves its folder behind, so an earlier test's folder must
    // go before the absence checks can mean anything.
    fs::remove_all(folder_, ignored);
    world_->ServeFile("installer/good.exe", world_->good);
    world_->ServeFile("installer/tampered.exe", world_->tampered);
    DownloaderSetConnectivityTestForTesting([](bool& connected) {
      connected = true;
      return S_OK;
    });
    // A system that runs PE programs, unless a test takes the handler away.
    binfmt_.Write("wine", BinfmtFolder::kPeHandler);
    DownloaderSetBinfmtFolderForTesting(binfmt_.path());
    DownloaderCreateCancelEvent();
    // Tests start without the key, so its presence later shows that something in the test made it.
    DeleteConsoleInfo();
  }
  void TearDown() override {
    // The overrides are process-wide and would otherwise reach into the next test.
    DownloaderSetConnectivityTestForTesting(nullptr);
    DownloaderSetBinfmtFolderForTesting("");
    DownloaderCloseCancelEvent();
    world_->RemoveSettings();
  }

  static void DeleteConsoleInfo() {
    XpRegistry parent;
    if (parent.Open(u"SOFTWARE\\Vorn\\Quillon", XpRegistry::kRootCurrentUser,
                    XpRegistry::kAccessRead | XpRegistry::kAccessWrite) == XP_S_OK)
      parent.DeleteSubKey(u"ConsoleInfo");
  }
  static bool ConsoleInfoExists() {
    XpRegistry key;
    // Opens for reading only. Adding write access makes a missing key, which is how the counting
    // tests create it, and the check would then produce what it looks for.
    return key.Open(kConsoleInfo, XpRegistry::kRootCurrentUser, XpRegistry::kAccessRead) == XP_S_OK;
  }

  // Runs the dialog and its job over the info to the end.
  void RunJob(UpdateInfo& info, const std::function<void(ProgressDlg&, FakeView&)>& eachTick = {}) {
    ProgressDlg dialog(&info, &launcher_, nullptr);
    FakeView view;
    dialog.OnInitDialog(&view);
    EXPECT_EQ(view.title, u"Quillon");
    EXPECT_EQ(view.icon, 128);
    EXPECT_EQ(view.status, u"Downloading Quillon...");
    EXPECT_TRUE(view.RunUntilEnded(dialog, [&] {
      if (eachTick) eachTick(dialog, view);
    }));
    // The view is declared after the dialog and is destroyed first, so the dialog has to be shut
    // down here while its view is still alive.
    dialog.OnDestroy();
    result_ = view.result;
  }

  // One run of the dialog and its job over a route, with a UI and a launcher of its own.
  struct Outcome {
    int result;
    // Text ids of the message boxes shown, in order; empty when the run asked and reported
    // nothing.
    std::vector<int> texts;
    std::size_t starts;
  };
  Outcome RunRoute(const std::string& route) {
    Outcome outcome{};
    // The event a dialog's end has set belongs to that run.
    DownloaderCloseCancelEvent();
    DownloaderCreateCancelEvent();
    {
      ScopedUi scoped;
      RecordingLauncher launcher;
      UpdateInfo info = InfoFor(route);
      ProgressDlg dialog(&info, &launcher, nullptr);
      FakeView view;
      dialog.OnInitDialog(&view);
      EXPECT_TRUE(view.RunUntilEnded(dialog)) << route;
      dialog.OnDestroy();
      // Collected inside the block because the run's UI, launcher and view end with it.
      outcome = {view.result, scoped.ui.TextIds(), launcher.Starts().size()};
    }
    // Puts the fixture's UI back in force after the run's own one has gone out of scope.
    DownloaderSetUi(&scoped_.ui);
    return outcome;
  }

  UpdateInfo InfoFor(const std::string& route) {
    UpdateInfo info(u"", "", "", false);
    // With the URL set here the job has its download address from the start. The test that leaves
    // it empty has to serve a manifest instead.
    info.SetInstallerUrl(world_->WideUrl(route));
    return info;
  }

  const DownloaderTestWorld* world_ = nullptr;
  std::string folder_, installer_;
  BinfmtFolder binfmt_;
  RecordingLauncher launcher_;
  ScopedUi scoped_;
  int result_ = 0;
};

TEST_F(MainProcessTest, TwoFailuresThenRetryStartTheInstallerOnceAndCountIt) {
  {
    // Opening with write access makes the key. The launch counter does not make it, so without
    // this step there would be nothing to count in.
    XpRegistry key;
    ASSERT_EQ(key.Open(kConsoleInfo, XpRegistry::kRootCurrentUser, XpRegistry::kAccessRead | XpRegistry::kAccessWrite),
              XP_S_OK);
  }
  // One answer for each failure the route produces: two attempts fail, two prompts are answered
  // with retry, and the third attempt delivers the file.
  scoped_.ui.Answer({IDRETRY, IDRETRY});
  UpdateInfo info = InfoFor("/flaky/retry/2/installer/good.exe");
  RunJob(info);
  EXPECT_EQ(result_, 1);
  EXPECT_EQ(scoped_.ui.TextIds(), (std::vector<int>{IDS_NO_SERVER, IDS_NO_SERVER}));
  ASSERT_EQ(launcher_.Starts().size(), 1u);
  EXPECT_EQ(Narrow(launcher_.Starts()[0]), installer_);
  // cmp returns 0 only when both files are identical byte for byte.
  EXPECT_EQ(RunCommand("cmp '" + world_->good + "' '" + installer_ + "'"), 0);
  struct stat info2 {};
  ASSERT_EQ(stat(folder_.c_str(), &info2), 0);
  // The mask drops the file type bits. Mode 0700 keeps other users from listing the folder or
  // exchanging the installer in it.
  EXPECT_EQ(info2.st_mode & 0777, 0700u);
  XpRegistry key;
  ASSERT_EQ(key.Open(kConsoleInfo, XpRegistry::kRootCurrentUser, XpRegistry::kAccessRead), XP_S_OK);
  // The key was made without this value, and the single start is expected to leave 2 in it, not 1.
  EXPECT_EQ(key.ReadDword(u"info_27", 0), 2u);
}

TEST_F(MainProcessTest, LaunchCounterAddsOneAndNeverMakesTheKey) {
  // Called while the key is missing: the counter must leave it missing.
  DownloaderCountLaunch();
  EXPECT_FALSE(ConsoleInfoExists());
  {
    XpRegistry key;
    ASSERT_EQ(key.Open(kConsoleInfo, XpRegistry::kRootCurrentUser, XpRegistry::kAccessRead | XpRegistry::kAccessWrite),
              XP_S_OK);
    key.WriteDword(5, u"info_27");
  }
  DownloaderCountLaunch();
  XpRegistry key;
  ASSERT_EQ(key.Open(kConsoleInfo, XpRegistry::kRootCurrentUser, XpRegistry::kAccessRead), XP_S_OK);
  EXPECT_EQ(key.ReadDword(u"info_27", 0), 6u);
  // A start that fails is not counted.
  RecordingLauncher refusing(false);
  EXPECT_FALSE(DownloaderLaunchInstaller(refusing, u"/nowhere"));
  EXPECT_EQ(key.ReadDword(u"info_27", 0), 6u);
}

TEST_F(MainProcessTest, CancelDuringTheDownloadLeavesNoFolderAndNoPrompt) {
  // 2 << 20 is 2097152 bytes, enough on the slow route for the download to be still running when
  // the cancel comes.
  world_->Serve("installer/big.bin", std::string(2 << 20, 'b'));
  scoped_.ui.Answer({IDYES});
  UpdateInfo info = InfoFor("/slow/installer/big.bin");
  bool asked = false;
  RunJob(info, [&](ProgressDlg& dialog, FakeView& view) {
    // Waits until progress shows a download under way. The flag keeps later ticks from cancelling
    // again.
    if (!asked && view.position > 10) {
      asked = true;
      dialog.OnCancel();
    }
  });
  // A cancelled run ends with 2. The runs here that start the installer or report an error end
  // with 1, so 1 alone does not mean success.
  EXPECT_EQ(result_, 2);
  EXPECT_EQ(scoped_.ui.TextIds(), (std::vector<int>{IDS_CANCEL_QUESTION}));
  EXPECT_TRUE(launcher_.Starts().empty());
  EXPECT_FALSE(PathExists(folder_));
  EXPECT_FALSE(ConsoleInfoExists());
}

TEST_F(MainProcessTest, CancelAfterTheSignatureWasAcceptedStillStartsTheInstaller) {
  ProgressDlg* running = nullptr;
  // The launcher calls this hook at the launch itself, when the signature has already been
  // accepted, so the cancel arrives at exactly that moment. The hook needs the dialog's address,
  // which is why the test does not use RunJob.
  launcher_.onLaunch = [&] { running->OnCancel(); };
  UpdateInfo info = InfoFor("/files/installer/good.exe");
  ProgressDlg dialog(&info, &launcher_, nullptr);
  running = &dialog;
  FakeView view;
  dialog.OnInitDialog(&view);
  EXPECT_TRUE(view.RunUntilEnded(dialog));
  dialog.OnDestroy();
  EXPECT_EQ(view.result, 1);
  // The late cancel must not even raise the cancel question.
  EXPECT_TRUE(scoped_.ui.Boxes().empty());
  EXPECT_EQ(launcher_.Starts().size(), 1u);
  EXPECT_TRUE(dialog.OnQueryEndSession());
}

TEST_F(MainProcessTest, BadSignatureShowsTheErrorAndRemovesTheFolder) {
  UpdateInfo info = InfoFor("/files/installer/tampered.exe");
  RunJob(info);
  EXPECT_EQ(scoped_.ui.TextIds(), (std::vector<int>{IDS_ERROR}));
  EXPECT_TRUE(launcher_.Starts().empty());
  EXPECT_FALSE(PathExists(folder_));
}

// Whatever the URL calls the installer, only a signed PE program passes the check after the
// download, so only whether this system runs PE programs decides whether it is fetched.
TEST_F(MainProcessTest, AnInstallerIsNotDownloadedWhereNoHandlerRunsPeProgramsAndTheDialogSaysSo) {
  for (const char* route : {"installer/QLNSetup", "installer/QLNSetup.msi", "installer/qlnsetup.run"})
    world_->ServeFile(route, world_->good);
  // Removes the handler that SetUp wrote; from here on the system counts as unable to run PE
  // programs.
  fs::remove(binfmt_.path() + "/wine");
  for (const char* route : {"/files/installer/good.exe", "/files/installer/QLNSetup", "/files/installer/QLNSetup.msi",
                            "/files/installer/qlnsetup.run"}) {
    const Outcome outcome = RunRoute(route);
    EXPECT_EQ(outcome.result, 1) << route;
    EXPECT_EQ(outcome.texts, (std::vector<int>{IDS_INSTALLER_FOREIGN})) << route;
    EXPECT_EQ(outcome.starts, 0u) << route;
    // No folder at all shows that the refusal came before anything was prepared for a download.
    EXPECT_FALSE(PathExists(folder_)) << route;
  }
  EXPECT_EQ(Narrow(DownloaderLoadString(IDS_INSTALLER_FOREIGN)),
            "The installer of this update is made for another operating system and cannot run on this computer. "
            "Nothing was downloaded.");
}

TEST_F(MainProcessTest, WhereAHandlerRunsPeProgramsAnInstallerOfAnyNameIsFetchedAndOnlyASignedPeStarts) {
  // A Windows Installer package is no PE program: fetched, refused by the signature check.
  const std::string package = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(1024, '\0');
  world_->ServeFile("installer/QLNSetup", world_->good);
  world_->Serve("installer/package.msi", package);
  const struct {
    const char* route;
    std::vector<int> texts;
    bool started;
  } cases[] = {
      {"/files/installer/QLNSetup", {}, true},
      {"/files/installer/package.msi", {IDS_ERROR}, false},
  };
  for (const auto& c : cases) {
    const Outcome outcome = RunRoute(c.route);
    EXPECT_EQ(outcome.result, 1) << c.route;
    EXPECT_EQ(outcome.texts, c.texts) << c.route;
    EXPECT_EQ(outcome.starts, c.started ? 1u : 0u) << c.route;
    // The folder stays only when the installer was started from it; a refused download takes its
    // folder along.
    EXPECT_EQ(PathExists(folder_), c.started) << c.route;
    if (c.started) {
      EXPECT_EQ(RunCommand("cmp '" + world_->good + "' '" + installer_ + "'"), 0) << c.route;
    }
  }
}

TEST_F(MainProcessTest, NoInstallerUrlSaysSoInsteadOfClosingSilently) {
  // The section exists but has no C2_URI, so reading the manifest succeeds and still yields
  // nothing to download.
  world_->Serve("nouri/QLNVersion.xpd", "[QLNINST2]\n[QLNINST2/win6.1]\nC2_ProtocolVersion=1\n");
  world_->SetManifestBase(world_->Url("/files/nouri/"));
  UpdateInfo info(u"", "", "", false);
  RunJob(info);
  EXPECT_EQ(result_, 1);
  EXPECT_EQ(scoped_.ui.TextIds(), (std::vector<int>{IDS_ERROR}));
  EXPECT_TRUE(launcher_.Starts().empty());
}

TEST_F(MainProcessTest, APlantedLinkIsReplacedByAFreshFolderOfOurs) {
  const std::string elsewhere = world_->root + "/planted-target";
  fs::create_directories(elsewhere);
  // The link stands where the job expects its own folder. Following it would write the installer
  // into the other directory.
  fs::create_directory_symlink(elsewhere, folder_);
  UpdateInfo info = InfoFor("/files/installer/good.exe");
  RunJob(info);
  EXPECT_EQ(launcher_.Starts().size(), 1u);
  EXPECT_FALSE(fs::is_symlink(folder_));
  EXPECT_TRUE(PathExists(installer_));
  // An empty target proves that nothing was written through the link before it was replaced.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(MainProcessTest, AFolderOfAnotherUserIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  fs::create_directories(folder_);
  // The id only has to differ from that of the running user. The owner of a folder can exchange
  // its files at any time, so the job has to refuse it.
  ASSERT_EQ(chown(folder_.c_str(), 54321, 54321), 0);
  UpdateInfo info = InfoFor("/files/installer/good.exe");
  RunJob(info);
  EXPECT_EQ(scoped_.ui.TextIds(), (std::vector<int>{IDS_ERROR}));
  EXPECT_TRUE(launcher_.Starts().empty());
  EXPECT_FALSE(PathExists(installer_));
  ASSERT_EQ(chown(folder_.c_str(), 0, 0), 0);
}

TEST_F(MainProcessTest, ClosingTheDialogDuringAPromptAnswersGiveUpAndJoinsTheWorker) {
  UpdateInfo info = InfoFor("/status/404");
  {
    // The inner block ends the dialog and its view before the final checks.
    ProgressDlg dialog(&info, &launcher_, nullptr);
    FakeView view;
    dialog.OnInitDialog(&view);
    // Wait until the job asks; the prompt is never served.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(view.lock);
        // The first queued task is the job's prompt. It is left in the queue on purpose, so the
        // job stays waiting for an answer.
        if (!view.tasks.empty()) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Nobody will run the queued prompt, so closing has to release the waiting job itself;
    // otherwise the join would never return.
    dialog.OnDestroy();
  }
  EXPECT_TRUE(scoped_.ui.Boxes().empty());
  EXPECT_TRUE(launcher_.Starts().empty());
  EXPECT_FALSE(PathExists(folder_));
}

}  // namespace
