#pragma once

// A private session bus (dbus-daemon) and a stand-in notification server on it that records every
// Notify call, for the toast tests.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RecordedNotify {
  std::string appName;
  uint32_t replacesId = 0;
  std::string icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::map<std::string, std::string> hints;  // string hints; others as "<type>"
  int32_t expireTimeout = 0;
};

// dbus-daemon with its own configuration in a temporary folder; ends with this object.
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }
  // Stops the daemon (SIGSTOP) and returns once it is stopped: connections stay open, nothing is
  // answered. Resume lets it go on.
  bool Pause();
  void Resume();

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

class FakeNotificationServer {
 public:
  enum class Inhibited { True, False, Unreadable };

  ~FakeNotificationServer() { Stop(); }
  // Connects to the bus at address and owns org.freedesktop.Notifications; false on failure.
  bool Start(const std::string& address);
  void Stop();

  void SetInhibited(Inhibited value) { inhibited_ = value; }
  void SetBodyMarkup(bool markup) { markup_ = markup; }
  std::vector<RecordedNotify> notifications();

 private:
  friend struct FakeNotificationCallbacks;
  void Run(std::string address, std::promise<bool>* started);

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<Inhibited> inhibited_{Inhibited::False};
  std::atomic<bool> markup_{false};
  std::mutex mutex_;
  std::vector<RecordedNotify> notifications_;
};
