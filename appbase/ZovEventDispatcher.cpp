/*
 * Delivers events through two separate lists with different locking. The first copies its handler
 * set, then for each handler rechecks registration and records a running call in one locked step
 * before calling it unlocked; removal waits on that same record. The second keeps a recursive lock
 * for the whole delivery and walks a copy of its vector.
 */
#include "ZovEventDispatcher.h"

#include <algorithm>
#include <stdexcept>

void ZovEventDispatcher::AddHandler(IZovEventHandler* handler) {
  if (!handler) throw std::runtime_error("NullPointerException");
  std::lock_guard<std::mutex> guard(lock_);
  handlers_.insert(handler);
}

bool ZovEventDispatcher::IsCalledElsewhere(IZovEventHandler* handler, std::thread::id self) const {
  return std::any_of(calls_.begin(), calls_.end(),
                     [&](const Call& call) { return call.handler == handler && call.thread != self; });
}

void ZovEventDispatcher::RemoveHandler(IZovEventHandler* handler) {
  if (!handler) throw std::runtime_error("NullPointerException");
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(lock_);
  handlers_.erase(handler);
  // Erasing first means no new call can start, so the wait covers only calls already in calls_.
  // The caller must not hold a lock that the running handler needs, or the wait never ends.
  callEnded_.wait(guard, [&] { return !IsCalledElsewhere(handler, self); });
}

void ZovEventDispatcher::EndCall(IZovEventHandler* handler, std::thread::id self) {
  std::lock_guard<std::mutex> guard(lock_);
  // A nested dispatch can record the same handler twice on one thread; the entries are equal, so
  // erasing either leaves the right number.
  auto it = std::find_if(calls_.begin(), calls_.end(),
                         [&](const Call& call) { return call.handler == handler && call.thread == self; });
  if (it != calls_.end()) calls_.erase(it);
  // Removers waiting for different handlers share this condition, so all must wake and test their
  // own.
  callEnded_.notify_all();
}

void ZovEventDispatcher::DispatchEvent(ZovEventId code, const ZovEventArgs* args) {
  std::vector<IZovEventHandler*> copy;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The set orders handlers by pointer, not by registration. A handler added after this point
    // misses the current event.
    copy.assign(handlers_.begin(), handlers_.end());
  }
  const std::thread::id self = std::this_thread::get_id();
  for (IZovEventHandler* handler : copy) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Removed since the copy was taken: its owner may already have deleted it.
      if (!handlers_.count(handler)) continue;
      // Done under the same lock as the check above, so a remover finds either no registered
      // handler or a recorded call.
      calls_.push_back({handler, self});
    }
    try {
      handler->HandleEvent(code, args);
    } catch (...) {
      // Without this, a later RemoveHandler on another thread would wait forever for a call that
      // has ended.
      EndCall(handler, self);
      throw;
    }
    EndCall(handler, self);
  }
}

XpResult ZovMtpEventObserverList::Add(IZovMtpEventObserverCallback* observer) {
  if (!observer) return XP_E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  observers_.push_back(observer);
  return XP_S_OK;
}

void ZovMtpEventObserverList::Remove(IZovMtpEventObserverCallback* observer) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it != observers_.end()) observers_.erase(it);
}

void ZovMtpEventObserverList::Clear() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  observers_.clear();
}

void ZovMtpEventObserverList::DispatchMtpEvent(std::uint16_t code, const std::vector<std::uint32_t>& parameters,
                                               std::uint64_t link) {
  // Held through the callbacks, so a Remove or Clear on another thread returns only after the
  // current delivery.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::vector<IZovMtpEventObserverCallback*> copy = observers_;  // safe against a stray Remove
  for (IZovMtpEventObserverCallback* observer : copy) observer->OnMtpEvent(code, parameters, link);
}

void ZovMtpEventObserverList::NotifyDeviceReset() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::vector<IZovMtpEventObserverCallback*> copy = observers_;
  for (IZovMtpEventObserverCallback* observer : copy) observer->OnDeviceReset();
}
