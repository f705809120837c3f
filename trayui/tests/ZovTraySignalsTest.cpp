#include "ZovTraySignals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace {

// The kernel id of this process's thread of that name; 0 when there is none.
pid_t ThreadNamed(const std::string& name) {
  std::error_code error;
  for (const auto& thread : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string comm;
    std::getline(std::ifstream(thread.path() / "comm"), comm);
    if (comm == name) return std::stoi(thread.path().filename().string());
  }
  return 0;
}

// The signal goes to the waiting thread itself, so that no other thread of the test program can
// take it; Stop then has to end a wait that no signal ends.
TEST(ZovCloseSignalsTest, ASignalReachesTheHandlerAndStopEndsTheWaitWithoutOne) {
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, nullptr, &saved);
  ZovCloseSignals::Block();
  std::promise<int> received;
  {
    ZovCloseSignals signals;
    signals.Start([&received](int signal) { received.set_value(signal); });
    pid_t waiter = 0;
    while ((waiter = ThreadNamed("close-signals")) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(0, syscall(SYS_tgkill, getpid(), waiter, SIGINT));
    EXPECT_EQ(SIGINT, received.get_future().get());
    signals.Stop();
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace
