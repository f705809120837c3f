#include "ZovDisplay.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Loads without any display; used only to learn that the real one could not be opened.
constexpr const char* kStandInPlatform = "offscreen";

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

bool WaylandReachable() {
  if (!IsSet("WAYLAND_DISPLAY")) return false;
  std::string socket = std::getenv("WAYLAND_DISPLAY");
  if (socket[0] != '/' && IsSet("XDG_RUNTIME_DIR")) socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + socket;
  struct stat info {};
  return stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Whether a platform list ("name:arguments;name...") names the platform.
bool Names(const std::string& list, const std::string& platform) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(start, end - start);
    if (entry.substr(0, entry.find(':')) == platform) return true;
    start = end + 1;
  }
  return false;
}

// What Qt would open: the platform the user named, else Wayland in a Wayland session and X11.
std::string AskedPlatforms() {
  if (IsSet("QT_QPA_PLATFORM")) return std::getenv("QT_QPA_PLATFORM");
  const bool wayland = WaylandReachable();
  std::string list;
  if (wayland && IsSet("XDG_SESSION_TYPE") && std::string(std::getenv("XDG_SESSION_TYPE")) == "wayland")
    list = "wayland";
  if (IsSet("DISPLAY")) list += list.empty() ? "xcb" : ";xcb";
  if (wayland && !Names(list, "wayland")) list += list.empty() ? "wayland" : ";wayland";
  return list;
}

// Qt's messages while it opens the display: kept back, so that a display it cannot open adds
// nothing to the program's own line about running without one.
struct HeldMessage {
  QtMsgType type;
  std::string category;
  QString text;
};
std::vector<HeldMessage>* g_held = nullptr;

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (g_held) g_held->push_back({type, context.category ? context.category : "", text});
}

// The process's standard error while Qt opens the display: the X libraries below Qt write their
// own complaints there. Kept back, and passed on only when the display could be opened.
class HeldStandardError {
 public:
  HeldStandardError() {
    std::fflush(stderr);
    held_ = memfd_create("qln-display-start", MFD_CLOEXEC);
    saved_ = held_ >= 0 ? dup(STDERR_FILENO) : -1;
    if (saved_ >= 0) dup2(held_, STDERR_FILENO);
  }
  ~HeldStandardError() { Release(false); }
  void Release(bool passOn) {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
    if (passOn && lseek(held_, 0, SEEK_SET) == 0) {
      char buffer[4096];
      ssize_t got;
      while ((got = read(held_, buffer, sizeof buffer)) > 0)
        if (write(STDERR_FILENO, buffer, static_cast<std::size_t>(got)) != got) break;
    }
    close(held_);
  }

 private:
  int held_ = -1;
  int saved_ = -1;
};

}  // namespace

// A platform the user named is taken as it is.
bool ZovHasDisplay() {
  if (IsSet("QT_QPA_PLATFORM")) return true;
  if (WaylandReachable()) return true;
  if (!IsSet("DISPLAY")) return false;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool reached = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return reached;
}

std::unique_ptr<QApplication> ZovCreateQtApplication(const char* programName) {
  const std::string asked = AskedPlatforms();
  const bool standInAsked = Names(asked, kStandInPlatform);
  // Qt keeps pointers to these for the application's life.
  static std::string platforms;
  static std::string name;
  static char platformSwitch[] = "-platform";
  static char* argv[4];
  static int argc;
  platforms = standInAsked ? asked : asked + ";" + kStandInPlatform;
  name = programName;
  argv[0] = name.data();
  argv[1] = platformSwitch;
  argv[2] = platforms.data();
  argv[3] = nullptr;
  argc = 3;
  std::vector<HeldMessage> held;
  g_held = &held;
  const QtMessageHandler previous = qInstallMessageHandler(HoldMessage);
  HeldStandardError heldError;
  // A server without clients resets when the probe's connection ends, and turns away whoever
  // comes meanwhile: a connection of ours stays until Qt has its own.
  xcb_connection_t* keepAlive = IsSet("DISPLAY") ? xcb_connect(nullptr, nullptr) : nullptr;
  auto application = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(previous);
  g_held = nullptr;
  const bool opened = standInAsked || QGuiApplication::platformName() != QLatin1String(kStandInPlatform);
  if (keepAlive) xcb_disconnect(keepAlive);
  heldError.Release(opened);
  if (!opened) return nullptr;
  for (const HeldMessage& message : held)
    qt_message_output(message.type, QMessageLogContext(nullptr, 0, nullptr, message.category.c_str()), message.text);
  return application;
}
