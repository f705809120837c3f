/*
 * Receives SIGTERM and SIGINT through a signalfd on its own thread, so the handler runs as
 * ordinary code and not in signal context. Stop wakes the thread's poll through an eventfd and
 * joins it. A thread that leaves the two signals unblocked could still take one with its default
 * action, which ends the process.
 */
#include "ZovTraySignals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "XpThread.h"

namespace {

sigset_t CloseSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void ZovCloseSignals::Block() {
  const sigset_t set = CloseSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ZovCloseSignals::Start(std::function<void(int)> handler) {
  Stop();
  const sigset_t set = CloseSignals();
  const int signalFd = signalfd(-1, &set, SFD_CLOEXEC);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  if (signalFd < 0 || stopFd_ < 0) {
    if (signalFd >= 0) close(signalFd);
    if (stopFd_ >= 0) close(stopFd_);
    stopFd_ = -1;
    // Nobody would take them: a signal ends the process as it would without us.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  thread_ = std::thread([signalFd, stopFd = stopFd_, handler = std::move(handler)] {
    XpSetCurrentThreadName("close-signals");
    for (;;) {
      pollfd ready[2] = {{signalFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Stop wins when both descriptors are ready: the signal stays unread and the handler is not
      // called.
      if (ready[1].revents) break;
      signalfd_siginfo info{};
      if ((ready[0].revents & POLLIN) && read(signalFd, &info, sizeof info) == sizeof info && handler)
        handler(static_cast<int>(info.ssi_signo));
    }
    close(signalFd);
  });
}

void ZovCloseSignals::Stop() {
  if (stopFd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(stopFd_, &one, sizeof one);
  // The join precedes the close because the thread still polls this descriptor. The handler must
  // not call Stop, as the thread would join itself.
  if (thread_.joinable()) thread_.join();
  close(stopFd_);
  stopFd_ = -1;
}
