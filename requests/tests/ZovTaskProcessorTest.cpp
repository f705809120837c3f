/*
 * Drives a task processor against a fake console, slot and host, and checks which reports the
 * console gets, in which order, and what result a waiter reads. Many tests park the worker inside
 * a held task, so that whatever comes next meets a known state: one task running, the rest queued.
 * Work enters as a code with parameters through OnMtpEvent, or as a task through EnqueueTask and
 * RunAndWait. The worker runs on its own thread, so tests poll with a limit or wait on latches
 * before they read. A second fixture overrides the processor's state checks to force a stop into
 * two narrow gaps.
 */
#include "ZovTaskProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "FakeConsole.h"
#include "ZovInformationTasks.h"

namespace {

using namespace std::chrono_literals;

// A gate that tests open; every wait is bounded so nothing can hang.
class Latch {
 public:
  // The flag changes under the lock, so a waiter cannot check it, miss the change and then sleep
  // through the notification. Nothing closes the latch again: a Wait that comes after Open returns
  // at once.
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns false if the limit passes with the latch still closed. The predicate covers spurious
  // wake-ups and an Open that came first.
  bool Wait(std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

// A request task held inside Execute until released or aborted, as a device operation would be.
class HeldTask : public ZovTaskEvent {
 public:
  // What Execute does once it sees the abort: Cancelled returns the cancelled result with its
  // response code, OtherFailure returns an unrelated error, and Ignore goes on until release or
  // the deadline.
  enum class OnAbort { Cancelled, OtherFailure, Ignore };
  HeldTask(std::uint32_t requestId, OnAbort onAbort = OnAbort::Cancelled, bool pausable = false)
      : ZovTaskEvent(0xC105, requestId), onAbort_(onAbort), pausable_(pausable) {}
  std::uint32_t GetType() override { return 12; }
  // Execute has no branch for a pause. A paused task leaves through IsAborted with the cancelled
  // result, and the pause test expects that to read as ZOV_E_TASK_PAUSED.
  XpResult RequestPause() override {
    if (!pausable_) return ZovTaskEvent::RequestPause();
    MarkPaused();
    return XP_S_OK;
  }
  XpResult Execute() override {
    started.Open();
    // A test that does not release the task gets XP_E_FAIL after five seconds instead of a stuck
    // worker.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      // This wait is also the poll interval for the abort flag, so an abort is noticed after about
      // 5 ms. Release is looked at first and wins if both have happened.
      if (release.Wait(5ms)) return XP_S_OK;
      if (IsAborted() && onAbort_ != OnAbort::Ignore) {
        if (onAbort_ == OnAbort::OtherFailure) return 0xE403;  // the command it waited for gave up
        responseCode_ = RESPONSE_CODE_TARQ_CANCELED;
        return ZOV_E_TASK_CANCELLED;
      }
    }
    return XP_E_FAIL;
  }
  // Opened on entry to Execute, which is how a test tells a running task from one that is still
  // queued.
  Latch started;
  Latch release;

 private:
  OnAbort onAbort_;
  bool pausable_;
};

// Lets an exception leave Execute, to show that the worker turns it into a failed result.
class ThrowingTask : public ZovTask {
 public:
  std::uint32_t GetType() override { return 99; }
  XpResult Execute() override { throw std::runtime_error("boom"); }
};

// Carries no request id, unlike the tasks built on ZovTaskEvent, so it suits tests that look at
// the queue and the notices rather than at reports.
class PlainTask : public ZovTask {
 public:
  std::uint32_t GetType() override { return 98; }
  XpResult Execute() override { return XP_S_OK; }
};

// The counters are atomic because the test thread polls them while tasks are still running.
class CountingCallback : public IZovTaskProcessorCallback {
 public:
  void OnTaskStarted(std::uint32_t) override { ++started; }
  void OnTaskEnded(std::uint32_t, XpResult) override { ++ended; }
  void OnTaskProcessorIdle() override { ++idle; }
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<int> idle{0};
};

class ZovTaskProcessorTest : public ::testing::Test {
 protected:
  // The slot gets its console and the callback is registered before Start, so the first task finds
  // a device and no notice is missed.
  void SetUp() override {
    slot.device = XpSharedPtr<IZovMtpDevice>(console);
    processor.AddCallback(&callback);
    ASSERT_EQ(processor.Start(), 0u);
  }
  // Also runs after tests that have already stopped or disconnected the processor, so Stop has to
  // tolerate a repeated call.
  void TearDown() override { processor.Stop(); }

  // Queues a held task and waits until it runs.
  XpSharedPtr<HeldTask> StartHeld(std::uint32_t requestId, HeldTask::OnAbort onAbort = HeldTask::OnAbort::Cancelled,
                                  bool pausable = false) {
    XpSharedPtr<HeldTask> task(new HeldTask(requestId, onAbort, pausable));
    EXPECT_TRUE(processor.EnqueueTask(task));
    // Without this wait the task could still be queued when a cancel or pause arrives, and the
    // test would exercise the path for queued requests instead.
    EXPECT_TRUE(task->started.Wait());
    return task;
  }

  // Waits until the console has seen this many reports.
  std::vector<std::vector<std::uint32_t>> WaitForReports(size_t count) {
    // Gives up after 500 rounds of 10 ms, about five seconds, and returns whatever is there.
    // Callers therefore assert the size before they index.
    for (int i = 0; i < 500 && console->Reports().size() < count; ++i) std::this_thread::sleep_for(10ms);
    return console->Reports();
  }

  // Raw pointer kept for inspection; SetUp wraps the same object in the shared pointer that the
  // slot holds.
  FakeConsole* console = new FakeConsole();
  FakeSlot slot;
  FakeHost host;
  CountingCallback callback;
  // Declared last so that it is destroyed first, while the slot, host and callback it points to
  // still exist.
  ZovTaskProcessor processor{&slot, &host, 1};
};

TEST(ZovDispatchTableTest, RowsAcceptOnlyTheirParameterCounts) {
  struct Case {
    std::uint16_t code;
    std::uint32_t count;
    bool accepted;
  };
  // Counts fall on both sides of the limits: 0xC104 passes with 2 and 3 parameters and fails with
  // 1 and 4.
  const Case cases[] = {
      {0xC104, 1, false}, {0xC104, 2, true},  {0xC104, 3, true},  {0xC104, 4, false}, {0xC105, 1, true},
      {0xC107, 3, true},  {0xC107, 2, false}, {0xC108, 2, true},  {0xC108, 1, false}, {0xC110, 3, true},
      {0xC119, 2, true},  {0xC121, 1, false}, {0xC121, 2, false}, {0xC126, 1, true},  {0xC12B, 2, true},
      {0xC12C, 2, true},  {0xC12D, 3, true},  {0xC101, 1, false}, {0xC103, 1, false}, {0xC10D, 1, false},
      {0xC12E, 1, false}, {0xC100, 1, false},
  };
  for (const Case& c : cases) {
    const ZovDispatchRow* row = ZovFindDispatchRow(c.code);
    // A missing row counts as refused whatever the parameter count, so the null check has to come
    // before the limits are read.
    const bool accepted = row != nullptr && c.count >= row->minParameters && c.count <= row->maxParameters;
    EXPECT_EQ(accepted, c.accepted) << std::hex << c.code << " with " << c.count;
  }
}

// The valid terminate at the end acts as a marker. Had one of the earlier events been queued, it
// would stand ahead of the marker and push the count of ended tasks above one.
TEST_F(ZovTaskProcessorTest, WrongCountsAndUnknownCodesAreDroppedWithoutAnswer) {
  processor.OnMtpEvent(0xC126, {1, 2});  // terminate with two parameters
  processor.OnMtpEvent(0xC108, {2});     // cancel without its target
  processor.OnMtpEvent(0xC121, {3});     // no row
  processor.OnMtpEvent(0xC104, {4, 5, 6, 7});
  processor.OnMtpEvent(0xC126, {5});  // a valid terminate, which sends no report either
  for (int i = 0; i < 300 && callback.ended < 1; ++i) std::this_thread::sleep_for(10ms);
  // The poll stops at the first ended task, so the queue is drained before the exact count is
  // checked.
  processor.WaitUntilIdle();
  EXPECT_EQ(callback.ended, 1);
  EXPECT_TRUE(console->Calls().empty());
}

TEST_F(ZovTaskProcessorTest, CancelOfARunningRequestReportsBothOutcomes) {
  XpSharedPtr<HeldTask> task = StartHeld(7);
  // The first parameter is the cancel's own request number and the second its target: 8 cancels 7.
  // The aborted request reports first, then the cancel reports under number 8.
  processor.OnMtpEvent(0xC108, {8, 7});
  // No wait stands between the event and this line, so the running task's result has to be settled
  // before the read returns.
  EXPECT_EQ(task->GetResult(), ZOV_E_TASK_CANCELLED);
  const auto reports = WaitForReports(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (std::vector<std::uint32_t>{7, 0xA020}));
  EXPECT_EQ(reports[1], (std::vector<std::uint32_t>{8, 0x2001}));
  // The flag is not a member of the processor, so if it stayed raised it would carry over into
  // later work.
  EXPECT_FALSE(ZovInterruptionFlag);
}

// Here Execute answers the abort with 0xE403, not with the cancelled result. The abort has to take
// precedence, so that the console gets the same two reports as for a task that cancels cleanly.
TEST_F(ZovTaskProcessorTest, ACancelThatStopsTheWaitElsewhereStillReadsAsCancelled) {
  XpSharedPtr<HeldTask> task = StartHeld(7, HeldTask::OnAbort::OtherFailure);
  processor.OnMtpEvent(0xC108, {8, 7});
  EXPECT_EQ(task->GetResult(), ZOV_E_TASK_CANCELLED);
  const auto reports = WaitForReports(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (std::vector<std::uint32_t>{7, 0xA020}));
  EXPECT_EQ(reports[1], (std::vector<std::uint32_t>{8, 0x2001}));
}

TEST_F(ZovTaskProcessorTest, CancelOfAQueuedRequestEndsItsWaiterAndSendsNothingForIt) {
  XpSharedPtr<HeldTask> running = StartHeld(1);
  XpSharedPtr<HeldTask> queued(new HeldTask(9));
  ASSERT_TRUE(processor.EnqueueTask(queued));
  processor.OnMtpEvent(0xC108, {10, 9});
  // The running task is released after this line, so the cancel itself must complete the queued
  // task; the worker has not reached it yet.
  queued->WaitForCompletion();
  EXPECT_EQ(queued->GetResult(), ZOV_E_TASK_CANCELLED);
  running->release.Open();
  const auto reports = WaitForReports(2);
  // Request 9 never entered Execute. Two reports, for 1 and 10, show that it sent none.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (std::vector<std::uint32_t>{1, 0x2001}));
  EXPECT_EQ(reports[1], (std::vector<std::uint32_t>{10, 0x2001}));
}

// A console numbers its requests anew on each link: a cancel or a pause that comes on another link
// than the request of that number, running or queued, leaves it be and is answered as for none.
TEST_F(ZovTaskProcessorTest, ACancelOrPauseFromAnotherLinkLeavesARequestOfTheSameNumberBe) {
  for (const std::uint16_t code : {0xC108, 0xC12B}) {
    SCOPED_TRACE(code);
    // Both passes share one console. The first leaves four reports, so the second compares from
    // index 4.
    const std::size_t before = console->Reports().size();
    XpSharedPtr<HeldTask> running(new HeldTask(7));
    // The last argument is the link the request came on. The events below name the same request
    // numbers but arrive on link 2.
    ASSERT_TRUE(processor.EnqueueTask(running, 1));
    ASSERT_TRUE(running->started.Wait());
    XpSharedPtr<HeldTask> queued(new HeldTask(9));
    ASSERT_TRUE(processor.EnqueueTask(queued, 1));
    processor.OnMtpEvent(code, {8, 7}, 2);
    processor.OnMtpEvent(code, {10, 9}, 2);
    EXPECT_FALSE(running->IsAborted());
    EXPECT_FALSE(queued->IsAborted());
    running->release.Open();
    queued->release.Open();
    // The two answers queue behind both tasks, which gives the order 7, 9, 8, 10.
    const auto reports = WaitForReports(before + 4);
    ASSERT_EQ(reports.size(), before + 4);
    EXPECT_EQ(reports[before], (std::vector<std::uint32_t>{7, 0x2001}));
    EXPECT_EQ(reports[before + 1], (std::vector<std::uint32_t>{9, 0x2001}));
    EXPECT_EQ(reports[before + 2], (std::vector<std::uint32_t>{8, 0xA011}));
    EXPECT_EQ(reports[before + 3], (std::vector<std::uint32_t>{10, 0xA011}));
  }
}

// The target may have ended before its cancel arrives, so an unmatched number still gets an
// answer, sent under the cancel's own number.
TEST_F(ZovTaskProcessorTest, CancelMatchingNothingReportsAlreadyFinished) {
  processor.OnMtpEvent(0xC108, {11, 99});
  const auto reports = WaitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (std::vector<std::uint32_t>{11, 0xA011}));
}

TEST_F(ZovTaskProcessorTest, PauseOfATaskThatCannotPauseAnswersAtOnceAndTheTaskGoesOn) {
  XpSharedPtr<HeldTask> task = StartHeld(3);
  processor.OnMtpEvent(0xC12B, {4, 3});
  // A refused pause must not fall back to aborting: the task has to stay in Execute until the test
  // releases it.
  EXPECT_FALSE(task->IsAborted());
  task->release.Open();
  const auto reports = WaitForReports(2);
  ASSERT_EQ(reports.size(), 2u);
  // The answer is decided at once but queued behind the running task.
  EXPECT_EQ(reports[0], (std::vector<std::uint32_t>{3, 0x2001}));
  EXPECT_EQ(reports[1], (std::vector<std::uint32_t>{4, 0xA02E}));
  // The host is suspended and then resumed even though the pause was refused, so it is not left
  // suspended.
  EXPECT_EQ(host.suspendChanges, (std::vector<bool>{true, false}));
}

TEST_F(ZovTaskProcessorTest, PauseOfAPausableTransferReportsNoOperationThenOk) {
  XpSharedPtr<HeldTask> task = StartHeld(3, HeldTask::OnAbort::Cancelled, true);
  processor.OnMtpEvent(0xC12B, {4, 3});
  // Execute ends with the cancelled result, and the paused mark changes how that reads. The report
  // for 3 then carries 0xA02C where a plain cancel would give 0xA020.
  EXPECT_EQ(task->GetResult(), ZOV_E_TASK_PAUSED);
  const auto reports = WaitForReports(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (std::vector<std::uint32_t>{3, 0xA02C}));
  EXPECT_EQ(reports[1], (std::vector<std::uint32_t>{4, 0x2001}));
}

TEST_F(ZovTaskProcessorTest, PauseOfAQueuedRequestDropsIt) {
  XpSharedPtr<HeldTask> running = StartHeld(1);
  XpSharedPtr<HeldTask> queued(new HeldTask(5, HeldTask::OnAbort::Cancelled, true));
  ASSERT_TRUE(processor.EnqueueTask(queued));
  processor.OnMtpEvent(0xC12B, {6, 5});
  queued->WaitForCompletion();
  running->release.Open();
  const auto reports = WaitForReports(2);
  // The running task and the pause account for both reports, which leaves none for the dropped
  // request 5.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], (std::vector<std::uint32_t>{6, 0x2001}));
}

TEST_F(ZovTaskProcessorTest, OneIdleNoticePerIdlePeriod) {
  // Tasks back to back never make it idle; the notice comes once the work ends, and again only
  // after more work.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(processor.RunAndWait(XpSharedPtr<IZovTask>(new PlainTask())), 0u);
  // Read straight after the third task, so the notice has to lag behind the end of the work and
  // not fire whenever the queue runs empty.
  EXPECT_EQ(callback.idle, 0);
  const auto noticed = [&](int count) {
    // 6000 rounds of 10 ms make the 60 s named in the messages below.
    for (int i = 0; i < 6000 && callback.idle < count; ++i) std::this_thread::sleep_for(10ms);
    return callback.idle.load();
  };
  ASSERT_EQ(noticed(1), 1) << "no idle notice within 60 s";
  EXPECT_EQ(processor.RunAndWait(XpSharedPtr<IZovTask>(new PlainTask())), 0u);
  ASSERT_EQ(noticed(2), 2) << "no second idle notice within 60 s";
}

TEST_F(ZovTaskProcessorTest, AThrowingTaskFailsAloneAndTheWorkerKeepsRunning) {
  // An exception that escaped the worker's thread function would end the whole process, so it must
  // be caught around the task and turned into XP_E_FAIL.
  EXPECT_EQ(processor.RunAndWait(XpSharedPtr<IZovTask>(new ThrowingTask())), XP_E_FAIL);
  EXPECT_TRUE(processor.IsRunning());
  EXPECT_EQ(processor.RunAndWait(XpSharedPtr<IZovTask>(new PlainTask())), 0u);
  // The end notice follows the completion that released the waiter.
  for (int i = 0; i < 300 && callback.ended < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(callback.started, 2);
  // Two ends for two starts: the task that threw gets its end notice too.
  EXPECT_EQ(callback.ended, 2);
}

TEST_F(ZovTaskProcessorTest, DroppedTasksReleaseTheirWaiters) {
  XpSharedPtr<HeldTask> running = StartHeld(1);
  XpSharedPtr<IZovTask> queued(new PlainTask());
  ASSERT_TRUE(processor.EnqueueTask(queued));
  // Waits on a thread of its own, so that it can already be blocked when the tasks are dropped.
  // The join returns once the drop has released it.
  std::thread waiter([&] { queued->WaitForCompletion(); });
  processor.CancelAllTasks();
  waiter.join();
  EXPECT_EQ(queued->GetResult(), ZOV_E_TASK_CANCELLED);
  // The held task is aborted, not released, and needs a moment to leave Execute before its result
  // is read.
  processor.WaitUntilIdle();
  EXPECT_EQ(running->GetResult(), ZOV_E_TASK_CANCELLED);

  // Tasks still queued when the processor stops end too.
  XpSharedPtr<HeldTask> second = StartHeld(2, HeldTask::OnAbort::Ignore);
  XpSharedPtr<IZovTask> left(new PlainTask());
  ASSERT_TRUE(processor.EnqueueTask(left));
  // This task ignores aborts, so without the release the stop could wait out its five-second
  // deadline. The worker may still reach the plain task before the stop does, so the test checks
  // that it ends and not with which result.
  second->release.Open();
  processor.Stop();
  left->WaitForCompletion();
  EXPECT_FALSE(processor.IsRunning());
  // Once stopped, a new task is refused at once; queued, it would block its caller with no worker
  // to run it.
  EXPECT_EQ(processor.RunAndWait(XpSharedPtr<IZovTask>(new PlainTask())), ZOV_E_TASK_NOT_CONNECTED);
}

TEST_F(ZovTaskProcessorTest, WithoutAConsoleADeviceTaskIsRefused) {
  {
    // The worker is already running and may look at the slot, so the device is swapped under the
    // slot's lock.
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.device = XpSharedPtr<IZovMtpDevice>();
  }
  // The processor started with a console in place, so this refusal shows that the slot is looked
  // at again for a later task.
  EXPECT_EQ(processor.RunAndWait(XpSharedPtr<IZovTask>(new ZovTaskOperSendHostStatus(0))), ZOV_E_TASK_NOT_CONNECTED);
  EXPECT_FALSE(processor.IsDeviceConnected());
}

// A processor held where a stop can fall between a look at its state and what the look decides.
class StopInTheGapProcessor : public ZovTaskProcessor {
 public:
  using ZovTaskProcessor::ZovTaskProcessor;
  // Armed: the worker's next "not stopping" (the top of its loop) goes on only once a stop has
  // raised its flag and woken the worker.
  bool IsStopping() override {
    // The answer is taken before the hold, so it is out of date by the time the worker acts on it.
    const bool stopping = ZovTaskProcessor::IsStopping();
    // The exchange disarms the hold as it reads it, so one look is held and later ones pass
    // straight through.
    if (!stopping && holdWorker.exchange(false)) {
      inTheGap.Open();
      EXPECT_TRUE(woken.Wait()) << "no stop came while the worker was held";
    }
    return stopping;
  }
  // Armed: the next "running" lets a whole stop pass before it answers with what it saw.
  bool IsRunning() override {
    const bool running = ZovTaskProcessor::IsRunning();
    // Disarmed before Stop is called, so a look at IsRunning from within Stop would not start
    // another stop.
    if (running && stopBeforeAnswer.exchange(false)) Stop();
    return running;
  }
  void AbortCurrentAndWake() override {
    // The base call comes first, so the wake-up is already spent when the held worker moves on. It
    // can then notice the stop by checking the flag again, not by being woken.
    ZovTaskProcessor::AbortCurrentAndWake();
    woken.Open();
  }
  std::atomic<bool> holdWorker{false};
  std::atomic<bool> stopBeforeAnswer{false};
  Latch inTheGap;
  Latch woken;
};

// Arms the worker's hold from inside a task, so the next look it holds is the loop's.
class ArmingTask : public ZovTask {
 public:
  explicit ArmingTask(StopInTheGapProcessor& processor) : processor_(processor) {}
  std::uint32_t GetType() override { return 97; }
  XpResult Execute() override {
    processor_.holdWorker = true;
    return XP_S_OK;
  }

 private:
  StopInTheGapProcessor& processor_;
};

// Has no TearDown, as each test brings about the stop itself.
class ZovTaskProcessorStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slot.device = XpSharedPtr<IZovMtpDevice>(new FakeConsole());
    ASSERT_EQ(processor.Start(), 0u);
  }
  FakeSlot slot;
  FakeHost host;
  StopInTheGapProcessor processor{&slot, &host, 1};
};

TEST_F(ZovTaskProcessorStopTest, AStopBetweenTheWorkersLookAndItsWaitEndsTheWorker) {
  ASSERT_TRUE(processor.EnqueueTask(XpSharedPtr<IZovTask>(new ArmingTask(processor))));
  // The worker has now seen "not stopping" and is held just before it would go to wait for work.
  ASSERT_TRUE(processor.inTheGap.Wait());
  Latch stopped;
  // Stop runs on its own thread because it would block this one for good if the worker slept
  // through it.
  std::thread stopper([&] {
    processor.Stop();
    stopped.Open();
  });
  // Generous: a stop that works returns at once.
  const bool ended = stopped.Wait(60s);
  EXPECT_TRUE(ended) << "the worker slept through the stop and still waits for work";
  if (!ended) processor.AbortCurrentAndWake();  // releases the worker so the test can end
  stopper.join();
  EXPECT_FALSE(processor.IsRunning());
}

TEST_F(ZovTaskProcessorStopTest, ATaskQueuedAsTheProcessorStopsIsRefusedNotLeftWaiting) {
  XpSharedPtr<IZovTask> task(new PlainTask());
  // The next look that finds the processor running stops it completely and still answers true, so
  // EnqueueTask has to check again when it adds the task.
  processor.stopBeforeAnswer = true;
  const bool queued = processor.EnqueueTask(task);
  EXPECT_FALSE(processor.IsRunning());
  EXPECT_FALSE(queued) << "a stopped processor took a task that nothing will run";
  if (queued) {
    // Nothing runs it: end it here so the test ends.
    dynamic_cast<ZovTask*>(task.Get())->EndWithoutRun(ZOV_E_TASK_CANCELLED);
  }
}

TEST_F(ZovTaskProcessorTest, DisconnectSaysGoodbyeThenReleasesTheConsole) {
  processor.Disconnect();
  const auto calls = console->Calls();
  // A single call means that ending the link sends no report besides the goodbye.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, 0x952Au);
  EXPECT_EQ(calls[0].params, std::vector<std::uint32_t>{3});
  EXPECT_EQ(slot.releases, std::vector<bool>{false});
  EXPECT_FALSE(processor.IsRunning());
}

TEST_F(ZovTaskProcessorTest, ConsoleRequestsPastTheBoundEndTheLinkInsteadOfWaitingInTheQueue) {
  // The worker is held, so every request waits; terminate requests cost nothing to run.
  XpSharedPtr<HeldTask> held = StartHeld(1);
  const std::uint32_t bound = static_cast<std::uint32_t>(ZovTaskProcessor::kMaxQueuedConsoleRequests);
  // Fills the queue exactly to the bound. The held task is already running and takes no place in
  // it, so the link must still be up afterwards.
  for (std::uint32_t i = 0; i < bound; ++i) processor.OnMtpEvent(0xC126, {100 + i});
  EXPECT_EQ(console->linksEnded, 0);
  for (std::uint32_t i = 0; i < 1000; ++i) processor.OnMtpEvent(0xC126, {100000 + i});
  // Not an exact count, since more than one of the surplus requests may ask for the link to end.
  EXPECT_GE(console->linksEnded, 1);
  held->release.Open();
  // The expected total is the held task plus the requests that fitted. One surplus request that
  // ran would push it higher.
  for (int i = 0; i < 500 && callback.ended < static_cast<int>(bound) + 1; ++i) std::this_thread::sleep_for(10ms);
  processor.WaitUntilIdle();
  EXPECT_EQ(callback.ended, static_cast<int>(bound) + 1);
}

}  // namespace
