#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZovEventDispatcher.h"

class _XpDeviceWatchDog;
class ZovConfiguration;
class IZofLoggerCallback;
class IZovMtpDeviceManagerCallback;
class IZovWpdWatchDogCallback;
class ZovMtpDeviceInfo;

// What the tray asks of the application core. The program connects the application object;
// tests use a fake. Called on the user-interface thread unless a line says otherwise.
class IZovTrayCore {
 public:
  virtual ~IZovTrayCore() = default;

  // Any thread.
  virtual IZovEventDispatcher& GetEventDispatcher() = 0;
  virtual void RaiseEvent(ZovEventId code, const ZovEventArgs& args) = 0;

  // The LCID of the interface's texts ("LangID", else the user's locale), the program version and
  // whether this start is the first of it.
  virtual std::int32_t GetLcid() = 0;
  virtual bool IsFirstStartOfVersion() = 0;
  virtual void ReloadConfiguration() = 0;

  // Any thread.
  virtual bool IsProcessingConsoleRequest() = 0;
  virtual bool IsDeviceConnected() = 0;
  virtual XpString GetConnectedDeviceName() = 0;
  virtual bool IsDatabaseConstructionPending() = 0;

  // Aborts every queued and running command and task and waits until both workers are idle.
  virtual void CancelAllWork() = 0;
  // Does the folder work CancelAllWork stopped.
  virtual void ResumeCancelledWork() = 0;
  // The application's transfer-suspend flag (the mark that the core is deactivated).
  virtual void SetTransferSuspended(bool suspended) = 0;

  // The connection state machine, created and deleted on the user-interface thread.
  virtual void CreateStateMachine() = 0;
  virtual void DestroyStateMachine() = 0;

  // The device watchdog the hidden window hosts; null when the core has none.
  virtual _XpDeviceWatchDog* GetDeviceWatchDog() = 0;
  virtual XpResult AddDeviceCallback(IZovWpdWatchDogCallback* callback) = 0;
  virtual XpResult RemoveDeviceCallback(IZovWpdWatchDogCallback* callback) = 0;

  // Queues a database rebuild; finished runs once when the rebuild command has ended, however
  // it ended (also when it was dropped), on any thread.
  virtual void QueueRebuild(std::function<void(XpResult)> finished) = 0;
  virtual void StartFolderWatching() = 0;
  virtual void StopFolderWatching() = 0;
  virtual void StopVolumeWatch() = 0;
  virtual XpResult RegisterAccountFolders() = 0;

  // The connection guide is shown once after a start with "reconstructDatabase" or
  // "showSettings": true once, and the flag is cleared.
  virtual bool TakeConnectionGuideFlag() = 0;
  // The device class (1 the TV-box variant) of the console being registered; false when unknown.
  virtual bool GetPinTargetDeviceClass(std::int32_t& deviceClass) = 0;

  virtual void IncrementUsageCounter(std::int32_t id) = 0;
  // Restarts the watcher program when it has ended.
  virtual void EnsureWatcherRunning() = 0;
  // The text log; any thread.
  virtual void AppendLogLine(const XpString& line) = 0;

  // The settings sheet.
  // The configuration the sheet edits; its pending values reach the registry through
  // CommitConfiguration, which raises ConfigurationChanged when postEvent is true.
  virtual ZovConfiguration& GetConfiguration() = 0;
  virtual XpResult CommitConfiguration(bool postEvent) = 0;
  // A rebuild is pending, the database file does not exist, or the state machine is idle or
  // suspended.
  virtual bool CanModifyDatabaseSettings() = 0;
  // False while the state machine is idle or suspended.
  virtual bool IsSessionActive() = 0;
  // A rebuild was asked for and waits for the settings sheet to close.
  virtual bool IsRebuildPending() = 0;
  // The dialogs and the network page.
  virtual XpString GetVersion() = 0;
  // Raises event 23 with reason 2 and forgets the PIN target.
  virtual void CancelPinCodeDisplay() = 0;
  // The configuration's network switch, under its lock; the registry value "EnabledWirelessCopy"
  // written from it.
  virtual bool IsWirelessCopyEnabled() = 0;
  virtual void SaveWirelessCopySetting() = 0;
  virtual bool IsConnectedByWiFi() = 0;
  virtual bool IsConnectedDevice(const XpString& deviceId) = 0;
  // False when no console is connected.
  virtual bool GetConnectedDeviceId(XpString& deviceId) = 0;
  // The class (1 the TV-box variant) the console announced in discovery; false when unknown.
  virtual bool GetDiscoveredDeviceClass(const XpString& deviceId, std::int32_t& deviceClass) = 0;
  // Both network ports (UDP and TCP) free.
  virtual bool ArePortsAvailable() = 0;
  // The registered consoles, oldest first; an error when the list cannot be read.
  virtual XpResult ListRegisteredDevices(std::vector<XpSharedPtr<ZovMtpDeviceInfo>>& devices) = 0;
  // Reads the record of info's id.
  virtual XpResult FindRegisteredDevice(ZovMtpDeviceInfo& info) = 0;
  // Deletes the registration; the observers hear of it (on this thread, under the store's lock).
  virtual XpResult UnregisterDevice(const XpString& deviceId) = 0;
  // Observers of registrations and removals; a removed one is never called after this returns.
  virtual void AddRegisteredDeviceCallback(IZovMtpDeviceManagerCallback* observer) = 0;
  virtual void RemoveRegisteredDeviceCallback(IZovMtpDeviceManagerCallback* observer) = 0;
  // The text log's last lines and its one listener (null: none); a replaced listener is never
  // called after this returns.
  virtual XpResult ReadLastLogLines(std::vector<XpString>& lines) = 0;
  virtual void SetLogListener(IZofLoggerCallback* listener) = 0;
};
