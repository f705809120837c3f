#pragma once

#include <string>

#include "DlgSelectFolder.h"

// The folder rules' facts from this system: the mount table, sysfs and udev, stat and the
// foundation's probes.
class ZovSystemFolderFacts : public IZovFolderFacts {
 public:
  bool IsExistingDirectory(const XpString& path) override;
  bool PathExists(const XpString& path, bool* isDirectory) override;
  bool IsSameFolder(const XpString& a, const XpString& b) override;
  XpString GetVolumeRoot(const XpString& path) override;
  bool IsVolumeRoot(const XpString& path) override;
  std::int32_t GetDriveType(const XpString& path) override;
  int GetMediaKind(const XpString& path) override;
  bool IsRemovableMedia(const XpString& path) override;
  bool IsNetworkPath(const XpString& path) override;
  bool IsOnUsbOrFirewireBus(const XpString& path) override;
  bool IsOwnedByUser(const XpString& path) override;
  bool IsHidden(const XpString& path) override;
  bool IsDirectoryWritable(const XpString& path) override;
  XpString GetSpecialFolderPath(int kind) override;
};

// udev's ID_BUS of a block device ("/dev/sdb1": "usb", "ata", ...); empty when unknown.
std::string ZovBlockDeviceBus(const std::string& device);
