#include "XServerEnvironment.h"

#include <stdlib.h>

namespace {

const ::testing::Environment* const kXServer = ::testing::AddGlobalTestEnvironment(new XServerEnvironment);

std::string g_busAddress;

}  // namespace

void XServerEnvironment::SetUp() {
  display_ = std::make_unique<PrivateDisplay>();
  if (!display_->running()) return;
  setenv("DISPLAY", display_->display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // Never the machine's session bus: Qt connects to the session bus once per process, so the
  // private one is named before the application starts.
  bus_ = std::make_unique<PrivateSessionBus>();
  g_busAddress = bus_->running() ? bus_->address() : std::string();
  setenv("DBUS_SESSION_BUS_ADDRESS", g_busAddress.empty() ? "unix:path=/dev/null/no-session-bus" : g_busAddress.c_str(),
         1);
  static int argc = 1;
  static char name[] = "trayui_x11_tests";
  static char* argv[] = {name, nullptr};
  application_ = std::make_unique<QApplication>(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
}

void XServerEnvironment::TearDown() {
  application_.reset();
  bus_.reset();
  display_.reset();
}

const std::string& XServerEnvironment::BusAddress() { return g_busAddress; }
