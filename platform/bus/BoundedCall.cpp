/*
 * Sends D-Bus calls asynchronously and turns the connection's event loop by hand until an answer
 * arrives or a deadline passes. The property read and the session bus check go through
 * CallMethodWithin, which builds the message and leaves the waiting to CallWithin. OnReply runs
 * inside that loop, on the caller's thread, and hands the outcome back through a Pending on the
 * caller's stack.
 */
#include "BoundedCall.h"

#include <errno.h>
#include <time.h>

#include <cstdarg>

namespace qln::bus {

namespace {

struct Pending {
  bool done = false;
  int result = 0;
  sd_bus_message* reply = nullptr;
  sd_bus_error* error = nullptr;
};

int OnReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<Pending*>(userdata);
  pending->done = true;
  if (const sd_bus_error* failure = sd_bus_message_get_error(message)) {
    const int code = sd_bus_error_get_errno(failure);
    // Without a positive errno the result becomes -EIO, since zero would read as success.
    pending->result = code > 0 ? -code : -EIO;
    if (pending->error) sd_bus_error_copy(pending->error, failure);
  } else {
    // The reference taken here keeps the message alive after the callback; CallWithin either
    // passes it to its caller or releases it.
    pending->reply = sd_bus_message_ref(message);
  }
  return 1;
}

std::uint64_t NowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

int CallWithin(sd_bus* bus, sd_bus_message* call, std::uint64_t timeoutUs, sd_bus_error* error,
               sd_bus_message** reply) {
  if (reply) *reply = nullptr;
  Pending pending;
  pending.error = error;
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_call_async(bus, &slot, call, OnReply, &pending, timeoutUs);
  if (r < 0) return r;
  const std::uint64_t deadline = NowUs() + timeoutUs;
  while (!pending.done) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      pending.result = r;
      break;
    }
    // More may be queued, so the loop looks at the clock and sleeps only once there is nothing
    // left to process.
    if (r > 0) continue;
    const std::uint64_t now = NowUs();
    if (now >= deadline) {
      pending.result = -ETIMEDOUT;
      break;
    }
    // The deadline is still ahead of now here, so the unsigned subtraction cannot wrap. A wait cut
    // short by a signal goes round again with the remaining time worked out afresh.
    r = sd_bus_wait(bus, deadline - now);
    if (r < 0 && r != -EINTR) {
      pending.result = r;
      break;
    }
  }
  // Drops the callback when no answer came.
  sd_bus_slot_unref(slot);
  if (pending.result < 0 || !reply) {
    sd_bus_message_unref(pending.reply);
    return pending.result;
  }
  *reply = pending.reply;
  return 0;
}

int CallMethodWithin(sd_bus* bus, std::uint64_t timeoutUs, const char* destination, const char* path,
                     const char* interface, const char* member, sd_bus_error* error, sd_bus_message** reply,
                     const char* types, ...) {
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus, &call, destination, path, interface, member);
  // With null or empty types the variable arguments are never touched.
  if (r >= 0 && types && *types) {
    va_list values;
    va_start(values, types);
    r = sd_bus_message_appendv(call, types, values);
    va_end(values);
  }
  if (r >= 0) r = CallWithin(bus, call, timeoutUs, error, reply);
  sd_bus_message_unref(call);
  return r;
}

int GetPropertyWithin(sd_bus* bus, std::uint64_t timeoutUs, const char* destination, const char* path,
                      const char* interface, const char* member, sd_bus_error* error, sd_bus_message** reply,
                      const char* type) {
  int r = CallMethodWithin(bus, timeoutUs, destination, path, "org.freedesktop.DBus.Properties", "Get", error, reply,
                           "ss", interface, member);
  if (r < 0) return r;
  // Here reply must not be null, unlike in CallWithin. If the variant cannot be entered as this
  // type, the message is released and *reply becomes null, leaving the caller nothing to free.
  r = sd_bus_message_enter_container(*reply, 'v', type);
  if (r < 0) {
    *reply = sd_bus_message_unref(*reply);
    return r;
  }
  return 0;
}

int AskSessionBusWithin(std::uint64_t timeoutUs) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r >= 0) {
    sd_bus_message* reply = nullptr;
    r = CallMethodWithin(bus, timeoutUs, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetId", nullptr, &reply, "");
    sd_bus_message_unref(reply);
  }
  Close(bus);
  return r;
}

void Close(sd_bus* bus) {
  if (!bus) return;
  sd_bus_close(bus);
  sd_bus_unref(bus);
}

}  // namespace qln::bus
