// QLN: the PC-side companion of the console: the tray, and the console server behind it.

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>

#include "BoundedCall.h"
#include "CPropPageWLAN.h"
#include "IZovTrayDialogs.h"
#include "QtNetworkPage.h"
#include "QtSettingsSheet.h"
#include "QtTrayDialogs.h"
#include "QtTrayIconHost.h"
#include "QtTrayToolkit.h"
#include "XpThread.h"
#include "ZovApplication.h"
#include "ZovCommandLine.h"
#include "ZovTrayApplication.h"
#include "ZovTrayCoreApplication.h"
#include "ZovTraySession.h"
#include "ZovTraySignals.h"
#include "ZovTrayStrings.h"

namespace {

// Long enough for a loaded machine's bus to set a connection up and answer once.
constexpr std::uint64_t kSessionBusAnswerUs = 2000000;

// Qt waits without limit for a session bus that takes a connection and never answers (its
// accessibility bridge on the first window, the tray icon), and has no switch for that. Such a bus
// is kept from the whole process for this run: its address is replaced by one that fails at once.
// Before any thread runs the address is simply set. Later (`threadsRun`) it is only replaced where
// it stands, which glibc does without moving the environment, so that a thread reading it meanwhile
// sees the one value or the other; a bus found without an address cannot be kept away then, and
// false tells that Qt must not be used.
bool KeepAwayFromAHungSessionBus(bool threadsRun, const char* consequence) {
  if (qln::bus::AskSessionBusWithin(kSessionBusAnswerUs) != -ETIMEDOUT) return true;
  const bool replaceable = !threadsRun || std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (replaceable) setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/session-bus-not-answering", 1);
  std::fprintf(stderr, "QLN: the session bus does not answer: %s\n",
               replaceable ? consequence : "no window can be shown in this run.");
  return replaceable;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  ZovCommandLine line;
  line.ParseArguments(arguments);
  // A start that only asks the running instance needs no bus: it looks at the bus only if it comes
  // to show a window (the exit question), just before that.
  if (line.OnlyAsksTheRunningInstance()) {
    ZovSetQtApplicationGate([] { return KeepAwayFromAHungSessionBus(true, "the question is shown without it."); });
  } else {
    KeepAwayFromAHungSessionBus(false,
                                "running without it (the icon goes to an XEmbed notification area, no notices are "
                                "shown) until QLN starts again.");
  }
  // Blocked before any thread starts, so that only the signal thread receives them.
  ZovCloseSignals::Block();
  // The request server holds connections that wait for a place, a descriptor each: the hard limit
  // of open files is ours to use, up to a bound that children started from here do not mind.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    const rlim_t wanted = std::min<rlim_t>(files.rlim_max, 65536);
    if (files.rlim_cur < wanted) {
      files.rlim_cur = wanted;
      setrlimit(RLIMIT_NOFILE, &files);
    }
  }

  // The tests' hook: the icon's add attempts end before any request is answered.
  if (std::getenv("QLN_TEST_TRAY_ADD_RETRIES_AT_ONCE")) ZovAbstractTrayIcon::SetAddRetriesAtOnceForTesting(true);
  XpInitializeProcess();
  ZovStartApplication();
  ZovApplication* application = ZovGetCoreApplication();
  std::int32_t exitCode = 0;
  {
    ZovTrayCoreApplication core(*application);
    ZovSetLcidSource([&core] { return core.GetLcid(); });
    QtTrayToolkit toolkit;
    ZovSetTrayToolkit(&toolkit);
    ZovSetUiThread(std::this_thread::get_id());
    ZovLogindInhibitorSource inhibitors;
    ZovSetInhibitorSource(&inhibitors);

    ZovTrayApplication tray;
    ZovCloseSignals closeSignals;
    closeSignals.Start([&tray](int signal) {
      // Before the tray runs, or in an instance that only asks the running one, a signal ends
      // the process as it would without us.
      if (!tray.PostClose()) std::_Exit(128 + signal);
    });
    exitCode = tray.Execute(line, [&] {
      core.SetStartupFlags(line.startupRequest, line.showSettings);
      auto settingsClosed = [&core] { core.RaiseEvent(ZovEventId::ConfigurationChangeEnded, ZovEmptyEventArgs()); };
      if (ZovEnsureQtApplication()) {
        // The network page's observers queue to the user-interface thread; the queue outlives the page.
        QtUiQueue uiQueue;
        CPropPageWLAN networkPage(core, uiQueue);
        QtSettingsSheet sheet(
            core, [&networkPage](QWidget* parent) { return MakeQtNetworkPageWidget(parent, networkPage); },
            &networkPage, [&core, &uiQueue](QWidget* parent) { ZovRunQtConnectionHistory(parent, core, uiQueue); });
        QtTrayDialogs dialogs(core, &sheet, settingsClosed);
        QtTrayIconHost host(dialogs);
        return tray.Run(core, host, arguments.empty());
      }
      std::fputs(
          "QLN: no desktop session (no display can be opened): running without tray icon, notices or PIN dialog; "
          "consoles registered earlier are still served.\n",
          stderr);
      // Nobody could read a PIN: consoles asking for one are told the PC is busy.
      application->GetWirelessCopy().SetPinDisplayAvailable(false);
      ZovTrayDialogStandIns dialogs(settingsClosed);
      ZovPlainTrayHost host(dialogs);
      return tray.Run(core, host, arguments.empty());
    });
    closeSignals.Stop();
    ZovSetInhibitorSource(nullptr);
    ZovSetTrayToolkit(nullptr);
    ZovSetLcidSource(nullptr);
  }
  delete QCoreApplication::instance();
  ZovShutdownApplication();
  return ZovProcessExitStatus(exitCode);
}
