/*
 * Looks up override values by name in an optional library loaded at run time. Load sets the module
 * handle and both function pointers together, the narrow GetSetting calls through them, and the
 * other getters build on it, each adding its own conversion. No lock guards these members, so Load
 * has to finish before other threads read; Instance gets that from its static's initialisation.
 */
#include "ZovDebugSettings.h"

#include <atomic>
#include <cstdlib>

#include "XpTextConv.h"
#include "XpThread.h"

namespace {

// Loads once, inside the static's initialisation.
struct LoadedSettings {
  LoadedSettings() : settings(XpString(ZovDebugSettings::kLibraryName)) { settings.Load(); }
  ZovDebugSettings settings;
};

std::atomic<ZovDebugSettings*> instanceForTesting{nullptr};

}  // namespace

ZovDebugSettings& ZovDebugSettings::Instance() {
  // Checked first, so a replacement set before the first use keeps the real library from being
  // loaded.
  if (ZovDebugSettings* replaced = instanceForTesting.load()) return *replaced;
  // A function-local static: made once even when two threads ask first at the same time.
  static LoadedSettings instance;
  return instance.settings;
}

void ZovDebugSettings::SetInstanceForTesting(ZovDebugSettings* settings) { instanceForTesting.store(settings); }

ZovDebugSettings::ZovDebugSettings(const XpString& libraryPath) : libraryPath_(libraryPath) {}

ZovDebugSettings::~ZovDebugSettings() {
  if (module_) XpFreeLibrary(module_);
}

XpResult ZovDebugSettings::Load() {
  if (module_) return XP_S_OK;
  void* module = XpLoadLibraryBesideModule(libraryPath_);
  if (!module) return XP_E_FILE_NOT_FOUND;
  auto initialize = reinterpret_cast<InitializeFunction>(XpGetProcAddress(module, "Initialize"));
  auto getSetting = reinterpret_cast<GetSettingFunction>(XpGetProcAddress(module, "GetSetting"));
  if (!initialize || !getSetting) {
    XpFreeLibrary(module);
    return XP_S_OK;
  }
  // Stored only once both exports are found, so a non-null module_ means both pointers are set. An
  // error from Initialize does not undo this: lookups still reach the library.
  module_ = module;
  initialize_ = initialize;
  getSetting_ = getSetting;
  return static_cast<XpResult>(initialize_());
}

bool ZovDebugSettings::GetSetting(const char* name, std::string& value) {
  if (!module_ || !getSetting_ || !name) return false;
  const char* text = nullptr;
  if (getSetting_(name, &text) == 0 || !text) return false;
  value = text;
  return true;
}

bool ZovDebugSettings::GetSetting(const char* name, XpString& value) {
  std::string text;
  if (!GetSetting(name, text)) return false;
  value = XpStringFromUtf8StdString(text);
  return true;
}

bool ZovDebugSettings::GetNavOnly() {
  std::string text;
  // atoi gives 0 for text without a leading number, so "1" and "-1" read as true, "0" and "true"
  // as false.
  return GetSetting("NavOnly", text) && std::atoi(text.c_str()) != 0;
}

XpString ZovDebugSettings::GetKvEnvironment() {
  XpString text;
  if (!GetSetting("KvEnv", text)) return XpString(u"kv");
  return text;
}

bool ZovDebugSettings::GetConsoleInfoInterval(std::int64_t* seconds) {
  std::string text;
  if (!GetSetting("CInfoInterval", text)) return false;
  *seconds = static_cast<std::int64_t>(static_cast<std::int32_t>(std::atoi(text.c_str())));
  return true;
}

bool ZovDebugSettings::GetMaxFilesPerSessionForSendPartOfObject(std::int32_t* value) {
  std::string text;
  if (!GetSetting("MaxFilesPerSessionForSendPartOfObject", text)) return false;
  *value = static_cast<std::int32_t>(std::atoi(text.c_str()));
  return true;
}
