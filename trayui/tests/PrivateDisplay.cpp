#include "PrivateDisplay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

PrivateDisplay::PrivateDisplay() {
  // The server picks a free display itself and writes its number once it accepts connections, so
  // nothing here guesses a number or waits for a socket to appear.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test program
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, 2);
    // A descriptor of our own number without close-on-exec: the one the server writes to.
    constexpr int kReadyFd = 3;
    if (ready[1] != kReadyFd && dup2(ready[1], kReadyFd) < 0) _exit(127);
    if (ready[1] == kReadyFd) fcntl(kReadyFd, F_SETFD, 0);
    // -noreset: a server resets when its last client leaves, and a client that comes during the
    // reset (a program's toolkit right after its probe) is turned away.
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", "800x600x24",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    return;
  }
  pid_ = pid;
  // The number and a newline; end of file when the server could not start.
  std::string number;
  char c = 0;
  for (;;) {
    const ssize_t got = read(ready[0], &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1 || c == '\n') break;
    number += c;
  }
  close(ready[0]);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return;
  }
  display_ = ":" + number;
}

PrivateDisplay::~PrivateDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}
