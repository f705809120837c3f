// A folder scan killed with SIGKILL at any point leaves a sound database, and the next scan
// registers exactly the tree. The scans run in child processes: this test program started again
// with only the child test selected and the tree and data folder in the environment.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ScanTestSupport.h"

extern char** environ;

namespace {

// "<tree root>|<data home>" in a child.
constexpr const char* kChildVariable = "QLN_SCAN_KILL_CHILD";
#ifdef __SANITIZE_ADDRESS__
// Every fork of a sanitized process copies its shadow memory: the normal build runs all 200.
constexpr int kDefaultKills = 40;
#else
constexpr int kDefaultKills = 200;
#endif
const int kKills = std::getenv("QLN_SCAN_KILLS") ? std::atoi(std::getenv("QLN_SCAN_KILLS")) : kDefaultKills;
constexpr int kChains = 4;
constexpr int kFolders = 24;
constexpr int kFilesPerFolder = 25;  // 600 media files in 24 folders, a third in each media home

using Clock = std::chrono::steady_clock;

// Starts the child scan; its pid, or -1.
pid_t StartChild(const fs::path& tree, const fs::path& dataHome) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind(std::string(kChildVariable) + "=", 0) != 0) variables.emplace_back(*entry);
  }
  variables.push_back(std::string(kChildVariable) + "=" + tree.string() + "|" + dataHome.string());
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  // The running program itself, even when a build has replaced its file meanwhile.
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=ScanKillTest.ChildScanRunsOnlyWhenTheKillTestStartsIt";
  std::string quiet = "--gtest_brief=1";
  char* arguments[] = {program.data(), filter.data(), quiet.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, arguments, environment.data()) != 0) return -1;
  return pid;
}

// Waits up to the limit for the child; its wait status, or -1 after killing it at the limit.
int WaitChild(pid_t pid, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 || Clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

std::string Sqlite(const fs::path& database, const std::string& statement) {
  return RunCommand("sqlite3 '" + database.string() + "' \"" + statement + "\" 2>&1");
}

class ScanKillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv(kChildVariable) != nullptr) return;  // the child scans the parent's tree
    MediaSamples& samples = MediaSamples::Get();
    if (!samples.Ready()) return;
    tree_ = new TempFolder();
    const fs::path root = tree_->Path();
    const fs::path samplesOf[] = {samples.Mp3(), samples.Jpeg(), samples.Mp4()};
    const char* homes[] = {"Music", "Pictures", "Videos"};
    const char* endings[] = {".mp3", ".jpg", ".mp4"};
    fs::create_directories(root / "Apps" / "QSAVEDATA");
    for (int folder = 0; folder < kFolders; ++folder) {
      const int kind = folder % 3;
      const fs::path where = root / homes[kind] / ("F" + std::to_string(folder / 3)) / ("Sub" + std::to_string(folder));
      fs::create_directories(where);
      for (int file = 0; file < kFilesPerFolder; ++file) {
        fs::copy_file(samplesOf[kind], where / ("n" + std::to_string(file) + endings[kind]));
      }
    }
    // What a scan must register: every folder and file of the three homes, and the save-data folder.
    for (const char* home : homes) {
      expected_.push_back(home);
      for (const auto& entry : fs::recursive_directory_iterator(root / home)) {
        expected_.push_back(fs::relative(entry.path(), root).string());
      }
    }
    expected_.push_back("Apps/QSAVEDATA");
    std::sort(expected_.begin(), expected_.end());
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override {
    if (tree_ == nullptr && std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "ffmpeg is not installed";
  }

  // The paths registered, relative to the tree, in path order.
  static std::vector<std::string> Registered(const fs::path& database) {
    std::vector<std::string> paths;
    const std::string prefix = tree_->Path().string() + "/";
    std::string rows = Sqlite(database, "SELECT path FROM sources ORDER BY path");
    for (std::size_t start = 0; start < rows.size();) {
      std::size_t end = rows.find('\n', start);
      if (end == std::string::npos) end = rows.size();
      std::string path = rows.substr(start, end - start);
      if (path.rfind(prefix, 0) == 0) path.erase(0, prefix.size());
      paths.push_back(path);
      start = end + 1;
    }
    return paths;
  }

  static TempFolder* tree_;
  static std::vector<std::string> expected_;
};

TempFolder* ScanKillTest::tree_ = nullptr;
std::vector<std::string> ScanKillTest::expected_;

TEST_F(ScanKillTest, ChildScanRunsOnlyWhenTheKillTestStartsIt) {
  const char* childSetting = std::getenv(kChildVariable);
  if (childSetting == nullptr) GTEST_SKIP() << "the scan of the kill test's child";
  const std::string text = childSetting;
  const fs::path tree = text.substr(0, text.find('|'));
  const fs::path dataHome = text.substr(text.find('|') + 1);
  ScanTestApplication app;
  setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
  app.configuration_.SetMusicHomePath(Folder(tree / "Music"));
  app.configuration_.SetPhotoHomePath(Folder(tree / "Pictures"));
  app.configuration_.SetVideoHomePath(Folder(tree / "Videos"));
  app.configuration_.SetApplicationHomePath(Folder(tree / "Apps"));
  const XpResult result = app.Scan();
  std::fflush(nullptr);
  _exit(result == XP_S_OK ? 0 : 3);
}

// The kills come in chains: each killed scan starts from what the one before it left, and every
// chain ends with a scan that runs to completion and must register exactly the tree. Kill points
// fall within half a rescan's time (start-up and walk) plus a tenth of a whole scan: a chain's
// scans are killed at start-up, while walking what earlier ones registered, and while
// registering, until the chain has crossed the whole tree.
TEST_F(ScanKillTest, AScanKilledAnywhereLeavesASoundDatabaseAndTheRescanRegistersExactlyTheTree) {
  const TempFolder data;
  const fs::path database = data.Path() / "Vorn/Quillon/QLN.db";
  const auto runToEnd = [&](const std::string& where) {
    const pid_t child = StartChild(tree_->Path(), data.Path());
    ASSERT_GT(child, 0) << where;
    const int status = WaitChild(child, std::chrono::seconds(240));
    ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << where << ": status " << status;
    // Exactly the tree: none missing, no duplicate, nothing else, none left incomplete.
    ASSERT_EQ(expected_, Registered(database)) << where;
    ASSERT_EQ("0", Sqlite(database,
                          "SELECT count(*) FROM objects o JOIN sources s USING (objectID) WHERE (o.flags & 1) = 1"))
        << where;
  };

  // A whole scan and a rescan of the unchanged tree give the spans the kill points are drawn from.
  auto start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(runToEnd("first scan"));
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(runToEnd("rescan of the unchanged tree"));
  const auto walk = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);

  std::mt19937 random(27);
  std::uniform_int_distribution<std::int64_t> point(0, walk.count() / 2 + whole.count() / 10);
  int killsWithDatabase = 0;
  const int chainLength = std::max(1, kKills / kChains);
  for (int kill = 0; kill < kKills; ++kill) {
    if (kill % chainLength == 0) {
      std::error_code ignored;
      fs::remove_all(data.Path() / "Vorn", ignored);
    }
    const std::int64_t after = point(random);
    const pid_t child = StartChild(tree_->Path(), data.Path());
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(after));
    ::kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const std::string where = "kill " + std::to_string(kill) + " after " + std::to_string(after) + " us";
    if (fs::exists(database)) {
      ++killsWithDatabase;
      ASSERT_EQ("ok", Sqlite(database, "PRAGMA integrity_check")) << where;
      ASSERT_EQ("", Sqlite(database, "PRAGMA foreign_key_check")) << where;
    }
    if (kill % chainLength == chainLength - 1 || kill == kKills - 1) {
      ASSERT_NO_FATAL_FAILURE(runToEnd("rescan after " + where));
    }
  }
  std::printf("%d of %d kills left a database behind\n", killsWithDatabase, kKills);
}

}  // namespace
