#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "XpDeviceWatchDog.h"
#include "XpSharedPtr.h"

// Told when a volume appears or goes away and when a watched drive's removal is asked.
class IXpVolumeWatchDogCallback {
 public:
  virtual ~IXpVolumeWatchDogCallback() = default;
  // path: the volume's root (its mount point with a trailing '/').
  virtual void OnVolumeArrived(const XpString& path) = 0;
  virtual void OnVolumeRemoved(const XpString& path) = 0;
  // True allows the removal.
  virtual bool OnQueryRemove(char16_t letter) {
    (void)letter;
    return true;
  }
  virtual void OnRemoveFailed(char16_t letter) { (void)letter; }
};

constexpr std::uint32_t XP_WAIT_INFINITE = 0xFFFFFFFF;

// Millisecond ticks and the timed waits of the volume notifiers.
class IXpWatchClock {
 public:
  virtual ~IXpWatchClock() = default;
  virtual std::uint32_t GetTickCount() = 0;
  // Waits until ready() holds (true) or timeoutMs of this clock have passed (false).
  // ready() runs under the clock's lock; XP_WAIT_INFINITE waits without limit.
  virtual bool WaitFor(const std::function<bool()>& ready, std::uint32_t timeoutMs) = 0;
  // Makes every waiter test its condition again; called after changing what it reads.
  virtual void Wake() = 0;
};

// The steady clock of the machine.
class XpSteadyWatchClock : public IXpWatchClock {
 public:
  std::uint32_t GetTickCount() override;
  bool WaitFor(const std::function<bool()>& ready, std::uint32_t timeoutMs) override;
  void Wake() override;

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
};

class XpVolumeWatchDogEx;

// The debounce queue of one path: waits for a quiet second and delivers at most one event.
class _XpVolumeNotifier {
 public:
  _XpVolumeNotifier(XpVolumeWatchDogEx* owner, const XpString& path, IXpWatchClock& clock);
  ~_XpVolumeNotifier();
  _XpVolumeNotifier(const _XpVolumeNotifier&) = delete;
  _XpVolumeNotifier& operator=(const _XpVolumeNotifier&) = delete;

  // true for an arrival; whether it was queued (a repeated arrival is dropped).
  bool pushNotify(bool arrived);

  static constexpr std::uint32_t kQuietMs = 1000;
  static constexpr std::uint32_t kRepeatFromMs = 1000;
  static constexpr std::uint32_t kRepeatToMs = 15000;

 private:
  void ThreadMain();
  void Deliver();

  bool m_lastWasArrival = false;
  std::uint32_t m_lastArrivalTick = 0;
  XpVolumeWatchDogEx* m_owner;
  XpString m_path;
  IXpWatchClock& m_clock;
  std::atomic<bool> m_queuedEvent{false};
  std::atomic<bool> m_quitEvent{false};
  std::deque<bool> m_queue;
  std::mutex m_lock;
  XpThread* m_thread = nullptr;
};

// Tells its callbacks of volumes that appear and go away (debounced per path) and of removal
// requests for watched drives.
class XpVolumeWatchDogEx : public _XpDeviceWatchDog {
 public:
  // source: where changes come from (null: the machine); clock: null for the steady clock.
  explicit XpVolumeWatchDogEx(IXpDeviceEventSource* source = nullptr, IXpWatchClock* clock = nullptr);
  ~XpVolumeWatchDogEx() override;

  // Callbacks are added before Start and removed after Stop; the list has no lock.
  XpResult AddCallback(IXpVolumeWatchDogCallback* callback);
  XpResult RemoveCallback(IXpVolumeWatchDogCallback* callback);

  void NotifyArrived(const XpString& path);
  void NotifyRemoved(const XpString& path);
  void QueueNotification(const XpString& path, bool arrived);

  void BroadcastArrived(const XpString& path);
  void BroadcastRemoved(const XpString& path);
  bool BroadcastQueryRemove(char16_t letter);
  void BroadcastRemoveFailed(char16_t letter);

  std::intptr_t OnDeviceChange(std::uint32_t event, const XpDeviceBroadcast* data) override;
  void RegisterAll() override;
  void UnregisterAll() override;

 private:
  std::vector<IXpVolumeWatchDogCallback*> m_callbacks;
  bool m_queuedDelivery = true;
  std::map<XpString, XpSharedPtr<_XpVolumeNotifier>> m_notifiers;
  std::uint64_t m_volumeRegistration = 0;
  std::unique_ptr<IXpWatchClock> m_ownClock;
  IXpWatchClock* m_clock;
};
