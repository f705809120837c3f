/*
 * Talks to logind over the system bus, in two independent ways. Inhibitor::Take makes one call and
 * keeps the descriptor that logind returns. SessionWatcher::Start opens its own connection, looks
 * up the session and its seat, registers the signal matches and then hands the connection to a
 * thread that runs Run; from there the handlers in m_events are called on that thread. Stop wakes
 * the thread through an eventfd, joins it and only then closes the connection.
 */
#include "Logind.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "BoundedCall.h"

namespace qln::logind {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// logind answers at once (its first answer may wait for polkit to start); the callers run on the
// user-interface thread, which a bus that stops answering must not hold.
constexpr std::uint64_t kCallTimeoutUs = 2000000;

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// The bus error carries a message when the peer sent one; otherwise r, a negative errno, is turned
// into text.
std::string BusError(const sd_bus_error& e, int r) {
  if (e.message) return e.message;
  return std::strerror(-r);
}

int OnBoolSignal(sd_bus_message* message, void* callback, sd_bus_error*) {
  int value = 0;
  if (sd_bus_message_read(message, "b", &value) < 0) return 0;
  // The callback data points at a std::function inside the watcher's m_events, so that member must
  // stay in place and unchanged while the bus can dispatch.
  auto& handler = *static_cast<std::function<void(bool)>*>(callback);
  if (handler) handler(value != 0);
  return 0;
}

// Walks a PropertiesChanged signal's changed values; each is handed to the visitor with the
// message positioned at its variant, which the visitor reads or leaves.
template <typename Visitor>
void ForEachChangedProperty(sd_bus_message* message, Visitor visit) {
  const char* interface = nullptr;
  if (sd_bus_message_read(message, "s", &interface) < 0) return;
  if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return;
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(message, "s", &name) < 0 || !name) return;
    // A visitor returns false when it left the value unread, and the value is then skipped.
    // Without that the entry could not be closed and the walk would stop at the first property of
    // no interest.
    if (!visit(std::string(name)) && sd_bus_message_skip(message, "v") < 0) return;
    if (sd_bus_message_exit_container(message) < 0) return;
  }
}

int OnSessionPropertiesChanged(sd_bus_message* message, void* callback, sd_bus_error*) {
  auto& handler = *static_cast<std::function<void(bool)>*>(callback);
  ForEachChangedProperty(message, [&](const std::string& name) {
    if (name != "Active") return false;
    int active = 0;
    // Returns true even when the read fails, because skipping is meant for values that were not
    // touched.
    if (sd_bus_message_read(message, "v", "b", &active) < 0) return true;
    if (handler) handler(active != 0);
    return true;
  });
  return 0;
}

int OnSeatPropertiesChanged(sd_bus_message* message, void* callback, sd_bus_error*) {
  auto& handler = *static_cast<std::function<void(const std::string&)>*>(callback);
  ForEachChangedProperty(message, [&](const std::string& name) {
    if (name != "ActiveSession") return false;
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(message, "v", "(so)", &id, &path) < 0) return true;
    // An empty id means that the seat has no active session, and the handler is not called for it.
    if (handler && id && *id) handler(id);
    return true;
  });
  return 0;
}

}  // namespace

// The lock lasts as long as the returned descriptor stays open, not as long as the bus connection,
// so the connection can be closed before returning. On failure the result is null and error, if
// given, holds the reason.
std::unique_ptr<Inhibitor> Inhibitor::Take(const std::string& what, const std::string& who, const std::string& why,
                                           const std::string& mode, std::string* error) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    SetError(error, std::string("no system bus: ") + std::strerror(-r));
    return nullptr;
  }
  sd_bus_error busError = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = bus::CallMethodWithin(bus, kCallTimeoutUs, kService, kManagerPath, kManager, "Inhibit", &busError, &reply, "ssss",
                            what.c_str(), who.c_str(), why.c_str(), mode.c_str());
  std::unique_ptr<Inhibitor> result;
  if (r < 0) {
    SetError(error, BusError(busError, r));
  } else {
    int fd = -1;
    r = sd_bus_message_read(reply, "h", &fd);
    // The reply owns its descriptor; ours must outlive it.
    const int own = r >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
    if (own < 0) SetError(error, "no inhibitor descriptor in the reply");
    else result.reset(new Inhibitor(own));
  }
  sd_bus_error_free(&busError);
  sd_bus_message_unref(reply);
  bus::Close(bus);
  return result;
}

Inhibitor::~Inhibitor() {
  // Closing the descriptor is what releases the inhibitor lock in logind.
  if (m_fd >= 0) close(m_fd);
}

bool SessionWatcher::Start(SessionEvents events, std::string* error) {
  // Any earlier run must be over before m_events is replaced, since its thread calls the handlers
  // stored there.
  Stop();
  m_events = std::move(events);
  int r = sd_bus_open_system(&m_bus);
  if (r < 0) {
    m_bus = nullptr;
    SetError(error, std::string("no system bus: ") + std::strerror(-r));
    return false;
  }
  // The environment names the session first; otherwise logind is asked which session this process
  // belongs to. With neither, the id stays empty and only the manager's signals are watched.
  const char* id = std::getenv("XDG_SESSION_ID");
  m_sessionId.clear();
  if (id && *id) {
    m_sessionId = id;
  } else {
    char* own = nullptr;
    if (sd_pid_get_session(0, &own) >= 0 && own) m_sessionId = own;
    free(own);
  }
  m_sessionPath.clear();
  m_seatPath.clear();
  // Every failure from here until the thread starts has to close the connection, which Stop would
  // otherwise do.
  auto fail = [&](const std::string& text) {
    SetError(error, text);
    bus::Close(m_bus);
    m_bus = nullptr;
    return false;
  };
  if (!m_sessionId.empty()) {
    sd_bus_error busError = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = bus::CallMethodWithin(m_bus, kCallTimeoutUs, kService, kManagerPath, kManager, "GetSession", &busError, &reply,
                              "s", m_sessionId.c_str());
    if (r >= 0) {
      const char* path = nullptr;
      if (sd_bus_message_read(reply, "o", &path) >= 0 && path) m_sessionPath = path;
    }
    sd_bus_error_free(&busError);
    sd_bus_message_unref(reply);
    // Only a timeout ends Start. Another error, such as an unknown session, leaves m_sessionPath
    // empty and the session and seat matches are left out.
    if (r == -ETIMEDOUT) return fail("the system bus does not answer");
  }
  if (!m_sessionPath.empty()) {
    sd_bus_error busError = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (bus::GetPropertyWithin(m_bus, kCallTimeoutUs, kService, m_sessionPath.c_str(), kSession, "Seat", &busError,
                               &reply, "(so)") >= 0) {
      const char* seat = nullptr;
      const char* path = nullptr;
      // logind gives "/" as the path when a session has no seat.
      if (sd_bus_message_read(reply, "(so)", &seat, &path) >= 0 && path && std::strcmp(path, "/") != 0)
        m_seatPath = path;
    }
    sd_bus_error_free(&busError);
    sd_bus_message_unref(reply);
  }

  // No slot is kept for the matches, so they live until the bus connection goes. Each gets the
  // address of its handler as callback data, and an empty handler is tested for when the signal
  // arrives.
  bool ok = sd_bus_match_signal_async(m_bus, nullptr, kService, kManagerPath, kManager, "PrepareForShutdown",
                                      OnBoolSignal, nullptr, &m_events.prepareForShutdown) >= 0;
  ok = ok && sd_bus_match_signal_async(m_bus, nullptr, kService, kManagerPath, kManager, "PrepareForSleep",
                                       OnBoolSignal, nullptr, &m_events.prepareForSleep) >= 0;
  ok = ok &&
       sd_bus_match_signal_async(
           m_bus, nullptr, kService, kManagerPath, kManager, "SessionRemoved",
           [](sd_bus_message* message, void* self, sd_bus_error*) {
             auto* watcher = static_cast<SessionWatcher*>(self);
             const char* removed = nullptr;
             const char* path = nullptr;
             if (sd_bus_message_read(message, "so", &removed, &path) < 0 || !removed) return 0;
             // logind announces the end of every session, so the id is compared with ours.
             if (!watcher->m_sessionId.empty() && watcher->m_sessionId == removed && watcher->m_events.sessionEnded)
               watcher->m_events.sessionEnded();
             return 0;
           },
           nullptr, this) >= 0;
  if (ok && !m_sessionPath.empty()) {
    // Lock and Unlock carry no arguments, so one relay serves both, with the handler chosen by the
    // callback data.
    auto relay = [](sd_bus_message*, void* callback, sd_bus_error*) {
      auto& handler = *static_cast<std::function<void()>*>(callback);
      if (handler) handler();
      return 0;
    };
    ok = sd_bus_match_signal_async(m_bus, nullptr, kService, m_sessionPath.c_str(), kSession, "Lock", relay, nullptr,
                                   &m_events.sessionLocked) >= 0 &&
         sd_bus_match_signal_async(m_bus, nullptr, kService, m_sessionPath.c_str(), kSession, "Unlock", relay, nullptr,
                                   &m_events.sessionUnlocked) >= 0 &&
         sd_bus_match_signal_async(m_bus, nullptr, kService, m_sessionPath.c_str(), kProperties, "PropertiesChanged",
                                   OnSessionPropertiesChanged, nullptr, &m_events.sessionActiveChanged) >= 0;
  }
  // The seat is watched as well as the session: its ActiveSession tells which session came to the
  // front, while the session's Active tells only about ours.
  if (ok && !m_seatPath.empty()) {
    ok = sd_bus_match_signal_async(m_bus, nullptr, kService, m_seatPath.c_str(), kProperties, "PropertiesChanged",
                                   OnSeatPropertiesChanged, nullptr, &m_events.seatSessionActivated) >= 0;
  }
  if (!ok) return fail("cannot watch logind's signals");
  // The bus takes requests in order: once this is answered, the signals above reach us.
  sd_bus_error busError = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = bus::CallMethodWithin(m_bus, kCallTimeoutUs, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "GetId", &busError, &reply, "");
  sd_bus_error_free(&busError);
  sd_bus_message_unref(reply);
  if (r < 0) return fail("the system bus does not answer");
  // The eventfd must exist before the thread starts, because Run polls it.
  m_stopFd = eventfd(0, EFD_CLOEXEC);
  if (m_stopFd < 0) return fail("no descriptor to stop the watcher with");
  m_thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "logind");
    Run();
  });
  return true;
}

// Leaves when Stop writes to the eventfd or when the bus reports an error; in the latter case no
// further events are delivered until a new Start.
void SessionWatcher::Run() {
  for (;;) {
    const int r = sd_bus_process(m_bus, nullptr);
    if (r < 0) return;
    // Something was handled and more may already be queued inside the bus object, where poll would
    // not see it, so the queue is emptied before waiting.
    if (r > 0) continue;
    // Until the bus has something (or its own deadline of a call in flight comes) or Stop asks.
    int timeoutMs = -1;
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(m_bus, &until) >= 0 && until != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const std::uint64_t nowUs =
          static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
      // The bus gives an absolute monotonic time in microseconds. The rest is rounded up: 1500
      // left becomes (1500 + 999) / 1000 = 2 ms, while rounding down would turn 500 into 0 and
      // spin. A deadline already past gives 0.
      timeoutMs = until > nowUs ? static_cast<int>(std::min<std::uint64_t>((until - nowUs + 999) / 1000, INT_MAX)) : 0;
    }
    const int events = sd_bus_get_events(m_bus);
    if (events < 0) return;
    // The result fields start at zero, so a poll interrupted by a signal is not taken for a stop
    // request and the loop goes round.
    pollfd ready[2] = {{sd_bus_get_fd(m_bus), static_cast<short>(events), 0}, {m_stopFd, POLLIN, 0}};
    if (poll(ready, 2, timeoutMs) < 0 && errno != EINTR) return;
    if (ready[1].revents) return;
  }
}

// Must not be called from a handler, since those run on the thread joined here. Calling it on a
// watcher that never started skips the write, the join and the eventfd's close.
void SessionWatcher::Stop() {
  if (m_stopFd >= 0) {
    const std::uint64_t one = 1;
    // The counter is never read back, so it stays readable and the request is not lost if the
    // thread is busy in a handler at this moment.
    [[maybe_unused]] const ssize_t written = write(m_stopFd, &one, sizeof one);
  }
  if (m_thread.joinable()) m_thread.join();
  // The eventfd and the bus are closed only after the join, because the thread uses both until it
  // returns.
  if (m_stopFd >= 0) close(m_stopFd);
  m_stopFd = -1;
  bus::Close(m_bus);
  m_bus = nullptr;
}

}  // namespace qln::logind
