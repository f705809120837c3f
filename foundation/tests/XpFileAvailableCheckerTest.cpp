/*
 * Tests XpFileAvailableChecker with probe functions passed in, so that slow and hanging network
 * folders can be played without a network. For a path that the third constructor argument calls a
 * network path, the probe runs apart from the caller, who waits no longer than the timeout. Gate
 * holds such a probe until Open is called, and its counter shows whether a call probed again or
 * was answered from memory.
 */
#include "XpFileAvailableChecker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "XpTestTree.h"

namespace {

using Clock = std::chrono::steady_clock;

// A probe of a "network" folder that answers only when released.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  std::atomic<int> probes{0};

  // The returned function keeps a pointer to this Gate, so the Gate must outlive any probe still
  // waiting in it.
  XpFileAvailableChecker::Test Probe(bool answer) {
    return [this, answer](const XpString&) {
      // Counted before the wait, so a probe that hangs already shows in the number.
      ++probes;
      std::unique_lock<std::mutex> guard(lock);
      // The condition also covers a gate opened before the probe got here, and spurious wakeups.
      changed.wait(guard, [this] { return open; });
      return answer;
    };
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock);
    open = true;
    changed.notify_all();
  }
};

XpFileAvailableChecker::Test Everything(bool network) {
  return [network](const XpString&) { return network; };
}

TEST(XpFileAvailableCheckerTest, LocalFoldersAreAnsweredWithoutAWorker) {
  XpTestTree tree;
  tree.Write("file", "x");
  XpFileAvailableChecker checker(true);
  EXPECT_TRUE(checker.IsAvailable(tree.Path()));
  EXPECT_FALSE(checker.IsAvailable(tree.Path("missing")));
  EXPECT_FALSE(checker.IsAvailable(tree.Path("file")));
  EXPECT_EQ(checker.GetWorkerCount(), 0u);
}

TEST(XpFileAvailableCheckerTest, ANetworkFolderThatAnswersInTimeIsAvailable) {
  XpFileAvailableChecker checker(
      false,
      [](const XpString&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
      },
      Everything(true));
  EXPECT_TRUE(checker.IsAvailable(u"/net/share"));
  EXPECT_EQ(checker.GetWorkerCount(), 0u);
}

TEST(XpFileAvailableCheckerTest, AHangingProbeGivesUpAndIsRemembered) {
  Gate gate;
  {
    XpFileAvailableChecker checker(true, gate.Probe(true), Everything(true), true, std::chrono::milliseconds(200));
    const auto start = Clock::now();
    EXPECT_FALSE(checker.IsAvailable(u"/net/share"));
    // The bound leaves 50 ms of slack below the 200 ms timeout.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(checker.GetWorkerCount(), 1u);
    // Remembered: the same folder and anything below it answer at once without a probe.
    EXPECT_FALSE(checker.IsAvailable(u"/net/share"));
    EXPECT_FALSE(checker.IsAvailable(u"/net/share/Music"));
    EXPECT_TRUE(checker.IsKnownUnreachable(u"/net/share/"));
    // Paths are compared by whole components: sharex merely begins with the same letters.
    EXPECT_FALSE(checker.IsKnownUnreachable(u"/net/sharex"));
    EXPECT_EQ(gate.probes.load(), 1);
    // Another thread has to open the gate, because this one will be blocked in the checker's
    // destructor.
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gate.Open();
    });
    release.detach();
  }  // destruction waits for the hanging probe
  EXPECT_TRUE(gate.open);
}

TEST(XpFileAvailableCheckerTest, WithoutMemoryEveryCallProbesAgainAndALateAnswerIsIgnored) {
  Gate gate;
  // The first two probes answer false once released, later ones true.
  auto probe = [&gate](const XpString&) {
    // Taken on entry, so the answer depends on the order of the calls and not on the order of
    // release.
    const int number = ++gate.probes;
    std::unique_lock<std::mutex> guard(gate.lock);
    gate.changed.wait(guard, [&gate] { return gate.open; });
    return number >= 3;
  };
  // Declared after gate and so destroyed before it, while the mutex its probes use still exists.
  XpFileAvailableChecker checker(false, probe, Everything(true), true, std::chrono::milliseconds(100));
  EXPECT_FALSE(checker.IsAvailable(u"/net/share"));
  EXPECT_FALSE(checker.IsAvailable(u"/net/share"));
  EXPECT_EQ(gate.probes.load(), 2);
  gate.Open();
  EXPECT_TRUE(checker.IsAvailable(u"/net/share"));
  EXPECT_EQ(gate.probes.load(), 3);
}

TEST(XpFileAvailableCheckerTest, ACheckerThatDoesNotWaitLeavesItsHangingProbeBehind) {
  // The lambda holds a share of the Gate, so the probe can still use it after the test body has
  // returned.
  auto gate = std::make_shared<Gate>();
  {
    XpFileAvailableChecker checker(
        true, [gate](const XpString& p) { return gate->Probe(true)(p); }, Everything(true), false,
        std::chrono::milliseconds(100));
    EXPECT_FALSE(checker.IsAvailable(u"/net/dead"));
  }
  // Returned without the release; the probe finishes later on its own.
  EXPECT_FALSE(gate->open);
  gate->Open();
}

TEST(XpFileAvailableCheckerTest, TheProcessWideCheckerCanBeReplaced) {
  XpFileAvailableChecker& builtIn = XpGetFileAvailableChecker();
  XpFileAvailableChecker mine(false, Everything(false), Everything(false));
  XpSetFileAvailableChecker(&mine);
  EXPECT_EQ(&XpGetFileAvailableChecker(), &mine);
  // Null brings the built-in checker back. It must be done before mine goes out of scope, or the
  // process-wide pointer would refer to a destroyed object.
  XpSetFileAvailableChecker(nullptr);
  EXPECT_EQ(&XpGetFileAvailableChecker(), &builtIn);
}

}  // namespace
