#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "RegistryStore.h"

// A temporary home for one test: registry hives, the user's folders, per-user lock files and a
// name scope of its own for the crash-guard page, so that test programs running side by side
// never meet.
class AppBaseTestEnv {
 public:
  AppBaseTestEnv() {
    char pattern[] = "/tmp/qln-corebase-XXXXXX";
    folder_ = mkdtemp(pattern);
    std::filesystem::create_directories(folder_ + "/home");
    std::filesystem::create_directories(folder_ + "/run");
    std::filesystem::permissions(folder_ + "/run", std::filesystem::perms::owner_all);
    Set("HOME", folder_ + "/home");
    Set("XDG_CONFIG_HOME", folder_ + "/config");
    Set("XDG_CONFIG_DIRS", folder_ + "/etc");
    Set("XDG_RUNTIME_DIR", folder_ + "/run");
    // The folder's random part too: a page an earlier process left under a recycled pid is not ours.
    static int counter = 0;
    Set("QLN_IPC_SCOPE",
        "t" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + folder_.substr(folder_.size() - 6));
  }
  ~AppBaseTestEnv() {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_RUNTIME_DIR", "QLN_IPC_SCOPE"}) {
      auto it = saved_.find(name);
      if (it != saved_.end() && it->second.first) setenv(name, it->second.second.c_str(), 1);
      else unsetenv(name);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  AppBaseTestEnv(const AppBaseTestEnv&) = delete;
  AppBaseTestEnv& operator=(const AppBaseTestEnv&) = delete;

  const std::string& Folder() const { return folder_; }
  std::string Home() const { return folder_ + "/home"; }
  std::string UserHive() const { return folder_ + "/config/Vorn/Quillon/registry.db"; }

  // Writes a text value into the machine hive under Software\Vorn\Quillon.
  void SetMachineString(std::u16string_view name, std::u16string_view text) {
    auto store = qln::RegistryStore::OpenFile(folder_ + "/etc/Vorn/Quillon/registry.db", false);
    const auto key = store->CreateKey(qln::RegistryStore::kRootKey, u"Software\\Vorn\\Quillon");
    qln::RegistryValue value;
    value.type = qln::kRegSz;
    for (char16_t c : text) {
      value.data.push_back(static_cast<std::uint8_t>(c & 0xFF));
      value.data.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    value.data.push_back(0);
    value.data.push_back(0);
    store->SetValue(key, name, value);
  }

  // "<type> <data>" of a value of the user hive, read with the sqlite3 tool ("1 text", "4 7",
  // "11 123"); "" when absent.
  std::string ReadUserValue(const std::string& keyName, const std::string& valueName) const {
    return Sqlite("SELECT v.type || ' ' || v.data FROM key_values v JOIN keys k ON v.key = k.id WHERE k.name = '" +
                  keyName + "' AND v.name = '" + valueName + "';");
  }

  std::string Sqlite(const std::string& sql) const {
    const std::string command = "sqlite3 -batch '" + UserHive() + "' \"" + sql + "\" 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    std::array<char, 256> buffer;
    while (pipe && fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

 private:
  void Set(const char* name, const std::string& value) {
    const char* old = getenv(name);
    saved_[name] = {old != nullptr, old ? old : ""};
    setenv(name, value.c_str(), 1);
  }

  std::string folder_;
  std::map<std::string, std::pair<bool, std::string>> saved_;
};
