/*
 * Tests the inhibitor lock and the session watcher against a fake logind on a private bus, and
 * once with no bus at all. A typical test starts the fake, starts the watcher, sends signals
 * through the fake and waits until the callbacks have noted them in a list. The callbacks run on
 * the watcher's thread, so that list is guarded by a mutex, and the watcher is stopped before the
 * final comparison. Two further tests look at how the watcher's thread waits and at a bus that has
 * stopped answering.
 */
#include "Logind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "FakeLogind.h"
#include "ThreadWaits.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using logind_fake::FakeLogind;
using thread_waits::ThreadNamed;
using thread_waits::WaitsWithoutADeadline;

// Tries done about every 10 ms and gives up with false after 10 s. done runs on the calling
// thread, so it must itself take the lock that guards what it reads.
template <typename Predicate>
bool WaitFor(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class LogindTest : public logind_fake::PrivateSystemBusTest {};

TEST_F(LogindTest, InhibitorIsHeldUntilTheObjectGoes) {
  FakeLogind logind(bus_.Address());
  ASSERT_TRUE(logind.Ready());
  std::string error;
  auto inhibitor = qln::logind::Inhibitor::Take("sleep:idle", "Quillon", "Downloading", "block", &error);
  ASSERT_NE(inhibitor, nullptr) << error;
  EXPECT_EQ(logind.request, "sleep:idle|Quillon|Downloading|block");
  EXPECT_GE(inhibitor->GetFd(), 0);
  // Destroying the object has to close its descriptor, which the fake then sees as an end of file
  // on its side of the pipe.
  inhibitor.reset();
  EXPECT_TRUE(logind.HolderClosed());
}

TEST_F(LogindTest, WatcherReportsShutdownSleepSessionEndAndLocks) {
  FakeLogind logind(bus_.Address());
  ASSERT_TRUE(logind.Ready());
  std::mutex lock;
  std::vector<std::string> seen;
  // Called on the watcher's thread while the test's thread reads seen, hence the lock.
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(what);
  };
  qln::logind::SessionEvents events;
  events.prepareForShutdown = [&](bool starting) { note(starting ? "shutdown" : "shutdown-over"); };
  events.prepareForSleep = [&](bool starting) { note(starting ? "sleep" : "resume"); };
  events.sessionEnded = [&] { note("ended"); };
  events.sessionLocked = [&] { note("locked"); };
  events.sessionUnlocked = [&] { note("unlocked"); };
  // Declared after lock, seen and note: on an early return it is destroyed, and so stopped, before
  // the things its callbacks refer to.
  qln::logind::SessionWatcher watcher;
  std::string error;
  ASSERT_TRUE(watcher.Start(events, &error)) << error;
  EXPECT_EQ(watcher.GetSessionId(), "7");

  const char* manager = "org.freedesktop.login1.Manager";
  const char* session = "/org/freedesktop/login1/session/_37";
  logind.Emit("/org/freedesktop/login1", manager, "PrepareForSleep", "b", 1);
  // Session 8 is not ours. As this is sent second, a wrong report of it would stand in seen before
  // "locked", so waiting for five entries is enough to catch it.
  logind.Emit("/org/freedesktop/login1", manager, "SessionRemoved", "so", "8", "/org/freedesktop/login1/session/_38");
  logind.Emit(session, "org.freedesktop.login1.Session", "Lock", "");
  logind.Emit(session, "org.freedesktop.login1.Session", "Unlock", "");
  logind.Emit("/org/freedesktop/login1", manager, "SessionRemoved", "so", "7", session);
  logind.Emit("/org/freedesktop/login1", manager, "PrepareForShutdown", "b", 1);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> guard(lock);
    return seen.size() >= 5;
  }));
  // Stopped without holding lock, as a callback still running may be waiting for it.
  watcher.Stop();
  std::lock_guard<std::mutex> guard(lock);
  // Another session's end is not ours.
  EXPECT_EQ(seen, (std::vector<std::string>{"sleep", "locked", "unlocked", "ended", "shutdown"}));
}

TEST_F(LogindTest, WatcherReportsOurSessionsActivityAndTheSeatsSwitches) {
  FakeLogind logind(bus_.Address());
  ASSERT_TRUE(logind.Ready());
  std::mutex lock;
  std::vector<std::string> seen;
  qln::logind::SessionEvents events;
  events.sessionActiveChanged = [&](bool active) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(active ? "active" : "inactive");
  };
  events.seatSessionActivated = [&](const std::string& id) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back("seat " + id);
  };
  qln::logind::SessionWatcher watcher;
  std::string error;
  ASSERT_TRUE(watcher.Start(events, &error)) << error;
  // The fake gives this path in its session's Seat property, so the watcher must have asked for it
  // by the time Start returns.
  EXPECT_EQ(watcher.GetSeatPath(), FakeLogind::kSeatPath);
  logind.EmitChangedBool(FakeLogind::kSessionPath, "org.freedesktop.login1.Session", "Active", false);
  // The callback gets the id from the pair, not the object path: "9" is noted as "seat 9".
  logind.EmitChangedPair(FakeLogind::kSeatPath, "org.freedesktop.login1.Seat", "ActiveSession", "9",
                         "/org/freedesktop/login1/session/_39");
  logind.EmitChangedBool(FakeLogind::kSessionPath, "org.freedesktop.login1.Session", "Active", true);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> guard(lock);
    return seen.size() >= 3;
  }));
  watcher.Stop();
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(seen, (std::vector<std::string>{"inactive", "seat 9", "active"}));
}

// With nothing to report, the watcher's thread sleeps until the bus brings something or Stop asks,
// instead of waking now and then to look at a flag.
TEST_F(LogindTest, AnIdleWatcherWaitsWithoutADeadlineUntilStopped) {
  FakeLogind logind(bus_.Address());
  ASSERT_TRUE(logind.Ready());
  qln::logind::SessionWatcher watcher;
  std::string error;
  ASSERT_TRUE(watcher.Start({}, &error)) << error;
  // The thread may not have reached its wait when Start returns, so the check is repeated. It is
  // looked up by name because the fake's own thread also waits, but with a 20 ms deadline.
  EXPECT_TRUE(WaitFor([] {
    const pid_t thread = ThreadNamed("logind");
    return thread != 0 && WaitsWithoutADeadline(thread);
  }));
  watcher.Stop();
  EXPECT_FALSE(watcher.IsRunning());
}

TEST_F(LogindTest, ABusThatStopsAnsweringRefusesTheLockAndTheWatcherInsteadOfHoldingTheCaller) {
  FakeLogind logind(bus_.Address());
  ASSERT_TRUE(logind.Ready());
  // Paused only after the fake is ready, since connecting and claiming the name need a daemon that
  // answers.
  ASSERT_TRUE(bus_.Pause());
  qln::logind::SessionWatcher watcher;
  // Run on another thread so that a call that hangs can be timed. watcher is declared before the
  // future and therefore outlives the task.
  auto answered = std::async(std::launch::async, [&watcher] {
    std::string error;
    const bool locked = qln::logind::Inhibitor::Take("idle", "Quillon", "Connected", "block", &error) != nullptr;
    return std::make_pair(locked, watcher.Start({}, &error));
  });
  // Far more than the calls' own bound, far less than sd-bus's wait for a connection's set-up.
  const bool inTime = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Resumed before get and the checks: get waits for the task, and a call stuck on the stopped
  // daemon would hold it up.
  bus_.Resume();
  const auto [locked, watching] = answered.get();
  EXPECT_TRUE(inTime);
  EXPECT_FALSE(locked);
  EXPECT_FALSE(watching);
  EXPECT_FALSE(watcher.IsRunning());
}

// Uses no fixture, so it runs even where dbus-daemon cannot be started. The address names a socket
// that does not exist, so connecting fails at once.
TEST(LogindWithoutBusTest, NoBusMeansNoLockAndNoWatcher) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qln-no-bus", 1);
  std::string error;
  EXPECT_EQ(qln::logind::Inhibitor::Take("sleep", "Quillon", "test", "block", &error), nullptr);
  EXPECT_FALSE(error.empty());
  qln::logind::SessionWatcher watcher;
  EXPECT_FALSE(watcher.Start({}, &error));
  EXPECT_FALSE(watcher.IsRunning());
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
