#include "ZovTraySignals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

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
  stop_ = false;
  thread_ = std::thread([this, handler = std::move(handler)] {
    XpSetCurrentThreadName("close-signals");
    const sigset_t set = CloseSignals();
    // Looks at the stop flag this often.
    const timespec step{0, 200 * 1000 * 1000};
    while (!stop_) {
      const int signal = sigtimedwait(&set, nullptr, &step);
      if (signal > 0 && handler) handler(signal);
    }
  });
}

void ZovCloseSignals::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}
