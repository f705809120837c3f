/*
 * Gives state machine tests a small vocabulary. An Ev pairs a printable label with a closure that
 * raises one event on a given machine, and SyncMachine plays such events on a machine built over a
 * fake services object. PathTo lists the events that bring a fresh machine to a named state, while
 * the Actions helpers build expected action lists that join with operator+. One process-wide
 * pointer names the current fake; SyncMachine sets and clears it, so two of them must not be alive
 * at once.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeMachineServices.h"
#include "ZovDBConnectionKeeper.h"
#include "ZovStateMachine.h"

using Actions = std::vector<std::string>;

// Actions is only an alias of a std::vector of strings, so argument-dependent lookup does not
// search the global namespace for this operator. An operator+ declared in a nearer namespace would
// hide it from the tests there.
inline Actions operator+(Actions a, const Actions& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Keeper hand-overs are recorded by whichever fake is current.
inline FakeMachineServices*& CurrentFake() {
  // A static inside an inline function is one object for the whole program, so every test source
  // that includes this header shares the same pointer.
  static FakeMachineServices* fake = nullptr;
  return fake;
}

class KeeperHookEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ZovSetConnectionKeeperReleaseHook([](const XpSharedPtr<ZovDBConnectionKeeper>&) {
      // The fake is looked up at each release, not captured, because the hook outlives the single
      // tests. A release while no SyncMachine exists finds null and goes unrecorded.
      if (CurrentFake()) CurrentFake()->Record("release keeper");
    });
  }
  void TearDown() override { ZovSetConnectionKeeperReleaseHook(nullptr); }
};

// One application event as the program raises it.
struct Ev {
  std::string name;
  // The machine is passed in at the call, so one Ev can be raised on several machines. The
  // builders below create the event arguments inside the closure, and these are gone before
  // SyncMachine::Raise pumps; a reaction can use only what HandleEvent took from them.
  std::function<void(ZovStateMachine&)> raise;
};

inline Ev Code(ZovEventId code, const char* name) {
  return {name, [code](ZovStateMachine& m) { m.HandleEvent(code, &ZovEmptyEventArgs()); }};
}
inline Ev SessionOpened(XpResult result) {
  // The label shows the result in decimal: SessionOpened(0xE30C) is named "SessionOpened 58124".
  return {"SessionOpened " + std::to_string(result), [result](ZovStateMachine& m) {
            ZovEventArgsNegotiationEnded args(result);
            m.HandleEvent(ZovEventId::NegotiationEnded, &args);
          }};
}
// The loss of a console's network link with that number.
inline Ev LinkLost(std::uint64_t link) {
  return {"WiFiErrorOccurred link " + std::to_string(link), [link](ZovStateMachine& m) {
            ZovEventArgsLinkLost args(link);
            m.HandleEvent(ZovEventId::WiFiErrorOccurred, &args);
          }};
}
inline Ev SessionClosed(XpResult result, bool flag, const char16_t* name = u"Tarq One") {
  // The closure copies the pointer to the name, not its characters, so the text must outlive the
  // Ev. String literals do; the same holds for DeviceInfo and HandOverEv.
  return {"SessionClosed " + std::to_string(result), [=](ZovStateMachine& m) {
            ZovEventArgsCommunicationEnded args(result, name, flag);
            m.HandleEvent(ZovEventId::CommunicationEnded, &args);
          }};
}
inline XpSharedPtr<ZovDBConnectionKeeper> NewKeeper() {
  return XpSharedPtr<ZovDBConnectionKeeper>(new ZovDBConnectionKeeper());
}
inline Ev OpenEnded(XpResult result, bool withKeeper = false) {
  return {"DatabaseOpenEnded " + std::to_string(result), [=](ZovStateMachine& m) {
            // The keeper is created when the event is raised. One created with the Ev would stay
            // referenced by the Ev and its copies, and the machine letting go of it would then
            // release nothing.
            ZovDatabaseOpenEndedEventArgs args(result, withKeeper ? NewKeeper() : XpSharedPtr<ZovDBConnectionKeeper>());
            m.HandleEvent(ZovEventId::DatabaseOpenEnded, &args);
          }};
}
inline Ev ConstructionEnded(XpResult result, bool withKeeper = false) {
  return {"DatabaseConstructionEnded " + std::to_string(result), [=](ZovStateMachine& m) {
            ZovEventArgsDatabaseConstructionEnded args(result,
                                                       withKeeper ? NewKeeper() : XpSharedPtr<ZovDBConnectionKeeper>());
            m.HandleEvent(ZovEventId::DatabaseConstructionEnded, &args);
          }};
}
inline Ev FolderUpdateEnded(XpResult result) {
  return {"FolderUpdateEnded " + std::to_string(result), [=](ZovStateMachine& m) {
            ZovEventArgsFolderUpdateEnded args(result);
            m.HandleEvent(ZovEventId::FolderUpdateEnded, &args);
          }};
}
inline Ev DeviceInfo(const char16_t* id, std::int32_t kind, const char16_t* name = u"Tarq One") {
  return {"DeviceInformationUpdated " + Utf8(id) + " " + std::to_string(kind), [=](ZovStateMachine& m) {
            ZovDeviceInformationUpdatedEventArgs args(id, kind, name);
            m.HandleEvent(ZovEventId::DeviceInformationUpdated, &args);
          }};
}
inline Ev Mounted(bool mounted) {
  return {mounted ? "PortableDeviceMounted" : "PortableDeviceUnmounted", [=](ZovStateMachine& m) {
            ZovPortableDeviceNotificationEventArgs args(u"/dev/bus/usb/001/004");
            m.HandleEvent(mounted ? ZovEventId::PortableDeviceMounted : ZovEventId::PortableDeviceUnmounted, &args);
          }};
}
inline Ev RegistrationBegan() {
  return {"DeviceRegistrationBegan", [](ZovStateMachine& m) {
            ZovBeginDeviceRegistrationEventArgs args(u"Tarq Reg", u"reg-id", u"tarq", u"12345678", u"x");
            m.HandleEvent(ZovEventId::BeginDeviceRegistration, &args);
          }};
}
inline Ev RegistrationEnded(std::int32_t reason) {
  // The label differs from the event code that is raised, so search for EndShowingPINCode when
  // following this event into the machine.
  return {"DeviceRegistrationEnded " + std::to_string(reason), [=](ZovStateMachine& m) {
            ZovEndShowingPINCodeEventArgs args(reason);
            m.HandleEvent(ZovEventId::EndShowingPINCode, &args);
          }};
}
inline Ev HandOverEv(const char16_t* requester, const char16_t* successor) {
  return {"HandOver", [=](ZovStateMachine& m) {
            ZovEventArgsHandOver args(requester, successor, u"fourth");
            m.HandleEvent(ZovEventId::HandOver, &args);
          }};
}
// Code 3: the photo folder changed (or not) and the network setting (0 off, 1 on, 2 unchanged).
inline Ev ConfigurationChanged(bool photoChanged, std::int32_t wireless) {
  // The flag prints as a digit: ConfigurationChanged(true, 2) is labelled "ConfigurationChanged 1
  // 2".
  return {"ConfigurationChanged " + std::to_string(photoChanged) + " " + std::to_string(wireless),
          [=](ZovStateMachine& m) {
            ZovConfigurationChangedEventArgs args;
            if (photoChanged) args.photo = ZovHomePathChange{XpPath(u"/old", 1), XpPath(u"/photos", 1)};
            args.wirelessCopyChange = wireless;
            m.HandleEvent(ZovEventId::ConfigurationChanged, &args);
          }};
}
inline Ev RegisteredRemoved() {
  // Calls the machine's own method, not HandleEvent, and names the console that PathTo connects
  // first.
  return {"RegisteredDeviceRemoved", [](ZovStateMachine& m) { m.OnRegisteredDeviceRemoved(u"console-1"); }};
}

// Building blocks of the expected action lists.
inline Actions InfoSequence(int hostStatus) {
  Actions a{"task GetTarqInfo", "task SendInitiatorInfo", "read console information", "task GetDeviceCapability",
            "task SendInitiatorCapability"};
  // -1 stands for no host status: InfoSequence(-1) has five entries, InfoSequence(0) a sixth,
  // "task HostStatus(0)".
  if (hostStatus != -1) a.push_back("task HostStatus(" + std::to_string(hostStatus) + ")");
  return a;
}
inline Actions Disconnect() {
  return {"cancel all work", "task HostStatus(3)", "task Disconnect(0)", "wait task idle"};
}
inline Actions IdlingEntry() { return {"idle on", "stop folder watching", "stop volume watch"}; }
inline Actions UsbEntry() {
  return {"usage connection 0 console-1", "clear cache", "drop paused", "task HostStatus(0)"};
}
inline Actions WiFiEntry() { return {"usage connection 1 console-1", "add task listener", "task HostStatus(0)"}; }
inline Actions ActiveExit() { return {"clear cache", "drop paused"}; }
inline Actions NotifyOn(const std::string& name) { return {"count 34", "raise 29 kind 0 '" + name + "'"}; }
inline Actions NotifyOff(const std::string& name) { return {"raise 29 kind 1 '" + name + "'"}; }

// A machine on the synchronous scheduler: every reaction runs inside Pump on the test thread.
struct SyncMachine {
  // Declared before the machine, which holds a reference to it, so that it is also destroyed after
  // it.
  FakeMachineServices fake;
  std::unique_ptr<ZovStateMachine> machine;

  explicit SyncMachine(const std::function<void(FakeMachineServices&)>& configure = nullptr) {
    CurrentFake() = &fake;
    // Runs before the machine exists, so even the start-up reactions in the first Pump meet the
    // configured fake.
    if (configure) configure(fake);
    machine = std::make_unique<ZovStateMachine>(fake, false);
    machine->Pump();
  }
  ~SyncMachine() {
    // The machine goes while the fake is still current, so keepers it releases as it is destroyed
    // are recorded. The pointer is cleared before the fake itself is gone.
    machine.reset();
    CurrentFake() = nullptr;
  }
  void Raise(const Ev& event) {
    event.raise(*machine);
    machine->Pump();
  }
  std::string State() { return Utf8(machine->GetStateName()); }
  std::string Timer() {
    bool armed = false;
    std::int32_t seconds = 0;
    if (!machine->GetTimerState(armed, seconds)) return "none";
    return armed ? "armed " + std::to_string(seconds) : "disarmed";
  }
};

// Unlike the operator for Actions, this one is found from inside other namespaces, because Ev is a
// global type and an argument of the vector.
inline std::vector<Ev> operator+(std::vector<Ev> a, const std::vector<Ev>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The events that lead from start-up to a state.
inline std::vector<Ev> PathTo(const std::string& state) {
  const Ev toIdling = SessionOpened(0xE30C);
  const Ev toPreparing = SessionOpened(0);
  const Ev toAcquiring = OpenEnded(0);
  if (state == "Initializing") return {};
  if (state == "Idling") return {toIdling};
  if (state == "Inactive") return {toIdling, Code(ZovEventId::Deactivated, "Deactivated")};
  if (state == "RegisteringDevice") return {toIdling, RegistrationBegan()};
  if (state == "PreparingDatabase") return {toIdling, toPreparing};
  if (state == "InformationAcquiring") return {toIdling, toPreparing, toAcquiring};
  if (state == "ConnectedByUSB") return {toIdling, toPreparing, toAcquiring, DeviceInfo(u"console-1", 0)};
  auto wifi = std::vector<Ev>{toIdling, toPreparing, toAcquiring, DeviceInfo(u"console-1", 1)};
  if (state == "ConnectedByWiFi") return wifi;
  if (state == "Suspended") return wifi + std::vector<Ev>{Code(ZovEventId::WiFiErrorOccurred, "WiFiErrorOccurred")};
  wifi.push_back(HandOverEv(u"console-1", u"console-2"));
  if (state == "HandOver_WaitDisconnect") return wifi;
  wifi.push_back(Code(ZovEventId::DeviceDisconnectRequested, "DeviceDisconnectRequested"));
  if (state == "HandOver_WaitConnect") return wifi;
  wifi.push_back(DeviceInfo(u"console-2", 1, u"Tarq Two"));
  return wifi;  // HandOver_Connectted
}
