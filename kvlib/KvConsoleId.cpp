/*
 * Builds a 64-digit hexadecimal identifier from two four-word blocks, one taken from a network
 * adapter's address and one from a hash of the machine id. FormatConsoleId pulls its inputs
 * through the callbacks in ConsoleIdSources, so /sys/class/net, blkid and the machine id are read
 * only when the callbacks installed by SystemConsoleIdSources run. If no adapter qualifies, the
 * root file system's serial takes the address's place, and if that cannot be read either, the
 * address bytes stay zero and formatting goes on. A missing account block, in contrast, ends the
 * call with an error.
 */
#include "KvConsoleId.h"

#include <blkid/blkid.h>
#include <sys/stat.h>
#include <systemd/sd-id128.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace KvLib {

namespace {

constexpr unsigned kArpEthernet = 1;  // wired and wireless adapters alike
constexpr unsigned kArpIeee1394 = 24;
// GetSidBlock skips the first entry, so four entries fill at most three of its words.
constexpr size_t kMaxSubAuthorities = 4;

// Fixed key of the application-specific machine hash; changing it changes every identifier.
constexpr sd_id128_t kMachineHashKey = SD_ID128_MAKE(5c, 3e, 91, 0a, 7d, 24, 4f, b6, 8e, 13, c2, 6a, 0f, d7, 58, 21);

// A missing or unreadable file gives an empty string, which the numeric conversions in
// ReadAdapterRows reject by throwing and ParseHardwareAddress turns into an empty list.
std::string ReadFirstLine(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// Reads hex pairs separated by single colons: "00:1a:2b" gives 00, 1A, 2B. Malformed text gives an
// empty list, never a partial one. The length is not judged here; FindAdapterMac does that.
std::vector<uint8_t> ParseHardwareAddress(const std::string& text) {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  while (pos < text.size()) {
    if (pos + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[pos])) ||
        !std::isxdigit(static_cast<unsigned char>(text[pos + 1])))
      return {};
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(pos, 2), nullptr, 16)));
    pos += 2;
    if (pos < text.size()) {
      if (text[pos] != ':') return {};
      ++pos;
    }
  }
  return bytes;
}

// Falls back to the path as given, so ProbeVolume always has something to compare.
std::string ResolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// The source device of the file system mounted at "/", as /proc/self/mountinfo names it.
std::string RootDeviceFromMountInfo() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line, device;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, mountPoint;
    if (!(fields >> id >> parent >> numbers >> root >> mountPoint) || mountPoint != "/") continue;
    // The number of optional fields before the separator varies, so type and source are found from
    // " - " and not by counting. "29 1 259:2 / / rw shared:1 - ext4 /dev/sda2 rw" yields
    // "/dev/sda2".
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fsType, source;
    if (tail >> fsType >> source) device = source;  // the last mount on "/" is the visible one
  }
  // Sources such as "overlay" or "tmpfs" are no device paths; the empty result sends RootDevice on
  // to the device number.
  return device.rfind("/dev/", 0) == 0 ? device : "";
}

std::string RootDevice() {
  std::string device = RootDeviceFromMountInfo();
  if (!device.empty()) return device;
  struct stat info {};
  if (stat("/", &info) != 0) return "";
  // blkid allocates the name and the caller must free it.
  if (char* name = blkid_devno_to_devname(info.st_dev)) {
    device = name;
    std::free(name);
  }
  return device;
}

struct ProbedVolume {
  std::string uuid;
  std::string fsType;
};

// The value belongs to the probe, so it is copied before ProbeVolume frees the probe. strnlen
// drops a terminator that the reported length may include.
std::string ProbeValue(blkid_probe probe, const char* name) {
  const char* value = nullptr;
  size_t length = 0;
  if (blkid_probe_lookup_value(probe, name, &value, &length) != 0 || !value) return "";
  return std::string(value, strnlen(value, length));
}

std::string CacheValue(blkid_cache cache, const char* name, const std::string& device) {
  std::string text;
  if (char* value = blkid_get_tag_value(cache, name, device.c_str())) {
    text = value;
    std::free(value);
  }
  return text;
}

// The device itself when readable, else blkid's cache, else the udev links.
std::optional<ProbedVolume> ProbeVolume(const std::string& device) {
  ProbedVolume volume;
  if (blkid_probe probe = blkid_new_probe_from_filename(device.c_str())) {
    blkid_probe_enable_superblocks(probe, 1);
    // Type and UUID must be requested before probing, or the lookups below would not find them.
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID);
    // Only 0 means one definite result; nothing found, an ambiguous signature and an error all
    // leave the volume empty and lead on to the cache.
    if (blkid_do_safeprobe(probe) == 0) {
      volume.uuid = ProbeValue(probe, "UUID");
      volume.fsType = ProbeValue(probe, "TYPE");
    }
    blkid_free_probe(probe);
    if (!volume.uuid.empty()) return volume;
  }
  blkid_cache cache = nullptr;
  if (blkid_get_cache(&cache, nullptr) == 0) {
    volume.uuid = CacheValue(cache, "UUID", device);
    volume.fsType = CacheValue(cache, "TYPE", device);
    blkid_put_cache(cache);
    if (!volume.uuid.empty()) return volume;
  }
  std::error_code error;
  const std::string target = ResolvedPath(device);
  // With the error code overload, a missing folder gives an empty loop instead of an exception.
  for (const auto& link : std::filesystem::directory_iterator("/dev/disk/by-uuid", error)) {
    // The links are named after the UUID. Both sides are resolved, so a device known by another
    // link, such as a /dev/mapper name, still matches.
    if (ResolvedPath(link.path().string()) == target) return ProbedVolume{link.path().filename().string(), ""};
  }
  return std::nullopt;
}

std::optional<uint32_t> RootVolumeSerial() {
  const std::string device = RootDevice();
  if (device.empty()) return std::nullopt;
  const std::optional<ProbedVolume> volume = ProbeVolume(device);
  if (!volume) return std::nullopt;
  return VolumeSerialFromUuid(volume->uuid, volume->fsType);
}

// Writes exactly 16 digits, highest first, with leading zeros kept; four calls therefore make the
// 64 digits that callers test for.
void AppendHex16(std::u16string& text, uint64_t value) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xF];
}

// The cast must come before the shift, since a 32-bit value cannot be shifted by 32.
uint64_t Pair(uint32_t high, uint32_t low) { return (static_cast<uint64_t>(high) << 32) | low; }

}  // namespace

std::optional<uint32_t> VolumeSerialFromUuid(const std::string& uuid, const std::string& fsType) {
  std::string digits;
  // Dashes fall away, so the FAT form "1A2B-3C4D" becomes 0x1A2B3C4D.
  for (char c : uuid)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() < 8) return std::nullopt;
  // NTFS keeps a 64-bit serial; the 32-bit one is its low half.
  const std::string serial = fsType == "ntfs" && digits.size() == 16 ? digits.substr(8) : digits.substr(0, 8);
  const uint32_t value = static_cast<uint32_t>(std::stoul(serial, nullptr, 16));
  if (value == 0) return std::nullopt;
  return value;
}

std::vector<AdapterRow> ReadAdapterRows(const std::string& sysNetDir) {
  std::vector<AdapterRow> rows;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(sysNetDir, error)) {
    const std::filesystem::path dir = entry.path();
    AdapterRow row;
    row.name = dir.filename().string();
    try {
      // A plain file in the folder, such as bonding_masters, has no ifindex below it; the empty
      // string makes stoi throw and the entry is skipped.
      row.index = std::stoi(ReadFirstLine(dir / "ifindex"));
      row.type = static_cast<unsigned>(std::stoul(ReadFirstLine(dir / "type")));
    } catch (const std::exception&) {
      continue;  // not an interface folder
    }
    std::error_code linkError;
    row.physical = std::filesystem::exists(dir / "device", linkError);
    row.operState = ReadFirstLine(dir / "operstate");
    row.address = ParseHardwareAddress(ReadFirstLine(dir / "address"));
    rows.push_back(std::move(row));
  }
  // Directory order is unspecified. Sorting keeps FindAdapterMac's choice, and so the identifier,
  // the same while the interface indexes are unchanged.
  std::sort(rows.begin(), rows.end(), [](const AdapterRow& a, const AdapterRow& b) { return a.index < b.index; });
  return rows;
}

int FindAdapterMac(const std::vector<AdapterRow>& rows, uint8_t mac[6]) {
  for (const AdapterRow& row : rows) {
    if (!row.physical || (row.type != kArpEthernet && row.type != kArpIeee1394)) continue;
    // The size test also protects the copy below, which writes as many bytes as the address holds
    // into a six-byte array.
    if (row.operState != "up" || row.address.size() != 6) continue;
    std::copy(row.address.begin(), row.address.end(), mac);
    return 0;
  }
  return 1;
}

int GetVolumeSerial(const ConsoleIdSources& sources, uint8_t mac[6]) {
  std::fill(mac, mac + 6, 0);
  const std::optional<uint32_t> serial = sources.volumeSerial ? sources.volumeSerial() : std::nullopt;
  if (!serial) return -1;
  // Serial 0x1A2B3C4D gives 4D 3C 2B 1A; bytes 4 and 5 stay 0 from the fill.
  for (int i = 0; i < 4; ++i) mac[i] = static_cast<uint8_t>(*serial >> (8 * i));
  return 0;
}

int GetMacBlock(const ConsoleIdSources& sources, uint32_t block[4]) {
  uint8_t m[6] = {};
  const std::vector<AdapterRow> rows = sources.adapters ? sources.adapters() : std::vector<AdapterRow>{};
  // The result can be ignored because a failed GetVolumeSerial leaves six zero bytes, which are
  // packed like an address.
  if (FindAdapterMac(rows, m) != 0) GetVolumeSerial(sources, m);
  block[0] = 0x00400002;
  block[1] = 0x00000001;
  // Address 00:11:22:33:44:55 gives 0x22334455 here and 0x88000011 in the next word.
  block[2] = (uint32_t{m[2]} << 24) | (uint32_t{m[3]} << 16) | (uint32_t{m[4]} << 8) | m[5];
  block[3] = 0x88000000u | (uint32_t{m[0]} << 8) | m[1];
  return 0;
}

int GetSidBlock(const std::vector<uint32_t>& subAuthorities, uint32_t block[4]) {
  const size_t count = subAuthorities.size();
  // This limit keeps the index i - 1 below at 2 or less, inside words.
  if (count > kMaxSubAuthorities) return -1;
  uint32_t words[4] = {};
  // A1 .. A(c-1); with no sub-authority at all there is nothing to copy.
  for (size_t i = 1; i < count; ++i) words[i - 1] = subAuthorities[i];
  // The order is not that of the input: {21, A1, A2, A3} becomes {A2, A1, 0, A3}. Absent
  // sub-authorities count as 0.
  block[0] = words[1];
  block[1] = words[0];
  block[2] = 0;
  block[3] = words[2];
  return 0;
}

int GetSidBlock(const ConsoleIdSources& sources, uint32_t block[4]) {
  const std::optional<std::vector<uint32_t>> subAuthorities =
      sources.subAuthorities ? sources.subAuthorities() : std::nullopt;
  if (!subAuthorities) return -1;
  return GetSidBlock(*subAuthorities, block);
}

bool LookupComputerSid(std::vector<uint32_t>& subAuthorities) {
  sd_id128_t hash;
  if (sd_id128_get_machine_app_specific(kMachineHashKey, &hash) < 0) return false;
  // The 21 only fills position A0, which GetSidBlock skips.
  subAuthorities = {21};
  for (int word = 0; word < 3; ++word) {
    // Takes the first 12 of the hash's 16 bytes as three words, most significant byte first: 01 02
    // 03 04 becomes 0x01020304.
    const uint8_t* b = hash.bytes + 4 * word;
    subAuthorities.push_back((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
  }
  return true;
}

ConsoleIdSources SystemConsoleIdSources(const std::string& sysNetDir) {
  ConsoleIdSources sources;
  // The folder name is captured by value because the callback outlives this call's parameter.
  sources.adapters = [sysNetDir] { return ReadAdapterRows(sysNetDir); };
  sources.volumeSerial = [] { return RootVolumeSerial(); };
  sources.subAuthorities = []() -> std::optional<std::vector<uint32_t>> {
    std::vector<uint32_t> subAuthorities;
    if (!LookupComputerSid(subAuthorities)) return std::nullopt;
    return subAuthorities;
  };
  return sources;
}

int FormatConsoleId(uint32_t sizeBytes, char16_t* buffer, const ConsoleIdSources& sources) {
  if (!buffer || sizeBytes == 0) return -22;
  // Counts UTF-16 units; an odd last byte is dropped. The full text needs 65 units, or 130 bytes.
  const size_t capacity = sizeBytes / 2;
  uint32_t mac[4], sid[4];
  GetMacBlock(sources, mac);
  if (const int result = GetSidBlock(sources, sid); result != 0) return result;
  std::u16string text;
  // The second word of each pair is printed first, so the text starts with "0000000100400002".
  AppendHex16(text, Pair(mac[1], mac[0]));
  AppendHex16(text, Pair(mac[3], mac[2]));
  AppendHex16(text, Pair(sid[1], sid[0]));
  AppendHex16(text, Pair(sid[3], sid[2]));
  // Must come before the cut below, where capacity - 1 would wrap around.
  if (capacity == 0) return -80;  // a one-byte buffer cannot even hold the terminator
  if (text.size() + 1 > capacity) {
    std::copy_n(text.begin(), capacity - 1, buffer);
    buffer[capacity - 1] = u'\0';
    return -80;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = u'\0';
  return static_cast<int>(text.size());
}

int FormatConsoleId(uint32_t sizeBytes, char16_t* buffer) {
  return FormatConsoleId(sizeBytes, buffer, SystemConsoleIdSources());
}

}  // namespace KvLib
