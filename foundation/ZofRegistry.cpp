/*
 * Builds registry key paths and opens them as shared pointers. Each opener puts a path together
 * and goes through Create, which tries Open on a new object and hands it out only on success, so
 * callers test the pointer instead of a result code. The USB look-up chains these steps: device
 * path, key path, opened key, string value, with an empty string when the path has no ids or the
 * key does not open.
 */
#include "ZofRegistry.h"

#include <boost/regex.hpp>
#include <string>

namespace {

constexpr const char16_t* kAutoplayHandlersPath =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\AutoplayHandlers\\"
    u"UserChosenExecuteHandlers";

}  // namespace

XpSharedPtr<ZofRegistry> ZofRegistry::Create(const XpString& path, std::uint32_t root, std::uint32_t access) {
  XpSharedPtr<ZofRegistry> key(new ZofRegistry());
  // Only XP_S_OK counts as opened; on any other result the local pointer lets go of the new
  // object.
  if (key->Open(path, root, access) != XP_S_OK) return XpSharedPtr<ZofRegistry>();
  return key;
}

ZofRegistry::~ZofRegistry() = default;

XpResult ZofRegistry::Open(const XpString& path, std::uint32_t root, std::uint32_t access) {
  return XpRegistry::Open(path, root, access);
}

XpString ZofBuildRegistryPath(const XpString& product, const XpString& subkey) {
  XpString path = XpString(u"Software\\Vorn\\") + product;
  // The separator comes only with a subkey: product "Abc" gives "Software\Vorn\Abc", and subkey
  // "Ui" makes it "Software\Vorn\Abc\Ui".
  if (!subkey.IsEmpty()) path = path + u"\\" + subkey;
  return path;
}

XpSharedPtr<ZofRegistry> ZofOpenUserKeyReadWrite(const XpString& product, const XpString& subkey) {
  return ZofRegistry::Create(ZofBuildRegistryPath(product, subkey), XpRegistry::kRootCurrentUser, 3);
}

XpSharedPtr<ZofRegistry> ZofOpenUserKeyReadOnly(const XpString& product, const XpString& subkey) {
  return ZofRegistry::Create(ZofBuildRegistryPath(product, subkey), XpRegistry::kRootCurrentUser, 1);
}

XpSharedPtr<ZofRegistry> ZofOpenMachineKeyReadOnly(const XpString& product, const XpString& subkey) {
  return ZofRegistry::Create(ZofBuildRegistryPath(product, subkey), XpRegistry::kRootLocalMachine, 1);
}

XpSharedPtr<ZofRegistry> ZofOpenAutoplayHandlersKey(const XpString& subkey) {
  XpString path(kAutoplayHandlersPath);
  if (!subkey.IsEmpty()) path = path + u"\\" + subkey;
  return ZofRegistry::Create(path, XpRegistry::kRootCurrentUser, 3);
}

XpString ZofDeviceParametersKeyPath(const XpString& devicePath) {
  // Compiled once; a compiled expression is safe to read from several threads afterwards.
  static const boost::regex pattern("(VID_[0-9A-Za-z]+&PID_[0-9A-Za-z]+)#([0-9A-Za-z]+)",
                                    boost::regex::perl | boost::regex::icase);
  std::string narrow = devicePath.ToUtf8();
  boost::smatch match;
  if (!boost::regex_search(narrow, match, pattern)) return XpString();
  // The search may match anywhere and keeps the path's own case: "x#vid_12&pid_34#A5#y" gives
  // "SYSTEM\CurrentControlSet\Enum\USB\vid_12&pid_34\A5\Device Parameters". The second group ends
  // at the first character that is neither a letter nor a digit.
  std::string path =
      "SYSTEM\\CurrentControlSet\\Enum\\USB\\" + match[1].str() + "\\" + match[2].str() + "\\Device Parameters";
  return XpNarrowToWide(XpStringA(path.c_str()));
}

XpString ZofReadDeviceAutoPlayInterface(const XpString& devicePath) {
  XpString path = ZofDeviceParametersKeyPath(devicePath);
  if (path.IsEmpty()) return XpString();
  auto key = ZofRegistry::Create(path, XpRegistry::kRootLocalMachine, 1);
  if (!key) return XpString();
  return key->ReadString(u"PortableDeviceNameSpaceAutoPlayInterface", XpString());
}
