/*
 * Splits, joins and compares path texts, finds the volume root of a path and locates the user's
 * special folders. The XpPath methods are thin wrappers that hand their text to the free functions
 * and add a kind to the result. Most of this is text work that never touches the path itself; only
 * the root lookup consults the mount table, and only the special folders read the environment, the
 * passwd entry or user-dirs.dirs. Native byte strings are used for those system sources and turned
 * into XpString at the border.
 */
#include "XpPath.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "XpFileUtil.h"
#include "XpMountTable.h"
#include "XpTextConv.h"
#include "XpUtf.h"

namespace {

constexpr char16_t kSeparator = u'/';

std::u16string_view ViewOf(const XpString& s) { return s.View(); }

bool EndsWithSeparator(std::u16string_view s) { return !s.empty() && s.back() == kSeparator; }

std::u16string WithTrailingSeparator(std::u16string_view s) {
  std::u16string out(s);
  if (!EndsWithSeparator(out)) out += kSeparator;
  return out;
}

// Lexical clean-up for the mount lookup only: repeated '/', "." and ".." components.
std::string CleanAbsolutePath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    // A double dot drops the last kept part and stays at the root when there is none: /a//./b/../c
    // gives /a/c. Symbolic links are not followed, as only the text is looked at.
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// A HOME that is unset or not absolute is passed over for the user's passwd entry. The result is
// empty when that fails too, and callers must allow for it.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "";
}

// A relative or empty value counts as unset, so the result starts with a slash whenever the
// fallback does.
std::string EnvironmentFolder(const char* variable, const std::string& fallback) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  return fallback;
}

// Reads one entry (for example "XDG_MUSIC_DIR") of the user's user-dirs.dirs.
std::string XdgUserDirectory(const char* key, const char* defaultName) {
  const std::string home = HomeFolder();
  if (home.empty()) return "";
  const std::string config = EnvironmentFolder("XDG_CONFIG_HOME", home + "/.config");
  std::ifstream file(config + "/user-dirs.dirs");
  std::string line;
  const std::string prefix = std::string(key) + "=";
  while (file && std::getline(file, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    // A folder set to the home folder itself is switched off by the user.
    if (!value.empty() && value[0] == '/' && value != home) return value;
    // The first line with the key decides. When its value is unusable, the search ends and the
    // default name under the home folder applies.
    break;
  }
  return home + "/" + defaultName;
}

XpString MediaFolderCreatedWhenMissing(const char* key, const char* defaultName) {
  XpString folder = XpPathFromNative(XdgUserDirectory(key, defaultName));
  if (folder.IsEmpty() || XpIsDirectory(folder)) return folder;
  const XpResult created = XpCreateDirectories(folder);
  // Already existing is accepted, since another process may make the folder after the check above.
  if (created != XP_S_OK && created != XP_E_ALREADY_EXISTS) return XpString();
  return folder;
}

}  // namespace

XpPath::XpPath() : path_(XpGetSpecialFolderPath(XP_FOLDER_TEMP)), kind_(XP_PATH_KIND_DIRECTORY) {}

XpPath::XpPath(const XpString& path, std::int32_t kind) : path_(path), kind_(kind) {}

XpPath XpPath::GetRoot() const { return XpPath(XpPathGetRoot(path_), XP_PATH_KIND_DIRECTORY); }
XpPath XpPath::GetParent() const { return XpPath(XpPathGetDirectory(path_), XP_PATH_KIND_DIRECTORY); }
XpString XpPath::GetFileName() const { return XpPathGetFileName(path_); }
XpString XpPath::GetBaseName() const { return XpPathGetBaseName(path_); }
XpString XpPath::GetExtension() const { return XpPathGetExtension(path_); }
XpPath XpPath::Append(const XpString& name, std::int32_t kind) const {
  return XpPath(XpPathCombine(path_, name), kind);
}

int XpPath::Compare(const XpPath& other) const {
  const int relation = XpComparePaths(path_, other.path_);
  return relation >= 0 && relation <= 2 ? relation : XP_PATH_UNRELATED;
}

// The kind counts too: the same text as a file and as a directory is not equal, though Compare
// reports the same path.
bool XpPath::Equals(const XpPath& other) const { return kind_ == other.kind_ && Compare(other) == XP_PATH_SAME; }

XpString XpPath::GetDisplayName() const { return XpPathGetDisplayName(path_); }

XpString XpPathFromNative(std::string_view bytes) { return XpString(std::u16string_view(XpFileNameToUtf16(bytes))); }

std::string XpPathToNative(const XpString& path) { return XpUtf16ToFileName(path.View()); }

XpString XpPathGetRoot(const XpString& path) {
  std::u16string_view text = ViewOf(path);
  if (text.empty() || text[0] != kSeparator) return XpString();
  XpMountEntry mount;
  // The lookup matches text against mount points, so the path is cleaned first. With no matching
  // entry, as when the table cannot be read, the root file system is assumed.
  if (!XpFindMount(CleanAbsolutePath(XpPathToNative(path)), &mount)) return XpString(u"/");
  return XpString(WithTrailingSeparator(XpPathFromNative(mount.mountPoint).View()));
}

bool XpPathIsVolumeRoot(const XpString& path) {
  if (path.IsEmpty()) return false;
  const XpString root = XpPathGetRoot(path);
  // Compares the text as given, apart from one added slash: /media/usb and /media/usb/ both match
  // a volume mounted there, /media/usb/a does not.
  return !root.IsEmpty() && root.View() == WithTrailingSeparator(ViewOf(path));
}

// The added slash makes the prefix test respect components: /a/b/ is no prefix of /a/bc/, so those
// are unrelated, while /a/b against /a/b/c gives XP_PATH_CONTAINS. An empty text becomes a lone
// slash and compares as the root.
int XpComparePaths(const XpString& a, const XpString& b) {
  const std::u16string first = WithTrailingSeparator(ViewOf(a));
  const std::u16string second = WithTrailingSeparator(ViewOf(b));
  if (first.size() == second.size()) return first == second ? XP_PATH_SAME : XP_PATH_UNRELATED;
  if (first.size() < second.size())
    return second.compare(0, first.size(), first) == 0 ? XP_PATH_CONTAINS : XP_PATH_UNRELATED;
  return first.compare(0, second.size(), second) == 0 ? XP_PATH_INSIDE : XP_PATH_UNRELATED;
}

bool XpPathsEqual(const XpString& a, const XpString& b) { return XpComparePaths(a, b) == XP_PATH_SAME; }

XpString XpPathCombine(const XpString& directory, const XpString& name) {
  std::u16string out(ViewOf(directory));
  if (!out.empty() && !EndsWithSeparator(out)) out += kSeparator;
  std::u16string_view rest = ViewOf(name);
  if (!rest.empty() && rest[0] == kSeparator) rest.remove_prefix(1);
  out += rest;
  return XpString(out);
}

void XpPathSplit(const XpString& path, XpString* directory, XpString* baseName) {
  std::u16string_view text = ViewOf(path);
  // One trailing slash does not start an empty last name: /a/b/ splits like /a/b into /a/ and b. A
  // lone slash is kept, so the root's directory is the root itself and its base name is empty.
  if (text.size() >= 2 && EndsWithSeparator(text)) text.remove_suffix(1);
  const size_t lastSeparator = text.rfind(kSeparator);
  const size_t componentStart = lastSeparator == std::u16string_view::npos ? 0 : lastSeparator + 1;
  std::u16string_view component = text.substr(componentStart);
  const size_t dot = component.rfind(u'.');
  if (directory)
    *directory = lastSeparator == std::u16string_view::npos ? XpString() : XpString(text.substr(0, lastSeparator + 1));
  // The last dot cuts: song.tar.gz gives song.tar, and a name whose only dot comes first, such as
  // .config, gives an empty base name.
  if (baseName) *baseName = XpString(dot == std::u16string_view::npos ? component : component.substr(0, dot));
}

XpString XpPathGetDirectory(const XpString& path) {
  XpString directory;
  XpPathSplit(path, &directory, nullptr);
  return directory;
}

XpString XpPathGetBaseName(const XpString& path) {
  XpString baseName;
  XpPathSplit(path, nullptr, &baseName);
  return baseName;
}

XpString XpPathGetFileName(const XpString& path) {
  // Unlike XpPathSplit, this drops all trailing slashes, so /a/b// gives b and a path of slashes
  // alone gives an empty name.
  std::u16string_view text = ViewOf(path);
  while (EndsWithSeparator(text)) text.remove_suffix(1);
  const size_t lastSeparator = text.rfind(kSeparator);
  return XpString(lastSeparator == std::u16string_view::npos ? text : text.substr(lastSeparator + 1));
}

// Searching only the last component keeps a dot in a folder name out: /a.d/b has no extension. The
// dot is part of the result, as in .mp3, and a path ending in a slash gives an empty one.
XpString XpPathGetExtension(const XpString& path) {
  std::u16string_view text = ViewOf(path);
  const size_t lastSeparator = text.rfind(kSeparator);
  std::u16string_view component = lastSeparator == std::u16string_view::npos ? text : text.substr(lastSeparator + 1);
  const size_t dot = component.rfind(u'.');
  return dot == std::u16string_view::npos ? XpString() : XpString(component.substr(dot));
}

void XpPathAddTrailingSeparator(XpString& path) {
  if (!EndsWithSeparator(ViewOf(path))) path.AppendChar(kSeparator);
}

void XpPathRemoveTrailingSeparator(XpString& path) {
  if (EndsWithSeparator(ViewOf(path))) path = path.Left(path.GetLength() - 1);
}

XpString XpPathNormalizeDirectory(const XpString& path) {
  // Without this the root would lose its one slash and turn into an empty path.
  if (path.View() == u"/") return path;
  XpString out = path;
  XpPathRemoveTrailingSeparator(out);
  return out;
}

bool XpIsPlainName(const XpString& name) {
  std::u16string_view text = ViewOf(name);
  if (text.empty() || text == u"." || text == u"..") return false;
  // The length 2 is given because a plain literal would end at its NUL, leaving that character
  // unchecked.
  return text.find_first_of(std::u16string_view(u"/\0", 2)) == std::u16string_view::npos;
}

XpString XpPathGetDisplayName(const XpString& path) {
  const XpString normalized = XpPathNormalizeDirectory(path);
  if (normalized.IsEmpty()) return XpString();
  std::u16string_view text = ViewOf(normalized);
  if (text == u"/") return normalized;
  const size_t lastSeparator = text.rfind(kSeparator);
  return XpString(lastSeparator == std::u16string_view::npos ? text : text.substr(lastSeparator + 1));
}

std::int32_t XpPathFindSeparator(const XpString& path, std::int32_t start) {
  // Checked before the cast, as a negative start would become a huge unsigned index.
  if (start < 0 || start >= path.GetLength()) return -1;
  const size_t found = ViewOf(path).find(kSeparator, static_cast<size_t>(start));
  return found == std::u16string_view::npos ? -1 : static_cast<std::int32_t>(found);
}

bool XpIsAsciiLetter(char16_t ch) { return (ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z'); }

XpString XpGetSpecialFolderPath(int kind) {
  const std::string home = HomeFolder();
  auto wide = [](const std::string& text) { return XpPathFromNative(text); };
  switch (kind) {
    case XP_FOLDER_TEMP: {
      std::string temp = EnvironmentFolder("TMPDIR", "/tmp");
      // The text cannot be empty here, as back() requires: an accepted variable and the fallback
      // both start with a slash.
      if (temp.back() != '/') temp += '/';
      return wide(temp);
    }
    case XP_FOLDER_PICTURES: return MediaFolderCreatedWhenMissing("XDG_PICTURES_DIR", "Pictures");
    case XP_FOLDER_VIDEOS: return MediaFolderCreatedWhenMissing("XDG_VIDEOS_DIR", "Videos");
    case XP_FOLDER_MUSIC: return MediaFolderCreatedWhenMissing("XDG_MUSIC_DIR", "Music");
    case XP_FOLDER_DOCUMENTS: return wide(XdgUserDirectory("XDG_DOCUMENTS_DIR", "Documents"));
    case XP_FOLDER_DESKTOP: return wide(XdgUserDirectory("XDG_DESKTOP_DIR", "Desktop"));
    case XP_FOLDER_APPDATA:
      return home.empty() ? XpString() : wide(EnvironmentFolder("XDG_DATA_HOME", home + "/.local/share"));
    case XP_FOLDER_PROGRAM_FILE: return XpGetModulePath();
    case XP_FOLDER_PROFILE: return wide(home);
    case XP_FOLDER_COMMON_APPDATA: {
      // The first folder of the shared data search path.
      std::string dirs = EnvironmentFolder("XDG_DATA_DIRS", "/usr/local/share");
      // For /opt/share:/usr/share this gives /opt/share; a value without a colon is taken whole.
      const size_t colon = dirs.find(':');
      return wide(colon == std::string::npos ? dirs : dirs.substr(0, colon));
    }
    default:
      // Folders shared by all users have no Linux counterpart.
      return XpString();
  }
}
