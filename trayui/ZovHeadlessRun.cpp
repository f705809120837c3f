/*
 * Runs the program's core without a tray icon. The entry point starts the application, turns the
 * switches into an exit code or a full run, and shuts the application down on every branch. A full
 * run passes the installer, conflict and single-instance checks in that order, then keeps the
 * state machine and device watchdog alive until the caller's wait returns.
 */
#include "ZovHeadlessRun.h"

#include <cstdio>

#include "NamedLock.h"
#include "XpTempLog.h"
#include "XpThread.h"
#include "ZovApplication.h"
#include "ZovStateMachine.h"
#include "ZovStateMachineServices.h"
#include "ZovTrayStandIn.h"

namespace {

constexpr const char* kInstallerMutex = "Global\\VHTQLNInstallerMutex";
constexpr const char* kGlobalConflictMutex = "Global\\VHT_QLN_MUTEX";
constexpr const char* kLocalConflictMutex = "Local\\VHT_QLN_MUTEX_LOCAL";
constexpr const char* kSingleInstanceMutex = "Local\\VHT_QLN_MUTEX_ALREADY_EXISTS";
// The installer is probed again this often, this far apart (5 s at most).
constexpr int kInstallerRechecks = 10;
constexpr std::uint32_t kInstallerRecheckMs = 500;

// True only when the installer still holds its lock after the last recheck; a free lock at the
// start costs no sleep.
bool WaitForInstaller() {
  if (!qln::IsNamedLockHeld(kInstallerMutex)) return false;
  for (int i = 0; i < kInstallerRechecks; ++i) {
    XpSleep(kInstallerRecheckMs);
    if (!qln::IsNamedLockHeld(kInstallerMutex)) return false;
  }
  return true;
}

// Opens the lock for the rest of the run; true when another holder has it now.
bool IsConflictMutexHeld(const char* name, qln::NamedLock& lock) {
  // A lock that cannot be opened counts as held, so the run ends rather than risk a conflict.
  if (lock.Open(name) != 0) return true;
  if (!lock.TryLock()) return true;
  // This is only a probe: the lock is given back at once, while the caller's object outlives the
  // check.
  lock.Unlock();
  return false;
}

int Run(ZovApplication& application, const std::function<void()>& waitForEnd) {
  if (WaitForInstaller()) return 0;
  qln::NamedLock globalConflict;
  qln::NamedLock localConflict;
  if (IsConflictMutexHeld(kGlobalConflictMutex, globalConflict) ||
      IsConflictMutexHeld(kLocalConflictMutex, localConflict)) {
    std::fprintf(stderr,
                 "A program that cannot be run at the same time as \"Quillon\" is running. Close the program and "
                 "then start \"Quillon\".\n");
    return 0;
  }
  qln::NamedLock singleInstance;
  // Unlike the conflict locks, this one is kept after the check, so a second instance fails here
  // and ends with 0.
  if (singleInstance.Open(kSingleInstanceMutex) != 0 || !singleInstance.TryLock()) return 0;

  ZovTrayStandIn standIn(*application.GetEventDispatcher());
  application.AddEventHandler(&standIn);
  {
    ZovStateMachineServices services(application);
    {
      ZovStateMachine machine(services);
      ZovWpdWatchDog& watchDog = application.GetWpdWatchDog();
      watchDog.AddCallback(&standIn);
      watchDog.Start();
      XpTempLog::AppendLine(u"QLN started without a tray.");
      waitForEnd();
      watchDog.Stop();
      watchDog.RemoveCallback(&standIn);
    }
  }
  application.RemoveEventHandler(&standIn);
  return 0;
}

}  // namespace

int ZovRunWithoutTray(const ZovCommandLine& line, const std::function<void()>& waitForEnd) {
  XpInitializeProcess();
  ZovStartApplication();
  ZovApplication* application = ZovGetCoreApplication();
  int exitCode = 0;
  // No running instance answers requests yet: exit requests end with 0, a forced rebuild ends
  // at once and the connection query with -1.
  if (line.exitRequest) {
    // Exit is tested first, so it wins when combined with other switches.
    exitCode = 0;
  } else {
    // These flags are set before Run constructs the state machine.
    application->rebuildRequested = line.startupRequest;
    application->connectHintAfterConstruction = line.startupRequest;
    application->showSettingsRequested = line.showSettings;
    if (line.forceRebuild) {
      exitCode = 0;
    } else if (line.checkDeviceConnection) {
      exitCode = kZovExitNoInstance;
    } else {
      exitCode = Run(*application, waitForEnd);
    }
  }
  ZovShutdownApplication();
  return exitCode;
}
