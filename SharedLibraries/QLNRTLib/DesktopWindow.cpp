/*
 * Asks the window manager of the current X display to activate a window, by sending a client
 * message to the root window. A connection is opened for the request and closed on return. The
 * message goes out after three checks in order: the display and its screen can be reached, a
 * running window manager identifies itself, and that manager lists the activation hint. A failed
 * check ends the request with 0.
 */
#include "DesktopWindow.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct ConnectionCloser {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
struct Freer {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, Freer>;

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The 32-bit values of a property of the given type; empty when it is missing.
std::vector<uint32_t> Values(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  // A window manager's announcement list stays far below this many entries.
  constexpr uint32_t kMaxValues = 4096;
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, property, type, 0, kMaxValues), nullptr));
  // An unset property comes back as a reply with format 0 and type none, so a non-null reply alone
  // does not prove there is data to read.
  if (!reply || reply->format != 32 || reply->type != type) return {};
  const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  // The length is in bytes and format 32 means four bytes a value: 12 bytes give 3 values.
  const int count = xcb_get_property_value_length(reply.get()) / 4;
  return std::vector<uint32_t>(data, data + (count > 0 ? count : 0));
}

}  // namespace

int32_t RaiseDesktopWindow(uint32_t window) {
  if (window == 0) return 0;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return 0;
  int screenNumber = 0;
  std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(xcb_connect(nullptr, &screenNumber));
  // xcb_connect reports failure through an error state on a non-null connection, so this test must
  // come before the setup data is read.
  if (xcb_connection_has_error(connection.get())) return 0;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return 0;
  const xcb_window_t root = screens.data->root;

  // A window manager is running when the root names a check window that names itself.
  const xcb_atom_t check = Atom(connection.get(), "_NET_SUPPORTING_WM_CHECK");
  const xcb_atom_t supported = Atom(connection.get(), "_NET_SUPPORTED");
  const xcb_atom_t active = Atom(connection.get(), "_NET_ACTIVE_WINDOW");
  if (check == XCB_ATOM_NONE || supported == XCB_ATOM_NONE || active == XCB_ATOM_NONE) return 0;
  const std::vector<uint32_t> checkWindow = Values(connection.get(), root, check, XCB_ATOM_WINDOW);
  // The check window may be left over from a manager that has ended. If it no longer exists, its
  // property reads as empty, differs from the root's value and gives 0.
  if (checkWindow.empty() || Values(connection.get(), checkWindow[0], check, XCB_ATOM_WINDOW) != checkWindow) return 0;
  bool announced = false;
  for (uint32_t atom : Values(connection.get(), root, supported, XCB_ATOM_ATOM))
    announced = announced || atom == active;
  if (!announced) return 0;

  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = active;
  message.data.data32[0] = 1;  // the request comes from an application
  message.data.data32[1] = XCB_CURRENT_TIME;
  message.data.data32[2] = XCB_NONE;
  const xcb_void_cookie_t sent = xcb_send_event_checked(
      connection.get(), 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
      reinterpret_cast<const char*>(&message));
  // Waits for the X server's verdict. A null error means it accepted the event; whether the window
  // manager then acts on it is not known here.
  Reply<xcb_generic_error_t> error(xcb_request_check(connection.get(), sent));
  return error ? 0 : 1;
}
