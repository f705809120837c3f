// MiniDLNA (Debian package minidlna), the anchor of the scan and memory benchmarks: its scan of a
// folder in a network namespace of its own (unshare -n, no inotify), with its files per second and
// the peak memory of its processes. Header-only: benchmarks only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace qlnbench {

namespace fs = std::filesystem;

inline int RunProgram(const std::vector<std::string>& arguments, pid_t* started = nullptr) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  if (started) {
    *started = child;
    return 0;
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool OnPath(const std::string& program) {
  return RunProgram({"sh", "-c", "command -v " + program + " >/dev/null 2>&1"}) == 0;
}

inline std::string Query(const fs::path& database, const std::string& sql) {
  const fs::path out = database.string() + ".query";
  RunProgram({"sh", "-c", "sqlite3 -readonly '" + database.string() + "' '" + sql + "' > '" + out.string() + "' 2>&1"});
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

struct MiniDlnaFigures {
  double filesPerSecond = 0;
  double peakMb = 0;
  bool ok = false;
};

// MiniDLNA in a network namespace of its own; its files per second and peak memory.
inline MiniDlnaFigures RunMiniDlna(const fs::path& tree, const fs::path& work) {
  const char* program = OnPath("minidlnad") ? "minidlnad" : (OnPath("minidlna") ? "minidlna" : nullptr);
  if (!program || !OnPath("unshare")) {
    std::printf("MiniDLNA: not installed (Debian package minidlna); no comparison in this run\n");
    return {};
  }
  const fs::path db = work / "minidlna";
  std::error_code cleared;
  fs::remove_all(db, cleared);
  fs::create_directories(db);
  std::ofstream(work / "minidlna.conf") << "media_dir=" << tree.string() << "\ndb_dir=" << db.string()
                                        << "\nlog_dir=" << db.string() << "\ninotify=no\nport=18200\n"
                                        << "network_interface=lo\nfriendly_name=bench\n";
  // Its log comes through a pipe: the end of the scan is the moment its line arrives, not the next
  // look at a file.
  int log[2];
  if (pipe2(log, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, log[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log[1], STDERR_FILENO);
  const std::string command = "ip link set lo up 2>/dev/null; exec " + std::string(program) + " -d -R -f '" +
                              (work / "minidlna.conf").string() + "' -P '" + (db / "pid").string() + "'";
  std::vector<std::string> arguments{"unshare", "-n", "sh", "-c", command};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const auto start = std::chrono::steady_clock::now();
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(log[1]);
  if (spawned != 0) {
    close(log[0]);
    std::printf("MiniDLNA: could not be started\n");
    return {};
  }
  long peak = 0;
  bool finished = false;
  auto end = start;
  std::string text;
  std::vector<pid_t> group;
  const auto limit = start + std::chrono::minutes(10);
  bool open = true;
  while (!finished && open && std::chrono::steady_clock::now() < limit) {
    // Woken by its log or every 20 ms to read the peak memory.
    pollfd waiter{log[0], POLLIN, 0};
    if (poll(&waiter, 1, 20) > 0) {
      char buffer[4096];
      const ssize_t got = read(log[0], buffer, sizeof buffer);
      if (got <= 0) open = false;
      if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t line = 0, next; (next = text.find('\n', line)) != std::string::npos; line = next + 1) {
        const std::string_view entry(text.data() + line, next - line);
        if (entry.find("Scanning") != std::string_view::npos && entry.find("finished") != std::string_view::npos) {
          finished = true;
          end = std::chrono::steady_clock::now();
        }
      }
      const std::size_t last = text.rfind('\n');
      if (last != std::string::npos) text.erase(0, last + 1);
    }
    // The scanner runs in a child of the server: the peak of the server and its descendants, read
    // from their own entries only (walking all of /proc every poll took CPU from MiniDLNA).
    group.assign(1, child);
    for (std::size_t i = 0; i < group.size(); ++i) {
      const std::string task = "/proc/" + std::to_string(group[i]) + "/task/" + std::to_string(group[i]);
      std::ifstream children(task + "/children");
      for (pid_t pid = 0; children >> pid;) group.push_back(pid);
      std::ifstream status("/proc/" + std::to_string(group[i]) + "/status");
      for (std::string field; std::getline(status, field);) {
        if (field.rfind("VmHWM:", 0) == 0) peak = std::max(peak, std::atol(field.c_str() + 6));
      }
    }
  }
  if (!finished) end = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(end - start).count();
  kill(child, SIGTERM);
  RunProgram({"sh", "-c", "pkill -F '" + (db / "pid").string() + "' 2>/dev/null; true"});
  waitpid(child, nullptr, 0);
  // Its database is read only once every process of it has ended (a scanner still writing gave a
  // "malformed" read).
  for (int i = 0; i < 1000; ++i) {
    const bool alive = std::any_of(group.begin() + 1, group.end(), [](pid_t pid) { return kill(pid, 0) == 0; });
    if (!alive) break;
    pollfd none{-1, 0, 0};
    poll(&none, 0, 10);
  }
  close(log[0]);
  const std::string files = Query(db / "files.db", "SELECT count(*) FROM DETAILS WHERE MIME IS NOT NULL");
  const double count = std::atof(files.c_str());
  std::printf("MiniDLNA:  %s media files in %.2f s = %.0f files/s, peak %.1f MB%s\n", files.c_str(), seconds,
              count / seconds, peak / 1024.0, finished ? "" : " (scan did not report its end)");
  return {count / seconds, peak / 1024.0, finished};
}

}  // namespace qlnbench
