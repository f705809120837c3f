#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One line of /proc/self/mountinfo, with the octal escapes of its fields decoded.
struct XpMountEntry {
  std::string mountPoint;
  std::string fsType;
  std::string source;  // the device or share, "none" for virtual file systems
  bool readOnly = false;
};

// Parses the text of a mountinfo file; malformed lines are skipped.
std::vector<XpMountEntry> XpParseMountInfo(const std::string& text);

// The current mount table of this process (empty when it cannot be read).
std::vector<XpMountEntry> XpReadMountTable();
// Grows whenever the table is read again after the kernel reported a mount or an unmount.
std::uint64_t XpMountTableGeneration();
// Tests: the table's text comes from the source (asked at every lookup; the generation grows
// whenever its text changes) instead of this process's mountinfo, so that mounts other programs
// make do not reach the test. Null gives the kernel's table back.
void XpSetMountTableSourceForTesting(std::function<std::string()> source);

// The entry whose mount point holds the absolute path: the longest mount point that is a whole-
// component prefix of it, the last mounted one winning among equals. False for relative paths.
bool XpFindMountIn(const std::vector<XpMountEntry>& table, const std::string& absolutePath, XpMountEntry* entry);
bool XpFindMount(const std::string& absolutePath, XpMountEntry* entry);

// File system types served over a network.
bool XpIsNetworkFileSystemType(const std::string& fsType);
// File system types of FAT volumes.
bool XpIsFatFileSystemType(const std::string& fsType);
