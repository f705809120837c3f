// QLN: the PC-side companion of the console. Runs until SIGTERM or SIGINT.

#include <signal.h>

#include <string>
#include <vector>

#include "ZovHeadlessRun.h"

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that every thread inherits the mask and only the wait
  // below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return ZovRunWithoutTray(ZovCommandLine::Parse(arguments), [&stopSignals] {
    int received = 0;
    sigwait(&stopSignals, &received);
  });
}
