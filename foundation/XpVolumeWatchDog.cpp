/*
 * Turns volume arrivals and removals into callback calls, with a debounce for each path in
 * between. OnDeviceChange makes a root path from each mount point and hands it to that path's
 * notifier; the notifier's thread waits for a quiet second, then calls back into the watchdog to
 * broadcast the net change. With queued delivery on, those callbacks run on notifier threads,
 * whereas removal queries and failures are broadcast straight from OnDeviceChange. Shutdown needs
 * an order: stop the device events, join the notifier threads, then release the clock.
 */
#include "XpVolumeWatchDog.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "XpPath.h"
#include "XpTextConv.h"
#include "XpThread.h"

// The cast keeps the low 32 bits, so the tick wraps after about 49.7 days; compare two ticks by
// unsigned subtraction, as pushNotify does, not by order.
std::uint32_t XpSteadyWatchClock::GetTickCount() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool XpSteadyWatchClock::WaitFor(const std::function<bool()>& ready, std::uint32_t timeoutMs) {
  std::unique_lock<std::mutex> hold(m_lock);
  if (timeoutMs == XP_WAIT_INFINITE) {
    m_changed.wait(hold, ready);
    return true;
  }
  return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), ready);
}

void XpSteadyWatchClock::Wake() {
  // Taking the lock orders the change before any waiter's next test of it.
  { std::lock_guard<std::mutex> hold(m_lock); }
  m_changed.notify_all();
}

_XpVolumeNotifier::_XpVolumeNotifier(XpVolumeWatchDogEx* owner, const XpString& path, IXpWatchClock& clock)
    : m_owner(owner), m_path(path), m_clock(clock) {
  m_thread = XpThread::Create([this] {
    XpSetCurrentThreadName("volume-notify");
    ThreadMain();
    return 0u;
  });
}

// Joins the thread, so m_owner and m_clock must outlive the notifier. Events still waiting for
// their quiet second are dropped, since ThreadMain returns on the quit flag without delivering.
_XpVolumeNotifier::~_XpVolumeNotifier() {
  m_quitEvent = true;
  m_clock.Wake();
  if (m_thread) XpThread::JoinAndDelete(m_thread);
}

bool _XpVolumeNotifier::pushNotify(bool arrived) {
  bool queued = true;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (arrived) {
      const std::uint32_t now = m_clock.GetTickCount();
      // Unsigned subtraction survives the wrap: a last tick of 0xFFFFFF00 and a now of 0x00000500
      // give 0x600, or 1536 ms, which lies in the repeat window.
      const std::uint32_t elapsed = now - m_lastArrivalTick;
      // The device broadcast and the mount table often report one arrival twice, seconds apart.
      if (m_lastWasArrival && elapsed >= kRepeatFromMs && elapsed <= kRepeatToMs) queued = false;
      // The tick moves even for a dropped repeat, so the window slides: arrivals at 0, 10 and 20
      // seconds with no removal between them queue just the first. Repeats under one second apart
      // are queued and left for Deliver to merge.
      m_lastWasArrival = true;
      m_lastArrivalTick = now;
    } else {
      m_lastWasArrival = false;
    }
    if (queued) m_queue.push_back(arrived);
  }
  if (queued) {
    m_queuedEvent = true;
    m_clock.Wake();
  }
  return queued;
}

void _XpVolumeNotifier::ThreadMain() {
  auto signalled = [this] { return m_queuedEvent.load() || m_quitEvent.load(); };
  for (;;) {
    m_clock.WaitFor(signalled, XP_WAIT_INFINITE);
    if (m_quitEvent) return;
    m_queuedEvent = false;
    // Every new event starts a fresh quiet second.
    for (;;) {
      const bool woken = m_clock.WaitFor(signalled, kQuietMs);
      if (m_quitEvent) return;
      if (!woken) {
        Deliver();
        break;
      }
      m_queuedEvent = false;
    }
  }
}

void _XpVolumeNotifier::Deliver() {
  bool oldest = false, newest = false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // An event pushed between the timeout and this lock is taken with the batch but leaves
    // m_queuedEvent set, so the next round may find nothing here.
    if (m_queue.empty()) return;
    oldest = m_queue.front();
    newest = m_queue.back();
    m_queue.clear();
  }
  // Only the ends of the batch count: arrive, remove, arrive gives one arrival, while arrive,
  // remove gives nothing. A lone event is both front and back and so passes.
  if (oldest != newest) return;  // it came and went (or the reverse) within the quiet second
  if (newest) m_owner->BroadcastArrived(m_path);
  else m_owner->BroadcastRemoved(m_path);
}

XpVolumeWatchDogEx::XpVolumeWatchDogEx(IXpDeviceEventSource* source, IXpWatchClock* clock)
    : _XpDeviceWatchDog(u"VornXpVolumeWatchDogExDummyWindow", source) {
  if (!clock) {
    m_ownClock = std::make_unique<XpSteadyWatchClock>();
    clock = m_ownClock.get();
  }
  m_clock = clock;
}

XpVolumeWatchDogEx::~XpVolumeWatchDogEx() {
  // Stopped here, not in the base, so that no device change reaches a half-destroyed watcher.
  if (IsRunning()) Stop();
  // Clearing joins the notifier threads, which still call the Broadcast methods and wait on the
  // clock. Member destruction would do it too late, because m_ownClock is declared after
  // m_notifiers and is destroyed first.
  m_notifiers.clear();
}

XpResult XpVolumeWatchDogEx::AddCallback(IXpVolumeWatchDogCallback* callback) {
  if (!callback) return XP_E_FILE_INVALIDARG;
  m_callbacks.push_back(callback);
  return XP_S_OK;
}

XpResult XpVolumeWatchDogEx::RemoveCallback(IXpVolumeWatchDogCallback* callback) {
  m_callbacks.erase(std::remove(m_callbacks.begin(), m_callbacks.end(), callback), m_callbacks.end());
  return XP_S_OK;
}

void XpVolumeWatchDogEx::NotifyArrived(const XpString& path) {
  if (m_queuedDelivery) QueueNotification(path, true);
  else BroadcastArrived(path);
}

void XpVolumeWatchDogEx::NotifyRemoved(const XpString& path) {
  if (m_queuedDelivery) QueueNotification(path, false);
  else BroadcastRemoved(path);
}

void XpVolumeWatchDogEx::QueueNotification(const XpString& path, bool arrived) {
  auto where = m_notifiers.find(path);
  // A notifier, with its thread, is made on the first event of a path and kept until the
  // destructor, because it remembers the last arrival needed to spot repeats.
  if (where == m_notifiers.end())
    where =
        m_notifiers.emplace(path, XpSharedPtr<_XpVolumeNotifier>(new _XpVolumeNotifier(this, path, *m_clock))).first;
  where->second->pushNotify(arrived);
}

void XpVolumeWatchDogEx::BroadcastArrived(const XpString& path) {
  for (IXpVolumeWatchDogCallback* callback : m_callbacks) callback->OnVolumeArrived(path);
}

void XpVolumeWatchDogEx::BroadcastRemoved(const XpString& path) {
  for (IXpVolumeWatchDogCallback* callback : m_callbacks) callback->OnVolumeRemoved(path);
}

bool XpVolumeWatchDogEx::BroadcastQueryRemove(char16_t letter) {
  bool allowed = true;
  // The call stands before && so that every callback is asked even after one has refused.
  for (IXpVolumeWatchDogCallback* callback : m_callbacks) allowed = callback->OnQueryRemove(letter) && allowed;
  return allowed;
}

void XpVolumeWatchDogEx::BroadcastRemoveFailed(char16_t letter) {
  for (IXpVolumeWatchDogCallback* callback : m_callbacks) callback->OnRemoveFailed(letter);
}

std::intptr_t XpVolumeWatchDogEx::OnDeviceChange(std::uint32_t event, const XpDeviceBroadcast* data) {
  if (!data) return 0;
  if ((event == XP_DBT_DEVICEARRIVAL || event == XP_DBT_DEVICEREMOVECOMPLETE) &&
      data->deviceType == XP_DBT_DEVTYP_VOLUME) {
    for (const std::string& mountPoint : data->mountPoints) {
      std::string root = mountPoint;
      // "/media/a" and "/media/a/" both become "/media/a/", so they share one notifier and
      // callbacks see one spelling.
      if (root.empty() || root.back() != '/') root += '/';
      const XpString path = XpPathFromNative(root);
      if (event == XP_DBT_DEVICEARRIVAL) NotifyArrived(path);
      else NotifyRemoved(path);
    }
    return 0;
  }
  if (event == XP_DBT_DEVICEQUERYREMOVE && data->deviceType == XP_DBT_DEVTYP_HANDLE) {
    std::uint16_t id = 0;
    {
      std::lock_guard<std::recursive_mutex> hold(m_registrationsLock);
      auto where = m_registrations.find(data->notification);
      if (where != m_registrations.end()) id = where->second;
    }
    if (id != 0) BroadcastQueryRemove(static_cast<char16_t>(id));
    // The removal is granted whatever the callbacks answered; the volume is let go of at once.
    std::lock_guard<std::recursive_mutex> hold(m_filtersLock);
    auto kept = m_filters.find(id);
    if (kept != m_filters.end() && kept->second->volumeHandle != XP_INVALID_HANDLE_VALUE) {
      ::close(kept->second->volumeHandle);
      // Marked invalid so that the failure branch below does not close the same descriptor again;
      // the filter entry itself stays.
      kept->second->volumeHandle = XP_INVALID_HANDLE_VALUE;
    }
    return 1;
  }
  if (event == XP_DBT_DEVICEQUERYREMOVEFAILED && data->deviceType == XP_DBT_DEVTYP_HANDLE) {
    std::uint16_t id = 0;
    {
      std::lock_guard<std::recursive_mutex> hold(m_registrationsLock);
      auto where = m_registrations.find(data->notification);
      if (where != m_registrations.end()) {
        Source().Unregister(where->first);
        id = where->second;
        m_registrations.erase(where);
      }
    }
    {
      std::lock_guard<std::recursive_mutex> hold(m_filtersLock);
      auto kept = m_filters.find(id);
      if (id != 0 && kept != m_filters.end()) {
        if (kept->second->volumeHandle != XP_INVALID_HANDLE_VALUE) ::close(kept->second->volumeHandle);
        m_filters.erase(kept);
      }
    }
    BroadcastRemoveFailed(static_cast<char16_t>(id));
    return 0;
  }
  return 0;
}

void XpVolumeWatchDogEx::RegisterAll() {
  _XpDeviceWatchDog::RegisterAll();
  std::lock_guard<std::recursive_mutex> hold(m_registrationsLock);
  const std::shared_ptr<XpDeviceWindow> window = GetWindowHandle();
  // A nonzero registration means volumes are already watched, so a repeated call adds no second
  // one.
  if (m_volumeRegistration != 0 || !window) return;
  XpDeviceBroadcast volumes;
  volumes.deviceType = XP_DBT_DEVTYP_VOLUME;
  m_volumeRegistration = Source().Register(window, volumes);
}

void XpVolumeWatchDogEx::UnregisterAll() {
  {
    std::lock_guard<std::recursive_mutex> hold(m_registrationsLock);
    // Given back before the base runs, the reverse of RegisterAll, and then zeroed so that a later
    // RegisterAll registers anew.
    if (m_volumeRegistration != 0) Source().Unregister(m_volumeRegistration);
    m_volumeRegistration = 0;
  }
  _XpDeviceWatchDog::UnregisterAll();
}
