/*
 * Shows notifications and reads the notification state through short-lived connections to the
 * user's session bus. Showing one first asks the server whether it renders markup, then builds and
 * sends the Notify message with the body escaped or plain. The enable check first makes sure a
 * server answers, then reads its Inhibited property. Small owner structs release connections,
 * messages and errors on every return path, and failures become negative result codes.
 */
#include "ToastSessionBus.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdlib>

#include "BoundedCall.h"

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A notification server answers at once; the caller is a program's user-interface thread, which a
// bus that stops answering must not hold. A Notify left without answer still reaches a server
// that is being started for it.
constexpr std::uint64_t kCallTimeoutUs = 1000000;

// Declare it before the messages and errors that use the bus: locals are destroyed in reverse
// order, so those are released while the connection still exists.
struct BusConnection {
  sd_bus* bus = nullptr;
  ~BusConnection() { qln::bus::Close(bus); }
};

struct BusMessage {
  sd_bus_message* message = nullptr;
  ~BusMessage() { sd_bus_message_unref(message); }
};

struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
};

// A failed call or an unreadable reply counts as no markup, so the notification is still
// attempted, with the body unescaped.
bool ServerRendersMarkup(sd_bus* bus) {
  BusError error;
  BusMessage reply;
  if (qln::bus::CallMethodWithin(bus, kCallTimeoutUs, kService, kObjectPath, kInterface, "GetCapabilities",
                                 &error.error, &reply.message, "") < 0)
    return false;
  char** capabilities = nullptr;
  if (sd_bus_message_read_strv(reply.message, &capabilities) < 0) return false;
  bool markup = false;
  // The array and each string in it belong to the caller, so the loop runs to the end even after a
  // match in order to free them all.
  for (char** item = capabilities; item && *item; ++item) {
    if (std::string(*item) == "body-markup") markup = true;
    std::free(*item);
  }
  std::free(capabilities);
  return markup;
}

// The append order is the Notify signature susssasa{sv}i: name, replaced id, icon, summary, body,
// actions, hints, timeout. Id 0 asks for a new notification, and the null list appends an empty
// actions array.
int AppendNotify(sd_bus_message* m, const ToastNotification& n, const std::string& body) {
  int r = sd_bus_message_append(m, "susss", n.appName.c_str(), uint32_t{0}, "", n.summary.c_str(), body.c_str());
  if (r < 0) return r;
  if ((r = sd_bus_message_append_strv(m, nullptr)) < 0) return r;
  if ((r = sd_bus_message_open_container(m, 'a', "{sv}")) < 0) return r;
  for (const auto& [key, value] : n.hints) {
    if ((r = sd_bus_message_append(m, "{sv}", key.c_str(), "s", value.c_str())) < 0) return r;
  }
  if ((r = sd_bus_message_close_container(m)) < 0) return r;
  return sd_bus_message_append(m, "i", n.expireTimeout);
}

}  // namespace

int32_t ToastResultFromErrno(int negativeErrno) {
  // Accepts either sign. For example, -2 gives 0x80070002, and a code whose low 16 bits are zero
  // becomes 0x8007FFFF, so the result is negative in each case.
  const unsigned code = static_cast<unsigned>(negativeErrno < 0 ? -negativeErrno : negativeErrno) & 0xFFFF;
  return static_cast<int32_t>(0x80070000u | (code == 0 ? 0xFFFF : code));
}

std::string ToastEscapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Works through the input once, so the ampersand of an entity just added is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

int32_t SessionBusToastNotifier::Notify(const ToastNotification& notification) {
  BusConnection connection;
  int r = sd_bus_open_user(&connection.bus);
  if (r < 0) return ToastResultFromErrno(r);
  const std::string body =
      ServerRendersMarkup(connection.bus) ? ToastEscapeMarkup(notification.body) : notification.body;
  BusMessage call;
  if ((r = sd_bus_message_new_method_call(connection.bus, &call.message, kService, kObjectPath, kInterface, "Notify")) <
      0)
    return ToastResultFromErrno(r);
  if ((r = AppendNotify(call.message, notification, body)) < 0) return ToastResultFromErrno(r);
  BusError error;
  BusMessage reply;
  if ((r = qln::bus::CallWithin(connection.bus, call.message, kCallTimeoutUs, &error.error, &reply.message)) < 0)
    return ToastResultFromErrno(r);
  return kToastOk;
}

int32_t ToastIsEnabled(int32_t* enabled) {
  if (!enabled) return kToastEPointer;
  BusConnection connection;
  int r = sd_bus_open_user(&connection.bus);
  if (r < 0) return ToastResultFromErrno(r);
  {
    BusError error;
    BusMessage reply;
    // This separates a missing server from an unreadable property: a failure here returns with the
    // flag unchanged, while a failure of the property read below sets it to 1.
    r = qln::bus::CallMethodWithin(connection.bus, kCallTimeoutUs, kService, kObjectPath, kInterface,
                                   "GetServerInformation", &error.error, &reply.message, "");
    if (r < 0) return ToastResultFromErrno(r);
  }
  BusError error;
  BusMessage reply;
  int inhibited = 0;
  r = qln::bus::GetPropertyWithin(connection.bus, kCallTimeoutUs, kService, kObjectPath, kInterface, "Inhibited",
                                  &error.error, &reply.message, "b");
  if (r >= 0) r = sd_bus_message_read(reply.message, "b", &inhibited);
  if (r < 0) {
    *enabled = 1;
    return ToastResultFromErrno(r);
  }
  *enabled = inhibited ? 0 : 1;
  return kToastOk;
}
