#pragma once

#include <cstdint>
#include <string>

#include "XpDir.h"
#include "XpMountTable.h"

// File system kinds of XpVolume::GetFileSystemType.
constexpr int XP_FS_OTHER = 0;
constexpr int XP_FS_FAT = 1;
constexpr int XP_FS_FAT32 = 2;
constexpr int XP_FS_NTFS = 3;

// Media kinds told by marker files at a volume's root.
constexpr int XP_MEDIA_UNKNOWN = 0;
constexpr int XP_MEDIA_FLASH_MOOR = 1;
constexpr int XP_MEDIA_VORN_CF = 2;
constexpr int XP_MEDIA_BUILT_IN = 3;

// What libblkid tells of a block device (or of a file system image).
struct XpVolumeProbe {
  std::string fsType;   // "vfat", "ext4", ...
  std::string version;  // "FAT12", "FAT16", "FAT32" for FAT
  std::string uuid;
  std::string label;
};
bool XpProbeVolumeDevice(const std::string& device, XpVolumeProbe* probe);
// The volume serial of a probed file system as "%08x": the FAT/exFAT/NTFS serial, else the first
// 8 hexadecimal digits of the UUID; empty when there is none (or it is 0).
std::string XpVolumeSerialText(const XpVolumeProbe& probe);

// The volume holding a path: its root is the mount point (XpPathGetRoot), read from the mount
// table when the object is made.
class XpVolume : public XpDir {
 public:
  explicit XpVolume(const XpString& path);

  // The file system's label, else the mount point's display name.
  XpString GetName() override;
  // The serial, else "VOLUMEID.IND", else the text kept in ".VornVID" (created when missing).
  XpString GetVolumeId();
  bool IsRemovableMedia();
  bool IsRemote();
  bool IsCdRom();
  bool IsWritableOptical();
  int GetFileSystemType();
  int GetMediaKind();
  std::int64_t GetTotalBytes();
  std::int64_t GetUsedBytes();
  std::int64_t GetFreeBytesAvailable();
  std::int64_t GetSizeOnDisk(std::int64_t size);

  const XpMountEntry& GetMount() const { return mount_; }

 private:
  bool IsRemovableDevice();
  bool Probe(XpVolumeProbe* probe);
  XpString IdFromMarkerFile();

  XpMountEntry mount_;
  bool hasMount_ = false;
  std::int64_t clusterSize_ = 0;
};

// The 32-byte model-configuration record "MODELCFG.IND"; loaded when made from a path.
class Xp_MODELCFG_IND_File : public XpFile {
 public:
  Xp_MODELCFG_IND_File() = default;
  explicit Xp_MODELCFG_IND_File(const XpString& path);

  XpResult ResetPath(const XpString& path) override;
  bool IsValid() const { return valid_; }
  std::uint16_t GetValueAt4() const;
  int GetFlag16() const;
  bool IsFlag17Clear() const { return IsGate6Open() && !(record_[17] & 0x80); }
  bool IsFlag18Bit7Clear() const { return IsGate5Open() && !(record_[18] & 0x80); }
  bool IsFlag18Bit6Clear() const { return IsGate5Open() && !(record_[18] & 0x40); }
  bool IsFlag18Bit5Clear() const { return IsGate5Open() && !(record_[18] & 0x20); }
  bool IsFlag19Bit7Clear() const { return IsGate4Open() && !(record_[19] & 0x80); }
  bool IsFlag19Bit6Clear() const { return IsGate4Open() && !(record_[19] & 0x40); }
  bool IsFlag19Bit5Clear() const { return IsGate4Open() && !(record_[19] & 0x20); }
  XpResult Load();
  bool IsVersionAtLeast(int major, int minor) const;
  bool IsGate7Open() const { return IsVersionAtLeast(1, 1) && !(record_[12] & 0x80); }
  bool IsGate6Open() const { return IsVersionAtLeast(1, 1) && !(record_[12] & 0x40); }
  bool IsGate5Open() const { return IsVersionAtLeast(1, 1) && !(record_[12] & 0x20); }
  bool IsGate4Open() const { return IsVersionAtLeast(1, 1) && !(record_[12] & 0x10); }
  XpResult GetLoadResult() const { return loadResult_; }

 private:
  unsigned char record_[32] = {};
  bool valid_ = false;
  XpResult loadResult_ = XP_S_OK;
};

// The 9-byte volume identifier "VOLUMEID.IND"; loaded when made from a path.
class Xp_VOLUMEID_IND_File : public XpFile {
 public:
  Xp_VOLUMEID_IND_File() = default;
  explicit Xp_VOLUMEID_IND_File(const XpString& path);

  XpResult ResetPath(const XpString& path) override;
  bool IsValid() const { return valid_; }
  // 18 lowercase hexadecimal digits, empty unless a load succeeded.
  XpString GetIdString() const { return idString_; }
  XpResult Load();

 private:
  XpString idString_;
  bool valid_ = false;
  XpResult loadResult_ = XP_S_OK;
};

// USB vendor and product ids of a drive: no drive-id library exists on Linux (0x8116).
XpResult XpGetDriveUsbIds(char16_t driveLetter, std::uint32_t* kind, std::uint32_t* id1, std::uint32_t* id2);
