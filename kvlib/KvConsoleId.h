#pragma once

// The PC identifier: 64 lower-case hexadecimal digits made of the first working network
// adapter's hardware address (or the root file system's serial) and three machine words.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace KvLib {

// One network interface as /sys/class/net shows it.
struct AdapterRow {
  int index = 0;  // ifindex
  std::string name;
  bool physical = false;  // has a "device" link
  unsigned type = 0;      // ARPHRD_*: 1 Ethernet (wired or wireless), 24 IEEE 1394, 772 loopback...
  std::string operState;  // "up", "down", "unknown"...
  std::vector<uint8_t> address;
};

// Where the identifier's inputs come from; tests replace each one.
struct ConsoleIdSources {
  std::function<std::vector<AdapterRow>()> adapters;
  // The 32-bit serial of the file system holding "/", if one can be read.
  std::function<std::optional<uint32_t>()> volumeSerial;
  // The account's sub-authorities A0, A1, ... (A0 is not used); nullopt when there is no account.
  std::function<std::optional<std::vector<uint32_t>>()> subAuthorities;
};

// The machine's own inputs; the network interfaces are read below sysNetDir.
ConsoleIdSources SystemConsoleIdSources(const std::string& sysNetDir = "/sys/class/net");

// Interfaces below sysNetDir in index order.
std::vector<AdapterRow> ReadAdapterRows(const std::string& sysNetDir);

// 0 and six address bytes from the first physical, connected Ethernet or IEEE 1394 interface
// with a 6-byte address, else 1.
int FindAdapterMac(const std::vector<AdapterRow>& rows, uint8_t mac[6]);

// 0 and the serial in bytes 0..3 (least significant first), or -1 with all six bytes 0.
int GetVolumeSerial(const ConsoleIdSources& sources, uint8_t mac[6]);

// The address block w0..w3; always 0.
int GetMacBlock(const ConsoleIdSources& sources, uint32_t block[4]);

// The account block s0..s3 from A1..A3; -1 without an account or with more than four
// sub-authorities.
int GetSidBlock(const std::vector<uint32_t>& subAuthorities, uint32_t block[4]);
int GetSidBlock(const ConsoleIdSources& sources, uint32_t block[4]);

// The machine's account: {21, A1, A2, A3}, where A1..A3 are an application-specific hash of the
// machine id (so the machine id itself never leaves the machine); false without a machine id.
bool LookupComputerSid(std::vector<uint32_t>& subAuthorities);

// Writes the identifier into buffer (sizeBytes / 2 UTF-16 units with the terminator). Returns 64,
// -22 for a null buffer or a size of 0, -80 when the text was cut, or GetSidBlock's failure.
int FormatConsoleId(uint32_t sizeBytes, char16_t* buffer, const ConsoleIdSources& sources);
int FormatConsoleId(uint32_t sizeBytes, char16_t* buffer);

// The 32-bit serial of a file system's blkid UUID: the FAT/exFAT serial, the low half of the NTFS
// one, else the UUID's first 8 hex digits; nullopt when it has fewer than 8 digits or is all zero.
std::optional<uint32_t> VolumeSerialFromUuid(const std::string& uuid, const std::string& fsType);

}  // namespace KvLib
