#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

struct sd_bus;

namespace qln::logind {

// An inhibitor lock held from systemd-logind (over the system bus, sd-bus) until the object goes.
class Inhibitor {
 public:
  // what: "sleep", "idle", "shutdown", ... joined with ':'; mode: "block" or "delay". Empty when
  // logind cannot be reached or refuses; error then says why.
  static std::unique_ptr<Inhibitor> Take(const std::string& what, const std::string& who, const std::string& why,
                                         const std::string& mode, std::string* error = nullptr);
  ~Inhibitor();
  Inhibitor(const Inhibitor&) = delete;
  Inhibitor& operator=(const Inhibitor&) = delete;

  int GetFd() const { return m_fd; }

 private:
  explicit Inhibitor(int fd) : m_fd(fd) {}
  int m_fd;
};

// What logind tells about the machine and this session. Callbacks run on the watcher's thread.
struct SessionEvents {
  std::function<void(bool starting)> prepareForShutdown;
  std::function<void(bool starting)> prepareForSleep;
  // This process's session ended (log-out).
  std::function<void()> sessionEnded;
  std::function<void()> sessionLocked;
  std::function<void()> sessionUnlocked;
  // This process's session became active (its user is at the seat) or inactive.
  std::function<void(bool active)> sessionActiveChanged;
  // The seat of this process's session switched to a session (its id; ours or another user's).
  std::function<void(const std::string& sessionId)> seatSessionActivated;
};

// Listens to logind's signals on a thread of its own.
class SessionWatcher {
 public:
  SessionWatcher() = default;
  ~SessionWatcher() { Stop(); }
  SessionWatcher(const SessionWatcher&) = delete;
  SessionWatcher& operator=(const SessionWatcher&) = delete;

  // False when the system bus cannot be reached. The session is this process's ($XDG_SESSION_ID
  // or the one logind names for it); without one only the machine's signals arrive.
  bool Start(SessionEvents events, std::string* error = nullptr);
  void Stop();
  bool IsRunning() const { return m_thread.joinable(); }
  const std::string& GetSessionId() const { return m_sessionId; }
  const std::string& GetSeatPath() const { return m_seatPath; }

 private:
  void Run();

  sd_bus* m_bus = nullptr;
  SessionEvents m_events;
  std::string m_sessionId;
  std::string m_sessionPath;
  std::string m_seatPath;
  // Written by Stop to end the thread's wait.
  int m_stopFd = -1;
  std::thread m_thread;
};

}  // namespace qln::logind
