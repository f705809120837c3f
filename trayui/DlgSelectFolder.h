#pragma once

#include <cstdint>
#include <vector>

#include "XpString.h"
#include "ZovTrayUtility.h"

// Drive types as the rules know them (the values Windows gives them).
constexpr std::int32_t ZOV_DRIVE_UNKNOWN = 0;
constexpr std::int32_t ZOV_DRIVE_NO_ROOT_DIR = 1;
constexpr std::int32_t ZOV_DRIVE_REMOVABLE = 2;
constexpr std::int32_t ZOV_DRIVE_FIXED = 3;
constexpr std::int32_t ZOV_DRIVE_REMOTE = 4;
constexpr std::int32_t ZOV_DRIVE_CDROM = 5;
constexpr std::int32_t ZOV_DRIVE_RAMDISK = 6;

// What the folder rules ask of the system. Paths are absolute POSIX paths without a trailing
// '/' ("/" aside). The program uses ZovSystemFolderFacts; tests a fake.
class IZovFolderFacts {
 public:
  virtual ~IZovFolderFacts() = default;

  virtual bool IsExistingDirectory(const XpString& path) = 0;
  // An entry of any kind exists; isDirectory tells whether it is a folder.
  virtual bool PathExists(const XpString& path, bool* isDirectory) = 0;
  // Two paths name one folder (the same text, or the same directory reached another way, as a
  // case-insensitive file system or a link allows).
  virtual bool IsSameFolder(const XpString& a, const XpString& b) = 0;
  // The mount point holding the path, with a trailing '/'.
  virtual XpString GetVolumeRoot(const XpString& path) = 0;
  virtual bool IsVolumeRoot(const XpString& path) = 0;
  // The type of the volume holding the path (ZOV_DRIVE_*).
  virtual std::int32_t GetDriveType(const XpString& path) = 0;
  virtual int GetMediaKind(const XpString& path) = 0;
  virtual bool IsRemovableMedia(const XpString& path) = 0;
  virtual bool IsNetworkPath(const XpString& path) = 0;
  // The block device under the path is attached through USB or IEEE 1394; false when unknown.
  virtual bool IsOnUsbOrFirewireBus(const XpString& path) = 0;
  virtual bool IsOwnedByUser(const XpString& path) = 0;
  virtual bool IsHidden(const XpString& path) = 0;
  virtual bool IsDirectoryWritable(const XpString& path) = 0;
  virtual XpString GetSpecialFolderPath(int kind) = 0;
};

class DlgSelectFolder;

// The folder browser of the toolkit: modal; OK follows IsFolderAcceptable on every selection.
class IZovFolderBrowser {
 public:
  virtual ~IZovFolderBrowser() = default;
  // False when cancelled; otherwise the chosen path (empty when it has none).
  virtual bool Browse(DlgSelectFolder& chooser, XpString& path) = 0;
};

// Picks a content folder and refuses folders the program must not use. Every allow switch is
// true by default; a switch set to false turns its rule on.
class DlgSelectFolder {
 public:
  // facts and browser: not owned; a null browser cancels every browse.
  DlgSelectFolder(ZovWindow owner, IZovFolderFacts& facts, IZovFolderBrowser* browser);
  virtual ~DlgSelectFolder() = default;

  // IDOK with an accepted folder; IDCANCEL when cancelled, no path, or refused (after 9033).
  int DoModal();
  XpString GetSelectedPath() const { return selectedPath; }
  bool IsFolderAcceptable(const XpString& path);
  ZovWindow GetOwnerWindow() const { return ownerWindow; }
  IZovFolderFacts& GetFacts() { return facts_; }

  // The folder page's rules, its instruction and the folder it starts at.
  void ApplyFolderPageRules(const XpString& currentFolder);

  ZovWindow ownerWindow;
  XpString caption;
  XpString instruction;
  XpString okText;
  XpString initialPath;
  XpString selectedPath;
  // The path field of debug mode (the configuration's debug flag).
  bool debugMode = false;
  bool showNewFolderButton = true;
  bool allowBelowDomain = true;
  bool allowRemovable = true;
  bool allowCdRom = true;
  bool allowNetwork = true;
  bool allowNoDriveLetter = true;
  bool allowDriveRoot = true;
  bool allowSystemDriveRoot = true;
  bool allowHidden = true;
  bool allowProgramFiles = true;
  bool allowWindowsFolder = true;
  bool allowUnwritable = true;
  bool allowProfileArea = true;
  bool allowTempFolder = true;
  bool allowDotName = true;
  bool allowNoWriteDac = true;
  bool allowMakerCard = true;
  std::int32_t driveTypes[10] = {};
  std::int32_t driveTypeCount = 0;
  std::int32_t maxPathLength = 0;
  std::vector<XpString> excludedPaths;
  bool checkBusType = true;

 private:
  IZovFolderFacts& facts_;
  IZovFolderBrowser* browser_;
};

// The same folder, or a folder inside it ("inside" is the folder plus '/' as a prefix).
bool ZovIsSameOrInside(const XpString& path, const XpString& folder);
