/*
 * Starts programs with posix_spawn, waits for processes with a time limit and reads program paths
 * from /proc. Children are polled with waitpid, which also reaps them; other processes are held
 * through a pidfd, which poll can wait on without reaping. Both kinds of wait measure their limit
 * on the steady clock, so a changed system time does not affect them.
 */
#include "Process.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace qln {
namespace {

// How often a wait for a child polls waitpid.
constexpr std::chrono::milliseconds kChildPollInterval{10};

// readlink neither terminates the text nor reports truncation, so a result that fills the whole
// buffer counts as cut off and gives an empty string, as an error does.
std::string ReadLink(const std::string& path) {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<size_t>(n));
  // The kernel marks a program file deleted or replaced since it was started.
  constexpr std::string_view kDeleted = " (deleted)";
  // For example "/usr/bin/foo (deleted)" has 22 characters and is cut by 10 to "/usr/bin/foo".
  if (buffer.size() > kDeleted.size() &&
      buffer.compare(buffer.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    buffer.resize(buffer.size() - kDeleted.size());
  return buffer;
}

// Returns what poll returns: above 0 when readable, 0 at the time limit, -1 on an error. After a
// signal interrupts it, the time left is worked out again, so repeated signals do not extend the
// wait.
int PollReadable(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wait = -1;
    if (timeout.count() >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), INT_MAX)) : 0;
    }
    struct pollfd entry = {fd, POLLIN, 0};
    const int rc = poll(&entry, 1, wait);
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

}  // namespace

int SpawnProcess(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& options,
                 pid_t* pid) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Runs in the child, so our own descriptors stay open; 0, 1 and 2 are inherited.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  sigset_t none;
  sigemptyset(&none);
  // The signal mask survives exec, so signals blocked in the calling thread would stay blocked in
  // the new program.
  posix_spawnattr_setsigmask(&attributes, &none);
  // A signal we ignore (SIGPIPE, say) would stay ignored in the new program.
  sigset_t reset;
  sigemptyset(&reset);
  for (int signal : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&reset, signal);
  posix_spawnattr_setsigdefault(&attributes, &reset);
  posix_spawnattr_setflags(&attributes, flags);
  pid_t child = 0;
  const int rc = posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0 && pid) *pid = child;
  return rc;
}

bool WaitForChild(pid_t pid, std::chrono::milliseconds timeout, int* exitStatus) {
  // waitpid takes 0 and negative numbers as groups of children and could reap one that somebody
  // else waits for.
  if (pid <= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t rc = waitpid(pid, &status, WNOHANG);
    if (rc == pid) {
      if (exitStatus) *exitStatus = status;
      return true;
    }
    if (rc < 0 && errno != EINTR) return true;  // not our child (or already reaped)
    // Tested after waitpid, so a timeout of 0 still looks once.
    if (timeout.count() >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kChildPollInterval);
  }
}

ProcessHandle::~ProcessHandle() { Close(); }

int ProcessHandle::Open(pid_t pid) {
  // A handle can be opened again; if that fails it is left closed, not on the former process.
  Close();
  if (pid <= 0) return EINVAL;
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return errno;
  fd_ = static_cast<int>(fd);
  pid_ = pid;
  return 0;
}

bool ProcessHandle::Wait(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  const int rc = PollReadable(fd_, timeout);
  return rc != 0;  // readable once the process has ended; an error leaves nothing to wait for
}

void ProcessHandle::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  pid_ = 0;
}

std::string ProcessExeBaseName(pid_t pid) {
  if (pid <= 0) return {};
  const std::string target = ReadLink("/proc/" + std::to_string(pid) + "/exe");
  const size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

std::string CurrentExePath() { return ReadLink("/proc/self/exe"); }

std::string CurrentExeFolder() {
  const std::string path = CurrentExePath();
  const size_t slash = path.rfind('/');
  // The slash is kept: "/opt/q/app" gives "/opt/q/".
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace qln
