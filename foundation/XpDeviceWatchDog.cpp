/*
 * Turns udev events and mount-table changes into messages that a watchdog handles on a single
 * pumping thread. Two background loops, each started by the first registration of its kind and
 * joined after the last, compare changes with the registered filters and post matches to window
 * objects, which are locked message queues with a procedure. The watchdog keeps filters by id,
 * registers them for its current window and pumps that window on its own thread, or leaves the
 * pumping to its owner in attached mode. Stopping unregisters first, then posts a close message,
 * whose handling destroys the window and ends the pump.
 */
#include "XpDeviceWatchDog.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "XpMountTable.h"
#include "XpThread.h"

namespace {

// Shared by every watcher of the process; starts above 'Z' so that it never meets a drive id.
std::atomic<std::uint16_t> g_lastAutomaticId{90};

// Reads at explicit offsets, so the descriptor's own position never moves and the same open file
// can be read again from the start. A short read is fine, as the offset advances by what arrived;
// an error ends the loop like end of file and keeps the text so far.
std::string ReadWholeFile(int fd) {
  std::string text;
  char buffer[8192];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

// Blocks without a timeout until the watched descriptor or the stop descriptor reports something.
// Stop is tested first and wins over a waiting event; a poll failure other than an interruption
// also returns false, so the caller's loop ends in both cases.
bool WaitReadable(int fd, short events, int stopFd, short& revents) {
  pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) return false;
    revents = fds[0].revents;
    return true;
  }
}

// The loops poll the eventfd but never read it, so it stays readable once written. A stop
// signalled while a loop is busy delivering is therefore still seen at its next wait.
void SignalStop(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

namespace {
// One pointer per thread, to a message owned by the caller of Dispatch. Send and Dispatch save and
// restore it, so nested calls leave the outer handler's message in place.
thread_local const XpDeviceMessage* t_currentMessage = nullptr;
}  // namespace

bool XpDeviceWindow::Post(std::uint32_t message, std::uint32_t event, std::shared_ptr<const XpDeviceBroadcast> data) {
  XpDeviceMessage posted;
  posted.message = message;
  posted.event = event;
  posted.data = std::move(data);
  return Post(std::move(posted));
}

bool XpDeviceWindow::Post(XpDeviceMessage message) {
  {
    // The destroyed test and the push share one lock hold, so nothing can enter the queue after
    // Destroy has cleared it. True means queued, not handled: a later Destroy may still drop the
    // message.
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_destroyed) return false;
    m_queue.push_back(std::move(message));
  }
  m_ready.notify_all();
  WakeUp();
  return true;
}

const XpDeviceMessage* XpDeviceWindow::CurrentMessage() { return t_currentMessage; }

void XpDeviceWindow::SetWakeUp(std::function<void()> wakeUp) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_wakeUp = std::move(wakeUp);
}

// The callback is copied under the lock and called without it. It may then post to or pump this
// window, which would deadlock on the non-recursive mutex otherwise.
void XpDeviceWindow::WakeUp() {
  std::function<void()> wakeUp;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    wakeUp = m_wakeUp;
  }
  if (wakeUp) wakeUp();
}

std::intptr_t XpDeviceWindow::Send(std::uint32_t message, std::uint32_t event, const XpDeviceBroadcast* data) {
  if (IsDestroyed()) return 0;
  const XpDeviceMessage* outer = t_currentMessage;
  // A sent message has no XpDeviceMessage behind it. Clearing the pointer keeps its handler from
  // taking the payload of an outer dispatched message for its own.
  t_currentMessage = nullptr;
  const std::intptr_t result = m_procedure(this, message, event, data);
  t_currentMessage = outer;
  return result;
}

bool XpDeviceWindow::GetMessage(XpDeviceMessage& message) {
  std::unique_lock<std::mutex> hold(m_lock);
  // Quit is reported only once the queue is empty, and taking it resets the flag. With two
  // messages queued and a quit posted, three calls return true, true and false; a fourth waits
  // again.
  m_ready.wait(hold, [&] { return m_quit || !m_queue.empty(); });
  if (m_queue.empty()) {
    m_quit = false;
    message = XpDeviceMessage();
    message.message = XP_WM_QUIT;
    return false;
  }
  message = std::move(m_queue.front());
  m_queue.pop_front();
  return true;
}

// Never waits and says nothing of a quit, which stays set for IsQuitPosted or GetMessage.
bool XpDeviceWindow::PeekMessage(XpDeviceMessage& message) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_queue.empty()) return false;
  message = std::move(m_queue.front());
  m_queue.pop_front();
  return true;
}

std::intptr_t XpDeviceWindow::Dispatch(const XpDeviceMessage& message) {
  if (IsDestroyed()) return 0;
  const XpDeviceMessage* outer = t_currentMessage;
  // The message must stay alive and unchanged until the procedure returns, since CurrentMessage
  // hands out this address.
  t_currentMessage = &message;
  const std::intptr_t result = m_procedure(this, message.message, message.event, message.data.get());
  t_currentMessage = outer;
  return result;
}

int XpDeviceWindow::DispatchPending() {
  int count = 0;
  XpDeviceMessage message;
  // The queue is looked at afresh each time, so messages that handlers post meanwhile are
  // dispatched and counted too. A handler that destroys the window empties the queue and so ends
  // the loop.
  while (PeekMessage(message)) {
    Dispatch(message);
    ++count;
  }
  return count;
}

// Sets a flag instead of queuing a message, so the quit survives the clearing of the queue in
// Destroy and also works on a destroyed window.
void XpDeviceWindow::PostQuit() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_quit = true;
  }
  m_ready.notify_all();
  WakeUp();
}

bool XpDeviceWindow::IsQuitPosted() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_quit;
}

void XpDeviceWindow::Destroy() {
  if (IsDestroyed()) return;
  // The procedure runs before the window is marked destroyed and without the lock, so its handler
  // can call PostQuit. What it posts as ordinary messages is cleared just below.
  m_procedure(this, XP_WM_DESTROY, 0, nullptr);
  std::lock_guard<std::mutex> hold(m_lock);
  m_destroyed = true;
  m_queue.clear();
}

bool XpDeviceWindow::IsDestroyed() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_destroyed;
}

std::set<std::string> XpMountInfoVolumes(std::string_view mountInfo) {
  std::set<std::string> volumes;
  for (const XpMountEntry& entry : XpParseMountInfo(std::string(mountInfo))) {
    // The rfind with position 0 is a prefix test. A source of /dev/sdb1 counts, while a source of
    // "proc" counts only if its type is a network one. Mounts stacked on one mount point collapse
    // into one entry of the set.
    if (entry.source.rfind("/dev/", 0) == 0 || XpIsNetworkFileSystemType(entry.fsType))
      volumes.insert(entry.mountPoint);
  }
  return volumes;
}

XpSystemDeviceSource& XpSystemDeviceSource::Instance() {
  static XpSystemDeviceSource instance;
  return instance;
}

XpSystemDeviceSource::~XpSystemDeviceSource() {
  std::unique_lock<std::mutex> hold(m_lock);
  // With no registrations left both counts are zero, so both loops are stopped and joined. A
  // std::thread still joinable at its destruction would terminate the process.
  m_registrations.clear();
  StopIdleLoops(hold);
}

std::uint64_t XpSystemDeviceSource::Register(const std::shared_ptr<XpDeviceWindow>& window,
                                             const XpDeviceBroadcast& filter) {
  if (!window) return 0;
  std::lock_guard<std::mutex> hold(m_lock);
  // Counting starts at 1, because 0 tells the caller that registering failed.
  const std::uint64_t handle = ++m_nextHandle;
  // The window is held weakly, so a registration does not keep it alive. An entry whose window is
  // gone still counts for its loop until it is unregistered.
  m_registrations[handle] = {window, filter};
  StartLoops();
  return handle;
}

// Removing the last registration of a kind waits for its loop thread to end. It must therefore not
// be called from that thread, for instance in a window's wake-up callback, nor under a lock which
// that thread needs. An unknown handle removes nothing.
void XpSystemDeviceSource::Unregister(std::uint64_t handle) {
  std::unique_lock<std::mutex> hold(m_lock);
  m_registrations.erase(handle);
  StopIdleLoops(hold);
}

// Takes no lock itself; the caller must hold m_lock.
std::size_t XpSystemDeviceSource::CountOf(std::uint32_t deviceType) {
  return static_cast<std::size_t>(std::count_if(m_registrations.begin(), m_registrations.end(), [&](const auto& r) {
    return r.second.filter.deviceType == deviceType;
  }));
}

// Called with m_lock held. A joinable thread marks a running loop, so repeated calls start nothing
// twice. Handle filters match neither kind and start no thread.
void XpSystemDeviceSource::StartLoops() {
  auto start = [this](Loop& loop, void (XpSystemDeviceSource::*body)(int), const char* name) {
    if (loop.thread.joinable()) return;
    loop.stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (loop.stopFd < 0) return;
    // The stop descriptor is captured by value, so a loop being stopped keeps its own even after
    // the Loop entry is reset and used for a new thread.
    loop.thread = std::thread([this, body, name, stopFd = loop.stopFd] {
      XpSetCurrentThreadName(name);
      (this->*body)(stopFd);
    });
  };
  if (CountOf(XP_DBT_DEVTYP_DEVICEINTERFACE) > 0) start(m_udev, &XpSystemDeviceSource::UdevLoop, "udev-watch");
  if (CountOf(XP_DBT_DEVTYP_VOLUME) > 0) start(m_mount, &XpSystemDeviceSource::MountLoop, "mount-watch");
}

void XpSystemDeviceSource::StopIdleLoops(std::unique_lock<std::mutex>& lock) {
  auto stop = [&](Loop& loop, std::uint32_t deviceType) {
    if (!loop.thread.joinable() || CountOf(deviceType) > 0) return;
    // Moving the thread out under the lock marks the loop as stopped. A Register that comes in
    // during the unlocked join can then start a fresh loop with its own eventfd; the old
    // descriptor is closed only after the join, when nobody polls it.
    std::thread thread = std::move(loop.thread);
    const int fd = loop.stopFd;
    loop.stopFd = -1;
    SignalStop(fd);
    // The loop takes this lock to deliver, so it is joined without it.
    lock.unlock();
    thread.join();
    ::close(fd);
    lock.lock();
  };
  stop(m_udev, XP_DBT_DEVTYP_DEVICEINTERFACE);
  stop(m_mount, XP_DBT_DEVTYP_VOLUME);
}

void XpSystemDeviceSource::Deliver(std::uint32_t deviceType, std::uint32_t event,
                                   const std::shared_ptr<const XpDeviceBroadcast>& data) {
  std::vector<std::shared_ptr<XpDeviceWindow>> windows;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const auto& [handle, registration] : m_registrations) {
      const XpDeviceBroadcast& filter = registration.filter;
      if (filter.deviceType != deviceType) continue;
      // A filter for "usb" and "usb_device" passes the stick itself but not its "usb_interface"
      // events. Volume changes carry no subsystem or device type, so a volume filter must leave
      // both empty to match.
      if (!filter.subsystem.empty() && filter.subsystem != data->subsystem) continue;
      if (!filter.devType.empty() && filter.devType != data->devType) continue;
      if (auto window = registration.window.lock()) windows.push_back(std::move(window));
    }
  }
  // Posting waits until m_lock is released, because Post runs the window's wake-up callback. All
  // receivers share the one constant broadcast, and a window with two matching registrations gets
  // it twice.
  for (const auto& window : windows) window->Post(XP_WM_DEVICECHANGE, event, data);
}

void XpSystemDeviceSource::UdevLoop(int stopFd) {
  udev* context = udev_new();
  // The "udev" source reports events after udev has processed them. The monitor has no filter of
  // its own, so devices of every subsystem arrive here and Deliver does the selecting.
  udev_monitor* monitor = context ? udev_monitor_new_from_netlink(context, "udev") : nullptr;
  if (monitor && udev_monitor_enable_receiving(monitor) >= 0) {
    const int fd = udev_monitor_get_fd(monitor);
    short revents = 0;
    while (WaitReadable(fd, POLLIN, stopFd, revents)) {
      udev_device* device = udev_monitor_receive_device(monitor);
      if (!device) continue;
      const char* action = udev_device_get_action(device);
      // Stays 0 for actions other than "add" and "remove", such as "change"; those are dropped
      // without a broadcast.
      std::uint32_t event = 0;
      if (action && std::string_view(action) == "add") event = XP_DBT_DEVICEARRIVAL;
      if (action && std::string_view(action) == "remove") event = XP_DBT_DEVICEREMOVECOMPLETE;
      if (event) {
        auto data = std::make_shared<XpDeviceBroadcast>();
        // libudev returns null for an attribute the device lacks, and building a std::string from
        // null is undefined, so null becomes empty text.
        auto text = [](const char* value) { return value ? std::string(value) : std::string(); };
        data->deviceType = XP_DBT_DEVTYP_DEVICEINTERFACE;
        data->subsystem = text(udev_device_get_subsystem(device));
        data->devType = text(udev_device_get_devtype(device));
        data->sysPath = text(udev_device_get_syspath(device));
        data->devNode = text(udev_device_get_devnode(device));
        // "vendor/product/release" in hexadecimal; present on removal as well.
        const std::string product = text(udev_device_get_property_value(device, "PRODUCT"));
        unsigned vendorId = 0, productId = 0;
        // Both ids must parse or both stay 0. "abc/12/100" gives vendor 0x0abc and product 0x0012;
        // the release is not used.
        if (std::sscanf(product.c_str(), "%x/%x", &vendorId, &productId) == 2) {
          data->vendorId = static_cast<std::uint16_t>(vendorId);
          data->productId = static_cast<std::uint16_t>(productId);
        }
        Deliver(XP_DBT_DEVTYP_DEVICEINTERFACE, event, data);
      }
      udev_device_unref(device);
    }
  }
  if (monitor) udev_monitor_unref(monitor);
  if (context) udev_unref(context);
}

void XpSystemDeviceSource::MountLoop(int stopFd) {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // The first snapshot is only the base for comparison: volumes already mounted when the loop
  // starts are not announced as arrivals.
  std::set<std::string> known = XpMountInfoVolumes(ReadWholeFile(fd));
  short revents = 0;
  // The mount table signals a change with POLLPRI (and POLLERR).
  while (WaitReadable(fd, POLLPRI, stopFd, revents)) {
    if (!(revents & (POLLPRI | POLLERR))) continue;
    std::set<std::string> now = XpMountInfoVolumes(ReadWholeFile(fd));
    auto arrived = std::make_shared<XpDeviceBroadcast>();
    auto removed = std::make_shared<XpDeviceBroadcast>();
    arrived->deviceType = removed->deviceType = XP_DBT_DEVTYP_VOLUME;
    // Both differences need sorted input, which std::set provides. From {/, /mnt/a} to {/,
    // /mnt/b}, /mnt/b has arrived and /mnt/a is removed. The old set must stay intact until both
    // are computed.
    std::set_difference(now.begin(), now.end(), known.begin(), known.end(), std::back_inserter(arrived->mountPoints));
    std::set_difference(known.begin(), known.end(), now.begin(), now.end(), std::back_inserter(removed->mountPoints));
    known = std::move(now);
    // Removals go out before arrivals. A table change that leaves the set of volumes the same,
    // such as a new proc mount, sends nothing.
    if (!removed->mountPoints.empty()) Deliver(XP_DBT_DEVTYP_VOLUME, XP_DBT_DEVICEREMOVECOMPLETE, removed);
    if (!arrived->mountPoints.empty()) Deliver(XP_DBT_DEVTYP_VOLUME, XP_DBT_DEVICEARRIVAL, arrived);
  }
  ::close(fd);
}

// Asking for the shared source here completes its construction before that of the watchdog, so
// even a static watchdog is destroyed before the source it uses.
_XpDeviceWatchDog::_XpDeviceWatchDog(const XpString& windowClassName, IXpDeviceEventSource* source)
    : m_className(windowClassName), m_source(source ? source : &XpSystemDeviceSource::Instance()) {}

_XpDeviceWatchDog::~_XpDeviceWatchDog() {
  // Derived parts are already gone here, so their overrides are no longer reached. A derived class
  // with its own OnDeviceChange should stop the watch in its own destructor.
  if (m_running) _XpDeviceWatchDog::Stop();
  std::lock_guard<std::recursive_mutex> hold(m_filtersLock);
  for (auto& [id, filter] : m_filters) {
    // Descriptors in stored handle filters belong to the watchdog and are closed with it; entries
    // made by WatchDrive hold -1 and are skipped.
    if (filter->deviceType == XP_DBT_DEVTYP_HANDLE && filter->volumeHandle != XP_INVALID_HANDLE_VALUE)
      ::close(filter->volumeHandle);
  }
  m_filters.clear();
}

XpResult _XpDeviceWatchDog::Start() {
  if (m_running) return XP_E_WRONGSTATE;
  bool external = false;
  {
    std::lock_guard<std::mutex> hold(m_windowLock);
    m_stopRequested = false;
    external = m_externalWindow != nullptr;
  }
  if (m_attached) {
    // An external window is pumped by its owner, so registering the filters is all there is to
    // start.
    if (external) {
      RegisterAll();
      m_running = true;
      return XP_S_OK;
    }
    // In attached mode the window is made on the calling thread, and nothing is handled until the
    // owner pumps it, for example with DispatchPending.
    const XpResult result = CreateWatchWindow();
    RegisterAll();
    if (result == XP_S_OK) m_running = true;
    return result;
  }
  if (m_thread) return XP_S_OK;
  m_thread = XpThread::Create([this] {
    XpSetCurrentThreadName("device-watch");
    return Run();
  });
  if (!m_thread) return XP_E_THREAD;
  // Set here as well as in Run, so a Stop right after Start is accepted even while the thread is
  // still creating its window.
  m_running = true;
  return XP_S_OK;
}

XpResult _XpDeviceWatchDog::Run() {
  const XpResult created = CreateWatchWindow();
  if (created != XP_S_OK) return created;
  std::shared_ptr<XpDeviceWindow> window;
  {
    std::lock_guard<std::mutex> hold(m_windowLock);
    // This copy keeps the window alive through the loop. The close handler resets m_ownWindow
    // while the window's own procedure is still running.
    window = m_ownWindow;
    // A Stop that came before the window existed had nothing to close.
    if (m_stopRequested || !window) return XP_S_OK;
  }
  RegisterAll();
  m_running = true;
  XpDeviceMessage message;
  while (window->GetMessage(message)) window->Dispatch(message);
  return XP_S_OK;
}

// Unregisters before closing, so that no new changes are queued behind the close message. With an
// own thread it waits for that thread and so must be called from another one.
XpResult _XpDeviceWatchDog::Stop() {
  if (!m_running) return XP_E_WRONGSTATE;
  UnregisterAll();
  m_running = false;
  if (m_thread) {
    std::shared_ptr<XpDeviceWindow> window;
    {
      std::lock_guard<std::mutex> hold(m_windowLock);
      // The flag is set and the window read in one lock hold, matching the check in Run. Either
      // Run sees the flag and leaves, or the window is found here and gets the close message.
      m_stopRequested = true;
      // The own thread pumps only its own window, so that one is closed even beside an external one.
      window = m_ownWindow;
    }
    // Posted rather than sent, so the window is destroyed on the thread that pumps it, after the
    // messages queued earlier.
    if (window) window->Post(XP_WM_CLOSE);
    XpThread::JoinAndDelete(m_thread);
    m_thread = nullptr;
    // The thread may have registered (and set running) between the first unregistration and its end.
    UnregisterAll();
    m_running = false;
    return XP_S_OK;
  }
  if (!m_attached) return XP_E_NOT_OPEN;
  std::shared_ptr<XpDeviceWindow> own;
  {
    std::lock_guard<std::mutex> hold(m_windowLock);
    // An external window belongs to its owner and is left open.
    if (!m_externalWindow) own = m_ownWindow;
  }
  if (own) own->Post(XP_WM_CLOSE);
  return XP_S_OK;
}

// Takes effect at the next Start, but the destroy handler reads it too, so it should not change
// while a watch runs.
XpResult _XpDeviceWatchDog::SetAttachedMode(bool attached) {
  m_attached = attached;
  return XP_S_OK;
}

XpResult _XpDeviceWatchDog::SetExternalWindow(std::shared_ptr<XpDeviceWindow> window) {
  // Tested before the move empties the argument. Null still clears the external window, so
  // GetWindowHandle falls back to the own one, though the result is an error code.
  const bool valid = window != nullptr;
  {
    std::lock_guard<std::mutex> hold(m_windowLock);
    m_externalWindow = std::move(window);
  }
  if (!valid) return XP_E_FILE_INVALIDARG;
  if (m_running) {
    // Registrations are tied to the window they were made for, so a running watch drops them and
    // makes them anew for the new window.
    UnregisterAll();
    RegisterAll();
  }
  return XP_S_OK;
}

std::shared_ptr<XpDeviceWindow> _XpDeviceWatchDog::GetWindowHandle() {
  std::lock_guard<std::mutex> hold(m_windowLock);
  return m_externalWindow ? m_externalWindow : m_ownWindow;
}

std::intptr_t _XpDeviceWatchDog::HandleWindowMessage(XpDeviceWindow* window, std::uint32_t message, std::uint32_t event,
                                                     const XpDeviceBroadcast* data) {
  // Without the null test, a null window would match when no window is set.
  if (!window || window != GetWindowHandle().get()) return -1;
  return WindowProc(window, message, event, data);
}

std::uint16_t _XpDeviceWatchDog::AddNotificationFilter(const XpDeviceBroadcast* filter, std::uint16_t id) {
  if (!filter) return 0;
  // Drive letters are folded to upper case: 'e' (101) becomes 'E' (69). HasFilter does no folding,
  // so callers should ask with the id returned here.
  if (id >= 'a' && id <= 'z') id = static_cast<std::uint16_t>(id - 'a' + 'A');
  auto copy = std::make_unique<XpDeviceBroadcast>(*filter);
  const XpDeviceBroadcast* kept = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(m_filtersLock);
    // The counter is raised before use, so the first automatic id is 91, just above 'Z' (90).
    if (id == 0) id = ++g_lastAutomaticId;
    auto [where, inserted] = m_filters.emplace(id, std::move(copy));
    if (!inserted) return id;  // the first filter of an id stays
    kept = where->second.get();
    // A running watch registers the filter at once; otherwise the next RegisterAll picks it up.
    // The filters lock is taken before the registrations lock here and in RegisterAll, and that
    // order must be kept.
    if (m_running) RegisterOne(id, *kept);
  }
  return id;
}

bool _XpDeviceWatchDog::HasFilter(std::uint16_t id) {
  std::lock_guard<std::recursive_mutex> hold(m_filtersLock);
  return m_filters.count(id) != 0;
}

XpResult _XpDeviceWatchDog::WatchDrive(char16_t letter) {
  // The letter doubles as the filter id, so 'c' and 'C' both give 67 and a second call finds the
  // first entry.
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  if (letter < u'A' || letter > u'Z') return XP_E_INVALIDARG;
  if (HasFilter(letter)) return XP_S_OK;
  // Drive letters have no volume device to open here; the watch is kept for its removal rules.
  XpDeviceBroadcast filter;
  filter.deviceType = XP_DBT_DEVTYP_HANDLE;
  filter.volumeHandle = XP_INVALID_HANDLE_VALUE;
  AddNotificationFilter(&filter, letter);
  return XP_S_OK;
}

XpResult _XpDeviceWatchDog::CreateWatchWindow() {
  std::lock_guard<std::mutex> hold(m_windowLock);
  if (m_ownWindow) return XP_S_OK;
  try {
    // The procedure captures this, so the window must not be pumped after the watchdog is gone.
    m_ownWindow = std::make_shared<XpDeviceWindow>(
        [this](XpDeviceWindow* window, std::uint32_t message, std::uint32_t event, const XpDeviceBroadcast* data) {
          return WindowProc(window, message, event, data);
        });
  } catch (const std::exception&) {
    return XP_E_FS;
  }
  return XP_S_OK;
}

XpResult _XpDeviceWatchDog::CloseWindow() {
  std::shared_ptr<XpDeviceWindow> own;
  {
    std::lock_guard<std::mutex> hold(m_windowLock);
    own = m_ownWindow;
  }
  if (!own) return XP_E_NOT_OPEN;
  // Sent without m_windowLock, because the close handler takes that non-recursive mutex itself. It
  // runs on the calling thread, and the local pointer keeps the window alive meanwhile.
  own->Send(XP_WM_CLOSE);
  std::lock_guard<std::mutex> hold(m_windowLock);
  // The handler has normally cleared the pointer already; the comparison spares a window created
  // in the meantime.
  if (m_ownWindow == own) m_ownWindow.reset();
  return XP_S_OK;
}

std::intptr_t _XpDeviceWatchDog::WindowProc(XpDeviceWindow* window, std::uint32_t message, std::uint32_t event,
                                            const XpDeviceBroadcast* data) {
  switch (message) {
    case XP_WM_DEVICECHANGE: return OnDeviceChange(event, data);
    case XP_WM_CLOSE: {
      std::shared_ptr<XpDeviceWindow> current = GetWindowHandle();
      std::shared_ptr<XpDeviceWindow> own;
      {
        std::lock_guard<std::mutex> hold(m_windowLock);
        own = m_ownWindow;
      }
      // The own thread's window closes when Stop asks, even while an external one is set.
      if (window != current.get() && window != own.get()) return 0;
      // Re-enters WindowProc with XP_WM_DESTROY, so m_windowLock must not be held here.
      window->Destroy();
      std::lock_guard<std::mutex> hold(m_windowLock);
      if (m_ownWindow.get() == window) m_ownWindow.reset();
      return 0;
    }
    case XP_WM_DESTROY:
      // Destroy leaves the queue empty and closed to posts, so without this quit GetMessage in Run
      // would wait forever. In attached mode the loop is the owner's and is not told to end.
      if (!m_attached) window->PostQuit();
      return 0;
    default: return 0;
  }
}

// Does nothing by default; derived classes override it. It runs on the thread that pumps the
// window, and an override should copy whatever data it needs after returning.
std::intptr_t _XpDeviceWatchDog::OnDeviceChange(std::uint32_t, const XpDeviceBroadcast*) { return 0; }

void _XpDeviceWatchDog::RegisterOne(std::uint16_t id, const XpDeviceBroadcast& filter) {
  const std::shared_ptr<XpDeviceWindow> window = GetWindowHandle();
  // Without a window it is tried again by the next RegisterAll; a registered id is not doubled.
  if (!window || IsRegistered(id)) return;
  const std::uint64_t handle = m_source->Register(window, filter);
  // A failed registration is not recorded, so IsRegistered stays false and the next RegisterAll
  // tries again.
  if (handle == 0) return;
  std::lock_guard<std::recursive_mutex> hold(m_registrationsLock);
  m_registrations[handle] = id;
}

bool _XpDeviceWatchDog::IsRegistered(std::uint16_t id) {
  std::lock_guard<std::recursive_mutex> hold(m_registrationsLock);
  return std::any_of(m_registrations.begin(), m_registrations.end(), [&](const auto& r) { return r.second == id; });
}

// Can be repeated without harm, as RegisterOne skips ids that already have a registration.
void _XpDeviceWatchDog::RegisterAll() {
  std::lock_guard<std::recursive_mutex> hold(m_filtersLock);
  for (const auto& [id, filter] : m_filters) RegisterOne(id, *filter);
}

void _XpDeviceWatchDog::UnregisterAll() {
  // Held while the source may be waiting for a loop thread to end, so code run on those threads,
  // such as a wake-up callback, must not need this lock.
  std::lock_guard<std::recursive_mutex> hold(m_registrationsLock);
  for (const auto& [handle, id] : m_registrations) m_source->Unregister(handle);
  m_registrations.clear();
}
