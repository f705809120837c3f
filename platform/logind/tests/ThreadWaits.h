#pragma once

// What a thread of this test program is doing, as /proc shows it.

#include <sys/syscall.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace thread_waits {

// The kernel id of this process's thread of that name; 0 when there is none.
inline pid_t ThreadNamed(const std::string& name) {
  std::error_code error;
  for (const auto& thread : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string comm;
    std::getline(std::ifstream(thread.path() / "comm"), comm);
    if (comm == name) return std::stoi(thread.path().filename().string());
  }
  return 0;
}

// Whether the thread is blocked in a wait that only an event can end: poll or ppoll without a
// deadline, as /proc shows the system call it is in and that call's arguments.
inline bool WaitsWithoutADeadline(pid_t thread) {
  std::ifstream call("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  unsigned long long arguments[3] = {};
  // "running", or "-1 ..." outside a system call, reads as no such wait.
  if (!(call >> number) || !(call >> std::hex >> arguments[0] >> arguments[1] >> arguments[2])) return false;
  if (number == SYS_poll) return static_cast<int>(arguments[2]) == -1;
  if (number == SYS_ppoll) return arguments[2] == 0;
  return false;
}

}  // namespace thread_waits
