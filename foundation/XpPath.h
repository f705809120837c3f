#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "XpString.h"

// Kinds of a path.
constexpr std::int32_t XP_PATH_KIND_FILE = 0;
constexpr std::int32_t XP_PATH_KIND_DIRECTORY = 1;

// Relation of two paths a and b, as XpComparePaths (a, b) reports it.
constexpr int XP_PATH_INSIDE = 0;    // b contains a
constexpr int XP_PATH_CONTAINS = 1;  // a contains b
constexpr int XP_PATH_SAME = 2;
constexpr int XP_PATH_UNRELATED = 3;

// Special folders of XpGetSpecialFolderPath.
enum XpSpecialFolder : int {
  XP_FOLDER_TEMP = 0,
  XP_FOLDER_PICTURES = 1,
  XP_FOLDER_VIDEOS = 2,
  XP_FOLDER_MUSIC = 3,
  XP_FOLDER_DOCUMENTS = 4,
  XP_FOLDER_DESKTOP = 5,
  XP_FOLDER_COMMON_PICTURES = 6,
  XP_FOLDER_COMMON_VIDEOS = 7,
  XP_FOLDER_COMMON_MUSIC = 8,
  XP_FOLDER_COMMON_DOCUMENTS = 9,
  XP_FOLDER_COMMON_DESKTOP = 10,
  XP_FOLDER_APPDATA = 11,
  XP_FOLDER_NONE = 12,
  XP_FOLDER_PROGRAM_FILE = 13,
  XP_FOLDER_PROFILE = 14,
  XP_FOLDER_COMMON_APPDATA = 15,
};

// A path text with a kind (file or directory). Paths are POSIX paths with '/' and compare
// exactly; the root of an absolute path is the mount point of the file system that holds it.
class XpPath {
 public:
  // The temporary-files folder, kind directory.
  XpPath();
  XpPath(const XpString& path, std::int32_t kind);
  XpPath(const XpPath& other) = default;
  XpPath& operator=(const XpPath& other) = default;
  virtual ~XpPath() = default;

  const XpString& GetString() const { return path_; }
  std::int32_t GetKind() const { return kind_; }
  XpPath GetRoot() const;
  XpPath GetParent() const;
  XpString GetFileName() const;
  XpString GetBaseName() const;
  XpString GetExtension() const;
  XpPath Append(const XpString& name, std::int32_t kind) const;
  int Compare(const XpPath& other) const;
  bool Equals(const XpPath& other) const;
  XpString GetDisplayName() const;

  bool operator==(const XpPath& other) const { return Equals(other); }

 private:
  XpString path_;
  std::int32_t kind_;
};

// Root of a path: the mount point holding an absolute path, with a trailing '/' ("/" for the
// root file system, "/media/usb/" for a volume mounted there); empty for a relative path. Pure
// text work on the path (never touches it, so a dead network mount cannot block it).
XpString XpPathGetRoot(const XpString& path);
bool XpPathIsVolumeRoot(const XpString& path);
// A path or file name the system gave (bytes) as text, and back: bytes that are not UTF-8 come
// back as they were (see XpFileNameToUtf16), so a name listed this way opens.
XpString XpPathFromNative(std::string_view bytes);
std::string XpPathToNative(const XpString& path);
// Relation 0-3 of a and b (see the constants above); each gets a trailing '/' first.
int XpComparePaths(const XpString& a, const XpString& b);
bool XpPathsEqual(const XpString& a, const XpString& b);
// Joins with one '/': one leading '/' of the name is dropped.
XpString XpPathCombine(const XpString& directory, const XpString& name);
void XpPathSplit(const XpString& path, XpString* directory, XpString* baseName);
XpString XpPathGetDirectory(const XpString& path);
XpString XpPathGetBaseName(const XpString& path);
XpString XpPathGetFileName(const XpString& path);
XpString XpPathGetExtension(const XpString& path);
void XpPathAddTrailingSeparator(XpString& path);
void XpPathRemoveTrailingSeparator(XpString& path);
// "/" stays; any other path loses one trailing '/'.
XpString XpPathNormalizeDirectory(const XpString& path);
// A volume root's name is the last component of its mount point ("/" for the root file
// system); any other path's is its last component.
XpString XpPathGetDisplayName(const XpString& path);
// Index of the first '/' at or after start; -1 when none or start is at or past the end.
std::int32_t XpPathFindSeparator(const XpString& path, std::int32_t start);
bool XpIsAsciiLetter(char16_t ch);
// A name from outside (the console, a playlist, a URL) may become one path component only when
// it is not empty, ".", or "..", and holds neither '/' nor NUL.
bool XpIsPlainName(const XpString& name);
// Folder of the given XpSpecialFolder kind, or empty.
XpString XpGetSpecialFolderPath(int kind);
