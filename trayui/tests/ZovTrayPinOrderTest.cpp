// The PIN dialog as the statechart and the wireless service drive it together: the statechart runs
// only when the test pumps it, so an end can reach the tray before the statechart has shown the PIN.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// The statechart's doubles and the tray's both name a text helper Utf8.
#define Utf8 MachineUtf8
#include "FakeMachineServices.h"
#undef Utf8

#include "TrayTestDoubles.h"
#include "ZovTrayIcon.h"

namespace {

// The statechart's services whose events go through the tray's dispatcher, as the application's do.
class SharedDispatcherServices : public FakeMachineServices {
 public:
  explicit SharedDispatcherServices(IZovEventDispatcher& dispatcher) : dispatcher_(dispatcher) {}
  void AddEventHandler(IZovEventHandler* handler) override { dispatcher_.AddHandler(handler); }
  void RemoveEventHandler(IZovEventHandler* handler) override { dispatcher_.RemoveHandler(handler); }
  void RaiseEvent(ZovEventId code, ZovEventArgs& args) override {
    FakeMachineServices::RaiseEvent(code, args);
    dispatcher_.DispatchEvent(code, &args);
  }
  void ShowPinCode(const ZovRegistrationEventArgs& s) override {
    FakeMachineServices::ShowPinCode(s);
    ZovShowPINCodeEventArgs args(s.first, s.consoleId, s.third, s.pin, s.fifth);
    dispatcher_.DispatchEvent(ZovEventId::ShowPINCode, &args);
  }

 private:
  IZovEventDispatcher& dispatcher_;
};

class TrayPinOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZovSetToastLibraryPathForTesting("/nonexistent/libQLNRTLib.so");
    icon_ = std::make_unique<ZovTrayIcon>(host_, core_, dialogs_, nullptr);
    machine_ = std::make_unique<ZovStateMachine>(services_, false);
    ZovEventArgsNegotiationEnded noConsole(0xE30C);
    core_.dispatcher.DispatchEvent(ZovEventId::NegotiationEnded, &noConsole);
    Run();
    ASSERT_EQ(machine_->GetStateName().ToUtf8(), "Idling");
    dialogs_.log.clear();
  }
  void TearDown() override {
    machine_.reset();
    icon_.reset();
    ZovSetToastLibraryPathForTesting("");
  }

  // As the wireless service raises them, on its own thread and without waiting for the statechart.
  void Begin(const char16_t* pin) {
    ZovBeginDeviceRegistrationEventArgs args(u"tarq", u"console-1", u"Den", pin, u"");
    core_.dispatcher.DispatchEvent(ZovEventId::BeginDeviceRegistration, &args);
  }
  void End(std::int32_t reason) {
    ZovEndShowingPINCodeEventArgs args(reason);
    core_.dispatcher.DispatchEvent(ZovEventId::EndShowingPINCode, &args);
  }
  // The statechart takes up what is queued, then the tray's window what was posted to it.
  void Run() {
    machine_->Pump();
    icon_->GetWindow()->DispatchPending();
  }

  ScopedTrayFakes fakes_;
  FakeIconHost host_;
  FakeTrayCore core_;
  FakeDialogs dialogs_;
  std::unique_ptr<ZovTrayIcon> icon_;
  SharedDispatcherServices services_{core_.dispatcher};
  std::unique_ptr<ZovStateMachine> machine_;
};

// The console hangs up (or has guessed wrong five times) before the statechart takes up its PIN
// request: the end reaches the tray first. The dialog the statechart then opens must not stay, and
// the next request must be shown.
TEST_F(TrayPinOrderTest, AnEndThatOvertakesItsShowStillClosesTheDialog) {
  Begin(u"11111111");
  End(5);
  Run();
  EXPECT_EQ(machine_->GetStateName().ToUtf8(), "Idling");
  EXPECT_FALSE(icon_->IsPinDialogOpen());

  Begin(u"22222222");
  Run();
  EXPECT_TRUE(icon_->IsPinDialogOpen());
  EXPECT_EQ(dialogs_.log, (std::vector<std::string>{"pin Den(Tarq) 11111111", "pin-close", "pin Den(Tarq) 22222222"}));
}

}  // namespace
