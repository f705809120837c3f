#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "CoreTestEnv.h"
#include "CrashGuardNames.h"
#include "Process.h"
#include "ZovCommandLine.h"

namespace {

const std::string kProgram = std::string(QLN_BIN_DIR) + "/QLN";

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

pid_t Start(const std::vector<std::string>& args = {}) {
  pid_t pid = 0;
  EXPECT_EQ(0, qln::SpawnProcess(kProgram, args, qln::SpawnOptions{}, &pid));
  return pid;
}

int ExitCodeOf(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
  int status = 0;
  if (!qln::WaitForChild(pid, limit, &status)) {
    kill(pid, SIGKILL);
    qln::WaitForChild(pid, std::chrono::seconds(5));
    return -1000;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2000 - WTERMSIG(status);
}

TEST(QLNProgramTest, RunsWithoutATrayAndEndsCleanlyOnSigterm) {
  CoreTestEnv env;
  const pid_t first = Start();
  ASSERT_GT(first, 0);
  // The log file appears with its first line, which may come a little after the counter.
  ASSERT_TRUE(WaitFor([&] { return env.ReadUserValue("ConsoleInfo", "info_28") == "4 1"; }, std::chrono::seconds(30)));
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(env.DataFolder() + "/QLN.LOG"); }, std::chrono::seconds(30)));
  const std::string page = "/dev/shm/" + qln::CrashGuardPageName().substr(1);
  EXPECT_TRUE(std::filesystem::exists(page)) << page;

  // A second instance of the session ends at once and leaves the first one's page alone.
  const pid_t second = Start();
  EXPECT_EQ(0, ExitCodeOf(second, std::chrono::seconds(20)));
  EXPECT_TRUE(std::filesystem::exists(page));
  EXPECT_EQ(0, kill(first, 0));

  ASSERT_EQ(0, kill(first, SIGTERM));
  EXPECT_EQ(0, ExitCodeOf(first));
  EXPECT_FALSE(std::filesystem::exists(page));
  EXPECT_EQ("4 1", env.ReadUserValue("ConsoleInfo", "info_28"));
}

TEST(QLNProgramTest, RequestsWithoutARunningInstanceEndAtOnce) {
  CoreTestEnv env;
  EXPECT_EQ(0, ExitCodeOf(Start({"/exit"})));
  EXPECT_EQ(255, ExitCodeOf(Start({"-checkDeviceConnection"})));
  EXPECT_EQ(0, ExitCodeOf(Start({"/forceReconstructDatabase"})));
}

TEST(ZovCommandLineTest, SwitchesNeedAPrefixAndIgnoreCase) {
  const struct {
    std::vector<std::string> args;
    bool startup, settings, exit, exitAll, question, force, check;
  } cases[] = {
      {{"/exit"}, false, false, true, false, true, false, false},
      {{"-EXITALL"}, false, false, true, true, false, false, false},
      {{"exit"}, false, false, false, false, false, false, false},
      {{"/reconstructDatabase"}, true, false, false, false, false, false, false},
      {{"-showsettings"}, true, true, false, false, false, false, false},
      {{"/forceReconstructDatabase", "/checkDeviceConnection"}, false, false, false, false, false, true, true},
      {{"/unknown", "--exit"}, false, false, false, false, false, false, false},
      {{"/exit", "/checkDeviceConnection"}, false, false, true, false, true, false, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const ZovCommandLine line = ZovCommandLine::Parse(c.args);
    EXPECT_EQ(c.startup, line.startupRequest) << i;
    EXPECT_EQ(c.settings, line.showSettings) << i;
    EXPECT_EQ(c.exit, line.exitRequest) << i;
    EXPECT_EQ(c.exitAll, line.exitAll) << i;
    EXPECT_EQ(c.question, line.exitWithQuestion) << i;
    EXPECT_EQ(c.force, line.forceRebuild) << i;
    EXPECT_EQ(c.check, line.checkDeviceConnection) << i;
  }
}

}  // namespace
