#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "XpResult.h"
#include "XpString.h"

class XpThread;

// Messages of a device window, with the values the rest of the system knows them by.
constexpr std::uint32_t XP_WM_DESTROY = 0x0002;
constexpr std::uint32_t XP_WM_CLOSE = 0x0010;
constexpr std::uint32_t XP_WM_QUIT = 0x0012;
constexpr std::uint32_t XP_WM_DEVICECHANGE = 0x0219;

// Device-change events.
constexpr std::uint32_t XP_DBT_DEVICEARRIVAL = 0x8000;
constexpr std::uint32_t XP_DBT_DEVICEQUERYREMOVE = 0x8001;
constexpr std::uint32_t XP_DBT_DEVICEQUERYREMOVEFAILED = 0x8002;
constexpr std::uint32_t XP_DBT_DEVICEREMOVECOMPLETE = 0x8004;

// Kinds of broadcast and filter.
constexpr std::uint32_t XP_DBT_DEVTYP_VOLUME = 2;
constexpr std::uint32_t XP_DBT_DEVTYP_DEVICEINTERFACE = 5;
constexpr std::uint32_t XP_DBT_DEVTYP_HANDLE = 6;

constexpr int XP_INVALID_HANDLE_VALUE = -1;

// A device-change broadcast, and the filter that asks for such broadcasts.
struct XpDeviceBroadcast {
  std::uint32_t deviceType = 0;
  // Device interface: the udev subsystem and device type a filter matches ("usb", "usb_device";
  // empty matches any); a change also names the device.
  std::string subsystem;
  std::string devType;
  std::string sysPath;
  std::string devNode;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  // Volume: the mount points that appeared or went away.
  std::vector<std::string> mountPoints;
  // Handle: a watched volume's descriptor; in a change, the notification it arrived through.
  int volumeHandle = XP_INVALID_HANDLE_VALUE;
  std::uint64_t notification = 0;
};

struct XpDeviceMessage {
  std::uint32_t message = 0;
  std::uint32_t event = 0;
  std::shared_ptr<const XpDeviceBroadcast> data;
  // A second value and an object the message owns; the object goes with the message, handled
  // or dropped, so nothing posted can leak.
  std::intptr_t lParam = 0;
  std::shared_ptr<void> payload;
};

// The stand-in for a hidden window: a message queue and the procedure its messages go to.
// Messages are posted from any thread and dispatched by the thread that pumps the window.
class XpDeviceWindow {
 public:
  using Procedure = std::function<std::intptr_t(XpDeviceWindow*, std::uint32_t message, std::uint32_t event,
                                                const XpDeviceBroadcast* data)>;
  explicit XpDeviceWindow(Procedure procedure) : m_procedure(std::move(procedure)) {}
  XpDeviceWindow(const XpDeviceWindow&) = delete;
  XpDeviceWindow& operator=(const XpDeviceWindow&) = delete;

  // False once the window is destroyed.
  bool Post(std::uint32_t message, std::uint32_t event = 0, std::shared_ptr<const XpDeviceBroadcast> data = nullptr);
  bool Post(XpDeviceMessage message);
  // The message being dispatched on this thread (its lParam and payload); null outside a
  // dispatch or for a message that was sent.
  static const XpDeviceMessage* CurrentMessage();
  // Called after every post (outside the window's lock), so a toolkit's event loop can pump
  // the window; empty for a window pumped with GetMessage.
  void SetWakeUp(std::function<void()> wakeUp);
  // Runs the procedure on the calling thread.
  std::intptr_t Send(std::uint32_t message, std::uint32_t event = 0, const XpDeviceBroadcast* data = nullptr);
  // Waits for the next message; false for the quit message.
  bool GetMessage(XpDeviceMessage& message);
  bool PeekMessage(XpDeviceMessage& message);
  std::intptr_t Dispatch(const XpDeviceMessage& message);
  // Dispatches what is queued now (attached mode); the number dispatched.
  int DispatchPending();
  void PostQuit();
  // Whether a quit is posted and not yet taken by GetMessage (for a toolkit's loop).
  bool IsQuitPosted();
  // Sends the destroy message and refuses every later message but the quit message.
  void Destroy();
  bool IsDestroyed();

 private:
  void WakeUp();

  Procedure m_procedure;
  std::function<void()> m_wakeUp;
  std::mutex m_lock;
  std::condition_variable m_ready;
  std::deque<XpDeviceMessage> m_queue;
  bool m_destroyed = false;
  bool m_quit = false;
};

// Where device changes come from. A registration delivers every change that matches its filter
// to the window as XP_WM_DEVICECHANGE until it is unregistered.
class IXpDeviceEventSource {
 public:
  virtual ~IXpDeviceEventSource() = default;
  // The registration's handle, 0 when it cannot be made.
  virtual std::uint64_t Register(const std::shared_ptr<XpDeviceWindow>& window, const XpDeviceBroadcast& filter) = 0;
  virtual void Unregister(std::uint64_t handle) = 0;
};

// The machine's device changes: USB devices from libudev, volumes from /proc/self/mountinfo.
// Drive-handle filters are accepted but never notified (Linux asks nobody before a removal).
class XpSystemDeviceSource : public IXpDeviceEventSource {
 public:
  static XpSystemDeviceSource& Instance();
  ~XpSystemDeviceSource() override;
  std::uint64_t Register(const std::shared_ptr<XpDeviceWindow>& window, const XpDeviceBroadcast& filter) override;
  void Unregister(std::uint64_t handle) override;

 private:
  struct Registration {
    std::weak_ptr<XpDeviceWindow> window;
    XpDeviceBroadcast filter;
  };
  XpSystemDeviceSource() = default;
  void Deliver(std::uint32_t deviceType, std::uint32_t event, const std::shared_ptr<const XpDeviceBroadcast>& data);
  std::size_t CountOf(std::uint32_t deviceType);
  void UdevLoop(int stopFd);
  void MountLoop(int stopFd);
  void StartLoops();
  void StopIdleLoops(std::unique_lock<std::mutex>& lock);

  struct Loop {
    std::thread thread;
    int stopFd = -1;
  };
  std::mutex m_lock;
  std::map<std::uint64_t, Registration> m_registrations;
  std::uint64_t m_nextHandle = 0;
  Loop m_udev;
  Loop m_mount;
};

// Mount points of /proc/self/mountinfo text that are volumes: block devices and network shares.
std::set<std::string> XpMountInfoVolumes(std::string_view mountInfo);

// Watches device changes for a set of filters kept in it and hands each to OnDeviceChange.
// Runs on a thread of its own, or attached to a thread of the owner that pumps the window.
class _XpDeviceWatchDog {
 public:
  // source: where changes come from; null for the machine's own.
  explicit _XpDeviceWatchDog(const XpString& windowClassName, IXpDeviceEventSource* source = nullptr);
  virtual ~_XpDeviceWatchDog();
  _XpDeviceWatchDog(const _XpDeviceWatchDog&) = delete;
  _XpDeviceWatchDog& operator=(const _XpDeviceWatchDog&) = delete;

  virtual XpResult Start();
  virtual XpResult Stop();
  virtual XpResult SetAttachedMode(bool attached);
  // For an owner that runs the window procedure itself; -1 when the window is not ours.
  virtual std::intptr_t HandleWindowMessage(XpDeviceWindow* window, std::uint32_t message, std::uint32_t event,
                                            const XpDeviceBroadcast* data);
  virtual XpResult WatchDrive(char16_t letter);
  // Keeps a copy under the id (0 takes the next automatic id); the id used, 0 for no filter.
  virtual std::uint16_t AddNotificationFilter(const XpDeviceBroadcast* filter, std::uint16_t id);
  virtual bool HasFilter(std::uint16_t id);
  virtual XpResult CreateWatchWindow();
  virtual XpResult CloseWindow();
  virtual std::intptr_t WindowProc(XpDeviceWindow* window, std::uint32_t message, std::uint32_t event,
                                   const XpDeviceBroadcast* data);
  virtual std::intptr_t OnDeviceChange(std::uint32_t event, const XpDeviceBroadcast* data);
  virtual XpResult Run();
  virtual void RegisterAll();
  virtual void UnregisterAll();
  // The external window when one is set, else the own window.
  virtual std::shared_ptr<XpDeviceWindow> GetWindowHandle();

  XpResult SetExternalWindow(std::shared_ptr<XpDeviceWindow> window);
  bool IsRunning() const { return m_running.load(); }

 protected:
  void RegisterOne(std::uint16_t id, const XpDeviceBroadcast& filter);
  bool IsRegistered(std::uint16_t id);
  IXpDeviceEventSource& Source() { return *m_source; }

  std::map<std::uint64_t, std::uint16_t> m_registrations;
  std::recursive_mutex m_registrationsLock;
  std::map<std::uint16_t, std::unique_ptr<XpDeviceBroadcast>> m_filters;
  std::recursive_mutex m_filtersLock;
  XpString m_className;

 private:
  IXpDeviceEventSource* m_source;
  std::mutex m_windowLock;
  std::shared_ptr<XpDeviceWindow> m_ownWindow;
  std::shared_ptr<XpDeviceWindow> m_externalWindow;
  bool m_stopRequested = false;
  bool m_attached = false;
  XpThread* m_thread = nullptr;
  std::atomic<bool> m_running{false};
};
