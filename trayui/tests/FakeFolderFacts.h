/*
 * Answers the chooser's questions about folders from sets and maps instead of the disk. Tests fill
 * the tables through AddFolder, AddFile and AddVolume or write to them directly. A query first
 * turns its path into a key with Key(), and questions about a volume go on through MountOf() to
 * the mount point that holds the path. The rest of the file stores a saved-data path for
 * ZovConfiguration and provides a real temporary folder for tests that need the disk.
 */
#pragma once

// Folder facts from tables, for the chooser's rules and the folder page, and the stored
// settings the folder page reads.

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "DlgSelectFolder.h"
#include "XpPath.h"
#include "XpRegistry.h"
#include "XpTextConv.h"
#include "ZovConfiguration.h"

class FakeFolderFacts : public IZovFolderFacts {
 public:
  FakeFolderFacts() {
    mountPoints.insert(u"/");
    special[XP_FOLDER_PROFILE] = u"/home/me";
    special[XP_FOLDER_TEMP] = u"/tmp/";
  }

  // A folder and every folder above it.
  void AddFolder(const std::u16string& path) {
    std::u16string current = path;
    // For /home/me this adds /home/me, /home and /. For relative/Music it adds that and relative,
    // then stops for want of a slash.
    while (!current.empty()) {
      folders.insert(current);
      const size_t slash = current.rfind(u'/');
      // The root must end the loop here, since cutting "/" at its slash would yield "/" again for
      // ever.
      if (slash == std::u16string::npos || current == u"/") break;
      current = slash == 0 ? std::u16string(u"/") : current.substr(0, slash);
    }
  }
  void AddFile(const std::u16string& path) {
    // The path needs a slash; without one the whole name would be entered as a folder too.
    AddFolder(path.substr(0, path.rfind(u'/')));
    files.insert(path);
  }
  // A mounted volume of a type.
  void AddVolume(const std::u16string& mountPoint, std::int32_t type) {
    AddFolder(mountPoint);
    mountPoints.insert(mountPoint);
    // The text is used as the key unchanged, so it must be given in the form Key() produces.
    volumeTypes[mountPoint] = type;
  }

  bool IsExistingDirectory(const XpString& path) override { return folders.count(Key(path)) > 0; }
  bool PathExists(const XpString& path, bool* isDirectory) override {
    const bool folder = folders.count(Key(path)) > 0;
    // Set to false for a file as well as for a missing path; the return value tells these apart.
    if (isDirectory) *isDirectory = folder;
    return folder || files.count(Key(path)) > 0;
  }
  bool IsSameFolder(const XpString& a, const XpString& b) override {
    // A pair needs to be entered in one order only, as both are looked up.
    return Key(a) == Key(b) || sameFolders.count({Key(a), Key(b)}) > 0 || sameFolders.count({Key(b), Key(a)}) > 0;
  }
  XpString GetVolumeRoot(const XpString& path) override {
    std::u16string root = MountOf(Key(path));
    // /media/usb/Music gives /media/usb/, while the root already ends in a slash and stays as it
    // is.
    if (root.back() != u'/') root += u'/';
    return XpString(root);
  }
  bool IsVolumeRoot(const XpString& path) override { return mountPoints.count(Key(path)) > 0; }
  std::int32_t GetDriveType(const XpString& path) override {
    const auto found = volumeTypes.find(MountOf(Key(path)));
    // Volumes without an entry, including /, count as fixed drives.
    return found == volumeTypes.end() ? ZOV_DRIVE_FIXED : found->second;
  }
  int GetMediaKind(const XpString& path) override {
    const auto found = mediaKinds.find(MountOf(Key(path)));
    return found == mediaKinds.end() ? 0 : found->second;
  }
  // Whatever is not fixed counts, so a network mount is reported as removable too.
  bool IsRemovableMedia(const XpString& path) override { return GetDriveType(path) != ZOV_DRIVE_FIXED; }
  bool IsNetworkPath(const XpString& path) override { return GetDriveType(path) == ZOV_DRIVE_REMOTE; }
  bool IsOnUsbOrFirewireBus(const XpString& path) override { return usbVolumes.count(MountOf(Key(path))) > 0; }
  // The exact path is looked up; folders below a listed one are still owned.
  bool IsOwnedByUser(const XpString& path) override { return notOwned.count(Key(path)) == 0; }
  bool IsHidden(const XpString& path) override {
    // Looks at the last name alone, so a hidden parent does not show here and the caller has to
    // check the ancestors.
    const std::u16string name = Key(XpPathGetFileName(path));
    return !name.empty() && name[0] == u'.' && folders.count(Key(path)) > 0;
  }
  bool IsDirectoryWritable(const XpString& path) override {
    return folders.count(Key(path)) > 0 && unwritable.count(Key(path)) == 0;
  }
  XpString GetSpecialFolderPath(int kind) override {
    const auto found = special.find(kind);
    return found == special.end() ? XpString() : XpString(found->second);
  }

  std::set<std::u16string> folders;
  std::set<std::u16string> files;
  std::set<std::u16string> mountPoints;
  std::map<std::u16string, std::int32_t> volumeTypes;
  std::map<std::u16string, int> mediaKinds;
  std::set<std::u16string> usbVolumes;
  std::set<std::u16string> notOwned;
  std::set<std::u16string> unwritable;
  std::set<std::pair<std::u16string, std::u16string>> sameFolders;
  std::map<int, std::u16string> special;

 private:
  static std::u16string Key(const XpString& path) { return std::u16string(XpPathNormalizeDirectory(path).View()); }
  // Finds the longest mount point that holds the path, falling back to /. The added slash keeps
  // names apart: /media/sd2/PRIVATE does not begin with /media/sd/, so it belongs to /media/sd2.
  std::u16string MountOf(const std::u16string& path) const {
    std::u16string best = u"/";
    for (const std::u16string& mount : mountPoints)
      if (mount != u"/" && (path == mount || path.compare(0, mount.size() + 1, mount + u"/") == 0) &&
          mount.size() > best.size())
        best = mount;
    return best;
  }
};

// Stores the saved-data folder of the last account as the program does and reloads the settings.
inline void StoreSavedDataPath(ZovConfiguration& configuration, const std::string& folder) {
  XpRegistry settings;
  settings.Open(XpString(u"Software\\Vorn\\Quillon\\Settings"), XpRegistry::kRootCurrentUser, XpRegistry::kAccessWrite);
  settings.WriteString(XpStringFromUtf8StdString(folder), XpString(u"LastAccessSavedataPath"));
  // Load comes after the write so that the configuration picks up the new value.
  configuration.Load();
}

// A folder of its own under the temporary folder, removed afterwards.
struct TempFolder {
  TempFolder() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/qln-chooser-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempFolder() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(path, ignored);
  }
  // A copy would delete the same folder a second time, possibly while the other object still uses
  // it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  XpString Sub(const std::string& name) const { return XpStringFromUtf8StdString(path + "/" + name); }
  std::string path;
};
