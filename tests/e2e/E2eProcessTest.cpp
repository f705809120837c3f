// The built QLN, started as scripts/run.sh starts it: with no display at all; under Xvfb with a
// private session bus, pairing a console with the PIN read from its PIN dialog; killed in the
// middle of its work under its watcher.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "CrashGuardNames.h"
#include "E2eWorld.h"
#include "FakeNotificationServer.h"
#include "PrivateDisplay.h"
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
  pid_t Pid() const { return pid_; }
  // Ends it with SIGKILL and collects it.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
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

// The state letter of a process ('R', 'S', 'T', 'Z'...); 0 when it is gone.
char StateOf(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// Our live children with that program name (processes whose parent ended come to the test
// program, which is their subreaper); the ended ones are collected.
std::vector<pid_t> ChildrenNamed(const std::string& name) {
  std::vector<pid_t> found;
  for (const ChildProcess& child : ChildProcesses(getpid())) {
    if (child.name != name) continue;
    if (child.state == 'Z') waitpid(child.pid, nullptr, WNOHANG);
    else found.push_back(child.pid);
  }
  return found;
}

// Waits for a child of ours to end and collects it; false when it still runs.
bool Collect(pid_t pid, int timeoutMs) {
  return WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) != 0; }, timeoutMs);
}

// Ends every program of ours that came to us: the programs first (a clean end empties the page, so
// their watchers restart nothing), then the watchers.
void EndOrphans() {
  for (const char* name : {"QLN", "QLNWatcher"}) {
    for (pid_t pid : ChildrenNamed(name)) {
      kill(pid, SIGTERM);
      if (!Collect(pid, kWait)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }
}

// The crash guard's shared page of this run, as QLNWatcher reads it.
class CrashPage {
 public:
  CrashPage() {
    const int file = open(("/dev/shm" + qln::CrashGuardPageName()).c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return;
    void* data = mmap(nullptr, qln::kCrashGuardPageSize, PROT_READ, MAP_SHARED, file, 0);
    close(file);
    if (data != MAP_FAILED) text_ = static_cast<const volatile char16_t*>(data);
  }
  ~CrashPage() {
    if (text_) munmap(const_cast<char16_t*>(text_), qln::kCrashGuardPageSize);
  }
  CrashPage(const CrashPage&) = delete;
  CrashPage& operator=(const CrashPage&) = delete;
  bool IsOpen() const { return text_ != nullptr; }
  bool HoldsPath() const { return text_ && text_[0]; }
  // The path of the file in work; empty when none.
  std::string Path() const {
    std::u16string path;
    for (std::size_t i = 0; text_ && i < qln::kCrashGuardMaxPath && text_[i]; ++i) path += text_[i];
    return XpString(path.c_str(), static_cast<std::int32_t>(path.size())).ToUtf8();
  }

 private:
  const volatile char16_t* text_ = nullptr;
};

// Holds every open of one file in the kernel (a fanotify permission event) for as long as `hold`
// says so when asked at the open, until Release; other opens go on at once. A scan that reads the
// file thus keeps it in work until the test lets it go.
class OpenHold {
 public:
  OpenHold(const fs::path& file, std::function<bool()> hold) : hold_(std::move(hold)) {
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0) {
      problem_ = std::string("no fanotify permission events: ") + std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~OpenHold() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    Release();
    for (int fd : {fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  OpenHold(const OpenHold&) = delete;
  OpenHold& operator=(const OpenHold&) = delete;
  const std::string& Problem() const { return problem_; }
  bool Held() {
    std::lock_guard<std::mutex> guard(lock_);
    return held_ >= 0;
  }
  // Lets the held open go on; later opens are never held.
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    if (held_ >= 0) Answer(held_);
    held_ = -1;
  }

 private:
  void Answer(int fd) {
    fanotify_response response{fd, FAN_ALLOW};
    (void)!write(fd_, &response, sizeof response);
    close(fd);
  }
  void Run() {
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
      pollfd ready[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(ready, 2, -1) < 0 && errno != EINTR) return;
      if (ready[1].revents) return;
      if (!(ready[0].revents & POLLIN)) continue;
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        std::lock_guard<std::mutex> guard(lock_);
        if (!released_ && held_ < 0 && (event->mask & FAN_OPEN_PERM) && hold_()) held_ = event->fd;
        else Answer(event->fd);
      }
    }
  }

  std::function<bool()> hold_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex lock_;
  int held_ = -1;
  bool released_ = false;
  std::string problem_;
};

// A user's desktop: an X server, a private session bus with its accessibility bus, and Qt asked to
// serve screen readers; set in the environment of the programs started while it lives.
class Desktop {
 public:
  explicit Desktop(const fs::path& top) {
    static const char* const kBusLauncher = "/usr/libexec/at-spi-bus-launcher";
    if (!display_.running() || !bus_.running()) {
      problem_ = "Xvfb or dbus-daemon did not start";
      return;
    }
    if (!fs::exists(kBusLauncher) ||
        !Shell("/usr/bin/python3 -c 'import gi; gi.require_version(\"Atspi\", \"2.0\")'")) {
      problem_ = "the accessibility bus (at-spi2-core) or its Python binding (gir1.2-atspi-2.0) is missing";
      return;
    }
    setenv("DISPLAY", display_.display().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    // Qt's platform plugins keep caches to the end of the process, which a sanitizer build would
    // report as leaks of the program; our own code's leaks are checked by the in-process tests.
    const char* asan = getenv("ASAN_OPTIONS");
    savedAsan_ = asan ? asan : "";
    setenv("ASAN_OPTIONS", (savedAsan_ + ":detect_leaks=0").c_str(), 1);
    launcher_ =
        std::make_unique<Child>(std::vector<std::string>{kBusLauncher, "--launch-immediately"}, top / "a11y.txt");
    if (!WaitFor(
            [] {
              return Shell(
                  "dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress");
            },
            20000))
      problem_ = "the accessibility bus did not start";
  }
  ~Desktop() {
    if (launcher_) launcher_->Terminate(5000);
    unsetenv("DISPLAY");
    unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    setenv("ASAN_OPTIONS", savedAsan_.c_str(), 1);
  }
  const std::string& Problem() const { return problem_; }

 private:
  PrivateDisplay display_;
  PrivateSessionBus bus_;
  std::unique_ptr<Child> launcher_;
  std::string savedAsan_;
  std::string problem_;
};

const std::string kScreenReader = "/usr/bin/python3 " + Quote(QLN_SOURCE_DIR "/tests/e2e/ScreenReader.py");

// The PIN that the PIN dialog shows for that console, read through the accessibility bus as a
// screen reader reads it; empty when no such dialog appeared (the windows seen go to `seen`).
std::string PinFromDialog(const std::string& console, const fs::path& seen) {
  std::string pin = Capture(kScreenReader + " pin " + Quote(console) + " 30 2>" + Quote(seen.string()));
  while (!pin.empty() && pin.back() == '\n') pin.pop_back();
  return pin;
}

class E2eProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNetwork()) GTEST_SKIP() << "the program's own run needs a network namespace of its own";
    folders_ = std::make_unique<Folders>("process");
    const std::string made = MakeLibrary(*folders_, 3, 1 << 20, &library_);
    if (!made.empty()) GTEST_SKIP() << made;
    // The console was paired in an earlier run, and the user had turned the network service on.
    const std::string prepared = PrepareHeadlessRun(*folders_, console_);
    ASSERT_TRUE(prepared.empty()) << prepared;
  }

  // The registered console connects to the running program and browses the music root.
  void ServeRegisteredConsole() {
    qlnsim::WirelessConsole console(console_, ResponderOptions());
    ConsoleSide side(console.Responder());
    ConnectAndBrowse(console, side);
  }

  // The registered console finds the program, connects, and browses the music root.
  void ConnectAndBrowse(qlnsim::WirelessConsole& console, ConsoleSide& side) {
    ASSERT_TRUE(
        WaitFor([&] { return qlnsim::Search(kWirelessPort, qlnsim::WriteSrch3(console_), 500).received; }, kWait));
    ASSERT_EQ(210, console.Connect(kWirelessPort));
    ASSERT_TRUE(console.Standby());
    ASSERT_TRUE(console.Responder().WaitConnected(kWait));
    ASSERT_TRUE(side.WaitHostConnected(60000));
    BrowseMusic(side);
  }

  // Once the folder scan has reached the song, the music root is browsed.
  void BrowseMusic(ConsoleSide& side) {
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folders_->Database()); }, kWait));
    ASSERT_TRUE(WaitRegistered(*folders_, library_.song, 60000));
    std::uint32_t request = 0;
    std::vector<std::uint32_t> report;
    // A start-up scan still running answers busy (0xA01C); the console asks again.
    for (int attempt = 0; attempt < 120; ++attempt) {
      report = side.Request(0xC105, {}, Words().U32(1).U32(0).U32(0).U32(50).U32(0).bytes, &request);
      if (report.size() != 2 || report[1] != 0xA01Cu) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_EQ(2u, report.size());
    EXPECT_EQ(0x2001u, report[1]);
    EXPECT_NE(std::string::npos, Document(side.Script().Received(request)).find("title=\"Songs\""));
  }

  // Files of that name in the photo folder outside the transfer folders ('.' or '_' names).
  std::vector<fs::path> PhotosNamed(const std::string& name) {
    std::vector<fs::path> found;
    const auto last = fs::recursive_directory_iterator();
    for (auto it = fs::recursive_directory_iterator(folders_->pictures); it != last; ++it) {
      const char first = it->path().filename().string()[0];
      if (first == '.' || first == '_') it.disable_recursion_pending();
      else if (it->path().filename() == name) found.push_back(it->path());
    }
    return found;
  }

  // A small copy from the console into the photo folder: the bytes arrive and the row follows.
  void CopyToPc(qlnsim::WirelessConsole& console, ConsoleSide& side, std::uint32_t handle, const std::string& name) {
    constexpr std::uint64_t kBytes = 256 << 10;
    console.Responder().AddTreeObject(handle, 0, std::u16string(name.begin(), name.end()), false, kBytes,
                                      qlnsim::PatternSource());
    console.Responder().SetTreatRequest(2, 0, handle);
    const std::uint32_t request = side.NextRequestId();
    ASSERT_TRUE(console.Responder().SendEvent(0xC122, 0, {request}));
    const auto report = side.Script().WaitReport(request, 60000);
    ASSERT_EQ(2u, report.size());
    EXPECT_EQ(0x2001u, report[1]);
    const auto files = PhotosNamed(name);
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(PatternSha256(kBytes), FileSha256(files[0]));
    EXPECT_TRUE(WaitRegistered(*folders_, files[0], kWait));
  }

  std::unique_ptr<Folders> folders_;
  Library library_;
  qlnsim::ConsoleIdentity console_ = ConsoleNamed(7);
};

// The test's own readers of /proc meet entries whose process ends while they are read; such a read
// fails (ESRCH) like these do, and must not end the test.
TEST(E2eReadTextTest, AReadThatFailsGivesWhatCouldBeReadInsteadOfThrowing) {
  for (const char* file : {"/proc/self/mem", "/tmp"}) {
    std::string text = "unread";
    EXPECT_NO_THROW(text = ReadText(file)) << file;
    EXPECT_EQ("", text) << file;
  }
  EXPECT_NO_THROW(ChildProcesses(getpid()));
}

TEST_F(E2eProcessTest, WithoutADisplayQLNSaysSoInOneLineAndServesARegisteredConsole) {
  const fs::path errors = folders_->top / "stderr.txt";
  Child program({std::string(QLN_BIN_DIR) + "/QLN"}, errors);
  ASSERT_TRUE(WaitFor([&] { return ReadText(errors).find('\n') != std::string::npos || !program.Running(); }, kWait));
  ASSERT_TRUE(program.Running()) << ReadText(errors);
  // Nobody could read a PIN: a console asking for one is told the PC is busy.
  const qlnsim::ConsoleIdentity newcomer = ConsoleNamed(8);
  qlnsim::Reply found;
  ASSERT_TRUE(WaitFor(
      [&] {
        found = qlnsim::Search(kWirelessPort, qlnsim::WriteSrch3(newcomer), 500);
        return found.received && found.headers.count("host-id");
      },
      kWait));
  qlnsim::RequestClient asking;
  ASSERT_TRUE(asking.Connect(kWirelessPort));
  EXPECT_EQ(503, asking.Request(qlnsim::WriteShowPin(newcomer, found.headers["host-id"])).status);
  ServeRegisteredConsole();
  EXPECT_EQ(0, program.Terminate(kWait));
  const std::string said = ReadText(errors);
  EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << said;
  EXPECT_NE(std::string::npos, said.find("no desktop session")) << said;
}

TEST_F(E2eProcessTest, AnUnreachableDisplayIsTreatedAsNoneInsteadOfEndingTheProgram) {
  // Over TCP in the test's own network, where no X server listens: a local display number could be
  // taken by an X server of a test running beside this one, whose socket is shared.
  setenv("DISPLAY", "127.0.0.1:97", 1);
  const fs::path errors = folders_->top / "stderr.txt";
  Child program({std::string(QLN_BIN_DIR) + "/QLN"}, errors);
  ASSERT_TRUE(WaitFor([&] { return ReadText(errors).find('\n') != std::string::npos || !program.Running(); }, kWait));
  EXPECT_TRUE(program.Running()) << ReadText(errors);
  // Asked to end once it serves: a signal before that ends it as if it had no handler.
  EXPECT_TRUE(
      WaitFor([&] { return qlnsim::Search(kWirelessPort, qlnsim::WriteSrch3(console_), 500).received; }, kWait));
  EXPECT_EQ(0, program.Terminate(kWait));
  EXPECT_NE(std::string::npos, ReadText(errors).find("no desktop session"));
  unsetenv("DISPLAY");
}

TEST_F(E2eProcessTest, UnderADesktopAConsoleIsPairedWithThePinReadFromTheDialogAndServed) {
  Desktop desktop(folders_->top);
  if (!desktop.Problem().empty()) GTEST_SKIP() << desktop.Problem();
  const fs::path errors = folders_->top / "stderr.txt";
  Child program({std::string(QLN_BIN_DIR) + "/QLN"}, errors);
  // The user keeps the folders the first start offers and lets the database be made.
  Child user({"/usr/bin/python3", QLN_SOURCE_DIR "/tests/e2e/ScreenReader.py", "answer", "120"},
             folders_->top / "user.txt");
  const qlnsim::ConsoleIdentity fresh = ConsoleNamed(8);
  qlnsim::WirelessConsole console(fresh, ResponderOptions());
  ConsoleSide side(console.Responder());
  ASSERT_TRUE(WaitFor([&] { return qlnsim::Search(kWirelessPort, qlnsim::WriteSrch3(fresh), 500).received; }, kWait))
      << ReadText(errors);
  std::string pin;
  ASSERT_EQ("", PairAndConnect(
                    [&] {
                      pin = PinFromDialog(fresh.name, folders_->top / "seen.txt");
                      return pin;
                    },
                    console, side))
      << "PIN read: '" << pin << "'; " << ReadText(folders_->top / "seen.txt") << ReadText(errors)
      << Capture(kScreenReader + " windows");
  EXPECT_EQ(8u, pin.size());
  BrowseMusic(side);
  CopyToPc(console, side, 0x700, "IMG_0700.JPG");
  EXPECT_EQ(0, program.Terminate(kWait));
}

TEST_F(E2eProcessTest, KilledQLNIsRestartedByItsWatcherOnlyWhenAFileWasInWorkAndTheNextSessionWorks) {
  // Programs whose parent ends come to us, so that the restarted one can be found and ended.
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  struct Cleanup {
    ~Cleanup() { EndOrphans(); }
  } cleanup;
  const fs::path errors = folders_->top / "stderr.txt";
  const std::string program = std::string(QLN_BIN_DIR) + "/QLN";
  // The scan's read of one song is held while the crash guard's page names it, so the program is
  // killed with that song in work.
  const fs::path held = library_.many / "held.mp3";
  fs::copy_file(library_.many / "track000.mp3", held);
  OpenHold hold(held, [&] { return CrashPage().Path() == held.string(); });
  if (!hold.Problem().empty()) GTEST_SKIP() << hold.Problem();

  // Killed while its folder scan has a file in work: the watcher starts it again.
  {
    Child first({program}, errors);
    qlnsim::WirelessConsole console(console_, ResponderOptions());
    ConsoleSide side(console.Responder());
    // The scan starts with the program or once a console is connected: the console connects unless
    // the read is held first.
    bool connected = false;
    ASSERT_TRUE(WaitFor(
        [&] {
          if (!connected && !hold.Held() && qlnsim::Search(kWirelessPort, qlnsim::WriteSrch3(console_), 500).received) {
            connected = console.Connect(kWirelessPort) == 210 && console.Standby();
          }
          return hold.Held();
        },
        120000))
        << "the scan never read " << held;
    CrashPage page;
    const std::string inWork = page.Path();
    ASSERT_EQ(held.string(), inWork);
    first.Kill();
    hold.Release();
    EXPECT_EQ(inWork, page.Path());
    std::vector<pid_t> restarted;
    ASSERT_TRUE(WaitFor(
        [&] {
          restarted = ChildrenNamed("QLN");
          return !restarted.empty();
        },
        kWait))
        << "the watcher did not restart QLN after it died with " << inWork << " in work";
    // The restarted program takes the file over (it never names it again) and the watcher leaves.
    ASSERT_TRUE(WaitFor([&] { return ChildrenNamed("QLNWatcher").empty(); }, kWait));
    EXPECT_NE(inWork, page.Path());
  }
  std::vector<pid_t> running = ChildrenNamed("QLN");
  ASSERT_EQ(1u, running.size());
  const pid_t second = running[0];

  // The restarted program serves; killed in the middle of a copy from the console, with no file in
  // work, its watcher starts nothing.
  {
    qlnsim::WirelessConsole console(console_, ResponderOptions());
    ConsoleSide side(console.Responder());
    ASSERT_NO_FATAL_FAILURE(ConnectAndBrowse(console, side));
    ASSERT_TRUE(WaitRegistered(*folders_, library_.video, 60000));
    std::mutex lock;
    std::condition_variable changed;
    bool reachedHalf = false;
    bool released = false;
    constexpr std::uint64_t kBytes = 4 << 20;
    console.Responder().AddTreeObject(0x800, 0, u"IMG_0800.JPG", false, kBytes,
                                      [&](std::uint64_t offset, std::uint8_t* buffer, std::size_t n) {
                                        if (offset + n > kBytes / 2) {
                                          std::unique_lock<std::mutex> guard(lock);
                                          reachedHalf = true;
                                          changed.notify_all();
                                          changed.wait_for(guard, std::chrono::seconds(60), [&] { return released; });
                                        }
                                        return qlnsim::PatternSource()(offset, buffer, n);
                                      });
    console.Responder().SetTreatRequest(2, 0, 0x800);
    ASSERT_TRUE(console.Responder().SendEvent(0xC122, 0, {side.NextRequestId()}));
    bool half = false;
    {
      std::unique_lock<std::mutex> guard(lock);
      half = changed.wait_for(guard, std::chrono::seconds(60), [&] { return reachedHalf; });
    }
    // Killed while no file is in work (the scan the restart began may still run: wait for a pause).
    CrashPage page;
    bool idle = false;
    for (int attempt = 0; half && !idle && attempt < 600; ++attempt) {
      kill(second, SIGSTOP);
      WaitFor([&] { return StateOf(second) == 'T'; }, 5000);
      idle = page.IsOpen() && !page.HoldsPath();
      if (!idle) {
        kill(second, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    kill(second, SIGKILL);
    waitpid(second, nullptr, 0);
    {
      std::lock_guard<std::mutex> guard(lock);
      released = true;
    }
    changed.notify_all();
    ASSERT_TRUE(half) << "the copy did not reach its half";
    ASSERT_TRUE(idle) << "a file was always in work: " << page.Path();
    // Its watcher sees an empty page and ends without starting anything.
    ASSERT_TRUE(WaitFor([&] { return ChildrenNamed("QLNWatcher").empty(); }, kWait));
    EXPECT_EQ(std::vector<pid_t>(), ChildrenNamed("QLN"));
  }
  EXPECT_EQ("ok", Sqlite(folders_->Database(), "PRAGMA integrity_check"));
  EXPECT_EQ(std::vector<fs::path>(), PhotosNamed("IMG_0800.JPG"));
  EXPECT_EQ("0", Sqlite(folders_->Database(), "SELECT count(*) FROM sources WHERE path LIKE '%IMG_0800.JPG'"));

  // Started again as the user starts it, it serves the next session.
  {
    Child third({program}, errors);
    qlnsim::WirelessConsole console(console_, ResponderOptions());
    ConsoleSide side(console.Responder());
    ASSERT_NO_FATAL_FAILURE(ConnectAndBrowse(console, side));
    CopyToPc(console, side, 0x801, "IMG_0801.JPG");
    EXPECT_EQ(0, third.Terminate(kWait));
  }
  EXPECT_EQ("ok", Sqlite(folders_->Database(), "PRAGMA integrity_check"));
}

}  // namespace
