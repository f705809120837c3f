#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qln {

// Starting programs and waiting for processes, without a shell.
//
// Programs start with posix_spawn and an argument vector; every descriptor above 2 is closed in
// the new process, so it inherits no handle of ours. A process that is not our child is waited
// for through a pidfd.

struct SpawnOptions {
  // The new process leads a session of its own (setsid), so that signals to our process group or
  // the end of our terminal session do not reach it.
  bool newSession = false;
};

// Starts the program at path with args as argv[1..] (argv[0] is path). 0 and *pid, or an errno.
int SpawnProcess(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& options,
                 pid_t* pid);

// Waits for our child to end and reaps it. timeout: negative waits without limit, 0 only looks.
// True when it has ended (exitStatus, when given, holds the waitpid status); also true when the
// pid is no child of ours (nothing is left to wait for).
bool WaitForChild(pid_t pid, std::chrono::milliseconds timeout, int* exitStatus = nullptr);

// A process that is not (necessarily) our child, held through a pidfd so that a reused pid can
// never be mistaken for it.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // 0 or an errno (ESRCH: no such process; EINVAL: pid 0 or negative).
  int Open(pid_t pid);
  bool IsOpen() const { return fd_ >= 0; }
  pid_t GetPid() const { return pid_; }
  // True once the process has ended; timeout as in WaitForChild.
  bool Wait(std::chrono::milliseconds timeout);
  void Close();

 private:
  int fd_ = -1;
  pid_t pid_ = 0;
};

// Base name of the program file that a process runs (from /proc/<pid>/exe); empty when it
// cannot be read. Read it before the process ends: afterwards it is gone.
std::string ProcessExeBaseName(pid_t pid);
// Full path of our own program file, and its folder with a trailing '/'.
std::string CurrentExePath();
std::string CurrentExeFolder();

}  // namespace qln
