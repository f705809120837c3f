#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>

namespace qln::bus {

// sd-bus's own calls first wait for the connection's set-up (authentication, up to 90 s) whatever
// time-out they are given, so a bus daemon that stops answering holds the caller that long. These
// wait at most the given time for everything.

// Sends the call and waits for its answer. 0 with *reply set (the caller unrefs it); otherwise a
// negative errno: -ETIMEDOUT when no answer came in time, the error's errno for an error answer
// (with *error filled when given).
int CallWithin(sd_bus* bus, sd_bus_message* call, std::uint64_t timeoutUs, sd_bus_error* error, sd_bus_message** reply);

// sd_bus_call_method with a bound; types and the values after it as there.
int CallMethodWithin(sd_bus* bus, std::uint64_t timeoutUs, const char* destination, const char* path,
                     const char* interface, const char* member, sd_bus_error* error, sd_bus_message** reply,
                     const char* types, ...);

// Reads a property with a bound; *reply is positioned at the variant's value of the given type.
int GetPropertyWithin(sd_bus* bus, std::uint64_t timeoutUs, const char* destination, const char* path,
                      const char* interface, const char* member, sd_bus_error* error, sd_bus_message** reply,
                      const char* type);

// Asks the user's session bus for its id, the connection's set-up included, within the bound. 0 when
// it answered; -ETIMEDOUT when a bus is there and did not answer in time; another negative errno
// when none can be reached (none named, nothing listening).
int AskSessionBusWithin(std::uint64_t timeoutUs);

// Ends a connection without flushing it: a flush waits for a daemon that may not answer.
void Close(sd_bus* bus);

}  // namespace qln::bus
