#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "XpResult.h"
#include "XpString.h"

namespace qln {
class RegistryStore;
}

// Owner of one open registry key under HKEY_CURRENT_USER (root 0, or any value but 1) or
// HKEY_LOCAL_MACHINE (root 1). Paths and value names may use '/' as separator. Every failure is
// 0x8000; reads never fail but return the caller's default.
//
// Keys that only Windows itself keeps ("SYSTEM\..." and "Software\Microsoft\...", such as the
// Explorer AutoPlay choices and USB device parameters) do not exist here: they never open, so
// reads through them give the default and nothing is written.
class XpRegistry {
 public:
  static constexpr std::uint32_t kRootCurrentUser = 0;
  static constexpr std::uint32_t kRootLocalMachine = 1;
  static constexpr std::uint32_t kAccessRead = 1;
  static constexpr std::uint32_t kAccessWrite = 2;

  XpRegistry();
  virtual ~XpRegistry();
  XpRegistry(const XpRegistry&) = delete;
  XpRegistry& operator=(const XpRegistry&) = delete;

  // Read-only access opens an existing key; write access creates a missing one.
  XpResult Open(const XpString& path, std::uint32_t root, std::uint32_t access);
  XpResult Close();
  bool IsOpen() const;

  XpString ReadString(const XpString& name, const XpString& defaultValue) const;
  std::uint32_t ReadDword(const XpString& name, std::uint32_t defaultValue) const;
  // REG_QWORD, or REG_DWORD sign-extended.
  std::int64_t ReadQword(const XpString& name, std::int64_t defaultValue) const;
  bool ReadBool(const XpString& name) const;
  bool HasValue(const XpString& name) const;

  XpResult WriteString(const XpString& text, const XpString& name);
  XpResult WriteDword(std::uint32_t value, const XpString& name);
  XpResult WriteQword(std::int64_t value, const XpString& name);
  XpResult WriteBool(bool value, const XpString& name);

  // The name is used as given ('/' is not turned into '\'). A subkey with subkeys stays.
  XpResult DeleteValue(const XpString& name);
  XpResult DeleteSubKey(const XpString& name);

  std::vector<XpString> EnumerateValues() const;
  std::vector<XpString> EnumerateSubKeys() const;

  const XpString& GetPath() const { return path_; }
  std::uint32_t GetRoot() const { return root_; }
  std::uint32_t GetAccess() const { return access_; }

 private:
  XpResult Write(const XpString& name, std::uint32_t type, std::vector<std::uint8_t> data);
  bool ReadRaw(const XpString& name, std::uint32_t* type, std::vector<std::uint8_t>* data) const;

  // The key handle: its hive and key id.
  std::shared_ptr<qln::RegistryStore> store_;
  std::int64_t key_ = 0;
  XpString path_;
  std::uint32_t root_ = 0;
  std::uint32_t access_ = 1;
};
