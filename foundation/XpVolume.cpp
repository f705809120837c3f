/*
 * Describes the volume that holds a path: its name, identifier, kind, file system and sizes. The
 * constructor finds the mount entry once, and the type and device queries work from that entry,
 * while sizes come from statvfs and media kinds from marker files at the root. Device details come
 * from libblkid or, when that gives no result, from the udev links. GetVolumeId may write to the
 * volume, because it creates a marker file when no other identifier exists. The two record classes
 * at the end load fixed-size marker files and keep the outcome for their getters.
 */
#include "XpVolume.h"

#include <blkid/blkid.h>
#include <sys/random.h>
#include <sys/statvfs.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "XpFileUtil.h"
#include "XpPath.h"
#include "XpTextConv.h"

namespace {

// ".VornVID" holds the identifier text padded with zero bytes to this size.
constexpr size_t kVolumeIdFileSize = 128;
// Used by GetSizeOnDisk when statvfs gives no block size.
constexpr std::int64_t kDefaultClusterSize = 4096;

// Follows links to the real device node, so that two names of one device compare equal. A path
// that cannot be resolved is returned as it is.
std::string ResolvedDevice(const std::string& device) {
  char resolved[PATH_MAX];
  return realpath(device.c_str(), resolved) ? std::string(resolved) : device;
}

// The udev links (/dev/disk/by-uuid, by-label) name a device without needing to read it.
std::string NameFromDiskLinks(const std::string& device, const char* folder) {
  // With an error code, a folder that cannot be opened gives an empty iteration instead of an
  // exception, and the result is "".
  std::error_code error;
  const std::string target = ResolvedDevice(device);
  for (const auto& link : std::filesystem::directory_iterator(std::string("/dev/disk/") + folder, error)) {
    if (ResolvedDevice(link.path().string()) == target) return link.path().filename().string();
  }
  return "";
}

std::string LookupTag(blkid_probe probe, const char* name) {
  const char* value = nullptr;
  size_t length = 0;
  if (blkid_probe_lookup_value(probe, name, &value, &length) != 0 || !value) return "";
  // Cuts at a zero byte within the given length, so no terminator ends up in the string.
  return std::string(value, strnlen(value, length));
}

std::string NewGuidText() {
  unsigned char b[16] = {};
  size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop continues until all 16 are
  // there. On failure the empty result tells IdFromMarkerFile to give up on its new file.
  while (filled < sizeof(b)) {
    const ssize_t got = getrandom(b + filled, sizeof(b) - filled, 0);
    if (got <= 0) return "";
    filled += static_cast<size_t>(got);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[40];
  std::snprintf(text, sizeof(text), "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

bool ReadSysfsFlag(const std::string& path) {
  std::ifstream file(path);
  int value = 0;
  // A file that is missing or holds no number counts as false.
  return file >> value && value == 1;
}

}  // namespace

bool XpProbeVolumeDevice(const std::string& device, XpVolumeProbe* probe) {
  // Mount sources such as "tmpfs" name no device and are refused here.
  if (device.empty() || device[0] != '/') return false;
  bool found = false;
  if (blkid_probe handle = blkid_new_probe_from_filename(device.c_str())) {
    blkid_probe_enable_superblocks(handle, 1);
    blkid_probe_set_superblocks_flags(
        handle, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_VERSION);
    // Zero means one unambiguous result. Finding nothing, finding conflicting signatures and
    // errors all lead to the links below.
    if (blkid_do_safeprobe(handle) == 0) {
      probe->fsType = LookupTag(handle, "TYPE");
      probe->version = LookupTag(handle, "VERSION");
      probe->uuid = LookupTag(handle, "UUID");
      probe->label = LookupTag(handle, "LABEL");
      found = true;
    }
    blkid_free_probe(handle);
  }
  if (!found) {
    // Without read access to the device, the udev links still tell the UUID and label.
    probe->uuid = NameFromDiskLinks(device, "by-uuid");
    probe->label = NameFromDiskLinks(device, "by-label");
    // The UUID alone decides: a label found without one is stored, but the call still returns
    // false.
    found = !probe->uuid.empty();
  }
  return found;
}

// Punctuation is dropped and letters are lowered, so the FAT UUID "1234-ABCD" becomes "1234abcd".
std::string XpVolumeSerialText(const XpVolumeProbe& probe) {
  std::string digits;
  for (char c : probe.uuid)
    if (std::isxdigit(static_cast<unsigned char>(c)))
      digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (digits.size() < 8) return "";
  // NTFS keeps a 64-bit serial; the 32-bit one is its low half.
  const std::string serial = probe.fsType == "ntfs" && digits.size() == 16 ? digits.substr(8) : digits.substr(0, 8);
  return serial == "00000000" ? "" : serial;
}

XpVolume::XpVolume(const XpString& path) : XpDir(XpPathGetRoot(path)) {
  hasMount_ = XpFindMount(XpPathToNative(path_), &mount_);
}

// Nothing is cached, so each call probes the device again.
bool XpVolume::Probe(XpVolumeProbe* probe) { return hasMount_ && XpProbeVolumeDevice(mount_.source, probe); }

XpString XpVolume::GetName() {
  XpVolumeProbe probe;
  if (Probe(&probe) && !probe.label.empty()) return XpStringFromUtf8StdString(probe.label);
  return XpPathGetDisplayName(path_);
}

XpString XpVolume::GetVolumeId() {
  XpVolumeProbe probe;
  if (Probe(&probe)) {
    const std::string serial = XpVolumeSerialText(probe);
    if (!serial.empty()) return XpStringFromUtf8StdString(serial);
  }
  // A marker planted as a link would make the identifier out of some other file's bytes.
  const XpString volumeIdPath = XpPathCombine(path_, u"VOLUMEID.IND");
  if (!XpIsSymbolicLink(volumeIdPath)) {
    Xp_VOLUMEID_IND_File marker(volumeIdPath);
    if (!marker.GetIdString().IsEmpty()) return marker.GetIdString();
  }
  return IdFromMarkerFile();
}

XpString XpVolume::IdFromMarkerFile() {
  if (path_.IsEmpty()) return XpString();
  const XpString markerPath = XpPathCombine(path_, u".VornVID");
  // The extra byte stays zero, so the text is terminated even when the file fills all 128 bytes.
  char buffer[kVolumeIdFileSize + 1] = {};
  XpFile marker(markerPath);
  if (XpPathExists(markerPath)) {
    // An existing identifier is only ever read: a volume keeps its identity even while the
    // file cannot be read (or is a link, which is not read at all).
    if (!XpIsSymbolicLink(markerPath) && marker.Open(XP_FILE_READ, XP_FILE_SHARE_READ) == XP_S_OK) {
      std::uint64_t got = 0;
      marker.Read(buffer, kVolumeIdFileSize, &got);
      marker.Close();
    }
  } else if (XpCreateNewFile(markerPath) == XP_S_OK) {
    const std::string guid = NewGuidText();
    std::memcpy(buffer, guid.data(), std::min(guid.size(), kVolumeIdFileSize));
    XpResult result = marker.Open(XP_FILE_WRITE, XP_FILE_SHARE_READ);
    if (result == XP_S_OK) {
      // Clearing the buffer carries the write failure to the check below, since result is
      // overwritten by Close.
      if (marker.Write(buffer, kVolumeIdFileSize, nullptr) != XP_S_OK) std::memset(buffer, 0, sizeof(buffer));
      result = marker.Close();
    }
    if (result != XP_S_OK || buffer[0] == 0) {
      std::memset(buffer, 0, sizeof(buffer));
      // A file left without a valid identifier would only be read by later calls and never
      // replaced. Deleting it lets the next call try again.
      XpDeleteFile(markerPath);
    } else {
      XpSetHidden(markerPath);
    }
  }
  return XpStringFromUtf8StdString(std::string(buffer, strnlen(buffer, kVolumeIdFileSize)));
}

bool XpVolume::IsRemovableDevice() {
  if (!hasMount_ || mount_.source.compare(0, 5, "/dev/") != 0) return false;
  const std::string name = std::filesystem::path(ResolvedDevice(mount_.source)).filename().string();
  // This path is a link into the device tree, and ".." is resolved after following it. For the
  // partition sdb1 it therefore leads to the folder of sdb.
  const std::string block = "/sys/class/block/" + name;
  // A partition's flag sits on its whole disk.
  return ReadSysfsFlag(block + "/removable") || ReadSysfsFlag(block + "/../removable");
}

bool XpVolume::IsRemote() { return hasMount_ && XpIsNetworkFileSystemType(mount_.fsType); }

bool XpVolume::IsCdRom() {
  if (!hasMount_) return false;
  if (mount_.fsType == "iso9660" || mount_.fsType == "udf") return true;
  const std::string name = std::filesystem::path(ResolvedDevice(mount_.source)).filename().string();
  // Optical drives are named sr0, sr1 and so on, which covers discs with other file systems.
  return mount_.source.compare(0, 5, "/dev/") == 0 && name.compare(0, 2, "sr") == 0;
}

bool XpVolume::IsRemovableMedia() {
  const bool fixed = hasMount_ && !IsRemote() && !IsCdRom() && !IsRemovableDevice();
  // A path without a mount entry also ends here and counts as removable.
  if (!fixed) return true;
  // A disk that looks fixed still counts as removable if it carries this marker and is FAT12 or
  // FAT16; FAT32 does not qualify.
  return XpIsExistingFile(XpPathCombine(path_, u"FLSHMOOR.IND")) && GetFileSystemType() == XP_FS_FAT;
}

bool XpVolume::IsWritableOptical() {
  struct statvfs info;
  return IsCdRom() && statvfs(XpPathToNative(path_).c_str(), &info) == 0 && !(info.f_flag & ST_RDONLY);
}

int XpVolume::GetFileSystemType() {
  if (!hasMount_) return XP_FS_OTHER;
  XpVolumeProbe probe;
  const bool probed = Probe(&probe);
  if (XpIsFatFileSystemType(mount_.fsType)) {
    if (probed && (probe.version == "FAT12" || probe.version == "FAT16")) return XP_FS_FAT;
    // Also the answer when the probe fails, because the mount type alone does not tell the FAT
    // widths apart.
    return XP_FS_FAT32;
  }
  // The probe is needed for NTFS mounted through FUSE, where the mount table may show only
  // "fuseblk".
  if (mount_.fsType == "ntfs" || mount_.fsType == "ntfs3" || (probed && probe.fsType == "ntfs")) return XP_FS_NTFS;
  return XP_FS_OTHER;
}

// The order decides when several markers are present: BLTINMEM.IND wins over FLSHMOOR.IND, and
// MODELCFG.IND counts only when no other marker matched.
int XpVolume::GetMediaKind() {
  auto file = [this](const char16_t* name) { return XpPathCombine(path_, XpString(name)); };
  if (XpIsExistingFile(file(u"BLTINMEM.IND"))) return XP_MEDIA_BUILT_IN;
  {
    XpFile sysref(file(u"DATA/sysref"));
    if (sysref.Open(XP_FILE_READ, XP_FILE_SHARE_READ) == XP_S_OK) {
      char head[5] = {};
      std::uint64_t got = 0;
      const XpResult result = sysref.Read(head, sizeof(head), &got);
      sysref.Close();
      // The count must be checked too, as a shorter file can be read without an error.
      if (result == XP_S_OK && got == 5 && std::memcmp(head, "Flash", 5) == 0) return XP_MEDIA_BUILT_IN;
    }
  }
  if (XpIsExistingFile(file(u"FLSHMOOR.IND"))) return XP_MEDIA_FLASH_MOOR;
  if (XpIsExistingFile(file(u"VORNCF.IND"))) return XP_MEDIA_VORN_CF;
  if (Xp_MODELCFG_IND_File(file(u"MODELCFG.IND")).IsValid()) return XP_MEDIA_BUILT_IN;
  return XP_MEDIA_UNKNOWN;
}

std::int64_t XpVolume::GetTotalBytes() {
  struct statvfs info;
  if (statvfs(XpPathToNative(path_).c_str(), &info) != 0) return -1;
  // f_blocks is counted in units of f_frsize, not f_bsize.
  return static_cast<std::int64_t>(info.f_blocks) * static_cast<std::int64_t>(info.f_frsize);
}

std::int64_t XpVolume::GetUsedBytes() {
  struct statvfs info;
  if (statvfs(XpPathToNative(path_).c_str(), &info) != 0) return -1;
  return static_cast<std::int64_t>(info.f_blocks - info.f_bfree) * static_cast<std::int64_t>(info.f_frsize);
}

std::int64_t XpVolume::GetFreeBytesAvailable() {
  struct statvfs info;
  if (statvfs(XpPathToNative(path_).c_str(), &info) != 0) return -1;
  // f_bavail leaves out blocks reserved for privileged users, so used and available bytes can add
  // up to less than the total.
  return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

std::int64_t XpVolume::GetSizeOnDisk(std::int64_t size) {
  // Zero means not determined yet; the first call keeps the size for the life of the object.
  if (clusterSize_ == 0) {
    clusterSize_ = kDefaultClusterSize;
    struct statvfs info;
    // The block size of a FAT file system is its cluster size.
    if (!path_.IsEmpty() && statvfs(XpPathToNative(path_).c_str(), &info) == 0 && info.f_bsize > 0)
      clusterSize_ = static_cast<std::int64_t>(info.f_bsize);
  }
  if (size <= 0) return 0;
  // Rounds up to whole clusters: 5000 bytes at 4096 give 1 + 1 clusters, so 8192. Dividing first
  // avoids the overflow that adding to a huge size could cause.
  const std::int64_t clusters = size / clusterSize_ + (size % clusterSize_ ? 1 : 0);
  return clusters * clusterSize_;
}

Xp_MODELCFG_IND_File::Xp_MODELCFG_IND_File(const XpString& path) : XpFile(path) { Load(); }

XpResult Xp_MODELCFG_IND_File::ResetPath(const XpString& path) {
  // The old file must be closed before the path changes, since Load opens the new one.
  if (IsOpen()) Close();
  SetPath(path);
  return Load();
}

std::uint16_t Xp_MODELCFG_IND_File::GetValueAt4() const {
  // Low byte first: 0x34 0x12 reads as 0x1234. An invalid record gives 0.
  return valid_ ? static_cast<std::uint16_t>(record_[4] | (record_[5] << 8)) : 0;
}

// Three results: 2 while the gate is closed, otherwise the top bit of byte 16 as 1 or 0.
int Xp_MODELCFG_IND_File::GetFlag16() const { return IsGate7Open() ? ((record_[16] & 0x80) ? 1 : 0) : 2; }

bool Xp_MODELCFG_IND_File::IsVersionAtLeast(int major, int minor) const {
  // The minor number counts only for equal majors, so 2.0 passes a check for 1.1 and 1.0 does not.
  // After a failed open the record is all zeros, which reads as 0.0 and keeps every gate closed.
  if (record_[2] != major) return record_[2] > major;
  return record_[3] >= minor;
}

XpResult Xp_MODELCFG_IND_File::Load() {
  valid_ = false;
  std::memset(record_, 0, sizeof(record_));
  loadResult_ = Open(XP_FILE_READ, XP_FILE_SHARE_READ);
  if (loadResult_ != XP_S_OK) return loadResult_;
  std::uint64_t got = 0;
  const XpResult read = Read(record_, sizeof(record_), &got);
  // A short file or a wrong signature makes the record invalid although the load result stays
  // XP_S_OK, so callers need IsValid as well.
  valid_ = read == XP_S_OK && got == sizeof(record_) && record_[0] == 'S' && record_[1] == 'M';
  loadResult_ = read;
  const XpResult closed = Close();
  // A close error is reported only after a good read; otherwise the earlier read error is kept.
  if (closed != XP_S_OK && read == XP_S_OK) {
    loadResult_ = closed;
    valid_ = false;
  }
  return loadResult_;
}

Xp_VOLUMEID_IND_File::Xp_VOLUMEID_IND_File(const XpString& path) : XpFile(path) { Load(); }

XpResult Xp_VOLUMEID_IND_File::ResetPath(const XpString& path) {
  if (IsOpen()) Close();
  SetPath(path);
  return Load();
}

XpResult Xp_VOLUMEID_IND_File::Load() {
  valid_ = false;
  idString_ = XpString();
  loadResult_ = Open(XP_FILE_READ, XP_FILE_SHARE_READ);
  if (loadResult_ != XP_S_OK) return loadResult_;
  unsigned char bytes[9] = {};
  loadResult_ = Read(bytes, sizeof(bytes), nullptr);
  if (loadResult_ == XP_S_OK) {
    XpString text;
    // Each byte is written as two separate digits, high half first, so 0x0A gives "0a" and nine
    // bytes give 18 digits.
    for (unsigned char b : bytes) text.AppendFormat(u"%01x%01x", b >> 4, b & 0x0F);
    idString_ = text;
    valid_ = true;
  }
  const XpResult closed = Close();
  if (closed != XP_S_OK && loadResult_ == XP_S_OK) {
    loadResult_ = closed;
    valid_ = false;
    // Cleared again because GetVolumeId tests only whether the text is empty, not IsValid.
    idString_ = XpString();
  }
  return loadResult_;
}

// The output parameters are left untouched, so callers must check the result before reading them.
XpResult XpGetDriveUsbIds(char16_t, std::uint32_t*, std::uint32_t*, std::uint32_t*) { return XP_E_FS_NOT_SUPPORTED; }
