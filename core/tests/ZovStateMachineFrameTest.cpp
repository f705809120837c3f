// The frame on its real scheduler thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "IZofDBAccessor.h"
#include "MachineTestSupport.h"

namespace {

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

struct ThreadedMachine {
  FakeMachineServices fake;
  std::unique_ptr<ZovStateMachine> machine;

  explicit ThreadedMachine(std::int32_t waitSeconds = ZovStateMachine::kWillDeactivateWaitSeconds) {
    machine = std::make_unique<ZovStateMachine>(fake, true, waitSeconds);
  }
  // Raised as the application raises: through the dispatcher, on this thread.
  void Raise(const Ev& event) { event.raise(*machine); }
  bool ReachState(const std::string& state) {
    return WaitFor([&] { return Utf8(machine->GetStateName()) == state; });
  }
  void DriveTo(const std::string& state) {
    for (const Ev& step : PathTo(state)) Raise(step);
    ASSERT_TRUE(ReachState(state));
  }
};

TEST(ZovStateMachineFrameTest, WillDeactivateReturnsOnceTheEventIsDropped) {
  ThreadedMachine m;
  m.DriveTo("Idling");
  m.fake.TakeLogs();
  m.machine->HandleEvent(ZovEventId::WillDeactivate, &ZovEmptyEventArgs());
  // It returned because the machine was done with the event, not because of the limit.
  const auto logs = m.fake.TakeLogs();
  EXPECT_TRUE(Contains(logs, "Idling discards WillDeactivate"));
  EXPECT_FALSE(Contains(logs, "within the limit"));
}

TEST(ZovStateMachineFrameTest, WillDeactivateWaitsAtMostTheLimitWhenAReactionWaitsForTheRaiser) {
  ThreadedMachine m(1);
  m.DriveTo("PreparingDatabase");
  std::promise<void> raiserWentOn;
  std::shared_future<void> wentOn = raiserWentOn.get_future().share();
  // The tray answers event 11 on the thread that is raising event 1.
  m.fake.onRaise = [wentOn](ZovEventId code, ZovEventArgs&) {
    if (code == ZovEventId::DatabaseConstructionStarting) wentOn.wait_for(std::chrono::seconds(10));
  };
  m.Raise(OpenEnded(DbFileMissing));
  m.machine->HandleEvent(ZovEventId::WillDeactivate, &ZovEmptyEventArgs());
  raiserWentOn.set_value();
  EXPECT_TRUE(Contains(m.fake.TakeLogs(), "not handled within the limit"));
  // The machine goes on and handles the event late, touching nothing of the raiser's.
  EXPECT_TRUE(WaitFor([&] { return m.fake.CountActions("wait task idle") == 1; }));
}

TEST(ZovStateMachineFrameTest, WillDeactivateRaisedOnTheSchedulerThreadDoesNotWait) {
  ThreadedMachine m;
  m.DriveTo("PreparingDatabase");
  m.fake.onRaise = [&m](ZovEventId code, ZovEventArgs&) {
    if (code == ZovEventId::DatabaseConstructionStarting) {
      m.machine->HandleEvent(ZovEventId::WillDeactivate, &ZovEmptyEventArgs());
    }
  };
  m.Raise(OpenEnded(DbFileMissing));
  EXPECT_TRUE(WaitFor([&] { return m.fake.CountActions("wait task idle") == 1; }));
  EXPECT_FALSE(Contains(m.fake.TakeLogs(), "within the limit"));
}

TEST(ZovStateMachineFrameTest, DestroyingAConnectedMachineDisconnectsBeforeTheExitActions) {
  ThreadedMachine m;
  m.DriveTo("ConnectedByUSB");
  m.fake.TakeActions();
  m.machine.reset();
  Actions actions = m.fake.TakeActions();
  // The removal from the device manager may come before or after the worker takes Terminate.
  actions.erase(std::remove(actions.begin(), actions.end(), "stop observing devices"), actions.end());
  const Actions expected = Disconnect() + Actions{"clear cache", "drop paused"} + ActiveExit();
  // The connected state's entry actions can still be arriving when the drive returns.
  const auto start = std::find(actions.begin(), actions.end(), expected.front());
  actions.erase(actions.begin(), start);
  EXPECT_EQ(actions, expected);
}

TEST(ZovStateMachineFrameTest, RaisersOnFourThreadsWhileTheMachineIsDestroyed) {
  ThreadedMachine m;
  m.DriveTo("ConnectedByUSB");
  std::atomic<bool> stop{false};
  std::vector<std::thread> raisers;
  for (int t = 0; t < 4; ++t) {
    raisers.emplace_back([&, t] {
      // Through the dispatcher, as the program raises: a removed handler is no longer called.
      for (std::size_t i = t; !stop; ++i) {
        const std::size_t which = i % 3;
        if (which == 0) {
          ZovPortableDeviceNotificationEventArgs args(u"/dev/bus/usb/001/009");
          m.fake.Dispatcher().DispatchEvent(ZovEventId::PortableDeviceMounted, &args);
        } else if (which == 1) {
          ZovEventArgsFolderUpdateEnded args(0x8002);
          m.fake.Dispatcher().DispatchEvent(ZovEventId::FolderUpdateEnded, &args);
        } else {
          m.fake.Dispatcher().DispatchEvent(ZovEventId::WillDeactivate, &ZovEmptyEventArgs());
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m.machine.reset();
  const std::size_t after = m.fake.Actions().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& r : raisers) r.join();
  EXPECT_EQ(m.fake.Actions().size(), after);
}

}  // namespace
