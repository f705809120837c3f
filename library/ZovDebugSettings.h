#pragma once

#include <cstdint>

#include "XpString.h"

// The optional debug settings. The application installs them when the debug library is present;
// without them every query answers "not set".
class IZovDebugSettings {
 public:
  virtual ~IZovDebugSettings() = default;
  // "KvEnv": the account service's environment name.
  virtual bool GetKvEnv(XpString& name) = 0;
  // "NavOnly".
  virtual bool GetNavOnly() = 0;
  // "MaxFilesPerSessionForSendPartOfObject".
  virtual bool GetMaxFilesPerSessionForSendPartOfObject(std::int32_t& count) = 0;
};

// Null: no debug settings.
void ZovSetDebugSettings(IZovDebugSettings* settings);
IZovDebugSettings* ZovGetDebugSettings();
