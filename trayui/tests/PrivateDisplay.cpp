#include "PrivateDisplay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

PrivateDisplay::PrivateDisplay() {
  for (int number = 90 + getpid() % 200; number < 400 && pid_ < 0; number += 7) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    if (fs::exists(socket) || fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
    display_ = ":" + std::to_string(number);
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test program
      const int quiet = open("/dev/null", O_WRONLY);
      if (quiet >= 0) dup2(quiet, 2);
      execlp("Xvfb", "Xvfb", display_.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) return;
    pid_ = pid;
    // Up to 10 s for the server's socket; a server that ended (the number was taken) tries the next.
    bool up = false;
    bool ended = false;
    for (int i = 0; i < 500 && !up && !ended; ++i) {
      ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
      up = !ended && fs::exists(socket);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up && !ended) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!up) pid_ = -1;
  }
}

PrivateDisplay::~PrivateDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}
