#include "ZovCrashGuard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "AppBaseTestEnv.h"
#include "CrashGuardNames.h"
#include "Process.h"
#include "SharedMemory.h"
#include "XpTextConv.h"

namespace {

using namespace std::chrono_literals;

XpPath File(const char16_t* text) { return XpPath(XpString(text), XP_PATH_KIND_FILE); }

// The page as another process sees it: the text up to its NUL, and whether all of it is zero.
struct PageView {
  std::u16string text;
  bool allZero = false;
  bool exists = false;
};

PageView ReadPage() {
  PageView view;
  qln::SharedMemory page;
  const std::string path = "/dev/shm" + qln::CrashGuardPageName();
  struct stat info;
  // Opening creates an absent page, as PlantPage relies on, so the file system is asked first;
  // otherwise this check would make the very page it looks for.
  if (stat(path.c_str(), &info) != 0) return view;
  if (page.Open(qln::CrashGuardPageName(), qln::kCrashGuardPageSize, nullptr) != 0) return view;
  view.exists = true;
  const auto* units = static_cast<const char16_t*>(page.Data());
  // The bound is tested before the unit is read, so a page with no NUL ends the loop at its last
  // unit.
  for (size_t i = 0; i < qln::kCrashGuardPageSize / 2 && units[i]; ++i) view.text.push_back(units[i]);
  const auto* bytes = static_cast<const unsigned char*>(page.Data());
  // Looks past the first NUL as well, so the tail of a longer, earlier path would be noticed.
  view.allZero = std::all_of(bytes, bytes + page.Size(), [](unsigned char b) { return b == 0; });
  return view;
}

// Writes no closing NUL and so needs a fresh, zero-filled page and a text that fits it. The page
// stays after the mapping is closed, as it would after a killed process. A failed ASSERT_EQ leaves
// only this helper, not the calling test.
void PlantPage(const std::u16string& text) {
  qln::SharedMemory page;
  ASSERT_EQ(page.Open(qln::CrashGuardPageName(), qln::kCrashGuardPageSize, nullptr), 0);
  std::memcpy(page.Data(), text.data(), text.size() * sizeof(char16_t));
}

class CrashGuardTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so env_ still provides the scope from which the page
  // name is built.
  void TearDown() override { qln::SharedMemory::Unlink(qln::CrashGuardPageName()); }
  AppBaseTestEnv env_;
};

TEST_F(CrashGuardTest, NothingIsRecordedBeforeStart) {
  ZovCrashGuard guard;
  EXPECT_FALSE(guard.EnterFile(File(u"/a.jpg")));
  EXPECT_FALSE(guard.LeaveFile(File(u"/a.jpg")));
  EXPECT_FALSE(guard.IsCrashedFile(File(u"/a.jpg")));
  // The refused calls must not create the page as a side effect either.
  EXPECT_FALSE(ReadPage().exists);
}

TEST(CrashGuardTestEnvTest, APageLeftByAnEarlierProcessOfTheSamePidIsNotSeen) {
  // The scope the next environment of this process would have had if it were named by pid and count.
  std::string next;
  {
    AppBaseTestEnv env;
    const std::string scope = getenv("QLN_IPC_SCOPE");
    const size_t dash = scope.find('-');
    // Keeps everything up to the dash and raises the number after it by one: "123-4" becomes
    // "123-5".
    next = scope.substr(0, dash + 1) + std::to_string(std::stoi(scope.substr(dash + 1)) + 1);
  }
  setenv("QLN_IPC_SCOPE", next.c_str(), 1);
  PlantPage(u"/left/behind.jpg");
  // The name is taken while the planted scope is still set, because it is needed for the unlink at
  // the end, when the scope has changed.
  const std::string left = qln::CrashGuardPageName();
  unsetenv("QLN_IPC_SCOPE");
  {
    AppBaseTestEnv env;
    EXPECT_FALSE(ReadPage().exists);
  }
  qln::SharedMemory::Unlink(left);
}

TEST_F(CrashGuardTest, NestedGuardsPutTheOuterPathBackWhenTheInnerEnds) {
  ZovCrashGuard guard;
  ASSERT_TRUE(guard.Start());
  // The file guards below take no crash guard as an argument and find it through this setting. It
  // is cleared again before guard is destroyed.
  ZovSetCurrentCrashGuard(&guard);
  {
    ZovProcessingFileGuard outer(File(u"/music/album"));
    EXPECT_EQ(ReadPage().text, u"/music/album");
    {
      ZovProcessingFileGuard inner(File(u"/music/album/track.mp3"));
      EXPECT_EQ(ReadPage().text, u"/music/album/track.mp3");
    }
    EXPECT_EQ(ReadPage().text, u"/music/album");
  }
  EXPECT_TRUE(ReadPage().allZero);
  ZovSetCurrentCrashGuard(nullptr);
  {
    // With no current crash guard this object records nothing, even though the page still exists.
    ZovProcessingFileGuard unguarded(File(u"/music/other.mp3"));
    EXPECT_TRUE(ReadPage().allZero);
  }
  guard.Stop();
  // Stop removes the page altogether; clearing it would leave exists true.
  EXPECT_FALSE(ReadPage().exists);
}

TEST_F(CrashGuardTest, TakesOverAPathLeftOnThePageAndComparesItExactly) {
  PlantPage(u"/photos/Crash.JPG");
  ZovCrashGuard guard;
  ASSERT_TRUE(guard.Start());
  EXPECT_TRUE(guard.HasCrashed());
  EXPECT_EQ(guard.GetCrashedFile().ToStd(), u"/photos/Crash.JPG");
  // Start moves the old path into the guard and clears the page, so that a later crash is not
  // blamed on the same file.
  EXPECT_TRUE(ReadPage().allZero);
  EXPECT_TRUE(guard.IsCrashedFile(File(u"/photos/Crash.JPG")));
  EXPECT_FALSE(guard.IsCrashedFile(File(u"/photos/crash.jpg")));
  // Entering the crashed file records nothing; leaving it forgets it.
  EXPECT_TRUE(guard.EnterFile(File(u"/photos/Crash.JPG")));
  EXPECT_TRUE(ReadPage().allZero);
  EXPECT_TRUE(guard.LeaveFile(File(u"/photos/Crash.JPG")));
  EXPECT_FALSE(guard.IsCrashedFile(File(u"/photos/Crash.JPG")));
  // HasCrashed tells how the previous run ended, so it stays true after the file itself has been
  // forgotten.
  EXPECT_TRUE(guard.HasCrashed());
}

TEST_F(CrashGuardTest, APathLongerThanThePageIsRecordedAndComparedCut) {
  const std::u16string longPath = u"/" + std::u16string(3000, u'x');
  ZovCrashGuard first;
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(first.EnterFile(XpPath(XpString(longPath.c_str()), XP_PATH_KIND_FILE)));
  const PageView view = ReadPage();
  // The page of 4096 bytes holds 2048 UTF-16 units. One is the closing NUL, which leaves 2047 for
  // the path.
  EXPECT_EQ(view.text, longPath.substr(0, qln::kCrashGuardMaxPath));
  // A dead run leaves it there: drop the guard without Stop's zeroing.
  std::u16string kept = view.text;
  first.Stop();
  // Stop has removed the page, so this makes a new one holding the text that a killed run would
  // have left.
  PlantPage(kept);
  ZovCrashGuard second;
  ASSERT_TRUE(second.Start());
  EXPECT_TRUE(second.IsCrashedFile(XpPath(XpString(longPath.c_str()), XP_PATH_KIND_FILE)));
  // Shares its first 2047 units with the long path and differs only behind the cut, so it counts
  // as the same file. The next path, with 2046 units, ends before the cut and does not match.
  EXPECT_TRUE(second.IsCrashedFile(XpPath(XpString((longPath.substr(0, 2047) + u"other").c_str()), XP_PATH_KIND_FILE)));
  EXPECT_FALSE(second.IsCrashedFile(XpPath(XpString(longPath.substr(0, 2046).c_str()), XP_PATH_KIND_FILE)));
}

TEST_F(CrashGuardTest, ASecondInstanceNeitherTakesNorClearsTheRunningOnesPage) {
  ZovCrashGuard running;
  ASSERT_TRUE(running.Start());
  ASSERT_TRUE(running.EnterFile(File(u"/videos/clip.mp4")));
  ZovCrashGuard second;
  // The page belongs to the running guard, so this start is refused: no watcher is launched, and
  // the path in work is not mistaken for one left by a crash.
  EXPECT_FALSE(second.Start());
  EXPECT_EQ(second.GetWatcherProcessId(), 0);
  EXPECT_FALSE(second.HasCrashed());
  EXPECT_EQ(ReadPage().text, u"/videos/clip.mp4");
  // Stop on a guard that did not start must leave the page alone, since another guard owns it.
  second.Stop();
  EXPECT_EQ(ReadPage().text, u"/videos/clip.mp4");
}

// End to end: the real QLNWatcher and a stand-in main program in a folder whose path has spaces.
class CrashGuardEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphaned watchers and restarted stand-ins become our children, so we can wait for them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    folder_ = env_.Folder() + "/program folder with spaces/";
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(QLN_CRASH_STANDIN, folder_ + "QLNCrashStandIn");
    std::filesystem::copy_file(QLN_WATCHER, folder_ + "QLNWatcher");
    // The two escaped bytes are one UTF-8 letter outside ASCII, so the path has to survive the
    // change to UTF-16 on the page. No file is made under this name; only its text is used.
    path_ = env_.Folder() + "/media folder/photo \xC3\xBC.jpg";
    std::ofstream(folder_ + "path.txt") << path_;
  }
  void TearDown() override {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    const std::string restarted = Read("restarted.txt");
    // The restarted program was not started by Spawn, so pids_ lacks it; its process id is the
    // fourth number in its report.
    if (!restarted.empty()) kill(Field(restarted, 3), SIGKILL);
    // Reaps the children that have already ended and does not wait for the others, so a process
    // that hangs cannot block the teardown.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    qln::SharedMemory::Unlink(qln::CrashGuardPageName());
  }

  // Notes the process id at once, so that TearDown can kill the process even when an ASSERT ends
  // the test early.
  pid_t Spawn(const std::string& program, const std::vector<std::string>& args) {
    pid_t pid = 0;
    EXPECT_EQ(qln::SpawnProcess(folder_ + program, args, {}, &pid), 0);
    pids_.push_back(pid);
    return pid;
  }

  // A file that does not exist reads as an empty text, which TearDown uses to tell that nothing
  // was restarted.
  std::string Read(const std::string& name) const {
    std::ifstream in(folder_ + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Polls every 20 ms and gives an empty text when the time is up. The text is read as soon as the
  // name exists, so the writer has to make the file appear with its content complete.
  std::string WaitForFile(const std::string& name, std::chrono::milliseconds timeout = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(folder_ + name)) return Read(name);
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  // Counts from 0: in "1 250", index 1 gives 250. An empty text gives -1, which the tests for a
  // started program or a watcher id then reject.
  static int Field(const std::string& text, int index) {
    std::istringstream in(text);
    long value = -1;
    for (int i = 0; i <= index; ++i) in >> value;
    return static_cast<int>(value);
  }

  // Gone, or a zombie (then reaped when it is ours).
  static bool HasEnded(pid_t pid, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return true;
      // The program name stands in parentheses and may itself hold spaces or a ")", so the state
      // letter is looked for two places after the last one: in "12 (a) b) Z 1" that is the Z.
      const size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
        waitpid(pid, nullptr, WNOHANG);
        return true;
      }
      // The deadline is tested after the state, so the process is looked at at least once, even
      // with a timeout of 0.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The page read from /dev/shm by python3: its size, then the text before the first NUL unit.
  std::string PythonReadsPage() const {
    // The first line also carries the sum of all bytes, which is 0 only when each byte is 0. A
    // cleared page therefore prints "4096 0" and an empty line. Error output is merged in, so a
    // failing command shows up in the compared text.
    const std::string command =
        "PYTHONIOENCODING=utf-8 python3 -c \"import sys; d = open(sys.argv[1], 'rb').read(); "
        "print(len(d), sum(d)); print(d.decode('utf-16-le').split(chr(0))[0])\" '/dev/shm" +
        qln::CrashGuardPageName() + "' 2>&1";
    // pclose as the deleter also waits for the shell, so no child process is left behind.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[512];
    while (pipe && fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
    return out;
  }

  AppBaseTestEnv env_;
  std::string folder_;
  std::string path_;
  std::vector<pid_t> pids_;
};

TEST_F(CrashGuardEndToEndTest, AProgramKilledWithAPathOnThePageIsRestartedAndTakesItOver) {
  const pid_t first = Spawn("QLNCrashStandIn", {"crash"});
  const std::string report = WaitForFile("first.txt");
  ASSERT_EQ(Field(report, 0), 1) << report;
  const pid_t watcher = Field(report, 1);
  ASSERT_GT(watcher, 0);
  pids_.push_back(watcher);
  const std::string page = PythonReadsPage();
  // The sum that follows depends on the path, so only the size is compared here.
  EXPECT_EQ(page.substr(0, 5), "4096 ") << page;
  EXPECT_EQ(page.substr(page.find('\n') + 1), path_ + "\n") << page;

  // SIGKILL cannot be caught, so the program gets no chance to clear the page, just as in a crash.
  kill(first, SIGKILL);
  ASSERT_TRUE(qln::WaitForChild(first, 5s));
  const std::string restarted = WaitForFile("restarted.txt");
  ASSERT_FALSE(restarted.empty()) << "the program was not started again";
  EXPECT_EQ(Field(restarted, 0), 1);  // started
  EXPECT_EQ(Field(restarted, 1), 1);  // crashed flag
  EXPECT_EQ(Field(restarted, 2), 1);  // IsCrashedFile of the path
  EXPECT_EQ(PythonReadsPage(), "4096 0\n\n");
  EXPECT_TRUE(HasEnded(watcher)) << "the old watcher still waits";

  // The restarted program runs until a file of this name appears in its folder.
  std::ofstream(folder_ + "stop") << "";
  EXPECT_TRUE(HasEnded(Field(restarted, 3)));
}

TEST_F(CrashGuardEndToEndTest, ANormalExitRestartsNothing) {
  const pid_t first = Spawn("QLNCrashStandIn", {"exit"});
  const std::string report = WaitForFile("first.txt");
  ASSERT_EQ(Field(report, 0), 1) << report;
  const pid_t watcher = Field(report, 1);
  ASSERT_GT(watcher, 0);
  pids_.push_back(watcher);
  ASSERT_TRUE(qln::WaitForChild(first, 5s));
  EXPECT_TRUE(HasEnded(watcher));
  // That nothing happens can only be shown by waiting. The watcher has already ended, and this
  // leaves time for a program it might have started to write its report.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "restarted.txt"));
}

TEST_F(CrashGuardEndToEndTest, ASecondInstanceIsRefusedAndALaterCrashOfTheFirstStillRestarts) {
  const pid_t first = Spawn("QLNCrashStandIn", {"crash"});
  const std::string report = WaitForFile("first.txt");
  ASSERT_EQ(Field(report, 0), 1) << report;
  pids_.push_back(Field(report, 1));
  const pid_t second = Spawn("QLNCrashStandIn", {"second"});
  ASSERT_TRUE(qln::WaitForChild(second, 10s));
  // The 0 is the refused start, where the first instance reported 1.
  EXPECT_EQ(Read("second.txt"), "0\n");
  EXPECT_EQ(ReadPage().text, XpStringFromUtf8StdString(path_).ToStd());

  kill(first, SIGKILL);
  ASSERT_TRUE(qln::WaitForChild(first, 5s));
  // The refused instance must not have disturbed the first one's watcher, which still has to
  // notice this kill and start the program again.
  const std::string restarted = WaitForFile("restarted.txt");
  ASSERT_FALSE(restarted.empty()) << "the program was not started again";
  EXPECT_EQ(Field(restarted, 2), 1);
  std::ofstream(folder_ + "stop") << "";
  EXPECT_TRUE(HasEnded(Field(restarted, 3)));
}

TEST_F(CrashGuardEndToEndTest, ARestartThatDiesBeforeAcceptingEndsItsWatcher) {
  std::ofstream(folder_ + "die-on-restart") << "";
  const pid_t first = Spawn("QLNCrashStandIn", {"crash"});
  const std::string report = WaitForFile("first.txt");
  ASSERT_EQ(Field(report, 0), 1) << report;
  const pid_t watcher = Field(report, 1);
  pids_.push_back(watcher);
  kill(first, SIGKILL);
  ASSERT_TRUE(qln::WaitForChild(first, 5s));
  EXPECT_TRUE(HasEnded(watcher, 10s)) << "the watcher waits for an acceptance that can never come";
  EXPECT_FALSE(std::filesystem::exists(folder_ + "restarted.txt"));
}

TEST_F(CrashGuardEndToEndTest, AWatcherWithoutAUsableProcessIdExitsWithZero) {
  // The three cases are text without digits, no argument at all, and a number too large for a
  // 32-bit process id with spaces in front. In each the watcher has nothing to wait for and must
  // end by itself.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"not-a-number"}, std::vector<std::string>{},
                                               std::vector<std::string>{"  99999999999"}}) {
    const pid_t watcher = Spawn("QLNWatcher", args);
    int status = -1;
    ASSERT_TRUE(qln::WaitForChild(watcher, 5s, &status));
    // The exit status has a meaning only when the process ended by exiting and not by a signal, so
    // this is checked first.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
