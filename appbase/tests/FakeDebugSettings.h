#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ZovDebugSettings.h"

// The values the fake debug library (fake/FakeDebugLib.cpp) answers with: the "name=value" lines
// of a file named by $QLN_TEST_DEBUG_SETTINGS, which this object names, writes and removes.
class FakeDebugLibValues {
 public:
  FakeDebugLibValues()
      : file_(std::filesystem::temp_directory_path() / ("qln-debug-" + std::to_string(getpid()) + ".txt")) {
    setenv("QLN_TEST_DEBUG_SETTINGS", file_.c_str(), 1);
  }
  ~FakeDebugLibValues() {
    unsetenv("QLN_TEST_DEBUG_SETTINGS");
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
  }
  FakeDebugLibValues(const FakeDebugLibValues&) = delete;
  FakeDebugLibValues& operator=(const FakeDebugLibValues&) = delete;

  void Write(const std::string& text) { std::ofstream(file_) << text; }

 private:
  std::filesystem::path file_;
};

// The real debug settings on the fake debug library, holding the given "name=value" lines, as the
// process's own (ZovDebugSettings::Instance) while this object lives.
class FakeDebugSettings {
 public:
  explicit FakeDebugSettings(const std::string& values) : settings_(XpString(u"" QLN_DEBUGLIB_FAKE)) {
    values_.Write(values);
    EXPECT_EQ(XP_S_OK, settings_.Load());
    ZovDebugSettings::SetInstanceForTesting(&settings_);
  }
  ~FakeDebugSettings() { ZovDebugSettings::SetInstanceForTesting(nullptr); }
  FakeDebugSettings(const FakeDebugSettings&) = delete;
  FakeDebugSettings& operator=(const FakeDebugSettings&) = delete;

 private:
  FakeDebugLibValues values_;
  ZovDebugSettings settings_;
};
