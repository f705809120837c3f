// The built QLN, started as scripts/run.sh starts it, serves a console registered earlier; first
// with no display at all, then under Xvfb with a private session bus.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "E2eWorld.h"
#include "RequestTestUtil.h"
#include "XpTextConv.h"
#include "ZovConfiguration.h"
#include "ZovRegisteredDeviceStore.h"

extern char** environ;

namespace {

using namespace e2e;

constexpr int kWait = 30000;

// A child process with its standard error in a file; killed at the end if still running.
class Child {
 public:
  Child(const std::vector<std::string>& command, const fs::path& errors) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The exit status after SIGTERM, -1 when it did not end in time.
  int Terminate(int timeoutMs) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class E2eProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNetwork()) GTEST_SKIP() << "the program's own run needs a network namespace of its own";
    folders_ = std::make_unique<Folders>("process");
    const std::string made = MakeLibrary(*folders_, 3, 1 << 20, &library_);
    if (!made.empty()) GTEST_SKIP() << made;
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folders_->top / "no-system-bus").string()).c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folders_->top / "no-session-bus").string()).c_str(), 1);
    // The console was paired in an earlier run, and the user had turned the network service on.
    ZovRegisteredDeviceStore store;
    ZovMtpDeviceInfo info;
    info.InitWithId(XpStringFromUtf8StdString(console_.deviceId));
    info.type = u"tarq";
    info.name = XpStringFromUtf8StdString(console_.name);
    info.mac = XpStringFromUtf8StdString(console_.mac);
    ASSERT_EQ(0u, ZovRegisterDevice(info, &store));
    ZovConfiguration configuration;
    configuration.SetWirelessCopyEnabled(true);
    configuration.SaveWirelessCopySetting(false);
  }

  // The registered console connects to the running program and browses the music root.
  void ServeRegisteredConsole() {
    qlnsim::WirelessConsole console(console_, ResponderOptions());
    ConsoleSide side(console.Responder());
    ASSERT_TRUE(WaitFor([&] { return qlnsim::Search(kWirelessPort, qlnsim::WriteSrch3(console_), 500).received; },
                        kWait));
    EXPECT_EQ(210, console.Connect(kWirelessPort));
    ASSERT_TRUE(console.Standby());
    ASSERT_TRUE(console.Responder().WaitConnected(kWait));
    ASSERT_TRUE(WaitFor([&] { return !side.HostStatuses().empty(); }, kWait));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folders_->Database()); }, kWait));
    ASSERT_TRUE(WaitFor(
        [&] {
          return Sqlite(folders_->Database(), "SELECT count(*) FROM sources WHERE path = '" + library_.song.string() +
                                                  "'") == "1";
        },
        60000));
    std::uint32_t request = 0;
    const auto report = side.Request(0xC105, {}, Words().U32(1).U32(0).U32(0).U32(50).U32(0).bytes, &request);
    ASSERT_EQ(2u, report.size());
    EXPECT_EQ(0x2001u, report[1]);
    EXPECT_NE(std::string::npos, Document(side.Script().Received(request)).find("title=\"Songs\""));
  }

  std::unique_ptr<Folders> folders_;
  Library library_;
  qlnsim::ConsoleIdentity console_ = ConsoleNamed(7);
};

TEST_F(E2eProcessTest, WithoutADisplayQLNSaysSoInOneLineAndServesARegisteredConsole) {
  const fs::path errors = folders_->top / "stderr.txt";
  Child program({std::string(QLN_BIN_DIR) + "/QLN"}, errors);
  ASSERT_TRUE(WaitFor([&] { return ReadText(errors).find('\n') != std::string::npos || !program.Running(); }, kWait));
  ASSERT_TRUE(program.Running()) << ReadText(errors);
  ServeRegisteredConsole();
  EXPECT_EQ(0, program.Terminate(kWait));
  const std::string said = ReadText(errors);
  EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << said;
  EXPECT_NE(std::string::npos, said.find("no desktop session")) << said;
}

TEST_F(E2eProcessTest, AnUnreachableDisplayIsTreatedAsNoneInsteadOfEndingTheProgram) {
  setenv("DISPLAY", ":97", 1);
  const fs::path errors = folders_->top / "stderr.txt";
  Child program({std::string(QLN_BIN_DIR) + "/QLN"}, errors);
  ASSERT_TRUE(WaitFor([&] { return ReadText(errors).find('\n') != std::string::npos || !program.Running(); }, kWait));
  EXPECT_TRUE(program.Running()) << ReadText(errors);
  EXPECT_EQ(0, program.Terminate(kWait));
  EXPECT_NE(std::string::npos, ReadText(errors).find("no desktop session"));
  unsetenv("DISPLAY");
}

}  // namespace
