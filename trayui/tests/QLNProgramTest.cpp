// The real QLN, started by the tests with private folders, buses and (for the tray) an X server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CrashGuardNames.h"
#include "FakeNotificationServer.h"
#include "FakeStatusNotifierWatcher.h"
#include "FakeXServer.h"
#include "LocalEndpoint.h"
#include "LockHolder.h"
#include "PrivateDisplay.h"
#include "SimConsoleDiscovery.h"
#include "ZofRegistry.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kProgram = QLN_BIN_DIR "/QLN";

// What a shell command prints, without the final newlines.
std::string CommandOutput(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buffer[256];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// What the sqlite3 tool prints for a query.
std::string Sqlite(const std::string& database, const std::string& sql) {
  return CommandOutput("sqlite3 -batch '" + database + "' \"" + sql + "\" 2>&1");
}

// errors: a file for the program's standard error; empty to share ours.
pid_t Spawn(const std::vector<std::string>& command, const std::string& errors = {}) {
  std::vector<char*> argv;
  for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!errors.empty())
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::string ReadFile(const std::string& path) {
  // Through istream::read, which turns a failing read into a state: a thread whose /proc entry is
  // being read may end meanwhile.
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) text.append(buffer, static_cast<std::size_t>(in.gcount()));
  return text;
}

// The exit status, or -1 when it did not end in time (it is then killed).
int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunProgram(const std::vector<std::string>& command, std::chrono::milliseconds timeout = 60s) {
  const pid_t pid = Spawn(command);
  return pid > 0 ? WaitExit(pid, timeout) : -2;
}

// The bound only limits how long a failure takes to show (a loaded machine may be slow).
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The first visible window of the dialog (its window role, which xprop reads); "" when there is
// none.
std::string FindWindow(const std::string& dialog) {
  const std::string found = CommandOutput("xdotool search --onlyvisible --name '^' 2>/dev/null");
  std::size_t start = 0;
  while (start < found.size()) {
    const std::size_t end = std::min(found.find('\n', start), found.size());
    const std::string window = found.substr(start, end - start);
    if (CommandOutput("xprop -id " + window + " WM_WINDOW_ROLE 2>/dev/null") ==
        "WM_WINDOW_ROLE(STRING) = \"" + dialog + "\"")
      return window;
    start = end + 1;
  }
  return "";
}

// Waits for the dialog's window to show; *window is its id.
bool WaitForWindow(const std::string& dialog, std::string& window, std::chrono::milliseconds timeout = 60s) {
  return WaitFor(
      [&] {
        window = FindWindow(dialog);
        return !window.empty();
      },
      timeout);
}

// Presses Escape in the dialog's window until it has gone. The window may be found before it can
// take the focus, and may be gone once found: nothing here waits for a window.
bool CloseWithEscape(const std::string& window, const std::string& dialog) {
  return WaitFor(
      [&] {
        RunProgram({"xdotool", "windowfocus", window, "key", "Escape"}, 10s);
        std::this_thread::sleep_for(200ms);
        return FindWindow(dialog).empty();
      },
      60s);
}

// A notification area that embeds icons (wmdocker), shown: without a window manager nobody else
// maps it. Ended with the object.
class Dock {
 public:
  Dock() : pid_(Spawn({"wmdocker"})) {
    std::string window;
    shown_ = pid_ > 0 && WaitFor([&] {
               window = CommandOutput("xdotool search --name '^Docker$' 2>/dev/null");
               return !window.empty();
             }) &&
             RunProgram({"xdotool", "windowmap", "--sync", window}, 10s) == 0;
  }
  ~Dock() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    WaitExit(pid_, 10s);
  }
  bool shown() const { return shown_; }
  static bool Installed() { return RunProgram({"sh", "-c", "command -v wmdocker >/dev/null"}, 10s) == 0; }

 private:
  pid_t pid_;
  bool shown_ = false;
};

// Presses the key in the program's question box until the asking program has its answer: its exit
// status, -1 when it did not end within a minute (it is then killed). The box may be found before
// it can take the focus, and may be gone once found: nothing here waits for a window.
int AnswerQuestion(pid_t asker, const std::string& key) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int raw = 0;
  while (waitpid(asker, &raw, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(asker, SIGKILL);
      waitpid(asker, nullptr, 0);
      return -1;
    }
    const std::string found = CommandOutput("xdotool search --onlyvisible --name '^Quillon$' 2>/dev/null");
    const std::string box = found.substr(0, found.find('\n'));
    if (!box.empty()) RunProgram({"xdotool", "windowfocus", box, "key", key}, 10s);
    std::this_thread::sleep_for(100ms);
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Each thread of a process by name (threads of one name summed): how often it woke up so far, as
// the kernel counts its voluntary and involuntary context switches.
std::map<std::string, std::uint64_t> WakeUpsByThread(pid_t pid) {
  std::map<std::string, std::uint64_t> wakeUps;
  std::error_code error;
  for (const auto& thread : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string name = ReadFile((thread.path() / "comm").string());
    while (!name.empty() && name.back() == '\n') name.pop_back();
    std::istringstream status(ReadFile((thread.path() / "status").string()));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        wakeUps[name] += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return wakeUps;
}

// A session bus that takes every connection and never answers: a socket that listens and accepts
// nothing. Whoever asked it left a connection in its queue.
class SilentBus {
 public:
  explicit SilentBus(const std::string& path) : path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~SilentBus() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;
  bool listening() const { return fd_ >= 0; }
  std::string address() const { return "unix:path=" + path_; }
  bool WasAsked() {
    const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return false;
    close(connection);
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

constexpr const char* kPrivateNamespaces = "QLN_TEST_PRIVATE_NAMESPACES";

// Private folders for the user's settings, data and runtime files, a private session bus and no
// system bus; set in this process's environment, which the programs inherit.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qln-program-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* sub : {"home", "config", "data", "run", "tmp", "etc"}) fs::create_directories(root_ + "/" + sub);
    chmod((root_ + "/run").c_str(), 0700);
    Set("HOME", root_ + "/home");
    Set("XDG_CONFIG_HOME", root_ + "/config");
    Set("XDG_DATA_HOME", root_ + "/data");
    Set("XDG_RUNTIME_DIR", root_ + "/run");
    Set("XDG_CONFIG_DIRS", root_ + "/etc");
    Set("TMPDIR", root_ + "/tmp");
    Set("QLN_IPC_SCOPE", "tray" + std::to_string(getpid()));
    Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root_ + "/no-system-bus");
    Unset("DISPLAY");
    Unset("WAYLAND_DISPLAY");
    Unset("QT_QPA_PLATFORM");
    // The programs' texts in English, whatever the machine's language: the tests read them.
    Set("LANG", "C");
    Unset("LC_ALL");
    Unset("LC_MESSAGES");
    bus_ = std::make_unique<PrivateSessionBus>();
    ASSERT_TRUE(bus_->running()) << "dbus-daemon did not start";
    Set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  }
  void TearDown() override {
    if (instance_ > 0) {
      kill(instance_, SIGKILL);
      waitpid(instance_, nullptr, 0);
    }
    bus_.reset();
    for (auto& [name, value] : saved_) {
      if (value.first) setenv(name.c_str(), value.second.c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  // Qt's platform plugins keep caches to the end of the process, which a sanitizer build would
  // report as leaks of the program; our own code's leaks are checked by the in-process tests.
  void AllowQtCachesAtExit() {
    Set("ASAN_OPTIONS", std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") + ":detect_leaks=0");
  }
  void Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }
  void Save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* old = getenv(name.c_str());
    saved_[name] = {old != nullptr, old ? old : ""};
  }

  // Starts the instance that runs the tray and waits until it serves other instances.
  void StartInstance(const std::vector<std::string>& switches = {}, const std::string& errors = {}) {
    std::vector<std::string> command = {kProgram};
    command.insert(command.end(), switches.begin(), switches.end());
    instance_ = Spawn(command, errors);
    ASSERT_GT(instance_, 0);
    ASSERT_TRUE(WaitFor([] { return qln::LocalEndpointProbe("OmbrixTrayIconDummyWnd"); }))
        << "QLN did not start serving";
  }
  int EndInstance(std::chrono::milliseconds timeout = 30s) {
    const int status = WaitExit(instance_, timeout);
    instance_ = -1;
    return status;
  }
  // The exit status of an instance that has already ended; -1 when it still runs (it is killed).
  int EndedInstance() {
    int status = 0;
    const pid_t ended = waitpid(instance_, &status, WNOHANG);
    if (ended != instance_) {
      EndInstance(0ms);
      return -1;
    }
    instance_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string DatabasePath() const { return root_ + "/data/Vorn/Quillon/QLN.db"; }
  // From now on the programs started show their windows on that X server (Qt's caches left to the
  // end of each), with the network service's offer answered (off).
  void UseDesktop(const PrivateDisplay& x) {
    ASSERT_TRUE(x.running()) << "Xvfb did not start";
    Set("DISPLAY", x.display());
    AllowQtCachesAtExit();
    SaveNetworkSetting(false);
  }
  // From now on the programs started find a session bus that takes connections and never answers.
  void SilenceTheSessionBus() {
    silentBus_ = std::make_unique<SilentBus>(root_ + "/silent-bus");
    ASSERT_TRUE(silentBus_->listening());
    Set("DBUS_SESSION_BUS_ADDRESS", silentBus_->address());
  }
  // The network service's setting as the settings sheet stores it (no first-start offer then).
  void SaveNetworkSetting(bool enabled) {
    XpSharedPtr<ZofRegistry> settings = ZofOpenUserKeyReadWrite(XpString(u"Quillon"), XpString(u"Settings"));
    ASSERT_TRUE(settings);
    ASSERT_EQ(settings->WriteBool(enabled, XpString(u"EnabledWirelessCopy")), 0);
  }
  // Runs this very test again in namespaces of its own, where the network has only loopback (the
  // console reaches the program there) and the machine-wide locks are private (nothing another
  // program holds reaches the test, nothing it holds reaches them). False here, where the test
  // is then done (the re-run's result is asserted); true in the re-run.
  bool InPrivateNamespaces(const std::string& test) {
    if (getenv(kPrivateNamespaces)) return true;
    if (RunProgram({"unshare", "-rmn", "true"}, 10s) != 0) {
      skipped_ = true;
      return false;
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    Set(kPrivateNamespaces, "1");
    EXPECT_EQ(RunProgram({"unshare", "-rmn", "sh", "-c",
                          "mount -t tmpfs tmpfs /run/lock && ip link set lo up && exec \"$0\" --gtest_filter=\"$1\"",
                          self, test},
                         240s),
              0);
    return false;
  }
  bool skipped_ = false;

  std::string root_;
  std::map<std::string, std::pair<bool, std::string>> saved_;
  std::unique_ptr<PrivateSessionBus> bus_;
  std::unique_ptr<SilentBus> silentBus_;
  pid_t instance_ = -1;
};

TEST_F(ProgramTest, SwitchesAnswerWithoutADisplay) {
  EXPECT_EQ(RunProgram({kProgram, "-checkDeviceConnection"}), 255);
  EXPECT_EQ(RunProgram({kProgram, "/exitall"}), 0);
  StartInstance();
  EXPECT_EQ(RunProgram({kProgram, "-checkDeviceConnection"}), 1);
  // The question of "exit" cannot be shown: it counts as declined.
  EXPECT_EQ(RunProgram({kProgram, "/EXIT"}), 66);
  EXPECT_EQ(RunProgram({kProgram, "-checkDeviceConnection"}), 1);
  // A second start without parameters only asks the first one for its settings.
  EXPECT_EQ(RunProgram({kProgram}), 0);
  EXPECT_EQ(RunProgram({kProgram, "-exitall"}), 0);
  EXPECT_EQ(EndInstance(), 0);
  EXPECT_TRUE(fs::exists(root_ + "/data/Vorn/Quillon/QLN.LOG"));
  // The start is counted in the user's registry store (a DWORD, type 4).
  EXPECT_EQ(Sqlite(root_ + "/config/Vorn/Quillon/registry.db",
                   "SELECT v.type || ' ' || v.data FROM key_values v JOIN keys k ON v.key = k.id "
                   "WHERE k.name = 'ConsoleInfo' AND v.name = 'info_28';"),
            "4 1");
}

TEST_F(ProgramTest, SigtermEndsTheRunAndLeavesNoCrashGuardPage) {
  StartInstance();
  const std::string page = "/dev/shm" + qln::CrashGuardPageName();
  EXPECT_TRUE(WaitFor([&] { return fs::exists(page); })) << page;
  kill(instance_, SIGTERM);
  EXPECT_EQ(EndInstance(), 0);
  if (fs::exists(page)) {
    EXPECT_EQ(ReadFile(page).find_first_not_of('\0'), std::string::npos);
  }
}

// At rest the MTP event thread comes round every 500 ms; meanwhile the thread that takes the close
// signals sleeps until one comes, and then answers it.
TEST_F(ProgramTest, AtRestTheCloseSignalThreadSleepsUntilASignalComes) {
  StartInstance();
  const auto rounds = [&] { return WakeUpsByThread(instance_)["mtp-events"]; };
  ASSERT_TRUE(WaitFor([&] { return rounds() > 0 && WakeUpsByThread(instance_).count("close-signals"); }));
  const std::map<std::string, std::uint64_t> before = WakeUpsByThread(instance_);
  ASSERT_TRUE(WaitFor([&] { return rounds() >= before.at("mtp-events") + 6; }));
  EXPECT_EQ(WakeUpsByThread(instance_)["close-signals"], before.at("close-signals"));
  kill(instance_, SIGTERM);
  EXPECT_EQ(EndInstance(), 0);
}

TEST_F(ProgramTest, ForcedRebuildReturnsWhenItEndsAndWhenTheInstanceDies) {
  StartInstance();
  EXPECT_EQ(RunProgram({kProgram, "-forceReconstructDatabase"}, 120s), 0);
  ASSERT_TRUE(fs::exists(DatabasePath()));
  FILE* tool = popen(("sqlite3 '" + DatabasePath() + "' 'PRAGMA user_version;'").c_str(), "r");
  ASSERT_NE(tool, nullptr);
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, tool), nullptr);
  pclose(tool);
  EXPECT_EQ(std::string(line), "2014091000\n");

  // Killed while the request waits: the requester still returns.
  const pid_t requester = Spawn({kProgram, "-forceReconstructDatabase"});
  ASSERT_GT(requester, 0);
  kill(instance_, SIGKILL);
  EndInstance();
  EXPECT_EQ(WaitExit(requester, 30s), 0);
}

TEST_F(ProgramTest, ADisplayThatQtCannotOpenAfterTheProbeIsTreatedAsNone) {
  if (!InPrivateNamespaces("ProgramTest.ADisplayThatQtCannotOpenAfterTheProbeIsTreatedAsNone")) {
    if (skipped_) GTEST_SKIP() << "no namespaces of our own can be made";
    return;
  }
  AllowQtCachesAtExit();
  SaveNetworkSetting(true);
  {
    FakeXServer x;
    ASSERT_TRUE(x.running());
    Set("DISPLAY", x.display());
    const std::string errors = root_ + "/stderr.txt";
    StartInstance({}, errors);
    // The probe and Qt both came.
    EXPECT_GE(x.connections(), 2);
    // Consoles are served: the discovery answers.
    qlnsim::ConsoleIdentity console;
    EXPECT_TRUE(WaitFor([&] { return qlnsim::Search(9309, qlnsim::WriteSrch3(console), 500).received; }, 60s));
    kill(instance_, SIGTERM);
    EXPECT_EQ(EndInstance(), 0);
    const std::string said = ReadFile(errors);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("QLN: no desktop session"), std::string::npos) << said;
  }
  // The updater the same: no one to ask, so it ends quietly, and does not abort.
  FakeXServer x;
  ASSERT_TRUE(x.running());
  Set("DISPLAY", x.display());
  const std::string errors = root_ + "/updater-stderr.txt";
  const pid_t updater =
      Spawn({QLN_BIN_DIR "/QLNDownloader", "/ProtocolVersionOfQLN=1", "/ProtocolVersionOfTARQ=2"}, errors);
  ASSERT_GT(updater, 0);
  EXPECT_EQ(WaitExit(updater, 60s), 0) << ReadFile(errors);
  EXPECT_GE(x.connections(), 2);
  EXPECT_EQ(ReadFile(errors), "");
}

// Reads an item's title, its menu's path and the ids of the menu's entries that are not
// separators.
bool ReadItem(const std::string& address, const std::string& service, const std::string& path, std::string& title,
              std::string& menuPath, std::vector<std::int32_t>& entries) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0)
    return false;
  bool ok = false;
  char* text = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const char* menu = nullptr;
  sd_bus_message* reply = nullptr;
  if (sd_bus_get_property_string(bus, service.c_str(), path.c_str(), "org.kde.StatusNotifierItem", "Title", &error,
                                 &text) >= 0 &&
      sd_bus_get_property(bus, service.c_str(), path.c_str(), "org.kde.StatusNotifierItem", "Menu", &error, &reply,
                          "o") >= 0 &&
      sd_bus_message_read(reply, "o", &menu) >= 0 && menu) {
    title = text ? text : "";
    menuPath = menu;
    sd_bus_message_unref(reply);
    reply = nullptr;
    entries.clear();
    if (sd_bus_call_method(bus, service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout", &error,
                           &reply, "iias", 0, -1, 0) >= 0) {
      std::uint32_t revision = 0;
      std::int32_t id = 0;
      sd_bus_message_read(reply, "u", &revision);
      sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
      sd_bus_message_read(reply, "i", &id);
      sd_bus_message_skip(reply, "a{sv}");
      sd_bus_message_enter_container(reply, 'a', "v");
      while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
        sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
        std::int32_t child = 0;
        sd_bus_message_read(reply, "i", &child);
        bool separator = false;
        sd_bus_message_enter_container(reply, 'a', "{sv}");
        while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
          const char* key = nullptr;
          sd_bus_message_read(reply, "s", &key);
          if (key && std::string(key) == "type") {
            const char* type = nullptr;
            sd_bus_message_read(reply, "v", "s", &type);
            separator = type && std::string(type) == "separator";
          } else {
            sd_bus_message_skip(reply, "v");
          }
          sd_bus_message_exit_container(reply);
        }
        sd_bus_message_exit_container(reply);
        sd_bus_message_skip(reply, "av");
        sd_bus_message_exit_container(reply);
        sd_bus_message_exit_container(reply);
        if (!separator) entries.push_back(child);
      }
      ok = true;
    }
  }
  free(text);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return ok;
}

// The item the watcher got last, once its title and its menu of three entries can be read.
struct ShownItem {
  std::string service;
  std::string path;
  std::string title;
  std::string menuPath;
  std::vector<std::int32_t> entries;
};
bool WaitForItem(FakeStatusNotifierWatcher& watcher, const std::string& address, ShownItem& item) {
  return WaitFor([&] {
    return watcher.Item(item.service, item.path) &&
           ReadItem(address, item.service, item.path, item.title, item.menuPath, item.entries) &&
           item.entries.size() == 3;
  });
}

TEST_F(ProgramTest, TrayShowsItsItemAndAnnouncesTheFirstStartOfAVersionOnce) {
  PrivateDisplay x;
  if (!x.running()) GTEST_SKIP() << "Xvfb did not start";
  Set("DISPLAY", x.display());
  AllowQtCachesAtExit();
  SaveNetworkSetting(false);
  FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.Start(bus_->address()));
  FakeNotificationServer notices;
  ASSERT_TRUE(notices.Start(bus_->address()));

  StartInstance();
  ShownItem item;
  ASSERT_TRUE(WaitForItem(watcher, bus_->address(), item)) << "title " << item.title << ", " << item.entries.size();
  EXPECT_EQ(item.title, "Quillon");
  EXPECT_EQ(RunProgram({kProgram, "-exitall"}), 0);
  EXPECT_EQ(EndInstance(), 0);

  StartInstance();
  EXPECT_EQ(RunProgram({kProgram, "-exitall"}), 0);
  EXPECT_EQ(EndInstance(), 0);
  int started = 0;
  for (const RecordedNotify& notice : notices.notifications())
    if (notice.summary == "Quillon" && notice.body == "Quillon has started.") ++started;
  EXPECT_EQ(started, 1);
}

TEST_F(ProgramTest, IconAppearsWhenANotificationAreaComesLate) {
  PrivateDisplay x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  Set("DISPLAY", x.display());
  AllowQtCachesAtExit();
  SaveNetworkSetting(false);
  // The waits between the icon's add attempts pass at once: the attempts have all failed before
  // the first request is answered, and only the watch of the notification area can add the icon.
  Set("QLN_TEST_TRAY_ADD_RETRIES_AT_ONCE", "1");
  // No notification area of either kind yet. Once a request is answered the tray's loop runs: the
  // icon was tried and found no place.
  StartInstance();
  EXPECT_EQ(RunProgram({kProgram, "-checkDeviceConnection"}), 1);
  {
    FakeStatusNotifierWatcher watcher;
    ASSERT_TRUE(watcher.Start(bus_->address()));
    ShownItem item;
    EXPECT_TRUE(WaitForItem(watcher, bus_->address(), item)) << "no item was registered";
    EXPECT_EQ(item.title, "Quillon");
  }
  EXPECT_EQ(RunProgram({kProgram, "-exitall"}), 0);
  EXPECT_EQ(EndInstance(), 0);

  // The same with an area that embeds icons (XEmbed).
  if (!Dock::Installed()) return;
  StartInstance();
  EXPECT_EQ(RunProgram({kProgram, "-checkDeviceConnection"}), 1);
  {
    Dock dock;
    ASSERT_TRUE(dock.shown());
    EXPECT_TRUE(WaitFor([] {
      return !CommandOutput("xdotool search --onlyvisible --classname '^QLN$' 2>/dev/null").empty();
    })) << "the icon did not come to the notification area";
  }
  EXPECT_EQ(RunProgram({kProgram, "-exitall"}), 0);
  EXPECT_EQ(EndInstance(), 0);
}

// Installers and scripts ask the running instance; those starts never touch the session bus, so a
// bus that hangs costs them nothing.
TEST_F(ProgramTest, SwitchesThatOnlyAskTheRunningInstanceNeverAskTheSessionBus) {
  StartInstance();
  ASSERT_NO_FATAL_FAILURE(SilenceTheSessionBus());
  EXPECT_EQ(RunProgram({kProgram, "-checkDeviceConnection"}), 1);
  // The question of "exit" cannot be shown without a display: it counts as declined.
  EXPECT_EQ(RunProgram({kProgram, "-exit"}), 66);
  EXPECT_EQ(RunProgram({kProgram, "-exitall"}), 0);
  EXPECT_EQ(EndInstance(), 0);
  EXPECT_EQ(RunProgram({kProgram, "-checkDeviceConnection"}), 255);
  EXPECT_EQ(RunProgram({kProgram, "-exit"}), 0);
  EXPECT_FALSE(silentBus_->WasAsked());
}

// The exit question needs a window: only then is the bus asked, and one that never answers is kept
// from Qt, which would wait on it without end.
TEST_F(ProgramTest, TheExitQuestionIsAskedWhileTheSessionBusNeverAnswers) {
  PrivateDisplay x;
  ASSERT_NO_FATAL_FAILURE(UseDesktop(x));
  StartInstance();
  ASSERT_NO_FATAL_FAILURE(SilenceTheSessionBus());
  const pid_t asker = Spawn({kProgram, "-exit"});
  ASSERT_GT(asker, 0);
  EXPECT_EQ(AnswerQuestion(asker, "y"), 0);
  EXPECT_EQ(EndedInstance(), 0);
  EXPECT_TRUE(silentBus_->WasAsked());
}

TEST_F(ProgramTest, RequestsAreAnsweredAndExitEndsTheInstanceWhileTheSessionBusStopsAnswering) {
  PrivateDisplay x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  Set("DISPLAY", x.display());
  AllowQtCachesAtExit();
  SaveNetworkSetting(false);
  FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.Start(bus_->address()));
  StartInstance();
  ShownItem item;
  ASSERT_TRUE(WaitForItem(watcher, bus_->address(), item)) << "no item was registered";
  ASSERT_TRUE(bus_->Pause());
  // A tray that waits on the bus answers late, and "exit" (which gives the instance 10 s to end)
  // fails or does not return within RunProgram's bound.
  EXPECT_EQ(RunProgram({kProgram, "-checkDeviceConnection"}), 1);
  EXPECT_EQ(RunProgram({kProgram, "-exitall"}), 0);
  bus_->Resume();
  EXPECT_EQ(EndInstance(), 0);
}

TEST_F(ProgramTest, ASecondStartAsksForTheSettingsAndEndsWhileTheSessionBusIsStopped) {
  PrivateDisplay x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  Set("DISPLAY", x.display());
  AllowQtCachesAtExit();
  SaveNetworkSetting(false);
  StartInstance();
  // Answered once the tray's loop runs.
  EXPECT_EQ(RunProgram({kProgram, "-checkDeviceConnection"}), 1);
  ASSERT_TRUE(bus_->Pause());
  // A second start that waits on the bus never gets to ask the first one, and does not end.
  EXPECT_EQ(RunProgram({kProgram}), 0);
  std::string sheet;
  EXPECT_TRUE(WaitForWindow("CPropSheetSettings", sheet)) << "the running instance did not show its settings";
  EXPECT_EQ(RunProgram({kProgram, "-exitall"}), 0);
  bus_->Resume();
  EXPECT_EQ(EndInstance(), 0);
}

TEST_F(ProgramTest, AFirstStartServesAndEndsWhenTheSessionBusWasStoppedBeforeIt) {
  PrivateDisplay x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  Set("DISPLAY", x.display());
  AllowQtCachesAtExit();
  SaveNetworkSetting(false);
  // Stopped once it answers: a daemon stopped before it listens refuses at once, which is no test.
  ASSERT_EQ(CommandOutput("dbus-send --bus='" + bus_->address() +
                          "' --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                          "org.freedesktop.DBus.GetId >/dev/null 2>&1 && echo answered"),
            "answered");
  ASSERT_TRUE(bus_->Pause());
  const std::string errors = root_ + "/qln-errors.txt";
  StartInstance({}, errors);
  // Answered once the tray's loop runs: a start whose first window waits on the bus never gets there.
  EXPECT_EQ(RunProgram({kProgram, "-checkDeviceConnection"}), 1);
  EXPECT_EQ(RunProgram({kProgram, "-exitall"}), 0);
  EXPECT_EQ(EndInstance(), 0);
  bus_->Resume();
  EXPECT_NE(ReadFile(errors).find("the session bus does not answer"), std::string::npos) << ReadFile(errors);
}

// The number of entries of the item's menu; -1 when the item offers no menu.
int MenuEntries(const std::string& address, const std::string& service, const std::string& path) {
  std::string title;
  std::string menuPath;
  std::vector<std::int32_t> entries;
  if (!ReadItem(address, service, path, title, menuPath, entries)) return -1;
  return static_cast<int>(entries.size());
}

TEST_F(ProgramTest, IconOffersNoMenuWhileTheSettingsSheetIsOpen) {
  PrivateDisplay x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  Set("DISPLAY", x.display());
  AllowQtCachesAtExit();
  SaveNetworkSetting(false);
  FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.Start(bus_->address()));
  StartInstance();
  ShownItem item;
  ASSERT_TRUE(WaitForItem(watcher, bus_->address(), item)) << "no item was registered";
  std::string service = item.service;
  std::string path = item.path;
  // A second start brings up the sheet.
  EXPECT_EQ(RunProgram({kProgram}), 0);
  std::string sheet;
  ASSERT_TRUE(WaitForWindow("CPropSheetSettings", sheet)) << "no settings sheet";
  // The icon may be made anew meanwhile: the item registered last is the one shown.
  EXPECT_TRUE(
      WaitFor([&] { return watcher.Item(service, path) && MenuEntries(bus_->address(), service, path) == -1; }));
  // Closed (Escape is its Cancel): the menu is back.
  EXPECT_TRUE(CloseWithEscape(sheet, "CPropSheetSettings"));
  EXPECT_TRUE(WaitFor([&] { return watcher.Item(service, path) && MenuEntries(bus_->address(), service, path) == 3; }));
  EXPECT_EQ(RunProgram({kProgram, "-exitall"}), 0);
  EXPECT_EQ(EndInstance(), 0);
}

TEST_F(ProgramTest, FirstStartOffersTheNetworkServiceInAWindowWithoutANotificationArea) {
  PrivateDisplay x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  Set("DISPLAY", x.display());
  AllowQtCachesAtExit();
  StartInstance();
  std::string offer;
  ASSERT_TRUE(WaitForWindow("CDlgWirelessIntroduction", offer)) << "no offer";
  // Answered (Escape), the setting is stored: the offer is not made again.
  EXPECT_TRUE(CloseWithEscape(offer, "CDlgWirelessIntroduction"));
  XpSharedPtr<ZofRegistry> settings = ZofOpenUserKeyReadOnly(XpString(u"Quillon"), XpString(u"Settings"));
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->HasValue(XpString(u"EnabledWirelessCopy")));
  EXPECT_EQ(RunProgram({kProgram, "-exitall"}), 0);
  EXPECT_EQ(EndInstance(), 0);
}

TEST_F(ProgramTest, DeclinedExitQuestionGivesItsCode) {
  PrivateDisplay x;
  if (!x.running()) GTEST_SKIP() << "Xvfb did not start";
  Set("DISPLAY", x.display());
  AllowQtCachesAtExit();
  SaveNetworkSetting(false);
  StartInstance();
  const pid_t asker = Spawn({kProgram, "-exit"});
  ASSERT_GT(asker, 0);
  // The box carries the program's icon and has come to the front by itself.
  std::string box;
  EXPECT_TRUE(WaitFor([&] {
    box = CommandOutput("xdotool search --onlyvisible --name '^Quillon$' 2>/dev/null");
    return !box.empty() && box.find('\n') == std::string::npos &&
           CommandOutput("xdotool getwindowfocus 2>/dev/null") == box;
  })) << "box "
      << box << ", focus " << CommandOutput("xdotool getwindowfocus 2>/dev/null");
  EXPECT_NE(CommandOutput("xprop -id '" + box + "' _NET_WM_ICON 2>/dev/null").find("_NET_WM_ICON(CARDINAL) = "),
            std::string::npos);
  // Escape on the box answers No.
  EXPECT_EQ(AnswerQuestion(asker, "Escape"), 66);
  EXPECT_EQ(RunProgram({kProgram, "-checkDeviceConnection"}), 1);
}

TEST_F(ProgramTest, ExitEndsTheInstanceWhileAnotherProgramHoldsTheCommunicationLock) {
  if (!InPrivateNamespaces("ProgramTest.ExitEndsTheInstanceWhileAnotherProgramHoldsTheCommunicationLock")) {
    if (skipped_) GTEST_SKIP() << "no namespaces of our own can be made";
    return;
  }
  PrivateDisplay x;
  ASSERT_TRUE(x.running()) << "Xvfb did not start";
  Set("DISPLAY", x.display());
  AllowQtCachesAtExit();
  SaveNetworkSetting(false);
  // The program's session with a console waits for this lock as soon as it starts.
  LockHolder holder("Global\\VHT_QLN_COMMUNICATION_MUTEX");
  ASSERT_TRUE(holder.holds());

  // "exitall" ends with 0 only once the instance has gone, so it has ended by then.
  StartInstance();
  EXPECT_EQ(RunProgram({kProgram, "-exitall"}), 0);
  EXPECT_EQ(EndedInstance(), 0);

  // The same for "exit", answered Yes.
  StartInstance();
  const pid_t asker = Spawn({kProgram, "-exit"});
  ASSERT_GT(asker, 0);
  EXPECT_EQ(AnswerQuestion(asker, "y"), 0);
  EXPECT_EQ(EndedInstance(), 0);
  EXPECT_TRUE(holder.holds());
}

// Clicks a menu entry of an item the way a notification-area host does.
bool ClickMenuEntry(const std::string& address, const std::string& service, const std::string& menuPath,
                    std::int32_t entry) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return false;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const bool sent = sd_bus_call_method(bus, service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "Event",
                                       &error, nullptr, "isvu", entry, "clicked", "s", "", 0u) >= 0;
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return sent;
}

// Saves the window as a PNG for a person to look at; true when the picture is not blank (it has
// more than one colour).
bool SaveWindow(const std::string& window, const std::string& file) {
  if (RunProgram({"import", "-window", window, file}, 30s) != 0) return false;
  const std::string colours = CommandOutput("identify -format %k '" + file + "' 2>/dev/null");
  return !colours.empty() && std::stol(colours) > 1;
}

TEST_F(ProgramTest, WindowsAreDrawnForAPersonToLookAt) {
  if (!InPrivateNamespaces("ProgramTest.WindowsAreDrawnForAPersonToLookAt")) {
    if (skipped_) GTEST_SKIP() << "no namespaces of our own can be made";
    return;
  }
  PrivateDisplay x;
  if (!x.running()) GTEST_SKIP() << "Xvfb did not start";
  Set("DISPLAY", x.display());
  AllowQtCachesAtExit();
  const std::string artifacts = QLN_TEST_ARTIFACT_DIR "/screenshots";
  fs::create_directories(artifacts);
  FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.Start(bus_->address()));
  // Network connections on, so that the console can ask for a PIN.
  SaveNetworkSetting(true);
  // Started to show the settings: the connection guide follows the first database construction.
  StartInstance({"-showSettings"});
  // The settings sheet comes first: each page in turn, then Escape closes it as Cancel.
  std::string sheet;
  ASSERT_TRUE(WaitForWindow("CPropSheetSettings", sheet)) << "no settings sheet";
  std::this_thread::sleep_for(500ms);
  for (const char* page : {"folders", "network", "other"}) {
    EXPECT_TRUE(SaveWindow(sheet, artifacts + "/settings-" + page + ".png")) << page;
    RunProgram({"xdotool", "windowfocus", "--sync", sheet, "key", "ctrl+Tab"}, 10s);
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(CloseWithEscape(sheet, "CPropSheetSettings"));
  std::string guide;
  ASSERT_TRUE(WaitForWindow("DlgConnectTarq", guide)) << "no connection guide";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(SaveWindow(guide, artifacts + "/connection-guide.png"));
  EXPECT_TRUE(CloseWithEscape(guide, "DlgConnectTarq"));

  // The version information, from the tray's menu.
  ShownItem item;
  ASSERT_TRUE(WaitForItem(watcher, bus_->address(), item)) << "no item was registered";
  std::string about;
  // The menu does nothing while the database is being built: click until the window shows.
  ASSERT_TRUE(WaitFor(
      [&] {
        ClickMenuEntry(bus_->address(), item.service, item.menuPath, item.entries[1]);
        std::this_thread::sleep_for(200ms);
        about = FindWindow("DlgAbout");
        return !about.empty();
      },
      60s));
  EXPECT_TRUE(SaveWindow(about, artifacts + "/about.png"));

  // The console asks to register: the PIN dialog.
  qlnsim::ConsoleIdentity console;
  qlnsim::Reply found;
  ASSERT_TRUE(WaitFor(
      [&] {
        found = qlnsim::Search(9309, qlnsim::WriteSrch3(console), 500);
        return found.received && found.headers.count("host-id");
      },
      60s))
      << "discovery did not answer";
  qlnsim::RequestClient client;
  ASSERT_TRUE(client.Connect(9309));
  EXPECT_EQ(client.Request(qlnsim::WriteShowPin(console, found.headers["host-id"])).status, 200);
  std::string pin;
  ASSERT_TRUE(WaitForWindow("CDlgPinCode", pin, 30s)) << "no PIN dialog";
  // Drawn once its countdown has begun.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(SaveWindow(pin, artifacts + "/pin.png"));
  client.Close();

  EXPECT_EQ(RunProgram({kProgram, "-exitall"}), 0);
  EXPECT_EQ(EndInstance(), 0);
}

// A window's place and size on the screen, from xwininfo; all 0 when it cannot be read.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
Geometry WindowGeometry(const std::string& window) {
  Geometry geometry;
  const std::string info = CommandOutput("xwininfo -id " + window + " 2>/dev/null");
  const auto value = [&](const std::string& label) {
    const std::size_t at = info.find(label);
    return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + label.size());
  };
  geometry.x = value("Absolute upper-left X:");
  geometry.y = value("Absolute upper-left Y:");
  geometry.width = value("Width:");
  geometry.height = value("Height:");
  return geometry;
}

TEST_F(ProgramTest, TrayMenuIsDrawnForAPersonToLookAt) {
  if (!Dock::Installed()) GTEST_SKIP() << "no notification area (wmdocker)";
  PrivateDisplay x;
  if (!x.running()) GTEST_SKIP() << "Xvfb did not start";
  Set("DISPLAY", x.display());
  AllowQtCachesAtExit();
  const std::string artifacts = QLN_TEST_ARTIFACT_DIR "/screenshots";
  fs::create_directories(artifacts);
  SaveNetworkSetting(false);
  // A notification area that embeds icons; with no StatusNotifierWatcher on the bus the icon goes there.
  Dock dock;
  ASSERT_TRUE(dock.shown());
  StartInstance();
  std::string icon;
  ASSERT_TRUE(WaitFor([&] {
    icon = CommandOutput("xdotool search --onlyvisible --classname '^QLN$' 2>/dev/null");
    return !icon.empty() && icon.find('\n') == std::string::npos;
  })) << "the icon did not appear in the notification area";
  // A right click on the icon opens its menu: the program's other visible window.
  Geometry menu;
  ASSERT_TRUE(WaitFor(
      [&] {
        RunProgram({"xdotool", "mousemove", "--window", icon, "12", "12", "click", "3"}, 10s);
        std::this_thread::sleep_for(500ms);
        const std::string shown = CommandOutput("xdotool search --onlyvisible --classname '^QLN$' 2>/dev/null");
        std::size_t start = 0;
        while (start < shown.size()) {
          const std::size_t end = std::min(shown.find('\n', start), shown.size());
          const std::string window = shown.substr(start, end - start);
          if (window != icon) menu = WindowGeometry(window);
          start = end + 1;
        }
        return menu.width > 0;
      },
      30s))
      << "no menu";
  std::this_thread::sleep_for(300ms);
  // The icon and its menu, with a margin.
  const std::string crop =
      std::to_string(menu.x + menu.width + 8) + "x" + std::to_string(menu.y + menu.height + 8) + "+0+0";
  const std::string file = artifacts + "/tray-menu.png";
  ASSERT_EQ(RunProgram({"import", "-window", "root", "-crop", crop, "+repage", file}, 30s), 0);
  const std::string colours = CommandOutput("identify -format %k '" + file + "' 2>/dev/null");
  EXPECT_GT(colours.empty() ? 0 : std::stol(colours), 2) << colours;
  RunProgram({"xdotool", "key", "Escape"}, 10s);
  EXPECT_EQ(RunProgram({kProgram, "-exitall"}), 0);
  EXPECT_EQ(EndInstance(), 0);
}

}  // namespace
