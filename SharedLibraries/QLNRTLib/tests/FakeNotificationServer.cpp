/*
 * Runs a private dbus-daemon as a child process and, on a thread of its own, a notification server
 * that records what it receives. The bus object writes a configuration, starts the daemon and
 * publishes its address once the socket exists. The server connects to that address, and its
 * thread dispatches bus requests to the callbacks until it is told to stop. Settings shared with
 * the test thread are atomics, and a mutex guards the recorded calls.
 */
#include "FakeNotificationServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

PrivateSessionBus::PrivateSessionBus() {
  // Together with the process id, the counter gives each bus its own folder, so one test can run a
  // second bus beside the suite's.
  static int count = 0;
  dir_ = (fs::temp_directory_path() / ("qlnrtlib-bus-" + std::to_string(getpid()) + "-" + std::to_string(count++)))
             .string();
  fs::create_directories(dir_);
  const std::string socket = dir_ + "/bus";
  std::ofstream(dir_ + "/session.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:path="
      << socket
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
         "</policy></busconfig>\n";
  const std::string config = "--config-file=" + dir_ + "/session.conf";
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test program
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) dup2(quiet, 2);
    execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--nopidfile", static_cast<char*>(nullptr));
    // Reached when the daemon could not be executed. _exit ends the child without running the exit
    // handlers it inherited from the test program.
    _exit(127);
  }
  if (pid < 0) return;
  pid_ = pid;
  // Waits at most 100 times 50 ms, about 5 seconds, for the socket. The waitpid inside notices a
  // daemon that ended early, for instance because it is not installed, and reaps it at once.
  for (int i = 0; i < 100 && !fs::exists(socket); ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!fs::exists(socket)) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return;
  }
  // Set only on success, so a bus that is not running has an empty address and a pid_ of -1.
  address_ = "unix:path=" + socket;
}

bool PrivateSessionBus::Pause() {
  int status = 0;
  // kill returns before the stop has taken effect. Waiting with WUNTRACED makes sure the daemon
  // has really stopped before a test relies on its silence.
  return pid_ > 0 && kill(pid_, SIGSTOP) == 0 && waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
}

void PrivateSessionBus::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

PrivateSessionBus::~PrivateSessionBus() {
  if (pid_ > 0) {
    // A stopped daemon would keep the signal pending.
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code error;
  fs::remove_all(dir_, error);
}

// sd-bus takes plain function pointers, so these are static and get the server back through
// userdata, which is the this pointer Run registers. They run on the server's thread.
struct FakeNotificationCallbacks {
  static int Notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* server = static_cast<FakeNotificationServer*>(userdata);
    RecordedNotify call;
    const char *appName, *icon, *summary, *body;
    int r = sd_bus_message_read(m, "susss", &appName, &call.replacesId, &icon, &summary, &body);
    if (r < 0) return r;
    call.appName = appName, call.icon = icon, call.summary = summary, call.body = body;
    char** actions = nullptr;
    if ((r = sd_bus_message_read_strv(m, &actions)) < 0) return r;
    for (char** a = actions; a && *a; ++a) {
      call.actions.push_back(*a);
      free(*a);
    }
    free(actions);
    if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
    // Entering a dictionary entry returns 0 at the end of the array, which ends the loop; a
    // negative value is an error and is handled after it.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
      const char* key;
      if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
      const char* contents = nullptr;
      if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0) return r;
      // A string hint is stored by value. Another type is stored as its signature in angle
      // brackets, such as u for an unsigned integer, and skipped so that reading stays aligned
      // with the message.
      if (std::string(contents) == "s") {
        const char* value;
        if ((r = sd_bus_message_read(m, "v", "s", &value)) < 0) return r;
        call.hints[key] = value;
      } else {
        call.hints[key] = std::string("<") + contents + ">";
        if ((r = sd_bus_message_skip(m, "v")) < 0) return r;
      }
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
    if ((r = sd_bus_message_read(m, "i", &call.expireTimeout)) < 0) return r;
    uint32_t id;
    {
      // The call is stored before the reply is sent, so a client that has its answer also finds
      // its call in the list. Ids are the list's new size: 1, 2 and so on, so never the 0 that
      // means no notification.
      std::lock_guard<std::mutex> lock(server->mutex_);
      server->notifications_.push_back(call);
      id = static_cast<uint32_t>(server->notifications_.size());
    }
    return sd_bus_reply_method_return(m, "u", id);
  }

  static int ServerInformation(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "ssss", "fake", "Quillon tests", "1.0", "1.2");
  }

  static int Capabilities(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* server = static_cast<FakeNotificationServer*>(userdata);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) {
      char body[] = "body", markup[] = "body-markup";
      char* withMarkup[] = {body, markup, nullptr};
      char* plain[] = {body, nullptr};
      // The names are copied into writable arrays above because this function takes a list of
      // non-const char pointers, ended by null.
      r = sd_bus_message_append_strv(reply, server->markup_ ? withMarkup : plain);
    }
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int Inhibited(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                       sd_bus_error* error) {
    auto* server = static_cast<FakeNotificationServer*>(userdata);
    switch (server->inhibited_.load()) {
      case FakeNotificationServer::Inhibited::True: return sd_bus_message_append(reply, "b", 1);
      case FakeNotificationServer::Inhibited::False: return sd_bus_message_append(reply, "b", 0);
      // A negative return from a property getter makes the read fail for the client, which is how
      // the unreadable state is produced.
      default: return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "not telling");
    }
  }
};

namespace {

// The signatures must match what the callbacks read and append, since sd-bus checks incoming calls
// against them before it dispatches.
const sd_bus_vtable kNotificationsVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", FakeNotificationCallbacks::Notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", FakeNotificationCallbacks::ServerInformation,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", FakeNotificationCallbacks::Capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Inhibited", "b", FakeNotificationCallbacks::Inhibited, 0, 0),
    SD_BUS_VTABLE_END};

}  // namespace

// Ends an earlier run first, so a server can be started again; calls recorded before stay in the
// list. Returns once the thread reports that it owns the name, so a client can call it straight
// away.
bool FakeNotificationServer::Start(const std::string& address) {
  Stop();
  stop_ = false;
  std::promise<bool> started;
  std::future<bool> ready = started.get_future();
  thread_ = std::thread(&FakeNotificationServer::Run, this, address, &started);
  if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !ready.get()) {
    // Joins the thread while the promise it points to is still in scope.
    Stop();
    return false;
  }
  return true;
}

void FakeNotificationServer::Stop() {
  // The loop in Run looks at this flag between waits of at most 50 ms, so the join is short. A
  // second call finds no joinable thread and does nothing more.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<RecordedNotify> FakeNotificationServer::notifications() {
  std::lock_guard<std::mutex> lock(mutex_);
  return notifications_;
}

void FakeNotificationServer::Run(std::string address, std::promise<bool>* started) {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  // The name is requested last, so a client that can reach the name also finds the object behind
  // it.
  bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
            sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
            sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                     kNotificationsVtable, this) >= 0 &&
            sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) >= 0;
  started->set_value(ok);
  while (ok && !stop_) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    // A result of 0 means there is nothing left to process, so the thread sleeps for up to 50 ms;
    // a positive result loops at once to drain further messages.
    if (r == 0) sd_bus_wait(bus, 50 * 1000);
  }
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
}
