#pragma once

#include <cstdint>

#include "XpRegistry.h"
#include "XpSharedPtr.h"
#include "XpString.h"

// A registry key of the product, handed out through XpSharedPtr; an empty pointer means the key
// could not be opened. The key closes when the last pointer goes.
class ZofRegistry : public XpRegistry {
 public:
  static XpSharedPtr<ZofRegistry> Create(const XpString& path, std::uint32_t root, std::uint32_t access);
  ~ZofRegistry() override;
  virtual XpResult Open(const XpString& path, std::uint32_t root, std::uint32_t access);

 protected:
  ZofRegistry() = default;
};

// "Software\Vorn\<product>" with "\<subkey>" when the subkey is not empty.
XpString ZofBuildRegistryPath(const XpString& product, const XpString& subkey);

// The user's product key or one of its subkeys, read and write, created when missing.
XpSharedPtr<ZofRegistry> ZofOpenUserKeyReadWrite(const XpString& product, const XpString& subkey);
// The same key read-only; empty when it does not exist.
XpSharedPtr<ZofRegistry> ZofOpenUserKeyReadOnly(const XpString& product, const XpString& subkey);
// The same path in the machine-wide (read-only) hive.
XpSharedPtr<ZofRegistry> ZofOpenMachineKeyReadOnly(const XpString& product, const XpString& subkey);

// The Explorer AutoPlay handler key. Linux has no such key: the pointer is always empty.
XpSharedPtr<ZofRegistry> ZofOpenAutoplayHandlersKey(const XpString& subkey);

// The "Device Parameters" key path that Windows keeps for the USB device of a device interface
// path ("" when the path carries no USB ids), and the AutoPlay interface value read from it
// (always "" here: Linux keeps no such key).
XpString ZofDeviceParametersKeyPath(const XpString& devicePath);
XpString ZofReadDeviceAutoPlayInterface(const XpString& devicePath);
