#pragma once

#include <cstdint>
#include <functional>

#include "XpPath.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"

class ZovDBConnectionKeeper;

// Application event codes.
enum class ZovEventId : std::int32_t {
  Activated = 0,
  WillDeactivate = 1,
  Deactivated = 2,
  ConfigurationChanged = 3,
  ConfigurationChangeEnded = 4,
  LaunchAutoUpdater = 5,
  CommunicationStarting = 6,
  CommunicationEnteredIdle = 7,
  CommunicationEnded = 8,
  TarqConnectionStatusChanged = 9,
  BeginDatabaseConstruction = 10,
  DatabaseConstructionStarting = 11,
  DatabaseConstructionStarted = 12,
  DatabaseConstructionProgressed = 13,
  DatabaseConstructionEnded = 14,
  DatabaseOpenEnded = 15,
  FolderUpdateEnded = 16,
  NegotiationEnded = 17,
  PortableDeviceMounted = 18,
  PortableDeviceUnmounted = 19,
  ShowSettings = 20,
  BeginDeviceRegistration = 21,
  ShowPINCode = 22,
  EndShowingPINCode = 23,
  PINCodeMismatched = 24,
  DeviceRegistered = 25,
  ProcessingMtpEventCommunicationStarted = 26,
  ProcessingMtpEventCommunicationEnded = 27,
  DeviceInformationUpdated = 28,
  ShowNotification = 29,
  NetworkPortsUnavailable = 30,
  DeviceDisconnectRequested = 31,
  AutoDisconnectInvoked = 32,
  ShowWirelessIntroduction = 33,
  WiFiErrorOccurred = 34,
  HandOver = 35,
  AccountIdNotMatched = 36,
  AccountIdChanged = 37,
  HandoverOwnerWillConnect = 38,
  // Raised by the statechart when it leaves the registration state, after that registration's
  // show (22) on the same thread: the tray closes the PIN dialog on it, so an end raised
  // elsewhere before the show was taken up cannot leave the dialog open.
  PINCodeDisplayEnded = 39,
};

// Base of the arguments of an application event. Arguments are built by the raiser and live for
// the dispatch only; a handler that needs them later copies them.
class ZovEventArgs {
 public:
  virtual ~ZovEventArgs() = default;
};

// The arguments of every event without data.
const ZovEventArgs& ZovEmptyEventArgs();

class ZovCancelEventArgs : public ZovEventArgs {
 public:
  bool cancel = false;  // set by a synchronous handler
};

class ZovEventArgsCommunicationStarting : public ZovCancelEventArgs {};

class ZovDatabaseConstructionStartingEventArgs : public ZovCancelEventArgs {
 public:
  explicit ZovDatabaseConstructionStartingEventArgs(std::int32_t kind) : kind(kind) {}
  std::int32_t kind;  // 0 notice, 1 confirmation question
};

// One changed home folder.
struct ZovHomePathChange {
  XpPath oldPath;
  XpPath newPath;
};

class ZovConfigurationChangedEventArgs : public ZovEventArgs {
 public:
  static constexpr std::int32_t kWirelessOff = 0;
  static constexpr std::int32_t kWirelessOn = 1;
  static constexpr std::int32_t kWirelessUnchanged = 2;

  ZovConfigurationChangedEventArgs() = default;

  // Reading an absent change throws std::logic_error("InvalidOperationException").
  bool HasApplicationHomePathChange() const { return application.HasValue(); }
  const ZovHomePathChange& GetApplicationHomePathChange() const { return application.Value(); }
  bool HasPhotoHomePathChange() const { return photo.HasValue(); }
  const ZovHomePathChange& GetPhotoHomePathChange() const { return photo.Value(); }
  bool HasMusicHomePathChange() const { return music.HasValue(); }
  const ZovHomePathChange& GetMusicHomePathChange() const { return music.Value(); }
  bool HasVideoHomePathChange() const { return video.HasValue(); }
  const ZovHomePathChange& GetVideoHomePathChange() const { return video.Value(); }
  bool HasAnyHomePathChange() const {
    return application.HasValue() || photo.HasValue() || music.HasValue() || video.HasValue();
  }

  Nullable<ZovHomePathChange> application;
  Nullable<ZovHomePathChange> photo;
  Nullable<ZovHomePathChange> music;
  Nullable<ZovHomePathChange> video;
  std::int32_t wirelessCopyChange = kWirelessUnchanged;
};

class ZovEventArgsLaunchAutoUpdater : public ZovEventArgs {
 public:
  ZovEventArgsLaunchAutoUpdater(const XpString& pcVersion, const XpString& consoleVersion, bool force)
      : pcProtocolVersion(pcVersion), consoleProtocolVersion(consoleVersion), force(force) {}
  XpString pcProtocolVersion;
  XpString consoleProtocolVersion;
  bool force;
};

class ZovEventArgsCommunicationEnded : public ZovEventArgs {
 public:
  ZovEventArgsCommunicationEnded(XpResult result, const XpString& deviceName, bool flag)
      : result(result), deviceName(deviceName), flag(flag) {}
  XpResult result;
  XpString deviceName;
  bool flag;
};

class ZovEventArgsTarqConnectionStatusChanged : public ZovEventArgs {
 public:
  explicit ZovEventArgsTarqConnectionStatusChanged(bool connected) : connected(connected) {}
  bool connected;
};

class ZovEventArgsDatabaseConstructionProgressed : public ZovEventArgs {
 public:
  ZovEventArgsDatabaseConstructionProgressed(const XpString& text, std::int32_t value) : text(text), value(value) {}
  XpString text;
  std::int32_t value;
};

// Hands a database keeper to a close-database command, so that the last release of the
// connection happens on the command executor's thread. The hook takes the reference over: it
// empties the one it is given before the command can run (otherwise the holder's own reference
// could be the last, dropped here). The core installs the real one; without it the reference is
// simply dropped.
using ZovConnectionKeeperReleaseHook = std::function<void(XpSharedPtr<ZovDBConnectionKeeper>& keeper)>;
void ZovSetConnectionKeeperReleaseHook(ZovConnectionKeeperReleaseHook hook);
// Passes a reference to the hook (when one is set) and empties it; never throws.
void ZovHandOverConnectionKeeper(XpSharedPtr<ZovDBConnectionKeeper>& keeper);

// Arguments that carry a database keeper: destruction hands it over once (each copy its own
// reference).
class ZovKeeperEventArgs : public ZovEventArgs {
 public:
  ZovKeeperEventArgs(XpResult result, const XpSharedPtr<ZovDBConnectionKeeper>& keeper)
      : result(result), keeper(keeper) {}
  ZovKeeperEventArgs(const ZovKeeperEventArgs&) = default;
  ZovKeeperEventArgs& operator=(const ZovKeeperEventArgs&) = delete;
  ~ZovKeeperEventArgs() override;

  XpResult result;
  XpSharedPtr<ZovDBConnectionKeeper> keeper;
};

class ZovEventArgsDatabaseConstructionEnded : public ZovKeeperEventArgs {
 public:
  using ZovKeeperEventArgs::ZovKeeperEventArgs;
};

class ZovDatabaseOpenEndedEventArgs : public ZovKeeperEventArgs {
 public:
  using ZovKeeperEventArgs::ZovKeeperEventArgs;
};

class ZovResultEventArgs : public ZovEventArgs {
 public:
  explicit ZovResultEventArgs(XpResult result) : result(result) {}
  XpResult result;
};

class ZovEventArgsFolderUpdateEnded : public ZovResultEventArgs {
 public:
  using ZovResultEventArgs::ZovResultEventArgs;
};

// A console's lost network link: `link` is its number (MtpIpDeviceImpl::GetLinkNumber), 0 when the
// loss is not of a known network link. Only that link is to be let go for it.
class ZovEventArgsLinkLost : public ZovEventArgs {
 public:
  explicit ZovEventArgsLinkLost(std::uint64_t link) : link(link) {}
  std::uint64_t link;
};

class ZovEventArgsNegotiationEnded : public ZovResultEventArgs {
 public:
  using ZovResultEventArgs::ZovResultEventArgs;
};

class ZovEventArgsProcessingMtpEventCommunicationEnded : public ZovResultEventArgs {
 public:
  using ZovResultEventArgs::ZovResultEventArgs;
};

class ZovPortableDeviceNotificationEventArgs : public ZovEventArgs {
 public:
  explicit ZovPortableDeviceNotificationEventArgs(const XpString& devicePath) : devicePath(devicePath) {}
  XpString devicePath;
};

class ZovEventArgsShowSettings : public ZovEventArgs {
 public:
  ZovEventArgsShowSettings() = default;
  explicit ZovEventArgsShowSettings(std::int32_t page) : page(page) {}
  std::int32_t page = 1;
};

// The five strings of a registration, as the network service passes them: the second is the
// registering console's id, the fourth its PIN.
class ZovRegistrationEventArgs : public ZovEventArgs {
 public:
  ZovRegistrationEventArgs(const XpString& first, const XpString& consoleId, const XpString& third, const XpString& pin,
                           const XpString& fifth)
      : first(first), consoleId(consoleId), third(third), pin(pin), fifth(fifth) {}
  XpString first;
  XpString consoleId;
  XpString third;
  XpString pin;
  XpString fifth;
};

class ZovBeginDeviceRegistrationEventArgs : public ZovRegistrationEventArgs {
 public:
  using ZovRegistrationEventArgs::ZovRegistrationEventArgs;
};

class ZovShowPINCodeEventArgs : public ZovRegistrationEventArgs {
 public:
  using ZovRegistrationEventArgs::ZovRegistrationEventArgs;
};

class ZovEndShowingPINCodeEventArgs : public ZovEventArgs {
 public:
  explicit ZovEndShowingPINCodeEventArgs(std::int32_t reason) : reason(reason) {}
  std::int32_t reason;  // 2 cancelled or ended, 4 network connections switched off, else an outcome
};

class ZovDeviceRegisteredEventArgs : public ZovEventArgs {
 public:
  explicit ZovDeviceRegisteredEventArgs(const XpString& deviceName) : deviceName(deviceName) {}
  XpString deviceName;
};

class ZovDeviceInformationUpdatedEventArgs : public ZovEventArgs {
 public:
  ZovDeviceInformationUpdatedEventArgs(const XpString& deviceId, std::int32_t connectionKind,
                                       const XpString& deviceName)
      : deviceId(deviceId), connectionKind(connectionKind), deviceName(deviceName) {}
  XpString deviceId;
  std::int32_t connectionKind;  // 0 USB, 1 network
  XpString deviceName;
};

class ZovShowNotificationEventArgs : public ZovEventArgs {
 public:
  ZovShowNotificationEventArgs(std::int32_t kind, const XpString& text) : kind(kind), text(text) {}
  std::int32_t kind;  // 0 connected, 1 disconnected, else a plain notice of the raiser's own kind
  XpString text;
};

class ZovEventArgsHandOver : public ZovEventArgs {
 public:
  ZovEventArgsHandOver(const XpString& first, const XpString& second, const XpString& third)
      : first(first), second(second), third(third) {}
  XpString first;
  XpString second;
  XpString third;
};
