/*
 * Points XDG_CONFIG_HOME at a fresh temporary folder for the lifetime of one object and then
 * restores the old state; the variable belongs to the whole process, so the object must exist
 * before the code under test reads it.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

// A registry hive of its own for one test: the user's key lives under a temporary folder.
class WirelessTestEnv {
 public:
  WirelessTestEnv() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/qln-wireless-XXXXXX";
    folder_ = mkdtemp(pattern);
    const char* old = getenv("XDG_CONFIG_HOME");
    // Kept apart from the value, so that a variable that was set but empty isn't confused with an
    // unset one.
    hadConfig_ = old != nullptr;
    if (old) savedConfig_ = old;
    setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
  }
  ~WirelessTestEnv() {
    if (hadConfig_) {
      setenv("XDG_CONFIG_HOME", savedConfig_.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  WirelessTestEnv(const WirelessTestEnv&) = delete;
  WirelessTestEnv& operator=(const WirelessTestEnv&) = delete;

  std::string UserHive() const { return folder_ + "/config/Vorn/Quillon/registry.db"; }

 private:
  std::string folder_;
  bool hadConfig_ = false;
  std::string savedConfig_;
};
