/*
 * Finds out before Qt starts whether a display is usable, trying a named platform, then the
 * Wayland socket, then the X server.
 */
#include "ZovDisplay.h"

#include <sys/stat.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace {

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset.
  return value && *value;
}

}  // namespace

// A platform the user named is taken as it is.
bool ZovHasDisplay() {
  if (IsSet("QT_QPA_PLATFORM")) return true;
  if (IsSet("WAYLAND_DISPLAY")) {
    std::string socket = std::getenv("WAYLAND_DISPLAY");
    // A relative name such as "wayland-0" is looked up in the runtime directory:
    // "/run/user/1000/wayland-0".
    if (socket[0] != '/' && IsSet("XDG_RUNTIME_DIR")) socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + socket;
    struct stat info {};
    if (stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return true;
  }
  if (!IsSet("DISPLAY")) return false;
  // xcb_connect returns an object even on failure, so the error is queried and the object is
  // released in both cases.
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool reached = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return reached;
}

