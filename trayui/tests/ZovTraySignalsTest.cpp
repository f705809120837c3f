#include "ZovTraySignals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "ThreadWaits.h"

namespace {

using thread_waits::ThreadNamed;
using thread_waits::WaitsWithoutADeadline;

// The thread sleeps with no deadline, so only a signal or the stop request can end its wait. The
// signal goes to that thread itself, so that no other thread of the test program can take it.
TEST(ZovCloseSignalsTest, TheThreadSleepsUntilASignalReachesTheHandlerOrStopEndsTheWait) {
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, nullptr, &saved);
  ZovCloseSignals::Block();
  std::promise<int> received;
  {
    ZovCloseSignals signals;
    signals.Start([&received](int signal) { received.set_value(signal); });
    pid_t waiter = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!((waiter = ThreadNamed("close-signals")) != 0 && WaitsWithoutADeadline(waiter))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the thread never sleeps without a deadline";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(0, syscall(SYS_tgkill, getpid(), waiter, SIGINT));
    EXPECT_EQ(SIGINT, received.get_future().get());
    signals.Stop();
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace
