/*
 * Plays the panel's side of the tray protocol over sd-bus, so a test can see which item a program
 * registers. Start connects, publishes the object, takes the name and then leaves the connection
 * to a worker thread. The static handlers run inside that thread's dispatch with lock_ held, so
 * they use items_ without locking; Item locks to read it from another thread.
 */
#include "FakeStatusNotifierWatcher.h"

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
  // The worker uses bus_ until it ends, so the join comes before the release. After a failed Start
  // there is no thread, but bus_ may still need freeing.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (bus_) sd_bus_flush_close_unref(bus_);
}

bool FakeStatusNotifierWatcher::Start(const std::string& address) {
  if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
      sd_bus_start(bus_) < 0)
    return false;
  // Static because sd-bus keeps a pointer to the table, not a copy.
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &FakeStatusNotifierWatcher::OnRegisterItem,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", &FakeStatusNotifierWatcher::OnRegisterHost,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", &FakeStatusNotifierWatcher::OnTrue, 0,
                      SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("ProtocolVersion", "i", &FakeStatusNotifierWatcher::OnVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", &FakeStatusNotifierWatcher::OnItems, 0, 0),
      SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
      SD_BUS_VTABLE_END};
  constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
  if (sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", kWatcher, vtable, this) < 0 ||
      sd_bus_request_name(bus_, kWatcher, 0) < 0)
    return false;
  thread_ = std::thread([this] {
    while (!stop_) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (sd_bus_process(bus_, nullptr) > 0) continue;
      }
      // Waits without the lock so that Item can get in. The 20000 microseconds limit how long a
      // set stop_ goes unnoticed to about 20 ms.
      sd_bus_wait(bus_, 20000);
    }
  });
  return true;
}

bool FakeStatusNotifierWatcher::Item(std::string& service, std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  if (items_.empty()) return false;
  service = items_.back().first;
  path = items_.back().second;
  return true;
}

int FakeStatusNotifierWatcher::OnRegisterItem(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* watcher = static_cast<FakeStatusNotifierWatcher*>(self);
  const char* item = nullptr;
  sd_bus_message_read(message, "s", &item);
  std::string service = sd_bus_message_get_sender(message);
  std::string path = "/StatusNotifierItem";
  // The argument is either an object path or a bus name. From sender ":1.5", "/Foo" gives (":1.5",
  // "/Foo"), while "org.foo" gives ("org.foo", "/StatusNotifierItem").
  if (item && item[0] == '/') path = item;
  else if (item && *item) service = item;
  watcher->items_.emplace_back(service, path);
  const int replied = sd_bus_reply_method_return(message, "");
  // lock_ is still held and is not recursive: a callback that calls Item would deadlock.
  if (watcher->onItem_) watcher->onItem_();
  return replied;
}

int FakeStatusNotifierWatcher::OnRegisterHost(sd_bus_message* message, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(message, "");
}

int FakeStatusNotifierWatcher::OnTrue(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                                      sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 1);
}

int FakeStatusNotifierWatcher::OnVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                                         sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}

int FakeStatusNotifierWatcher::OnItems(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                                       void* self, sd_bus_error*) {
  auto* watcher = static_cast<FakeStatusNotifierWatcher*>(self);
  sd_bus_message_open_container(reply, 'a', "s");
  for (const auto& [service, path] : watcher->items_) sd_bus_message_append(reply, "s", (service + path).c_str());
  return sd_bus_message_close_container(reply);
}
