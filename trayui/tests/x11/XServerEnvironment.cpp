#include "XServerEnvironment.h"

#include <stdlib.h>

namespace {

const ::testing::Environment* const kXServer = ::testing::AddGlobalTestEnvironment(new XServerEnvironment);

}  // namespace

void XServerEnvironment::SetUp() {
  display_ = std::make_unique<PrivateDisplay>();
  if (!display_->running()) return;
  setenv("DISPLAY", display_->display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // No session bus of the machine's: the windows alone are under test.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-session-bus", 1);
  static int argc = 1;
  static char name[] = "trayui_x11_tests";
  static char* argv[] = {name, nullptr};
  application_ = std::make_unique<QApplication>(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
}

void XServerEnvironment::TearDown() {
  application_.reset();
  display_.reset();
}
