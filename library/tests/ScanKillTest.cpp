// A folder scan killed with SIGKILL at any point leaves a sound database, and the next scan
// registers exactly the tree. The scans run in child processes, forked by a scan starter: this
// test program started again with only the starter's test selected and the tree in the
// environment.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ScanTestSupport.h"

extern char** environ;

namespace {

// The tree root, in the scan starter.
constexpr const char* kChildVariable = "QLN_SCAN_KILL_CHILD";
// Every kill is followed by a scan to the end on a copy of what it left (about half a whole scan).
#ifdef __SANITIZE_ADDRESS__
// A sanitized scan costs about nine times as much (forks copy the shadow memory's page tables).
constexpr int kDefaultKills = 30;
constexpr int kChains = 2;
#else
constexpr int kDefaultKills = 100;
constexpr int kChains = 4;
#endif
const int kKills = std::getenv("QLN_SCAN_KILLS") ? std::atoi(std::getenv("QLN_SCAN_KILLS")) : kDefaultKills;
// Chains run two at a time, each from no database and with its own data folder.
constexpr int kWorkers = 2;
constexpr int kFolders = 120;
constexpr int kFilesPerFolder = 25;  // 3000 media files in 120 folders, a third in each media home
// The scan frees its per-file buffers back to the kernel after every file (madvise and TLB
// flushes, the larger part of a scan's time here); the children keep them, so the many scans of
// this test cost half as much. The sanitizer's own allocator ignores this.
constexpr const char* kChildAllocator =
    "GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=33554432";

using Clock = std::chrono::steady_clock;

// A copy of this test program that starts the scans: it is started (and loaded) once, then
// forks one scan per request, so a kill costs a scan and not a program start. It kills and reaps
// its scans itself, so no pid is ever signalled after it was reaped. Requests and answers are
// lines on a socket: "<data home>" -> "@<pid>", then "kill" or "wait" -> "@<wait status>" (the
// test program's own output, on the same socket, is passed over).
class ScanStarter {
 public:
  explicit ScanStarter(const fs::path& tree) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable = *entry;
      if (variable.rfind(std::string(kChildVariable) + "=", 0) != 0 && variable.rfind("GLIBC_TUNABLES=", 0) != 0) {
        variables.push_back(variable);
      }
    }
    variables.push_back(std::string(kChildVariable) + "=" + tree.string());
    variables.push_back(kChildAllocator);
    std::vector<char*> environment;
    for (std::string& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    // The running program itself, even when a build has replaced its file meanwhile.
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=ScanKillTest.ChildScanRunsOnlyWhenTheKillTestStartsIt";
    std::string quiet = "--gtest_brief=1";
    char* arguments[] = {program.data(), filter.data(), quiet.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, arguments, environment.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    socket_ = ends[0];
  }
  ~ScanStarter() {
    if (socket_ >= 0) close(socket_);  // the starter reads the end of its requests and leaves
    if (pid_ <= 0) return;
    const auto end = Clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ScanStarter(const ScanStarter&) = delete;
  ScanStarter& operator=(const ScanStarter&) = delete;

  // Starts a scan into the data folder; false when none started.
  bool Start(const fs::path& dataHome) {
    std::string answer;
    scan_ = -1;
    if (!Send(dataHome.string()) || !Receive(answer, std::chrono::seconds(60))) return false;
    scan_ = std::atoi(answer.c_str());
    return scan_ > 0;
  }
  // Kills the scan; its wait status, or -1.
  int Kill() { return Finish("kill", std::chrono::seconds(60)); }
  // Waits up to the limit for the scan to end; its wait status, or -1 (the scan is then killed).
  int Wait(std::chrono::seconds limit) {
    const int status = Finish("wait", limit);
    if (status == -1 && scan_ > 0) {
      kill(scan_, SIGKILL);  // not reaped yet: the starter is still waiting for it
      std::string answer;
      Receive(answer, std::chrono::seconds(60));
    }
    return status;
  }

 private:
  bool Send(const std::string& line) {
    const std::string text = line + "\n";
    return send(socket_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  bool Receive(std::string& line, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      const std::size_t at = buffered_.find('\n');
      if (at != std::string::npos) {
        line = buffered_.substr(0, at);
        buffered_.erase(0, at + 1);
        if (line.rfind('@', 0) != 0) continue;
        line.erase(0, 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd ready{socket_, POLLIN, 0};
      if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
      char chunk[256];
      const ssize_t got = read(socket_, chunk, sizeof chunk);
      if (got <= 0) return false;
      buffered_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  int Finish(const char* how, std::chrono::seconds limit) {
    std::string answer;
    if (scan_ <= 0 || !Send(how) || !Receive(answer, limit)) return -1;
    scan_ = -1;
    return std::atoi(answer.c_str());
  }

  pid_t pid_ = -1;
  pid_t scan_ = -1;
  int socket_ = -1;
  std::string buffered_;
};

std::string Sqlite(const fs::path& database, const std::string& statement) {
  return RunCommand("sqlite3 '" + database.string() + "' \"" + statement + "\" 2>&1");
}

class ScanKillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv(kChildVariable) != nullptr) return;  // the starter's scans read the parent's tree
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
        // Links: thousands of names cost nothing, and the scan still reads each.
        const fs::path name = where / ("n" + std::to_string(file) + endings[kind]);
        std::error_code linkFailed;
        fs::create_hard_link(samplesOf[kind], name, linkFailed);
        if (linkFailed) fs::copy_file(samplesOf[kind], name);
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
  if (childSetting == nullptr) GTEST_SKIP() << "the scan starter of the kill test";
  const fs::path tree = childSetting;
  // One thread only until here, so forking is safe.
  char request[4096];
  while (std::fgets(request, sizeof request, stdin) != nullptr) {
    const std::string dataHome = std::string(request).substr(0, std::strcspn(request, "\n"));
    std::fflush(nullptr);
    const pid_t scan = fork();
    if (scan == 0) {
      const int nothing = open("/dev/null", O_RDWR);
      dup2(nothing, 0);
      dup2(nothing, 1);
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
    std::printf("@%d\n", static_cast<int>(scan));
    std::fflush(stdout);
    if (scan < 0) continue;
    if (std::fgets(request, sizeof request, stdin) == nullptr) {
      kill(scan, SIGKILL);
      waitpid(scan, nullptr, 0);
      break;
    }
    if (std::strncmp(request, "kill", 4) == 0) kill(scan, SIGKILL);
    int status = 0;
    waitpid(scan, &status, 0);
    std::printf("@%d\n", status);
    std::fflush(stdout);
  }
  _exit(0);
}

// The number of paths registered, 0 before the schema exists.
long long SourceCount(const fs::path& database) {
  return std::atoll(Sqlite(database, "SELECT count(*) FROM sources").c_str());
}

// The kills come in chains: each killed scan starts from what the one before it left, and every
// chain starts from no database and ends with a scan that runs to completion and must register
// exactly the tree; so must a scan started from what each kill left. The i-th of a chain's n
// kills aims at the point where (i+1)/n of the tree is registered: its time is drawn from twice
// the estimated time to get there (walking what is registered, then registering the rest), so the
// kills fall at start-up, while walking, while registering and while committing, all over the
// tree, however fast the machine is.
TEST_F(ScanKillTest, AScanKilledAnywhereLeavesASoundDatabaseAndTheRescanRegistersExactlyTheTree) {
  // "" when the scan runs to completion and registers exactly the tree.
  const auto runToEnd = [&](ScanStarter& starter, const fs::path& dataHome) -> std::string {
    if (!starter.Start(dataHome)) return "cannot start the scan";
    const int status = starter.Wait(std::chrono::seconds(240));
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return "the scan ended with status " + std::to_string(status);
    }
    // Exactly the tree: none missing, no duplicate, nothing else, none left incomplete.
    const fs::path database = dataHome / "Vorn/Quillon/QLN.db";
    const std::vector<std::string> registered = Registered(database);
    if (registered != expected_) {
      return std::to_string(registered.size()) + " paths registered, " + std::to_string(expected_.size()) +
             " in the tree";
    }
    const std::string incomplete =
        Sqlite(database, "SELECT count(*) FROM objects o JOIN sources s USING (objectID) WHERE (o.flags & 1) = 1");
    if (incomplete != "0") return incomplete + " objects left incomplete";
    return "";
  };

  // A whole scan and a rescan of the unchanged tree give the estimates the kill points use.
  std::int64_t whole = 0;
  std::int64_t rescan = 0;
  {
    ScanStarter starter(tree_->Path());
    const TempFolder first;
    auto start = Clock::now();
    ASSERT_EQ("", runToEnd(starter, first.Path())) << "first scan";
    whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    start = Clock::now();
    ASSERT_EQ("", runToEnd(starter, first.Path())) << "rescan of the unchanged tree";
    rescan = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  }

  struct Chain {
    int kills = 0;
    int killsWithDatabase = 0;
    long long registeredBeforeEnd = 0;
    std::string failure;
  };
  std::vector<Chain> chains(kChains);
  for (int index = 0; index < kChains; ++index) chains[index].kills = kKills / kChains + (index < kKills % kChains);
  const double size = static_cast<double>(expected_.size());
  const auto runChain = [&](ScanStarter& starter, int index) {
    Chain& chain = chains[index];
    const TempFolder data;
    const fs::path database = data.Path() / "Vorn/Quillon/QLN.db";
    std::mt19937 random(27 + index);
    long long registered = 0;
    for (int kill = 0; kill < chain.kills; ++kill) {
      const double done = registered / size;
      const double aim = (kill + 1.0) / chain.kills;
      const double estimate = rescan * done + whole * std::max(0.0, aim - done) + whole / chain.kills;
      const auto after =
          std::uniform_int_distribution<std::int64_t>(0, static_cast<std::int64_t>(2 * estimate))(random);
      if (!starter.Start(data.Path())) {
        chain.failure = "cannot start the scan";
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(after));
      starter.Kill();
      if (!fs::exists(database)) continue;
      ++chain.killsWithDatabase;
      // The checks' output: "ok" from the first, nothing from the second.
      const std::string checks = Sqlite(database, "PRAGMA integrity_check; PRAGMA foreign_key_check;");
      if (checks != "ok") {
        chain.failure = "kill " + std::to_string(kill) + " after " + std::to_string(after) + " us: " + checks;
        return;
      }
      registered = SourceCount(database);
      // The next scan after this kill registers exactly the tree: checked on a copy of what the
      // kill left, while the chain goes on from the original.
      const TempFolder next;
      std::error_code copyFailed;
      fs::copy(data.Path(), next.Path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing,
               copyFailed);
      const std::string rescan =
          copyFailed ? "cannot copy the data folder: " + copyFailed.message() : runToEnd(starter, next.Path());
      if (!rescan.empty()) {
        chain.failure =
            "rescan after kill " + std::to_string(kill) + " after " + std::to_string(after) + " us: " + rescan;
        return;
      }
    }
    chain.registeredBeforeEnd = registered;
    const std::string end = runToEnd(starter, data.Path());
    if (!end.empty()) chain.failure = "rescan after the last kill: " + end;
  };
  std::vector<std::thread> workers;
  for (int worker = 0; worker < kWorkers; ++worker) {
    workers.emplace_back([&, worker] {
      ScanStarter starter(tree_->Path());
      for (int index = worker; index < kChains; index += kWorkers) runChain(starter, index);
    });
  }
  for (std::thread& worker : workers) worker.join();

  std::printf("%zu paths; a whole scan took %lld ms, a rescan %lld ms\n", expected_.size(),
              static_cast<long long>(whole / 1000), static_cast<long long>(rescan / 1000));
  for (int index = 0; index < kChains; ++index) {
    const Chain& chain = chains[index];
    EXPECT_EQ("", chain.failure) << "chain " << index;
    std::printf("chain %d: %d kills, %d left a database, %lld of %zu paths registered before its last scan\n", index,
                chain.kills, chain.killsWithDatabase, chain.registeredBeforeEnd, expected_.size());
  }
}

}  // namespace
