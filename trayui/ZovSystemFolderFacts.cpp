/*
 * Answers questions about folders from file status, mount data and udev. Most methods pass
 * straight to a path or volume helper; the ones with logic of their own compare folder identity,
 * classify the drive, look up the bus and check the owner. Each call asks afresh, as the class
 * keeps no state.
 */
#include "ZovSystemFolderFacts.h"

#include <libudev.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "XpFileUtil.h"
#include "XpPath.h"
#include "XpVolume.h"

namespace {

// An empty path or a failed stat gives false, and info must then not be read. Links are followed.
bool StatOf(const XpString& path, struct stat* info) {
  return !path.IsEmpty() && stat(path.ToUtf8().c_str(), info) == 0;
}

}  // namespace

std::string ZovBlockDeviceBus(const std::string& device) {
  // Mount sources that are not device nodes, such as "tmpfs" or "server:/share", have no bus.
  if (device.compare(0, 5, "/dev/") != 0) return "";
  char resolved[PATH_MAX];
  // udev looks the device up by kernel name, so links are resolved first: a link under
  // /dev/disk/by-uuid that leads to /dev/sdb1 yields "sdb1".
  if (!realpath(device.c_str(), resolved)) return "";
  const std::string name = std::filesystem::path(resolved).filename().string();
  udev* context = udev_new();
  if (!context) return "";
  std::string bus;
  if (udev_device* block = udev_device_new_from_subsystem_sysname(context, "block", name.c_str())) {
    // The value belongs to the udev device, so it is copied before the unref.
    if (const char* value = udev_device_get_property_value(block, "ID_BUS")) bus = value;
    udev_device_unref(block);
  }
  udev_unref(context);
  return bus;
}

bool ZovSystemFolderFacts::IsExistingDirectory(const XpString& path) { return XpIsDirectory(path); }

bool ZovSystemFolderFacts::PathExists(const XpString& path, bool* isDirectory) {
  return XpPathExists(path, isDirectory);
}

bool ZovSystemFolderFacts::IsSameFolder(const XpString& a, const XpString& b) {
  // Equal paths count as the same folder even when nothing exists there.
  if (XpPathsEqual(a, b)) return true;
  struct stat first;
  struct stat second;
  // Device and inode together identify a folder reached by different paths, such as through a
  // link. Testing one side for being a directory is enough, since equal numbers mean the same
  // object.
  return StatOf(a, &first) && StatOf(b, &second) && S_ISDIR(first.st_mode) && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

XpString ZovSystemFolderFacts::GetVolumeRoot(const XpString& path) { return XpPathGetRoot(path); }

bool ZovSystemFolderFacts::IsVolumeRoot(const XpString& path) { return XpPathIsVolumeRoot(path); }

std::int32_t ZovSystemFolderFacts::GetDriveType(const XpString& path) {
  if (XpPathGetRoot(path).IsEmpty()) return ZOV_DRIVE_NO_ROOT_DIR;
  XpVolume volume(path);
  const XpMountEntry& mount = volume.GetMount();
  if (mount.mountPoint.empty()) return ZOV_DRIVE_NO_ROOT_DIR;
  // The first match wins: a remote volume is reported as remote even if it is also removable, and
  // whatever matches nothing counts as fixed.
  if (volume.IsCdRom()) return ZOV_DRIVE_CDROM;
  if (volume.IsRemote()) return ZOV_DRIVE_REMOTE;
  if (volume.IsRemovableMedia()) return ZOV_DRIVE_REMOVABLE;
  if (mount.fsType == "tmpfs" || mount.fsType == "ramfs") return ZOV_DRIVE_RAMDISK;
  return ZOV_DRIVE_FIXED;
}

int ZovSystemFolderFacts::GetMediaKind(const XpString& path) { return XpVolume(path).GetMediaKind(); }

bool ZovSystemFolderFacts::IsRemovableMedia(const XpString& path) { return XpVolume(path).IsRemovableMedia(); }

bool ZovSystemFolderFacts::IsNetworkPath(const XpString& path) { return XpVolume(path).IsRemote(); }

bool ZovSystemFolderFacts::IsOnUsbOrFirewireBus(const XpString& path) {
  XpVolume volume(path);
  const std::string bus = ZovBlockDeviceBus(volume.GetMount().source);
  // An unknown bus is an empty string and so gives false.
  return bus == "usb" || bus == "ieee1394";
}

bool ZovSystemFolderFacts::IsOwnedByUser(const XpString& path) {
  struct stat info;
  // Compares with the effective user, and a path that cannot be examined counts as not owned.
  return StatOf(path, &info) && info.st_uid == geteuid();
}

bool ZovSystemFolderFacts::IsHidden(const XpString& path) { return XpIsHidden(path); }

bool ZovSystemFolderFacts::IsDirectoryWritable(const XpString& path) { return XpIsDirectoryWritable(path); }

XpString ZovSystemFolderFacts::GetSpecialFolderPath(int kind) { return XpGetSpecialFolderPath(kind); }
