#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

// Collects the programs the tray starts and never waits for (the updater), each as soon as it
// ends, so that none of them stays behind as a zombie. One thread of its own watches the
// children's pidfds; children still running when the object goes are left to run.
class ZovChildReaper {
 public:
  ZovChildReaper();
  ~ZovChildReaper();
  ZovChildReaper(const ZovChildReaper&) = delete;
  ZovChildReaper& operator=(const ZovChildReaper&) = delete;

  // pid: a child of this process, collected by nobody else. Any thread.
  void Adopt(pid_t pid);
  // Children adopted and not collected yet.
  std::size_t GetPendingCount();

 private:
  struct Child {
    pid_t pid;
    int pidfd;
  };
  void Run();
  void Wake();

  std::mutex lock_;
  std::vector<Child> children_;
  bool stopping_ = false;
  int wake_ = -1;
  std::thread thread_;
};
