/*
 * Starts a private dbus-daemon and serves enough of org.freedesktop.login1 on it for tests to
 * drive code that listens to logind. The fixture starts the bus and points the system bus address
 * at it; a test then builds the fake from the same address and checks that it is ready before it
 * uses the code under test. From then on one thread answers method calls while the test's own
 * thread sends signals over the same connection, so a mutex guards that connection. What callers
 * asked for and still hold is kept in members that the test reads back.
 */
#pragma once

// A private bus (dbus-daemon) standing in for the system bus, and logind's manager, a session and
// its seat on it as far as the tests need them. Shared by the tests of the modules that listen to
// logind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace logind_fake {

namespace fs = std::filesystem;

// A private bus (dbus-daemon) standing in for the system bus, stopped with the object.
class PrivateBus {
 public:
  // A folder, pipe or spawn that fails leaves address_ empty, which is how the fixture learns that
  // there is no bus.
  PrivateBus() {
    std::string pattern = (fs::temp_directory_path() / "qln-logind-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    dir_ = pattern;
    const std::string config = dir_ + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>custom</type><listen>unix:path="
                          << dir_ << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                          << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                          << "<allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on descriptor 1, so the daemon keeps this copy of the pipe while
    // the two originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string configArg = "--config-file=" + config;
    char* argv[] = {const_cast<char*>("dbus-daemon"), configArg.data(), const_cast<char*>("--nofork"),
                    const_cast<char*>("--print-address=1"), nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With a write end still open here, a daemon that dies early would show as a timeout instead
    // of an end of file.
    close(out[1]);
    std::string line;
    pollfd waiter{out[0], POLLIN, 0};
    char c = 0;
    // The bound only guards against a hung start.
    while (pid_ > 0 && poll(&waiter, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    address_ = line;
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      // A daemon left stopped by Pause would keep SIGTERM pending and waitpid would not return, so
      // it is continued first.
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  const std::string& Address() const { return address_; }
  // Stops the daemon (SIGSTOP) and returns once it is stopped: nothing is answered until Resume.
  bool Pause() {
    int status = 0;
    // WUNTRACED makes waitpid report the stop itself. A stop does not reap the child, so the
    // destructor can still wait for its end.
    return pid_ > 0 && kill(pid_, SIGSTOP) == 0 && waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  void Resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string address_;
};

// Tests that run against the private bus as the system bus, in session "7".
class PrivateSystemBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_.Address().empty()) GTEST_SKIP() << "dbus-daemon could not start a private bus";
    // sd-bus reads this variable when it opens the system bus, so it must be set before the test
    // body runs.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.Address().c_str(), 1);
    setenv("XDG_SESSION_ID", "7", 1);
  }
  void TearDown() override {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    unsetenv("XDG_SESSION_ID");
  }
  PrivateBus bus_;
};

// logind's manager as far as the tests need it, served on its own thread.
class FakeLogind {
 public:
  // The last element is the session id in sd-bus's path escaping: a leading digit becomes '_' and
  // its hex code, and '7' is 0x37. It has to match the XDG_SESSION_ID that the fixture sets.
  static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_37";
  static constexpr const char* kSeatPath = "/org/freedesktop/login1/seat/seat0";

  // The first step that fails leaves ready_ false and no thread running. The name is requested
  // last, so that whoever finds it on the bus finds the objects behind it too.
  explicit FakeLogind(const std::string& address) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0)
      return;
    // Static because sd-bus goes on pointing at the table after the constructor has returned.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetSession", "s", "o", &FakeLogind::OnGetSession, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForShutdown", "b", 0),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_SIGNAL("SessionRemoved", "so", 0),
        SD_BUS_VTABLE_END};
    // The session's seat, so that the seat's switches can be watched.
    static const sd_bus_vtable sessionVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Seat", "(so)", &FakeLogind::OnSeatProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_VTABLE_END};
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", vtable,
                                 this) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, kSessionPath, "org.freedesktop.login1.Session", sessionVtable, this) <
            0 ||
        sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0)
      return;
    ready_ = true;
    thread_ = std::thread([this] {
      while (!stop_) {
        // Two threads may not use one sd_bus connection at the same time. The lock is released
        // between rounds and an idle round waits at most 20 ms (20000 microseconds), so that Emit
        // can get in and stop_ is noticed soon.
        std::lock_guard<std::mutex> guard(busLock_);
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 20000);
      }
    });
  }
  ~FakeLogind() {
    stop_ = true;
    // The thread uses the connection until it is joined, so the close must come after.
    if (thread_.joinable()) thread_.join();
    if (held_ >= 0) close(held_);
    sd_bus_flush_close_unref(bus_);
  }
  bool Ready() const { return ready_; }

  // The arguments follow sd-bus's conventions: a "b" takes an int, an "s" or "o" a C string. The
  // flush sends the signal out before returning, so successive calls keep their order. The method
  // handlers must not call this, as they run with busLock_ held.
  void Emit(const char* path, const char* interface, const char* member, const char* types, ...) {
    std::lock_guard<std::mutex> guard(busLock_);
    sd_bus_message* message = nullptr;
    sd_bus_message_new_signal(bus_, &message, path, interface, member);
    va_list args;
    va_start(args, types);
    sd_bus_message_appendv(message, types, args);
    va_end(args);
    sd_bus_send(bus_, message, nullptr);
    sd_bus_message_unref(message);
    sd_bus_flush(bus_);
  }

  // PropertiesChanged of one property of an object: a boolean or a (so) pair.
  void EmitChangedBool(const char* path, const char* interface, const char* name, bool value) {
    std::lock_guard<std::mutex> guard(busLock_);
    sd_bus_message* message = nullptr;
    sd_bus_message_new_signal(bus_, &message, path, "org.freedesktop.DBus.Properties", "PropertiesChanged");
    // The 1 counts the dictionary's entries; the entry's name, variant type and value follow. The
    // final 0 is the length of the empty list of invalidated properties.
    sd_bus_message_append(message, "sa{sv}as", interface, 1, name, "b", value ? 1 : 0, 0);
    sd_bus_send(bus_, message, nullptr);
    sd_bus_message_unref(message);
    sd_bus_flush(bus_);
  }
  void EmitChangedPair(const char* path, const char* interface, const char* name, const char* id, const char* object) {
    std::lock_guard<std::mutex> guard(busLock_);
    sd_bus_message* message = nullptr;
    sd_bus_message_new_signal(bus_, &message, path, "org.freedesktop.DBus.Properties", "PropertiesChanged");
    // The variant holds a struct here, whose two members are passed one after the other.
    sd_bus_message_append(message, "sa{sv}as", interface, 1, name, "(so)", id, object, 0);
    sd_bus_send(bus_, message, nullptr);
    sd_bus_message_unref(message);
    sd_bus_flush(bus_);
  }

  // The request of the last Inhibit call, and whether its lock is still held by the caller.
  std::string request;
  // The caller holds the pipe's write end. Once its last copy is closed, poll wakes on the hang-up
  // and read returns 0; a lock still held runs into the 5 s limit and gives false.
  bool HolderClosed() {
    pollfd waiter{held_, POLLIN, 0};
    char c = 0;
    return held_ >= 0 && poll(&waiter, 1, 5000) == 1 && read(held_, &c, 1) == 0;
  }

 private:
  static int OnInhibit(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* logind = static_cast<FakeLogind*>(self);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    sd_bus_message_read(message, "ssss", &what, &who, &why, &mode);
    // Stored before the reply goes out, so the test can read it once its Inhibit call has
    // returned.
    logind->request = std::string(what) + "|" + who + "|" + why + "|" + mode;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
    logind->held_ = fds[0];
    const int r = sd_bus_reply_method_return(message, "h", fds[1]);
    // Appending an "h" duplicates the descriptor into the message. This copy has to go, or
    // HolderClosed would not see the end of file.
    close(fds[1]);
    return r;
  }
  static int OnGetSession(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "o", kSessionPath);
  }
  static int OnSeatProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                            sd_bus_error*) {
    return sd_bus_message_append(reply, "(so)", "seat0", kSeatPath);
  }

  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  // Guards bus_ between thread_ and the Emit functions.
  std::mutex busLock_;
  std::thread thread_;
  // Read end of the last Inhibit's pipe; -1 until a lock was taken.
  int held_ = -1;
};

}  // namespace logind_fake
