#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Logind.h"
#include "ZovAbstractTrayIcon.h"
#include "ZovTrayUtility.h"

// Inhibitor locks from systemd-logind, for the keep-awake and the shutdown-block reason.
class ZovLogindInhibitorSource : public IZovInhibitorSource {
 public:
  std::unique_ptr<IZovInhibitLock> Take(const std::string& what, const XpString& why, const std::string& mode) override;
};

// Turns what logind tells about the machine and the session into the hidden window's messages:
// sleep and resume (WM_POWERBROADCAST), shutdown and the end of our session (WM_ENDSESSION), our
// session becoming active or not and another session taking the seat (WM_WTSSESSION_CHANGE).
// Sleep and shutdown wait, under delay inhibitors, until the window has handled them.
class ZovTraySession {
 public:
  // icon: not owned; it must outlive Stop.
  explicit ZovTraySession(ZovAbstractTrayIcon& icon) : icon_(icon) {}
  ~ZovTraySession() { Stop(); }
  ZovTraySession(const ZovTraySession&) = delete;
  ZovTraySession& operator=(const ZovTraySession&) = delete;

  // False when logind cannot be reached (the program then runs without these messages).
  bool Start(std::string* error = nullptr);
  void Stop();

 private:
  void TakeDelay(std::unique_ptr<IZovInhibitLock>& slot, const char* what);
  void PostHolding(std::uint32_t message, std::uint32_t wParam, std::unique_ptr<IZovInhibitLock> held);
  void PostSessionChange(std::uint32_t kind, const std::string& sessionId);

  ZovAbstractTrayIcon& icon_;
  qln::logind::SessionWatcher watcher_;
  ZovLogindInhibitorSource inhibitors_;
  std::mutex lock_;
  std::unique_ptr<IZovInhibitLock> sleepDelay_;
  std::unique_ptr<IZovInhibitLock> shutdownDelay_;
  bool ended_ = false;
};
