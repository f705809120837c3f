/*
 * Defines the values that travel from the application's threads to the connection statechart.
 * Every event derives from Boost's event template, which gives it a type of its own for reactions
 * to match on, and from ZovNamedEvent, which gives the log its text. Events without data come from
 * one macro; the others hold their data as members, because the scheduler handles them later, when
 * the raiser's own arguments may be gone. WillDeactivate and the two keeper events also act in
 * their destructors, so for these the end of the event's life matters as much as its reaction.
 */
#pragma once

#include <cstdint>
#include <memory>

#include <boost/statechart/event.hpp>

#include "XpLock.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZovEventArgs.h"

class ZovDBConnectionKeeper;

// Gives every statechart event a name for the log.
class ZovNamedEvent {
 public:
  virtual ~ZovNamedEvent() = default;
  // Each event here returns a string literal, so the pointer stays valid after the event is
  // destroyed and must not be freed.
  virtual const char16_t* Name() const = 0;
};

namespace events {

// The empty u"" literal joins with the stringized name and makes the whole a char16_t literal:
// Activated yields u"Activated". The closing semicolon is left to the place of use, and renaming
// an event also changes its text in the log.
#define ZOV_MACHINE_EVENT(EventName)                                      \
  struct EventName : boost::statechart::event<EventName>, ZovNamedEvent { \
    const char16_t* Name() const override { return u"" #EventName; }      \
  }

ZOV_MACHINE_EVENT(Terminate);
ZOV_MACHINE_EVENT(Activated);
ZOV_MACHINE_EVENT(Deactivated);
ZOV_MACHINE_EVENT(EnabledWiFi);
ZOV_MACHINE_EVENT(WillDisableWiFi);
ZOV_MACHINE_EVENT(DisabledWiFi);
ZOV_MACHINE_EVENT(ConfigurationChangeEnded);
ZOV_MACHINE_EVENT(CommunicationEnteredIdle);
ZOV_MACHINE_EVENT(BeginDatabaseConstruction);
ZOV_MACHINE_EVENT(DatabaseConstructionStarted);
ZOV_MACHINE_EVENT(DeviceDisconnectRequested);
ZOV_MACHINE_EVENT(AutoDisconnectInvoked);
ZOV_MACHINE_EVENT(AccountIdNotMatched);
ZOV_MACHINE_EVENT(HandoverOwnerWillConnect);

#undef ZOV_MACHINE_EVENT

// Carries the raiser's completion: set when the last copy of the event is gone, whether a state
// reacted or not. Shared, so a raiser that stopped waiting leaves nothing dangling.
struct WillDeactivate : boost::statechart::event<WillDeactivate>, ZovNamedEvent {
  // Shares ownership of the completion with the raiser. A null pointer is accepted and means that
  // nobody is to be signalled.
  explicit WillDeactivate(std::shared_ptr<XpManualEvent> done) : done(std::move(done)) {}
  WillDeactivate(const WillDeactivate&) = default;
  ~WillDeactivate() override {
    // Being in the destructor, the signal also comes when the event is discarded without a
    // reaction, so the raiser need not sit out its full time limit.
    if (done) done->Unlock();
  }
  const char16_t* Name() const override { return u"WillDeactivate"; }
  std::shared_ptr<XpManualEvent> done;
};

// A lost link: `lostLink` is its number, 0 when the loss is not of a known network link.
struct WiFiErrorOccurred : boost::statechart::event<WiFiErrorOccurred>, ZovNamedEvent {
  explicit WiFiErrorOccurred(std::uint64_t lostLink = 0) : lostLink(lostLink) {}
  const char16_t* Name() const override { return u"WiFiErrorOccurred"; }
  std::uint64_t lostLink;
};

struct HomePathChanged : boost::statechart::event<HomePathChanged>, ZovNamedEvent {
  // Keeps a copy of the arguments, as the raiser's object may no longer exist when the statechart
  // gets to the event.
  explicit HomePathChanged(const ZovConfigurationChangedEventArgs& change) : change(change) {}
  const char16_t* Name() const override { return u"HomePathChanged"; }
  ZovConfigurationChangedEventArgs change;
};

struct SessionClosed : boost::statechart::event<SessionClosed>, ZovNamedEvent {
  SessionClosed(XpResult result, const XpString& deviceName, bool flag)
      : result(result), deviceName(deviceName), flag(flag) {}
  const char16_t* Name() const override { return u"SessionClosed"; }
  XpResult result;
  XpString deviceName;
  bool flag;
};

// The two database events own a keeper reference and hand it to a close-database command when
// destroyed, so the statechart thread never closes the database itself.
template <typename Derived>
struct KeeperEvent : boost::statechart::event<Derived>, ZovNamedEvent {
  // Takes a reference of its own, so the keeper outlives the raiser's reference while the event is
  // queued.
  KeeperEvent(XpResult result, const XpSharedPtr<ZovDBConnectionKeeper>& keeper) : result(result), keeper(keeper) {}
  // Copying adds one more keeper reference, and each copy hands over its own when destroyed. A
  // reaction that wants to keep the database must therefore take its own reference before the
  // event goes away.
  KeeperEvent(const KeeperEvent&) = default;
  ~KeeperEvent() override { ZovHandOverConnectionKeeper(keeper); }
  XpResult result;
  XpSharedPtr<ZovDBConnectionKeeper> keeper;
};

// Has the same fields as DatabaseOpenEnded, but passing itself as the template argument makes it a
// distinct event type, so a state can react to the two differently.
struct DatabaseConstructionEnded : KeeperEvent<DatabaseConstructionEnded> {
  using KeeperEvent::KeeperEvent;
  const char16_t* Name() const override { return u"DatabaseConstructionEnded"; }
};

struct DatabaseOpenEnded : KeeperEvent<DatabaseOpenEnded> {
  using KeeperEvent::KeeperEvent;
  const char16_t* Name() const override { return u"DatabaseOpenEnded"; }
};

struct FolderUpdateEnded : boost::statechart::event<FolderUpdateEnded>, ZovNamedEvent {
  explicit FolderUpdateEnded(bool aborted) : aborted(aborted) {}
  const char16_t* Name() const override { return u"FolderUpdateEnded"; }
  bool aborted;
};

struct SessionOpened : boost::statechart::event<SessionOpened>, ZovNamedEvent {
  explicit SessionOpened(XpResult result) : result(result) {}
  const char16_t* Name() const override { return u"SessionOpened"; }
  XpResult result;
};

struct PortableDeviceMounted : boost::statechart::event<PortableDeviceMounted>, ZovNamedEvent {
  explicit PortableDeviceMounted(const XpString& devicePath) : devicePath(devicePath) {}
  const char16_t* Name() const override { return u"PortableDeviceMounted"; }
  XpString devicePath;
};

struct PortableDeviceUnmounted : boost::statechart::event<PortableDeviceUnmounted>, ZovNamedEvent {
  explicit PortableDeviceUnmounted(const XpString& devicePath) : devicePath(devicePath) {}
  const char16_t* Name() const override { return u"PortableDeviceUnmounted"; }
  XpString devicePath;
};

struct DeviceRegistrationBegan : boost::statechart::event<DeviceRegistrationBegan>, ZovNamedEvent {
  // Rebuilds the arguments from the five strings in their given order, with the pin fourth. Name()
  // returns just the type's name, so logging it does not reveal the pin.
  explicit DeviceRegistrationBegan(const ZovRegistrationEventArgs& s)
      : strings(s.first, s.consoleId, s.third, s.pin, s.fifth) {}
  const char16_t* Name() const override { return u"DeviceRegistrationBegan"; }
  ZovBeginDeviceRegistrationEventArgs strings;
};

struct DeviceRegistrationEnded : boost::statechart::event<DeviceRegistrationEnded>, ZovNamedEvent {
  explicit DeviceRegistrationEnded(std::int32_t reason) : reason(reason) {}
  const char16_t* Name() const override { return u"DeviceRegistrationEnded"; }
  std::int32_t reason;
};

struct DeviceInformationUpdated : boost::statechart::event<DeviceInformationUpdated>, ZovNamedEvent {
  DeviceInformationUpdated(const XpString& deviceId, std::int32_t connectionKind, const XpString& deviceName)
      : deviceId(deviceId), connectionKind(connectionKind), deviceName(deviceName) {}
  const char16_t* Name() const override { return u"DeviceInformationUpdated"; }
  XpString deviceId;
  std::int32_t connectionKind;
  XpString deviceName;
};

struct HandOver : boost::statechart::event<HandOver>, ZovNamedEvent {
  // The order of the initializers fixes the indexes reactions rely on: connectedName is texts[0]
  // and the request's strings follow, so `second` is texts[2].
  HandOver(const XpString& connectedName, const XpString& first, const XpString& second, const XpString& third)
      : texts{connectedName, first, second, third} {}
  const char16_t* Name() const override { return u"HandOver"; }
  // The connected console's name at mapping time, then the three strings of the request.
  XpString texts[4];
};

struct RegisteredDeviceRemoved : boost::statechart::event<RegisteredDeviceRemoved>, ZovNamedEvent {
  explicit RegisteredDeviceRemoved(const XpString& deviceId) : deviceId(deviceId) {}
  const char16_t* Name() const override { return u"RegisteredDeviceRemoved"; }
  XpString deviceId;
};

}  // namespace events
