#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A StatusNotifierWatcher with a host, as a desktop's panel offers one: it records the items
// registered with it, on its own connection and thread. Leaves the bus with the object.
class FakeStatusNotifierWatcher {
 public:
  // onItem: called on the watcher's thread after each item registers.
  explicit FakeStatusNotifierWatcher(std::function<void()> onItem = {}) : onItem_(std::move(onItem)) {}
  ~FakeStatusNotifierWatcher();
  FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
  FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

  // Connects to the bus at address and owns org.kde.StatusNotifierWatcher; false on failure.
  bool Start(const std::string& address);
  // The last registered item's service and object path.
  bool Item(std::string& service, std::string& path);

 private:
  static int OnRegisterItem(sd_bus_message* message, void* self, sd_bus_error*);
  static int OnRegisterHost(sd_bus_message* message, void*, sd_bus_error*);
  static int OnTrue(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*);
  static int OnVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*);
  static int OnItems(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self, sd_bus_error*);

  std::function<void()> onItem_;
  sd_bus* bus_ = nullptr;
  std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> items_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
