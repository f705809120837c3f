// The machine's states with the real command executor: folder work that a state change cancels is
// done again once a console is served, never lost.

#include <gtest/gtest.h>

#include <atomic>

#include "LibraryTestSupport.h"
#include "MachineTestSupport.h"

namespace {

::testing::Environment* const keeperHook = ::testing::AddGlobalTestEnvironment(new KeeperHookEnvironment);

// A folder update that runs until it is stopped; its redo finishes at once.
class Update : public ZovCommand {
 public:
  Update(std::int32_t type, bool redo, std::atomic<int>& finished) : type_(type), redo_(redo), finished_(finished) {}
  std::int32_t GetType() override { return type_; }
  XpResult Execute(IZovCommandCallback&) override {
    if (redo_) {
      ++finished_;
      return XP_S_OK;
    }
    started.Open();
    while (!IsAborted()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return XP_E_ABORT;
  }
  ZovCommandPtr MakeRedo() override { return ZovCommandPtr(new Update(type_, true, finished_)); }
  TestLatch started;

 private:
  std::int32_t type_;
  bool redo_;
  std::atomic<int>& finished_;
};

TEST(ZovStateMachineHeldWorkTest, AnUpdateAStateChangeCancelsIsDoneOnceAConsoleIsServedAgain) {
  const Ev wifiError = Code(ZovEventId::WiFiErrorOccurred, "WiFiErrorOccurred");
  const Ev sessionEnded = Code(ZovEventId::DeviceDisconnectRequested, "DeviceDisconnectRequested");
  struct Case {
    const char* from;
    bool queued;  // behind a console task, not running yet (the connection's full update)
    std::int32_t type;
    std::vector<Ev> cancel;
    const char* cancelled;
    std::vector<Ev> back;
    const char* served;
  };
  const Case cases[] = {
      // The console ends its session and connects again, or its link drops and comes back.
      {"ConnectedByWiFi",
       false,
       ZovCommandTypeUpdateFolderPartial,
       {sessionEnded},
       "Suspended",
       {DeviceInfo(u"console-1", 1)},
       "ConnectedByWiFi"},
      {"ConnectedByWiFi",
       true,
       ZovCommandTypeUpdateFolder,
       {sessionEnded},
       "Suspended",
       {DeviceInfo(u"console-1", 1)},
       "ConnectedByWiFi"},
      {"ConnectedByWiFi",
       false,
       ZovCommandTypeUpdateFolder,
       {wifiError},
       "Suspended",
       {DeviceInfo(u"console-1", 1)},
       "ConnectedByWiFi"},
      {"ConnectedByWiFi",
       false,
       ZovCommandTypeUpdateFolderPartial,
       {wifiError},
       "Suspended",
       {DeviceInfo(u"console-1", 0)},
       "ConnectedByUSB"},
      // A hand-over, to the successor and back to the owner.
      {"HandOver_WaitDisconnect",
       false,
       ZovCommandTypeUpdateFolderPartial,
       {sessionEnded},
       "HandOver_WaitConnect",
       {DeviceInfo(u"console-2", 1, u"Tarq Two")},
       "HandOver_Connectted"},
      {"HandOver_Connectted",
       true,
       ZovCommandTypeUpdateFolderMountedDrive,
       {sessionEnded},
       "HandOver_WaitConnect",
       {DeviceInfo(u"console-1", 1)},
       "ConnectedByWiFi"},
  };
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE("case " + std::to_string(index));
    ZovCommandExecutor executor;
    ASSERT_EQ(XP_S_OK, executor.Start());
    SyncMachine m([&](FakeMachineServices& fake) {
      fake.loopBack = true;
      fake.onCancelAllWork = [&] {
        executor.AbortAll();
        executor.WaitUntilIdle();
      };
      fake.onResumeCancelledWork = [&] { executor.ResumeHeldWork(); };
    });
    for (const Ev& step : PathTo(c.from)) m.Raise(step);
    ASSERT_EQ(c.from, m.State());
    executor.WaitUntilIdle();

    std::atomic<int> finished{0};
    XpSharedPtr<Update> update(new Update(c.type, false, finished));
    XpSharedPtr<Update> task(new Update(ZovCommandTypeGetElement, false, finished));
    ASSERT_EQ(XP_S_OK, executor.Post(c.queued ? ZovCommandPtr(task) : ZovCommandPtr(update)));
    if (c.queued) {
      ASSERT_EQ(XP_S_OK, executor.Post(update));
    }
    ASSERT_TRUE((c.queued ? task : update)->started.Wait());

    for (const Ev& step : c.cancel) m.Raise(step);
    EXPECT_EQ(c.cancelled, m.State());
    // Left alone while no console is served.
    executor.WaitUntilIdle();
    EXPECT_EQ(0, finished.load());
    EXPECT_TRUE(executor.HasHeldWork());

    for (const Ev& step : c.back) m.Raise(step);
    EXPECT_EQ(c.served, m.State());
    executor.WaitUntilIdle();
    EXPECT_EQ(1, finished.load());
    EXPECT_FALSE(executor.HasHeldWork());
    executor.Terminate();
  }
}

}  // namespace
