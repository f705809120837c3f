/*
 * Runs the tray application whole, with fakes in place of the display, the dialogs and the core.
 * StartRun puts one instance on a worker thread; the test thread then acts as a second instance or
 * as a client, and the two talk through the local endpoint in names_. What the instance did is
 * read from its exit code, the endpoint, the recorded message boxes and the state in core_ and
 * host_, which both threads share. Tests that need no running instance call the application
 * directly and hold the named locks themselves.
 */
#include "ZovTrayApplication.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "LocalEndpoint.h"
#include "LockHolder.h"
#include "NamedLock.h"
#include "Process.h"
#include "TrayTestDoubles.h"
#include "ZovTrayIcon.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A run of the tray without display on its own thread, its names private to the test.
class RunHost : public IZovTrayRunHost {
 public:
  IZovNotifyIconHost& GetIconHost() override { return icon; }
  IZovTrayDialogs& GetDialogs() override { return dialogs; }
  int RunMessageLoop(ZovTrayIcon& tray) override {
    running = true;
    return ZovRunPlainMessageLoop(tray);
  }
  FakeIconHost icon;
  FakeDialogs dialogs;
  // Atomic because the run's thread sets it while the test thread polls it. It is set just before
  // the loop is entered, so it tells a run that got this far from one that was turned away
  // earlier.
  std::atomic<bool> running{false};
};

class TrayApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qln-trayapp-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string; afterwards
    // pattern holds the name of the created directory.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    runtime_ = pattern;
    oldRuntime_ = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ZovSetToastLibraryPathForTesting("/nonexistent/libQLNRTLib.so");
    // The process id keeps test programs that run at the same time from blocking each other on
    // these locks.
    const std::string tag = std::to_string(getpid());
    names_.installerLock = "Local\\installer-" + tag;
    names_.globalConflictLock = "Local\\global-" + tag;
    names_.localConflictLock = "Local\\local-" + tag;
    names_.communicationLock = "Local\\communication-" + tag;
  }
  void TearDown() override {
    // The run has to end first: its thread uses the fixture's members and may still use the
    // runtime directory removed below.
    StopRun();
    ZovSetToastLibraryPathForTesting("");
    if (oldRuntime_.empty()) unsetenv("XDG_RUNTIME_DIR");
    else setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(runtime_, ignored);
  }

  // Returns once the loop flag is set and the endpoint answers, or after 10 s. Both are needed,
  // because the flag is set before the loop runs and a client can reach the instance only through
  // the endpoint.
  void StartRun(bool emptyCommandLine = false) {
    run_ = std::async(std::launch::async, [this, emptyCommandLine] {
      ZovTrayApplication application(names_);
      return application.Run(core_, host_, emptyCommandLine);
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(host_.running && qln::LocalEndpointProbe(names_.endpoint)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(host_.running);
  }
  void StopRun() {
    if (!run_.valid()) return;
    // The result is ignored because a test may have closed the instance already. The future is
    // still valid then, and the wait below finds it ready.
    qln::LocalEndpointRequest(names_.endpoint, XP_WM_CLOSE, 10s);
    ASSERT_EQ(run_.wait_for(10s), std::future_status::ready);
    run_.get();
  }

  ScopedTrayFakes fakes_;
  ZovTrayNames names_;
  FakeTrayCore core_;
  RunHost host_;
  // Declared after the names, core and host that the task uses, so it is destroyed before them;
  // the destructor of a future from std::async waits for its task.
  std::future<std::int32_t> run_;
  std::string runtime_;
  std::string oldRuntime_;
};

ZovCommandLine Line(std::vector<std::string> arguments) {
  ZovCommandLine line;
  line.ParseArguments(arguments);
  return line;
}

// With nobody at the endpoint there is nothing to close, ask or rebuild, so these requests end
// without calling run. The connection check gives -1, distinct from the 0 and 1 of a running
// instance. Only /showSettings goes on to start the application.
TEST_F(TrayApplicationTest, WithoutARunningInstanceRequestsEndAtOnce) {
  ZovTrayApplication application(names_);
  bool ran = false;
  auto run = [&] {
    ran = true;
    return 0;
  };
  EXPECT_EQ(application.Execute(Line({"/exit"}), run), 0);
  EXPECT_EQ(application.Execute(Line({"-exitall"}), run), 0);
  EXPECT_EQ(application.Execute(Line({"/checkDeviceConnection"}), run), -1);
  EXPECT_EQ(application.Execute(Line({"/forceReconstructDatabase"}), run), 0);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(fakes_.toolkit.boxes.empty());
  EXPECT_EQ(application.Execute(Line({"/showSettings"}), run), 0);
  EXPECT_TRUE(ran);
}

TEST_F(TrayApplicationTest, RunningInstanceAnswersConnectionChecksAndShowsItsSettings) {
  StartRun();
  ZovTrayApplication client(names_);
  EXPECT_EQ(client.Execute(Line({"/checkDeviceConnection"}), nullptr), 1);
  core_.connected = true;
  // A check combined with /exit gives 1602 and must not close the instance: the next check still
  // gets its answer, 0.
  EXPECT_EQ(client.Execute(Line({"/checkDeviceConnection", "/exit"}), nullptr), 1602);
  EXPECT_EQ(client.Execute(Line({"/checkDeviceConnection"}), nullptr), 0);
  // A second instance with an empty command line brings up the first one's settings.
  ZovTrayApplication second(names_);
  EXPECT_EQ(second.Run(core_, host_, true), 0);
  EXPECT_EQ(host_.dialogs.log.back(), "settings 0");
  EXPECT_EQ(second.Run(core_, host_, false), 0);
}

TEST_F(TrayApplicationTest, ExitAllClosesAnIdleInstanceUnasked) {
  StartRun();
  ZovTrayApplication client(names_);
  EXPECT_EQ(client.Execute(Line({"/exitall"}), nullptr), 0);
  EXPECT_EQ(run_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fakes_.toolkit.boxes.empty());
  EXPECT_FALSE(qln::LocalEndpointProbe(names_.endpoint));
}

TEST_F(TrayApplicationTest, DeclinedExitLeavesTheInstanceRunning) {
  StartRun();
  core_.busy = true;
  // The answer queued here is what the running instance's question receives. No makes the client
  // return 1602 and leaves the endpoint answering.
  fakes_.toolkit.answers = {IDNO};
  ZovTrayApplication client(names_);
  EXPECT_EQ(client.Execute(Line({"-exitall"}), nullptr), 1602);
  ASSERT_EQ(fakes_.toolkit.boxes.size(), 1u);
  EXPECT_EQ(fakes_.toolkit.boxes[0].style, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
  EXPECT_TRUE(qln::LocalEndpointProbe(names_.endpoint));
  fakes_.toolkit.answers = {IDYES};
  EXPECT_EQ(client.RequestExit(true), 0);
  EXPECT_EQ(run_.wait_for(10s), std::future_status::ready);
}

TEST_F(TrayApplicationTest, ExitOfAnInstanceThatDoesNotEndIsAFailure) {
  // An instance that answers every request and never goes.
  qln::LocalEndpointServer stuck;
  std::atomic<int> closes{0};
  ASSERT_EQ(stuck.Bind(names_.endpoint,
                       [&closes](std::uint32_t request, std::shared_ptr<qln::LocalEndpointReply> reply) {
                         if (request == XP_WM_CLOSE) ++closes;
                         reply->Send(0);
                       }),
            0);
  ZovTrayApplication client(names_);
  // Shortens the wait for the instance to go. RequestExit reports the timeout by its own code,
  // while Execute turns it into 1602; each sends one close, hence two in all.
  client.SetExitWaitForTesting(100ms);
  EXPECT_EQ(client.RequestExit(false), ZovTrayApplication::kExitTimedOut);
  EXPECT_EQ(client.Execute(Line({"-exitall"}), nullptr), 1602);
  EXPECT_EQ(closes, 2);
  EXPECT_TRUE(fakes_.toolkit.boxes.empty());
}

TEST_F(TrayApplicationTest, RebuildRequestReturnsWhenTheRebuildEndsOrTheInstanceGoes) {
  StartRun();
  ZovTrayApplication client(names_);
  // The request blocks until the rebuild is over, so it needs its own thread. The client returns 0
  // even though the rebuild ends with 0x8001.
  auto rebuild =
      std::async(std::launch::async, [&] { return client.Execute(Line({"/forceReconstructDatabase"}), nullptr); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!core_.HasRebuild() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(core_.HasRebuild());
  EXPECT_EQ(rebuild.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(core_.FinishRebuild(0x8001));
  ASSERT_EQ(rebuild.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(rebuild.get(), 0);

  // The instance ends with the rebuild still queued: the requester reads the end of the
  // connection instead of waiting for ever.
  auto orphan = std::async(std::launch::async, [&] { client.RequestRebuild(); });
  while (!core_.HasRebuild() && std::chrono::steady_clock::now() < deadline + 10s) std::this_thread::sleep_for(10ms);
  // Stopping comes before DropRebuild, so the instance goes while the fake core still holds the
  // unfinished rebuild.
  StopRun();
  core_.DropRebuild();
  EXPECT_EQ(orphan.wait_for(10s), std::future_status::ready);
}

TEST_F(TrayApplicationTest, ConflictLockHeldByAnotherProgramStopsTheRun) {
  // Each lock is held alone in its own round, which shows that either one is enough to stop the
  // run before its loop.
  for (const std::string* name : {&names_.globalConflictLock, &names_.localConflictLock}) {
    LockHolder holder(*name);
    ASSERT_TRUE(holder.holds());
    fakes_.toolkit.boxes.clear();
    ZovTrayApplication application(names_);
    EXPECT_EQ(application.Run(core_, host_, false), 0);
    EXPECT_FALSE(host_.running);
    ASSERT_EQ(fakes_.toolkit.boxes.size(), 1u);
    EXPECT_EQ(Utf8(fakes_.toolkit.boxes[0].text),
              "A program that cannot be run at the same time as \"Quillon\" is running. Close the program and then "
              "start \"Quillon\".");
    EXPECT_EQ(fakes_.toolkit.boxes[0].style, MB_OK | MB_ICONWARNING);
    holder.End();
    // Nothing of the holder is left: no process that keeps the lock (or the test's output) open.
    EXPECT_FALSE(qln::IsNamedLockHeld(*name));
  }
}

// False means the installer has gone, true that it still holds the lock. Unlocking in the third
// sleep gives three sleeps and false; a lock that stays held gives ten sleeps of 500 ms, 5 s in
// real use, and true. Run then ends with 0 without reaching its loop.
TEST_F(TrayApplicationTest, InstallerIsWaitedForAtMostTenChecks) {
  qln::NamedLock installer;
  ASSERT_EQ(installer.Open(names_.installerLock), 0);
  ASSERT_TRUE(installer.TryLock());
  ZovTrayApplication application(names_);
  int sleeps = 0;
  application.SetSleepForTesting([&](std::chrono::milliseconds interval) {
    EXPECT_EQ(interval, 500ms);
    if (++sleeps == 3) installer.Unlock();
  });
  EXPECT_FALSE(application.WaitForInstaller());
  EXPECT_EQ(sleeps, 3);
  ASSERT_TRUE(installer.TryLock());
  sleeps = 0;
  application.SetSleepForTesting([&](std::chrono::milliseconds) { ++sleeps; });
  EXPECT_TRUE(application.WaitForInstaller());
  EXPECT_EQ(sleeps, 10);
  EXPECT_EQ(application.Run(core_, host_, false), 0);
  EXPECT_FALSE(host_.running);
}

}  // namespace
