#include <QApplication>
#include <memory>

#include "DownloaderMain.h"
#include "ProgressDlgWindow.h"
#include "QtDownloaderUi.h"
#include "XpTextConv.h"
#include "ZovDisplay.h"

int main(int argc, char** argv) {
  // The parameters as one text, as the updater's command line has always been read.
  std::u16string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += u' ';
    commandLine += XpUtf8ToString(argv[i]).ToStd();
  }
  auto lock = DownloaderCreateNamedLock(kDownloaderMutexName);
  auto launcher = DownloaderCreateLauncher();
  std::unique_ptr<QApplication> application;
  QtDownloaderUi ui;
  LogindKeepAwake keepAwake;

  DownloaderHost host;
  host.instanceLock = lock.get();
  host.launcher = launcher.get();
  host.startUi = [&] {
    // Without a desktop session there is no one to ask: the update waits for the next start.
    if (!ZovHasDisplay()) return false;
    application = ZovCreateQtApplication("QLNDownloader");
    if (!application) return false;
    DownloaderSetUi(&ui);
    return true;
  };
  host.modulePath = [] { return XpGetModulePath().ToStd(); };
  host.driveKind = DownloaderGetDriveKind;
  host.showProgressDialog = [&](UpdateInfo& info) { DownloaderShowProgressDialog(info, launcher.get(), &keepAwake); };
  const int exitCode = DownloaderWinMain(commandLine, host);
  DownloaderSetUi(nullptr);
  return exitCode;
}
