#include "ZovCommandExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LibraryTestSupport.h"

namespace {

using Ptr = XpSharedPtr<TestCommand>;

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    executor_.AddListener(&listener_);
    ASSERT_EQ(XP_S_OK, executor_.Start());
  }
  void TearDown() override {
    ZovInterruptionFlag = false;
    latch_.Open();
    executor_.Terminate();
  }

  // Posts a command that holds the worker until the latch opens, and waits until it runs.
  Ptr Block(std::int32_t type) {
    Ptr running(new TestCommand(type, &latch_));
    EXPECT_EQ(XP_S_OK, executor_.Post(running));
    EXPECT_TRUE(running->started.Wait());
    return running;
  }

  ZovCommandExecutor executor_;
  TestListener listener_;
  TestLatch latch_;
};

struct QueueCase {
  std::int32_t running;
  std::vector<std::int32_t> queued;
  bool wait;  // ExecuteAndWait, else Post
  std::int32_t type;
  XpResult expected;
  bool runningAborted;
  std::vector<bool> queuedAborted;
};

TEST_F(ExecutorTest, ConsoleRequestsOvertakeFolderUpdatesAndDatabaseWorkOvertakesBoth) {
  const QueueCase cases[] = {
      // A request aborts the running update and runs after it.
      {6, {}, true, 10, XP_S_OK, true, {}},
      // A request is refused while a rebuild waits; the update met first stays aborted.
      {6, {9}, true, 10, 0xE404, true, {false}},
      {9, {}, true, 10, 0xE404, false, {}},
      {5, {6}, true, 12, 0xE404, false, {false}},
      {10, {6, 7, 8, 10}, true, 11, XP_S_OK, false, {true, true, true, false}},
      // Opening or building the database aborts updates, never the construction commands.
      {7, {6, 5, 8, 9}, false, 1, XP_S_OK, true, {true, false, true, false}},
      {10, {8, 6}, false, 9, XP_S_OK, false, {true, true}},
      {10, {6}, false, 5, XP_S_OK, false, {true}},
      // Other posts abort nothing.
      {6, {7}, false, 12, XP_S_OK, false, {false}},
  };
  for (size_t index = 0; index < std::size(cases); ++index) {
    const QueueCase& c = cases[index];
    SCOPED_TRACE("case " + std::to_string(index));
    ZovCommandExecutor executor;
    TestListener listener;
    TestLatch latch;
    executor.AddListener(&listener);
    ASSERT_EQ(XP_S_OK, executor.Start());
    Ptr running(new TestCommand(c.running, &latch));
    ASSERT_EQ(XP_S_OK, executor.Post(running));
    ASSERT_TRUE(running->started.Wait());
    std::vector<Ptr> queued;
    for (std::int32_t type : c.queued) {
      queued.emplace_back(new TestCommand(type));
      ASSERT_EQ(XP_S_OK, executor.Post(queued.back()));
    }
    Ptr action(new TestCommand(c.type));
    std::future<XpResult> result;
    if (c.wait) {
      result = std::async(std::launch::async, [&] { return executor.ExecuteAndWait(nullptr, action); });
      if (c.expected == XP_S_OK) {
        // The request is queued once its aborts are done.
        ASSERT_TRUE(WaitUntil([&] { return running->IsAborted() == c.runningAborted; }));
        for (size_t i = 0; i < queued.size(); ++i) {
          ASSERT_TRUE(WaitUntil([&] { return queued[i]->IsAborted() == c.queuedAborted[i]; }));
        }
      } else {
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
      }
    } else {
      EXPECT_EQ(XP_S_OK, executor.Post(action));
    }
    EXPECT_EQ(c.runningAborted, running->IsAborted());
    for (size_t i = 0; i < queued.size(); ++i) EXPECT_EQ(c.queuedAborted[i], queued[i]->IsAborted()) << "queued " << i;
    latch.Open();
    if (c.wait) {
      ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
      EXPECT_EQ(c.expected, result.get());
    }
    for (size_t i = 0; i < queued.size(); ++i) {
      queued[i]->WaitForCompletion(nullptr);
      // An aborted command still reaches the listeners, with 0xE403, and never executes.
      const XpResult ended = c.queuedAborted[i] ? 0xE403 : XP_S_OK;
      EXPECT_EQ(ended, queued[i]->GetResult()) << "queued " << i;
      EXPECT_EQ(ended, listener.ResultOf(queued[i].Get())) << "queued " << i;
      EXPECT_EQ(!c.queuedAborted[i], queued[i]->executed.load()) << "queued " << i;
    }
    if (c.expected == XP_S_OK) {
      action->WaitForCompletion(nullptr);
      EXPECT_TRUE(action->executed);
    } else {
      EXPECT_FALSE(action->executed);
    }
    executor.Terminate();
  }
}

TEST_F(ExecutorTest, PostRefusesAStoppedExecutorAndANullCommand) {
  EXPECT_EQ(0xE402u, executor_.Post(ZovCommandPtr()));
  executor_.Stop();
  EXPECT_FALSE(executor_.IsRunning());
  Ptr command(new TestCommand(10));
  EXPECT_EQ(0xE401u, executor_.Post(command));
  EXPECT_EQ(0xE401u, executor_.ExecuteAndWait(nullptr, command));
  EXPECT_FALSE(command->executed);
}

TEST_F(ExecutorTest, StopWakesAnIdleWorker) {
  executor_.WaitUntilIdle();
  auto stopped = std::async(std::launch::async, [&] { executor_.Stop(); });
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(10)));
  EXPECT_FALSE(executor_.IsRunning());
  EXPECT_EQ(XP_S_OK, executor_.Start());
  EXPECT_EQ(XP_S_OK, executor_.ExecuteAndWait(nullptr, Ptr(new TestCommand(10))));
}

TEST_F(ExecutorTest, CommandsQueuedOrPostedWhileStoppingEndAbortedAndReleaseTheirWaiters) {
  Ptr running = Block(10);
  Ptr queued(new TestCommand(11));
  ASSERT_EQ(XP_S_OK, executor_.Post(queued));
  auto waiter = std::async(std::launch::async, [&] {
    queued->WaitForCompletion(nullptr);
    return queued->GetResult();
  });
  auto stopped = std::async(std::launch::async, [&] { executor_.Stop(); });
  ASSERT_TRUE(WaitUntil([&] { return executor_.IsStopping(); }));
  Ptr late(new TestCommand(12));
  EXPECT_EQ(XP_S_OK, executor_.Post(late));
  latch_.Open();
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(10)));
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(0xE403u, waiter.get());
  EXPECT_TRUE(late->IsDone());
  EXPECT_EQ(0xE403u, late->GetResult());
  EXPECT_EQ(0xE403u, listener_.ResultOf(late.Get()));
  EXPECT_FALSE(queued->executed);
  EXPECT_FALSE(late->executed);
  EXPECT_TRUE(running->executed);
}

TEST_F(ExecutorTest, ACommandPostedAfterTheWorkerHasDrainedEndsAtOnce) {
  Ptr running = Block(10);
  auto stopped = std::async(std::launch::async, [&] { executor_.Stop(); });
  ASSERT_TRUE(WaitUntil([&] { return executor_.IsStopping(); }));
  latch_.Open();
  // The stopping worker empties the queue one last time, then nothing more is taken.
  Ptr late;
  XpResult posted = XP_S_OK;
  while (stopped.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    late = Ptr(new TestCommand(12));
    posted = executor_.Post(late);
    if (posted == 0xE401) break;  // the stop has ended meanwhile
    late->WaitForCompletion(nullptr);
    EXPECT_EQ(0xE403u, late->GetResult());
    if (posted == 0xE403) break;
  }
  stopped.wait();
  EXPECT_EQ(0xE401u, executor_.Post(Ptr(new TestCommand(12))));
}

TEST_F(ExecutorTest, TheInterruptionFlagEndsEveryCommandThatStarts) {
  ZovInterruptionFlag = true;
  Ptr command(new TestCommand(10));
  EXPECT_EQ(0xE403u, executor_.ExecuteAndWait(nullptr, command));
  EXPECT_FALSE(command->executed);
  EXPECT_EQ(0xE403u, listener_.ResultOf(command.Get()));
  ZovInterruptionFlag = false;
  EXPECT_EQ(XP_S_OK, executor_.ExecuteAndWait(nullptr, Ptr(new TestCommand(10))));
}

class CountingKeepAlive : public IZofKeepAliveCallback {
 public:
  explicit CountingKeepAlive(TestLatch& latch, int until) : latch_(latch), until_(until) {}
  void KeepAlive() override {
    if (++count == until_) latch_.Open();
  }
  std::atomic<int> count{0};

 private:
  TestLatch& latch_;
  int until_;
};

TEST_F(ExecutorTest, AWaiterGetsOneKeepAlivePerElapsedSlice) {
  executor_.SetKeepAliveSliceForTesting(std::chrono::milliseconds(30));
  // The command ends only after the third keep-alive, so exactly three slices elapse.
  CountingKeepAlive keepAlive(latch_, 3);
  EXPECT_EQ(XP_S_OK, executor_.ExecuteAndWait(&keepAlive, Ptr(new TestCommand(10, &latch_))));
  EXPECT_EQ(3, keepAlive.count);
  CountingKeepAlive quick(latch_, 100);
  EXPECT_EQ(XP_S_OK, executor_.ExecuteAndWait(&quick, Ptr(new TestCommand(10))));
  EXPECT_EQ(0, quick.count);
}

TEST_F(ExecutorTest, AbortAllEndsTheQueueAbortedAndConstructionPendingFollowsTheQueue) {
  EXPECT_FALSE(executor_.IsDatabaseConstructionPending());
  Ptr running = Block(9);
  EXPECT_TRUE(executor_.IsDatabaseConstructionPending());
  Ptr queued(new TestCommand(5));
  ASSERT_EQ(XP_S_OK, executor_.Post(queued));
  executor_.AbortAll();
  // An aborted construction is no longer pending while it runs, but its queued sibling is.
  EXPECT_TRUE(executor_.IsDatabaseConstructionPending());
  latch_.Open();
  queued->WaitForCompletion(nullptr);
  EXPECT_EQ(0xE403u, listener_.ResultOf(queued.Get()));
  executor_.WaitUntilIdle();
  EXPECT_FALSE(executor_.IsDatabaseConstructionPending());
  EXPECT_FALSE(executor_.IsBusy());
}

// Whoever hears a construction's end and then asks whether one is pending (the connection's state
// machine, when a console connects right then) must not be told it still runs: no second end comes.
class PendingAtEnd : public TestListener {
 public:
  explicit PendingAtEnd(ZovCommandExecutor& executor) : executor_(executor) {}
  void OnCommandEnded(ZovCommand* command, XpResult result) override {
    if (ZovIsDatabaseConstructionType(command->GetType())) pendingAtEnd = executor_.IsDatabaseConstructionPending();
    TestListener::OnCommandEnded(command, result);
  }
  std::atomic<bool> pendingAtEnd{true};

 private:
  ZovCommandExecutor& executor_;
};

TEST_F(ExecutorTest, AConstructionWhoseEndIsReportedIsNoLongerPending) {
  PendingAtEnd listener(executor_);
  executor_.AddListener(&listener);
  Ptr construction(new TestCommand(9));
  ASSERT_EQ(XP_S_OK, executor_.ExecuteAndWait(nullptr, construction));
  executor_.RemoveListener(&listener);
  EXPECT_FALSE(listener.pendingAtEnd);
}

// A construction that runs its own code after its end was reported.
class LettingGo : public TestCommand {
 public:
  LettingGo(std::int32_t type, std::function<void()> whileLettingGo)
      : TestCommand(type), whileLettingGo_(std::move(whileLettingGo)) {}
  void ReleaseResources() override { whileLettingGo_(); }

 private:
  std::function<void()> whileLettingGo_;
};

TEST_F(ExecutorTest, AnOpenAskedForWhileAnEndedConstructionLetsGoRunsAfterIt) {
  // Whoever was told no construction is pending (the registration, opening the database at once)
  // must not then be refused as if one were.
  executor_.SetKeepAliveSliceForTesting(std::chrono::milliseconds(1));
  TestLatch answered;  // the open was refused, or was queued and its caller waits
  CountingKeepAlive waiting(answered, 1);
  std::future<XpResult> open;
  Ptr construction(new LettingGo(9, [&] {
    EXPECT_FALSE(executor_.IsDatabaseConstructionPending());
    open = std::async(std::launch::async, [&] {
      const XpResult result = executor_.ExecuteAndWait(&waiting, Ptr(new TestCommand(1)));
      answered.Open();
      return result;
    });
    EXPECT_TRUE(answered.Wait());
  }));
  ASSERT_EQ(XP_S_OK, executor_.ExecuteAndWait(nullptr, construction));
  EXPECT_EQ(XP_S_OK, open.get());
}

TEST_F(ExecutorTest, ACommandRightAfterAFinishedConstructionIsNotRefused) {
  // The waiter of a rebuild wakes before the worker lets go of it; a request made at once (the
  // rebuild's own caller opening the database) must not be told a construction still runs.
  for (int round = 0; round < 10000; ++round) {
    ASSERT_EQ(XP_S_OK, executor_.ExecuteAndWait(nullptr, Ptr(new TestCommand(9)))) << round;
    ASSERT_EQ(XP_S_OK, executor_.ExecuteAndWait(nullptr, Ptr(new TestCommand(1)))) << round;
  }
}

// The order in which the worker ran commands and idle work.
class StepLog {
 public:
  void Add(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    steps_.push_back(text);
  }
  // A command that only notes its text.
  Ptr Command(const std::string& text) {
    return Ptr(new TestCommand(10, nullptr, [this, text] {
      Add(text);
      return XP_S_OK;
    }));
  }
  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> guard(lock_);
    return steps_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> steps_;
};

TEST(ExecutorIdleWorkTest, IdleWorkFollowsEachRunOfCommandsAndGivesWayToTheNextCommand) {
  ZovCommandExecutor executor;
  StepLog log;
  TestLatch idling;
  std::atomic<int> runs{0};
  executor.SetIdleWork([&](const std::function<bool()>& stop) {
    ++runs;
    log.Add("idle");
    idling.Open();
    while (!stop()) std::this_thread::yield();
    log.Add("stopped");
  });
  ASSERT_EQ(XP_S_OK, executor.Start());
  executor.WaitUntilIdle();
  EXPECT_EQ(0, runs.load()) << "idle work before any command";
  EXPECT_EQ(XP_S_OK, executor.ExecuteAndWait(nullptr, log.Command("first")));
  ASSERT_TRUE(idling.Wait());
  EXPECT_EQ(XP_S_OK, executor.ExecuteAndWait(nullptr, log.Command("second")));
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 2; }));
  executor.Terminate();
  EXPECT_EQ((std::vector<std::string>{"first", "idle", "stopped", "second", "idle", "stopped"}), log.Steps());
}

// Cancelling all work (a console gone, the PC going to sleep) must leave the worker quiet once
// the canceller has waited for it: no reading of the database under way, none started for the
// commands it cancelled.
TEST(ExecutorIdleWorkTest, AbortAllStopsRunningIdleWorkBeforeTheExecutorReportsIdle) {
  ZovCommandExecutor executor;
  TestLatch idling;
  std::atomic<bool> reading{false};
  executor.SetIdleWork([&](const std::function<bool()>& stop) {
    reading = true;
    idling.Open();
    while (!stop()) std::this_thread::yield();
    reading = false;
  });
  ASSERT_EQ(XP_S_OK, executor.Start());
  EXPECT_EQ(XP_S_OK, executor.ExecuteAndWait(nullptr, Ptr(new TestCommand(10))));
  ASSERT_TRUE(idling.Wait());
  executor.AbortAll();
  auto idle = std::async(std::launch::async, [&] { executor.WaitUntilIdle(); });
  ASSERT_EQ(std::future_status::ready, idle.wait_for(std::chrono::seconds(10)))
      << "the executor never became idle after AbortAll";
  EXPECT_FALSE(reading) << "the idle work still runs after AbortAll and the wait for idle";
  executor.Terminate();
}

TEST(ExecutorIdleWorkTest, CommandsEndedByAbortAllEarnNoIdleWorkButTheNextCommandDoes) {
  ZovCommandExecutor executor;
  StepLog log;
  TestLatch idling;
  executor.SetIdleWork([&](const std::function<bool()>&) {
    log.Add("idle");
    idling.Open();
  });
  ASSERT_EQ(XP_S_OK, executor.Start());
  TestLatch latch;
  Ptr running(new TestCommand(10, &latch));
  ASSERT_EQ(XP_S_OK, executor.Post(running));
  ASSERT_TRUE(running->started.Wait());
  Ptr queued(new TestCommand(11));
  ASSERT_EQ(XP_S_OK, executor.Post(queued));
  executor.AbortAll();
  latch.Open();
  auto idle = std::async(std::launch::async, [&] { executor.WaitUntilIdle(); });
  ASSERT_EQ(std::future_status::ready, idle.wait_for(std::chrono::seconds(10)))
      << "the executor never became idle after AbortAll";
  EXPECT_EQ(XP_S_OK, executor.ExecuteAndWait(nullptr, log.Command("next")));
  ASSERT_TRUE(idling.Wait());
  executor.Terminate();
  EXPECT_EQ((std::vector<std::string>{"next", "idle"}), log.Steps());
}

// The memory a scan, a sync or a console's browsing took goes back to the system once the queue is
// idle (here with no quiet time), after the idle work: once per idle, after any command, and before
// the executor says it is idle; what is kept only for speed is released just before. The cache is
// told before each command whether it serves a console's request, and before the idle work that it
// does not.
TEST(ExecutorIdleWorkTest, MemoryIsGivenBackOnceTheQueueIsIdleAfterAnyCommand) {
  ZovCommandExecutor executor;
  StepLog log;
  executor.SetQuietTimeForTesting(0);
  executor.SetIdleWork([&](const std::function<bool()>&) { log.Add("idle"); });
  executor.SetGiveBackForTesting([&] { log.Add("give back"); });
  executor.SetRelease([&] { log.Add("release"); });
  executor.SetCacheUse([&](bool forConsole) { log.Add(forConsole ? "views" : "work"); });
  const auto typed = [&](std::int32_t type, const std::string& text) {
    return Ptr(new TestCommand(type, nullptr, [&log, text] {
      log.Add(text);
      return XP_S_OK;
    }));
  };
  ASSERT_EQ(XP_S_OK, executor.Start());
  struct Case {
    std::vector<std::pair<std::int32_t, std::string>> commands;  // posted while the worker is held
    std::vector<std::string> steps;
  } cases[] = {
      {{{10, "request"}}, {"views", "views", "request", "work", "idle", "release", "give back"}},
      {{{ZovCommandTypeUpdateFolder, "update"}}, {"views", "work", "update", "work", "idle", "release", "give back"}},
      {{{ZovCommandTypeUpdateFolderPartial, "partial"}, {10, "request"}, {ZovCommandTypeUpdateFolder, "update"}},
       {"views", "work", "partial", "views", "request", "work", "update", "work", "idle", "release", "give back"}},
      {{{9, "rebuild"}}, {"views", "work", "rebuild", "work", "idle", "release", "give back"}},
      {{{5, "homes"}}, {"views", "work", "homes", "work", "idle", "release", "give back"}},
      {{{1, "open"}, {10, "request"}},
       {"views", "work", "open", "views", "request", "work", "idle", "release", "give back"}},
  };
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    SCOPED_TRACE("case " + std::to_string(index));
    executor.WaitUntilIdle();
    const std::size_t before = log.Steps().size();
    TestLatch latch;
    Ptr holder(new TestCommand(10, &latch));
    ASSERT_EQ(XP_S_OK, executor.Post(holder));
    ASSERT_TRUE(holder->started.Wait());
    for (const auto& [type, text] : cases[index].commands) ASSERT_EQ(XP_S_OK, executor.Post(typed(type, text)));
    latch.Open();
    executor.WaitUntilIdle();
    const std::vector<std::string> steps = log.Steps();
    EXPECT_EQ(cases[index].steps,
              std::vector<std::string>(steps.begin() + static_cast<std::ptrdiff_t>(before), steps.end()));
  }
  executor.Terminate();
}

// A console that goes on browsing finds what its last request read: the give-back waits until no
// command came for the quiet time, which each command starts again (a quiet time no test outlasts),
// and then runs (a quiet time of a second, waited for).
TEST(ExecutorIdleWorkTest, TheGiveBackWaitsUntilNoCommandCameForTheQuietTime) {
  for (const std::int32_t quiet : {3600, 1}) {
    SCOPED_TRACE("quiet time " + std::to_string(quiet) + " s");
    ZovCommandExecutor executor;
    StepLog log;
    executor.SetQuietTimeForTesting(quiet);
    executor.SetGiveBackForTesting([&] { log.Add("give back"); });
    executor.SetRelease([&] { log.Add("release"); });
    ASSERT_EQ(XP_S_OK, executor.Start());
    std::vector<std::string> steps{"request"};
    EXPECT_EQ(XP_S_OK, executor.ExecuteAndWait(nullptr, log.Command("request")));
    executor.WaitUntilIdle();
    if (quiet > 1) {
      ASSERT_EQ(XP_S_OK, executor.Post(Ptr(new TestCommand(ZovCommandTypeUpdateFolder, nullptr, [&log] {
        log.Add("update");
        return XP_S_OK;
      }))));
      executor.WaitUntilIdle();
      EXPECT_EQ(XP_S_OK, executor.ExecuteAndWait(nullptr, log.Command("request")));
      executor.WaitUntilIdle();
      steps = {"request", "update", "request"};
    } else {
      EXPECT_TRUE(WaitUntil([&] { return log.Steps().size() >= 3; }));
      steps = {"request", "release", "give back"};
    }
    executor.Terminate();
    EXPECT_EQ(steps, log.Steps());
  }
}

// A folder update with a backlog of pieces of work, on a manual clock: the update first spends a
// fixed cost (listing a folder, reading its rows), in steps of kCostStep ms that a redo need not
// take again, then stores one piece after another; a piece stored stays stored. The console asks
// whenever the clock passes its next request time, every `every` ms.
class Backlog {
 public:
  Backlog(ZovCommandExecutor& executor, int pieces, std::int64_t cost, std::int64_t piece, std::int64_t every)
      : left(pieces), executor_(executor), cost_(cost), piece_(piece), every_(every), nextRequest_(every) {
    executor.SetClockForTesting([this] { return now.load(); });
  }

  class Update : public ZovCommand {
   public:
    explicit Update(Backlog& backlog) : backlog_(backlog) {}
    std::int32_t GetType() override { return ZovCommandTypeUpdateFolderPartial; }
    XpResult Execute(IZovCommandCallback&) override {
      ++backlog_.runs;
      // Another program holds the database's write lock: the wait asks at every turn whether to go on.
      while (backlog_.now < backlog_.lockedUntil) {
        backlog_.Spend(kLockTurn, *this);
        if (GivesWayAtLockWait()) return XP_E_ABORT;
      }
      while (backlog_.cost_ > 0) {
        const std::int64_t step = std::min(backlog_.cost_, kCostStep);
        backlog_.Spend(step, *this);
        backlog_.cost_ -= step;
        if (IsAborted()) return XP_E_ABORT;
      }
      while (!IsAborted() && backlog_.left > 0) {
        --backlog_.left;
        progressed_ = true;
        backlog_.Spend(backlog_.piece_, *this);
      }
      return backlog_.left == 0 ? XP_S_OK : XP_E_ABORT;
    }
    ZovCommandPtr MakeRedo() override { return ZovCommandPtr(new Update(backlog_)); }
    bool MadeProgress() override { return progressed_; }

   private:
    Backlog& backlog_;
    bool progressed_ = false;
  };

  // The console's requests still waiting, then how long each one waited (clock ms).
  std::vector<std::int64_t> Waits() {
    std::vector<std::int64_t> waits;
    for (auto& request : requests_) waits.push_back(request.get());
    return waits;
  }

  static constexpr std::int64_t kCostStep = 1000;
  static constexpr std::int64_t kLockTurn = 100;
  // Until then (clock ms) every run waits for another program's lock first.
  std::int64_t lockedUntil = 0;
  std::atomic<std::int64_t> now{0};
  std::atomic<int> left;
  std::atomic<int> runs{0};

 private:
  // Moves the clock on (worker thread). A console that waits for each answer asks `every` ms
  // after it; the run goes on once the request has reached the executor.
  void Spend(std::int64_t ms, ZovCommand& running) {
    now += ms;
    if (pending_ || now < nextRequest_) return;
    pending_ = true;
    const std::int64_t asked = now;
    requests_.push_back(std::async(std::launch::async, [this, asked] {
      std::int64_t answered = -1;
      const XpResult result =
          executor_.ExecuteAndWait(nullptr, ZovCommandPtr(new TestCommand(ZovCommandTypeGetNumOfElement, nullptr, [&] {
                                     answered = now.load();
                                     nextRequest_ = answered + every_;
                                     pending_ = false;
                                     return XP_S_OK;
                                   })));
      return result == XP_S_OK ? answered - asked : -1;
    }));
    EXPECT_TRUE(WaitUntil([&] { return running.IsStopRequested(); }));
  }

  ZovCommandExecutor& executor_;
  std::int64_t cost_;
  std::int64_t piece_;
  std::int64_t every_;
  std::int64_t nextRequest_;  // worker thread
  std::atomic<bool> pending_{false};
  std::vector<std::future<std::int64_t>> requests_;
};

// An update a console request stops is done again after the request, however often the console
// asks: runs that stored nothing earn a slice before the next request stops them, and no request
// waits much longer than the longest slice.
TEST(ExecutorRedoTest, AnUpdateStoppedByEveryRequestOfABusyConsoleStillFinishes) {
  struct Case {
    int pieces;
    std::int64_t cost, piece, every;
  };
  // A run that stores work at once; one whose fixed cost alone outlasts the console's pace.
  const Case cases[] = {{40, 0, 300, 2000}, {40, 3000, 100, 2000}, {5, 9000, 100, 2000}};
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE("case " + std::to_string(index));
    ZovCommandExecutor executor;
    Backlog backlog(executor, c.pieces, c.cost, c.piece, c.every);
    ASSERT_EQ(XP_S_OK, executor.Start());
    ASSERT_EQ(XP_S_OK, executor.Post(ZovCommandPtr(new Backlog::Update(backlog))));
    ASSERT_TRUE(WaitUntil([&] { return backlog.left == 0 && !executor.IsBusy(); }));
    executor.WaitUntilIdle();
    const std::vector<std::int64_t> waits = backlog.Waits();
    EXPECT_GT(backlog.runs, 2);
    EXPECT_GE(waits.size(), 3u);
    for (const std::int64_t wait : waits) {
      EXPECT_GE(wait, 0);
      // A run stops between two steps, never within one.
      EXPECT_LE(wait, ZovCommandExecutor::kLongestRedoSliceMs + std::max(Backlog::kCostStep, c.piece));
    }
    // The update ended: the next one is stopped at once again.
    EXPECT_EQ(0, executor.GetRedoSlice());
    executor.Terminate();
  }
}

// Another program holds the database's write lock for a while, and a console asks twice a second: each
// redo meanwhile is stopped at its lock wait having stored nothing, which is no sign that it needs
// a longer slice. Once the lock is gone, no request waits for a slice the lock wait earned.
TEST(ExecutorRedoTest, ARedoStoppedAtALockWaitEarnsNoLongerSlice) {
  ZovCommandExecutor executor;
  Backlog backlog(executor, 40, 0, 300, 500);
  backlog.lockedUntil = 10000;
  ASSERT_EQ(XP_S_OK, executor.Start());
  ASSERT_EQ(XP_S_OK, executor.Post(ZovCommandPtr(new Backlog::Update(backlog))));
  ASSERT_TRUE(WaitUntil([&] { return backlog.left == 0 && !executor.IsBusy(); }));
  executor.WaitUntilIdle();
  const std::vector<std::int64_t> waits = backlog.Waits();
  EXPECT_GE(waits.size(), 30u);
  // Each request stops the run at its next step (a turn of the wait or a piece stored).
  for (const std::int64_t wait : waits) EXPECT_EQ(0, wait);
  EXPECT_EQ(0, executor.GetRedoSlice());
  executor.Terminate();
}

// A request stops an update queued or running; opening or building the database drops what was
// stopped, and so does a type that is not a folder update; cancelling all work holds it.
TEST(ExecutorRedoTest, OnlyUpdatesARequestStoppedAreDoneAgain) {
  struct Case {
    std::int32_t type;
    bool running;
    std::int32_t then;  // 0: nothing; -1: AbortAll; else a type posted after the request
    bool redone;
  };
  const Case cases[] = {
      {ZovCommandTypeUpdateFolderPartial, true, 0, true},
      {ZovCommandTypeUpdateFolder, false, 0, true},
      {ZovCommandTypeUpdateFolderMountedDrive, false, 0, true},
      {ZovCommandTypeUpdateFolderPartial, false, -1, false},
      {ZovCommandTypeUpdateFolderPartial, true, ZovCommandTypeOpenDatabase, false},
      {ZovCommandTypeUpdateFolder, false, ZovCommandTypeReconstructDB, false},
      {ZovCommandTypeGetElement, true, 0, false},
  };
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE("case " + std::to_string(index));
    ZovCommandExecutor executor;
    ASSERT_EQ(XP_S_OK, executor.Start());
    std::atomic<int> redos{0};
    struct Stoppable : TestCommand {
      Stoppable(std::int32_t type, TestLatch* latch, std::atomic<int>& redos)
          : TestCommand(type, latch, [this] { return IsAborted() ? XP_E_ABORT : XP_S_OK; }), redos_(redos) {}
      ZovCommandPtr MakeRedo() override {
        std::atomic<int>& redos = redos_;
        return ZovCommandPtr(new TestCommand(ZovCommandTypeUpdateFolder, nullptr, [&redos] {
          ++redos;
          return XP_S_OK;
        }));
      }
      std::atomic<int>& redos_;
    };
    TestLatch latch;
    TestLatch blocker;
    XpSharedPtr<Stoppable> update;
    if (c.running) {
      update = XpSharedPtr<Stoppable>(new Stoppable(c.type, &latch, redos));
      ASSERT_EQ(XP_S_OK, executor.Post(update));
      ASSERT_TRUE(update->started.Wait());
    } else {
      Ptr hold(new TestCommand(ZovCommandTypeGetElement, &blocker));
      ASSERT_EQ(XP_S_OK, executor.Post(hold));
      ASSERT_TRUE(hold->started.Wait());
      update = XpSharedPtr<Stoppable>(new Stoppable(c.type, &latch, redos));
      ASSERT_EQ(XP_S_OK, executor.Post(update));
    }
    auto request = std::async(std::launch::async, [&] {
      return executor.ExecuteAndWait(nullptr, ZovCommandPtr(new TestCommand(ZovCommandTypeGetNumOfElement)));
    });
    if (ZovIsFolderUpdateType(c.type)) {
      ASSERT_TRUE(WaitUntil([&] { return update->IsStopRequested(); }));
    }
    if (c.then == -1) executor.AbortAll();
    if (c.then > 0) {
      ASSERT_EQ(XP_S_OK, executor.Post(ZovCommandPtr(new TestCommand(c.then))));
    }
    blocker.Open();
    latch.Open();
    if (!ZovIsFolderUpdateType(c.type)) {
      EXPECT_EQ(XP_S_OK, request.get());
    }
    executor.WaitUntilIdle();
    EXPECT_EQ(c.redone ? 1 : 0, redos.load());
    executor.Terminate();
  }
}

// An update that runs until the latch opens and ends stopped once aborted (or, with `ends`, done
// all the same); each of its redos counts a run.
struct CountedUpdate : TestCommand {
  CountedUpdate(std::int32_t type, TestLatch* latch, std::atomic<int>& redone, bool ends = false)
      : TestCommand(type, latch, [this, ends] { return IsAborted() && !ends ? XP_E_ABORT : XP_S_OK; }),
        redone_(redone) {}
  ZovCommandPtr MakeRedo() override {
    std::atomic<int>& redone = redone_;
    return ZovCommandPtr(new TestCommand(GetType(), nullptr, [&redone] {
      ++redone;
      return XP_S_OK;
    }));
  }
  std::atomic<int>& redone_;
};

// Resumes the held work: the redos ran `expected` times in all and nothing is held any more. Then
// waits for the request, if any, and ends the executor.
void ExpectRedoneWhenResumed(ZovCommandExecutor& executor, const std::atomic<int>& redone, int expected,
                             std::future<XpResult>& request) {
  executor.ResumeHeldWork();
  executor.WaitUntilIdle();
  EXPECT_EQ(expected, redone.load());
  EXPECT_FALSE(executor.HasHeldWork());
  if (request.valid()) request.get();
  executor.Terminate();
}

// What AbortAll stops of the folder updates, running, queued or waiting to be done again, is held
// until ResumeHeldWork and then done once; an open or a construction of the database and a stop
// drop it, as they drop a request's redos.
TEST(ExecutorRedoTest, WorkAbortAllStopsIsHeldUntilResumedUnlessTheDatabaseIsOpenedOrTheExecutorStops) {
  enum class Stopped { Running, Queued, WaitingRedo, RunningNotUpdate, RunningThatEnds };
  enum class Then { Resume, ResumeWhileRunning, Open, Reconstruct, Stop };
  struct Case {
    Stopped stopped;
    Then then;
    int redone;
  };
  const Case cases[] = {
      {Stopped::Running, Then::Resume, 1},
      {Stopped::Queued, Then::Resume, 1},
      {Stopped::WaitingRedo, Then::Resume, 1},
      {Stopped::Running, Then::ResumeWhileRunning, 1},
      {Stopped::Queued, Then::Open, 0},
      {Stopped::Running, Then::Reconstruct, 0},
      {Stopped::WaitingRedo, Then::Stop, 0},
      {Stopped::RunningNotUpdate, Then::Resume, 0},
      {Stopped::RunningThatEnds, Then::Resume, 0},
  };
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE("case " + std::to_string(index));
    ZovCommandExecutor executor;
    ASSERT_EQ(XP_S_OK, executor.Start());
    std::atomic<int> redone{0};
    TestLatch latch;
    TestLatch blocker;
    Ptr hold(new TestCommand(ZovCommandTypeGetElement, &blocker));
    const std::int32_t type =
        c.stopped == Stopped::RunningNotUpdate ? ZovCommandTypeGetElement : ZovCommandTypeUpdateFolderPartial;
    XpSharedPtr<CountedUpdate> update(new CountedUpdate(type, &latch, redone, c.stopped == Stopped::RunningThatEnds));
    if (c.stopped == Stopped::Queued) {
      ASSERT_EQ(XP_S_OK, executor.Post(hold));
      ASSERT_TRUE(hold->started.Wait());
      ASSERT_EQ(XP_S_OK, executor.Post(update));
    } else {
      ASSERT_EQ(XP_S_OK, executor.Post(update));
      ASSERT_TRUE(update->started.Wait());
    }
    std::future<XpResult> request;
    if (c.stopped == Stopped::WaitingRedo) {
      // A request stops the update and holds the worker: the update's redo waits behind it.
      request = std::async(std::launch::async, [&] { return executor.ExecuteAndWait(nullptr, hold); });
      ASSERT_TRUE(WaitUntil([&] { return update->IsStopRequested(); }));
      latch.Open();
      ASSERT_TRUE(hold->started.Wait());
    }
    executor.AbortAll();
    if (c.then == Then::ResumeWhileRunning) executor.ResumeHeldWork();
    blocker.Open();
    latch.Open();
    executor.WaitUntilIdle();
    if (c.then != Then::ResumeWhileRunning) {
      EXPECT_EQ(0, redone.load());
    }
    switch (c.then) {
      case Then::Resume: executor.ResumeHeldWork(); break;
      case Then::Open: ASSERT_EQ(XP_S_OK, executor.Post(Ptr(new TestCommand(ZovCommandTypeOpenDatabase)))); break;
      case Then::Reconstruct:
        ASSERT_EQ(XP_S_OK, executor.Post(Ptr(new TestCommand(ZovCommandTypeReconstructDB))));
        break;
      case Then::Stop:
        executor.Stop();
        ASSERT_EQ(XP_S_OK, executor.Start());
        break;
      default: break;
    }
    // Whatever was dropped stays dropped.
    ExpectRedoneWhenResumed(executor, redone, c.redone, request);
  }
}

// A run a request stopped has ended some time before the worker notes it: cancelling all work in
// between (the console's session ending as the run ends) holds its redo as it holds the redo of a
// run still going. The abort comes from a listener told of the run's end, inside that gap.
TEST(ExecutorRedoTest, WorkStoppedRightAsItsRunEndsIsHeldWhateverTheMomentOfTheAbort) {
  enum class InTheGap { kAbortAll, kAbortAllAndResume, kAbortAllAndOpen };
  struct Case {
    const char* what;
    bool stopped;  // else the run ends done
    InTheGap gap;
    int redone;
  };
  const Case cases[] = {
      {"stopped, all work cancelled", true, InTheGap::kAbortAll, 1},
      {"stopped, cancelled and resumed at once", true, InTheGap::kAbortAllAndResume, 1},
      {"stopped, cancelled, then the database opened", true, InTheGap::kAbortAllAndOpen, 0},
      {"done, all work cancelled", false, InTheGap::kAbortAll, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZovCommandExecutor executor;
    std::atomic<int> redone{0};
    TestLatch latch;
    XpSharedPtr<CountedUpdate> update(new CountedUpdate(ZovCommandTypeUpdateFolderPartial, &latch, redone));
    struct Gap : IZovCommandExecutorCallback {
      void OnCommandStarted(ZovCommand*) override {}
      void OnCommandProgress(ZovCommand*, const XpString&, std::int32_t) override {}
      void OnCommandEnded(ZovCommand* command, XpResult) override {
        if (command == watched && action) action();
      }
      ZovCommand* watched = nullptr;
      std::function<void()> action;
    } gap;
    gap.watched = update.Get();
    bool heldInTheGap = false;
    gap.action = [&] {
      executor.AbortAll();
      heldInTheGap = executor.HasHeldWork();
      if (c.gap == InTheGap::kAbortAllAndResume) executor.ResumeHeldWork();
      if (c.gap == InTheGap::kAbortAllAndOpen) {
        EXPECT_EQ(XP_S_OK, executor.Post(Ptr(new TestCommand(ZovCommandTypeOpenDatabase))));
      }
    };
    executor.AddListener(&gap);
    ASSERT_EQ(XP_S_OK, executor.Start());
    ASSERT_EQ(XP_S_OK, executor.Post(update));
    ASSERT_TRUE(update->started.Wait());
    std::future<XpResult> request;
    if (c.stopped) {
      request = std::async(std::launch::async, [&] {
        return executor.ExecuteAndWait(nullptr, Ptr(new TestCommand(ZovCommandTypeGetNumOfElement)));
      });
      ASSERT_TRUE(WaitUntil([&] { return update->IsStopRequested(); }));
    }
    latch.Open();
    update->WaitForCompletion(nullptr);
    executor.WaitUntilIdle();
    EXPECT_EQ(c.stopped ? XP_E_ABORT : XP_S_OK, update->GetResult());
    if (c.gap == InTheGap::kAbortAll) {
      EXPECT_EQ(0, redone.load()) << "done while held";
      EXPECT_EQ(c.redone == 1, executor.HasHeldWork());
    }
    EXPECT_EQ(c.stopped, heldInTheGap);
    ExpectRedoneWhenResumed(executor, redone, c.redone, request);
  }
}

}  // namespace
