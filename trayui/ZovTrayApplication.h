#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "IZovTrayCore.h"
#include "IZovTrayDialogs.h"
#include "NamedLock.h"
#include "XpResult.h"
#include "ZovAbstractTrayIcon.h"
#include "ZovCommandLine.h"
#include "ZovCommunicationLock.h"

class ZovTrayIcon;

// The named objects of a run; tests give their own names.
struct ZovTrayNames {
  std::string installerLock = "Global\\VHTQLNInstallerMutex";
  std::string globalConflictLock = "Global\\VHT_QLN_MUTEX";
  std::string localConflictLock = "Local\\VHT_QLN_MUTEX_LOCAL";
  std::string singleInstanceLock = "Local\\VHT_QLN_MUTEX_ALREADY_EXISTS";
  std::string communicationLock = ZovCommunicationLock::kName;
  std::string endpoint = "OmbrixTrayIconDummyWnd";
};

// The toolkit's share of a run of the tray.
class IZovTrayRunHost {
 public:
  virtual ~IZovTrayRunHost() = default;
  virtual IZovNotifyIconHost& GetIconHost() = 0;
  virtual IZovTrayDialogs& GetDialogs() = 0;
  // Pumps the icon's hidden window until its quit message; the quit code.
  virtual int RunMessageLoop(ZovTrayIcon& icon) = 0;
};

// Pumps the hidden window on the calling thread without any toolkit (no display): the program
// then serves consoles and other instances, without icon or windows.
int ZovRunPlainMessageLoop(ZovTrayIcon& icon);

// A run without display: no notification area (the icon is never added, nothing shows) and the
// plain message loop.
class ZovPlainTrayHost : public IZovTrayRunHost, public IZovNotifyIconHost {
 public:
  // dialogs: not owned.
  explicit ZovPlainTrayHost(IZovTrayDialogs& dialogs) : dialogs_(dialogs) {}
  IZovNotifyIconHost& GetIconHost() override { return *this; }
  IZovTrayDialogs& GetDialogs() override { return dialogs_; }
  int RunMessageLoop(ZovTrayIcon& icon) override { return ZovRunPlainMessageLoop(icon); }
  bool AddIcon(std::int32_t, const XpString&) override { return false; }
  bool ModifyIcon(std::int32_t) override { return false; }
  bool SetTooltip(const XpString&) override { return false; }
  void DeleteIcon() override {}
  void SetMenu(const ZovTrayMenu&) override {}
  void SetTimer(std::uint32_t, std::uint32_t) override {}
  void KillTimer(std::uint32_t) override {}

 private:
  IZovTrayDialogs& dialogs_;
};

// The program's entry and its requests to a running instance: one per process.
class ZovTrayApplication {
 public:
  static constexpr std::int32_t kExitDeclinedCode = 1602;
  static constexpr XpResult kExitDeclined = 0x8002;
  // The instance was asked to close and still runs after the exit wait.
  static constexpr XpResult kExitTimedOut = 0x8003;
  static constexpr std::int32_t kInstallerChecks = 10;
  static constexpr std::chrono::milliseconds kInstallerCheckInterval{500};
  static constexpr std::chrono::milliseconds kExitWait{10000};
  // How often the end of an instance without a process handle (one in this very process) is
  // looked for.
  static constexpr std::chrono::milliseconds kEndpointPollInterval{20};
  // Bounds a request that the running instance answers at once, so a stuck one cannot hang us.
  static constexpr std::chrono::milliseconds kRequestWait{30000};

  explicit ZovTrayApplication(ZovTrayNames names = {});

  // How the installer wait sleeps (tests pass one that only counts).
  void SetSleepForTesting(std::function<void(std::chrono::milliseconds)> sleep) { sleep_ = std::move(sleep); }
  // How long an exit request waits for the instance to end (tests shorten it).
  void SetExitWaitForTesting(std::chrono::milliseconds wait) { exitWait_ = wait; }
  const ZovTrayNames& GetNames() const { return names_; }

  // The branch a start takes, first match wins: exit request, forced rebuild, connection check,
  // else run. The exit code (1602 when an exit was declined or the instance did not end; -1, 0, 1
  // for the check).
  std::int32_t Execute(const ZovCommandLine& line, const std::function<std::int32_t()>& run);

  // 0 once the instance has gone (or none runs), 0x8002 when the user declined (or the question
  // could not be shown), 0x8003 when it still runs after the exit wait.
  XpResult RequestExit(bool askUser);
  // Returns when the running instance's rebuild has ended, or that instance has gone.
  void RequestRebuild();
  void QueryDeviceConnection(bool& found, bool& connected);
  void RequestShowSettings();

  // True when the installer still runs after the last check.
  bool WaitForInstaller();
  // True when another program holds the lock; the handle stays open for the run.
  bool IsConflictLockHeld(const std::string& name, qln::NamedLock& handle);

  // The run of the first instance: installer wait, conflict check, single instance, the
  // endpoint, the icon and the message loop. The quit code (0 when it did not run).
  std::int32_t Run(IZovTrayCore& core, IZovTrayRunHost& host, bool commandLineEmpty);

  // While a run serves: the icon (null otherwise). On the user-interface thread.
  ZovTrayIcon* GetTrayIcon() const { return icon_; }
  // Asks the running tray to close, as WM_CLOSE does (SIGTERM, SIGINT); any thread. False when
  // no tray runs (yet or any more).
  bool PostClose();

 private:
  ZovTrayNames names_;
  std::function<void(std::chrono::milliseconds)> sleep_;
  std::chrono::milliseconds exitWait_;
  ZovTrayIcon* icon_ = nullptr;
  std::mutex windowLock_;
  std::shared_ptr<XpDeviceWindow> window_;
};
