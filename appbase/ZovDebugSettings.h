#pragma once

#include <cstdint>
#include <string>

#include "XpResult.h"
#include "XpString.h"

// Settings that the optional debug library (libQLNDebugLib.so, not shipped) can override for
// testing. Without the library, or without one of its two exports, every setting reads as
// missing and the built-in values apply.
//
// Library contract (C linkage): int32_t Initialize(void), called once after loading;
// int32_t GetSetting(const char* name, const char** value), non-zero when the setting exists,
// the value owned by the library and copied at once.
class ZovDebugSettings {
 public:
  static constexpr char16_t kLibraryName[] = u"libQLNDebugLib.so";

  // The process's instance, made on first use by whichever thread asks first (once, also when
  // several ask at the same time), with the library loaded from the program's own folder only.
  static ZovDebugSettings& Instance();
  // Makes Instance answer with the given settings until called with null.
  static void SetInstanceForTesting(ZovDebugSettings* settings);

  // An instance on a library at a given path (or a bare name beside the program); not loaded yet.
  explicit ZovDebugSettings(const XpString& libraryPath);
  ~ZovDebugSettings();
  ZovDebugSettings(const ZovDebugSettings&) = delete;
  ZovDebugSettings& operator=(const ZovDebugSettings&) = delete;

  // 0 when loaded (or already), 0x8105 without the library; a library missing an export is let
  // go again and 0 returned; else the library's Initialize result.
  XpResult Load();
  bool IsLoaded() const { return module_ != nullptr; }

  // The raw (narrow) value; false when not loaded or unknown.
  bool GetSetting(const char* name, std::string& value);
  // The value read as UTF-8 text.
  bool GetSetting(const char* name, XpString& value);

  // "NavOnly" as a flag (false when missing).
  bool GetNavOnly();
  // "KvEnv"; "kv" when missing.
  XpString GetKvEnvironment();
  // "CInfoInterval" in seconds.
  bool GetConsoleInfoInterval(std::int64_t* seconds);
  bool GetMaxFilesPerSessionForSendPartOfObject(std::int32_t* value);

 private:
  using InitializeFunction = std::int32_t (*)();
  using GetSettingFunction = std::int32_t (*)(const char* name, const char** value);

  XpString libraryPath_;
  void* module_ = nullptr;
  GetSettingFunction getSetting_ = nullptr;
  InitializeFunction initialize_ = nullptr;
};
