/*
 * Posts logind's notifications to the hidden window as messages and lets delay inhibitors travel
 * inside them. Start fills both delay slots and then starts the watcher, whose callbacks move the
 * matching lock out of its slot, under lock_, into the message's payload. The system's wait thus
 * lasts until the last reference to that payload is gone, or logind's own time limit runs out. A
 * resume refills the sleep slot for the next suspend.
 */
#include "ZovTraySession.h"

namespace {

class LogindLock : public IZovInhibitLock {
 public:
  explicit LogindLock(std::unique_ptr<qln::logind::Inhibitor> inhibitor) : inhibitor_(std::move(inhibitor)) {}

 private:
  std::unique_ptr<qln::logind::Inhibitor> inhibitor_;
};

// A posted message's payload that keeps a delay inhibitor until the message is gone.
struct HeldMessage {
  std::unique_ptr<IZovInhibitLock> held;
};

constexpr const char* kWho = "Quillon";

}  // namespace

std::unique_ptr<IZovInhibitLock> ZovLogindInhibitorSource::Take(const std::string& what, const XpString& why,
                                                                const std::string& mode) {
  auto inhibitor = qln::logind::Inhibitor::Take(what, kWho, why.ToUtf8(), mode);
  if (!inhibitor) return nullptr;
  return std::make_unique<LogindLock>(std::move(inhibitor));
}

void ZovTraySession::TakeDelay(std::unique_ptr<IZovInhibitLock>& slot, const char* what) {
  // A filled slot is kept, so a repeated resume takes no second lock. After a failed Take the slot
  // stays empty and the next call tries again.
  if (!slot) slot = inhibitors_.Take(what, XpString(u"Quillon"), "delay");
}

void ZovTraySession::PostHolding(std::uint32_t message, std::uint32_t wParam, std::unique_ptr<IZovInhibitLock> held) {
  auto payload = std::make_shared<HeldMessage>();
  payload->held = std::move(held);
  icon_.PostMessage(message, wParam, 0, payload);
}

void ZovTraySession::PostSessionChange(std::uint32_t kind, const std::string& sessionId) {
  icon_.PostMessage(WM_WTSSESSION_CHANGE, kind, 0, std::make_shared<std::string>(sessionId));
}

bool ZovTraySession::Start(std::string* error) {
  {
    // The delays are taken before the watcher starts, so the first sleep or shutdown notification
    // already finds a lock to hand over.
    std::lock_guard<std::mutex> hold(lock_);
    TakeDelay(sleepDelay_, "sleep");
    TakeDelay(shutdownDelay_, "shutdown");
  }
  qln::logind::SessionEvents events;
  events.prepareForSleep = [this](bool starting) {
    std::unique_ptr<IZovInhibitLock> held;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (starting) held = std::move(sleepDelay_);
      else TakeDelay(sleepDelay_, "sleep");
    }
    PostHolding(WM_POWERBROADCAST, starting ? PBT_APMSUSPEND : PBT_APMRESUMESUSPEND, std::move(held));
  };
  auto end = [this] {
    std::unique_ptr<IZovInhibitLock> held;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Shutdown and session end share this lambda: when both arrive, only the first posts
      // WM_ENDSESSION and carries the lock.
      if (ended_) return;
      ended_ = true;
      held = std::move(shutdownDelay_);
    }
    PostHolding(WM_ENDSESSION, 1, std::move(held));
  };
  events.prepareForShutdown = [end](bool starting) {
    if (starting) end();
  };
  events.sessionEnded = end;
  events.sessionActiveChanged = [this](bool active) {
    PostSessionChange(active ? WTS_CONSOLE_CONNECT : WTS_CONSOLE_DISCONNECT, watcher_.GetSessionId());
  };
  events.seatSessionActivated = [this](const std::string& sessionId) {
    // Our own session's activation arrives through its own property as well.
    if (sessionId != watcher_.GetSessionId()) PostSessionChange(WTS_CONSOLE_CONNECT, sessionId);
  };
  if (!watcher_.Start(std::move(events), error)) return false;
  icon_.SetOwnSessionId(watcher_.GetSessionId());
  return true;
}

void ZovTraySession::Stop() {
  // Stopped before lock_ is taken, because the callbacks take lock_ too, and a late resume could
  // refill a slot already reset.
  watcher_.Stop();
  std::lock_guard<std::mutex> hold(lock_);
  sleepDelay_.reset();
  shutdownDelay_.reset();
}
