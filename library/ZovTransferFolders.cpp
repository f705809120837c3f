/*
 * Works out where a transfer writes and what its files are called, resolves playlist entries to
 * absolute paths, and tracks temporary folders in the registry. A destination name is trimmed and
 * sanitised before it is joined to a folder, and only then tested for collisions. The temporary
 * list lives entirely in numbered registry values, so its static methods share no memory and
 * reopen the key on each call. Purging reads the slots in order and passes each value to
 * ForgetFolder, which frees the slot first and deletes data only under a recognised temporary
 * name.
 */
#include "ZovTransferFolders.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <string>
#include <vector>

#include "XpDateTime.h"
#include "XpFileUtil.h"
#include "XpPath.h"
#include "XpSharedPtr.h"
#include "XpTextConv.h"
#include "ZofRegistry.h"

namespace {

constexpr const char16_t* kConsoleFolderName = u"Tarq";
constexpr const char16_t* kTransferTempName = u"_QLNTransferTemp";
// The terminator ends the loop over this list, so NUL cannot be an entry and
// ReplaceUnsafeCharacters treats it in a separate step.
constexpr char16_t kReplacedCharacters[] = u"\\/:,;*?\"<>|";

XpPath TransferRoot(const XpPath& home) {
  return XpPath(XpPathCombine(home.GetString(), kConsoleFolderName), XP_PATH_KIND_DIRECTORY);
}

XpPath TransferTemp(const XpPath& root) {
  return XpPath(XpPathCombine(root.GetString(), kTransferTempName), XP_PATH_KIND_DIRECTORY);
}

void ReplaceUnsafeCharacters(XpString& text) {
  for (const char16_t* c = kReplacedCharacters; *c; ++c) text.Replace(*c, u'_');
  if (text.View().find(u'\0') == std::u16string_view::npos) return;
  std::u16string copy(text.View());
  std::replace(copy.begin(), copy.end(), u'\0', u'_');
  // The explicit length carries the text past the places where NULs stood; the length itself does
  // not change.
  text = XpString(copy.data(), static_cast<std::int32_t>(copy.size()));
}

// A folder cannot hold more names of one base; the last candidate is taken as it is.
constexpr int kMaxNameSuffix = 100000;

bool IsHexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

// Looks at the second character only, so any first character followed by a colon counts.
bool HasDriveLetter(std::u16string_view text) { return text.size() >= 2 && text[1] == u':'; }

}  // namespace

XpPath ZovGetMusicTransferRoot(IZofConfiguration& configuration) {
  return TransferRoot(configuration.GetMusicHomePath());
}
XpPath ZovGetPhotoTransferRoot(IZofConfiguration& configuration) {
  return TransferRoot(configuration.GetPhotoHomePath());
}
XpPath ZovGetVideoTransferRoot(IZofConfiguration& configuration) {
  return TransferRoot(configuration.GetVideoHomePath());
}
XpPath ZovGetMusicTransferTemp(IZofConfiguration& configuration) {
  return TransferTemp(ZovGetMusicTransferRoot(configuration));
}
XpPath ZovGetPhotoTransferTemp(IZofConfiguration& configuration) {
  return TransferTemp(ZovGetPhotoTransferRoot(configuration));
}
XpPath ZovGetVideoTransferTemp(IZofConfiguration& configuration) {
  return TransferTemp(ZovGetVideoTransferRoot(configuration));
}

// Only the first dot is replaced: "..a/b" becomes "_.a_b". An empty name stays empty.
void ZovSanitizeFileName(XpString& name) {
  if (name.GetLength() > 0 && name[0] == u'.') name = XpString(u"_") + name.Mid(1);
  ReplaceUnsafeCharacters(name);
}

// Trimming comes first so that a dot behind leading blanks is seen as the leading character and
// replaced.
XpString ZovMakeSafeFileName(const XpString& text) {
  XpString name = XpTrim(text);
  ZovSanitizeFileName(name);
  return name;
}

XpString ZovMakeDestinationPath(const XpString& folder, const XpString& name, const XpString& extension,
                                bool avoidCollision, bool exactName) {
  const XpString base = ZovMakeSafeFileName(name);
  // The extension keeps its dot but may not carry a separator out of the folder.
  XpString safeExtension = extension;
  // ZovSanitizeFileName would turn the leading dot of ".mp3" into "_", so only the character
  // replacement is applied here.
  ReplaceUnsafeCharacters(safeExtension);
  XpString path = XpPathCombine(folder, base + safeExtension);
  if (!avoidCollision) return path;
  // By base name, an existing "Song.jpg" makes "Song.mp3" taken; with exactName only "Song.mp3"
  // itself does.
  const auto taken = [exactName](const XpString& candidate) {
    return exactName ? XpPathExists(candidate) : XpBaseNameExists(candidate);
  };
  // Each candidate is built from the base again, so suffixes do not pile up: "Song.mp3", "Song
  // (1).mp3", "Song (2).mp3".
  for (int suffix = 1; taken(path) && suffix < kMaxNameSuffix; ++suffix) {
    path = XpPathCombine(folder, base + XpString::Formatted(u" (%d)", suffix) + safeExtension);
  }
  return path;
}

// Works on the text alone: neither the existence of the file nor symbolic links are looked at. The
// result is written to out only on success.
XpResult ZovResolvePlaylistEntryPath(const XpString& entry, const XpString& playlistFolder, XpString& out) {
  const std::u16string_view text = entry.View();
  if (text.empty() || text.find(u'\0') != std::u16string_view::npos) return XP_E_INVALIDARG;
  // A drive letter names a Windows volume, which has no counterpart here.
  if (HasDriveLetter(text)) return XP_E_INVALIDARG;
  const bool rooted = text[0] == u'/' || text[0] == u'\\';
  XpString path = rooted ? entry : XpPathCombine(playlistFolder, entry);
  path.Replace(u'\\', u'/');

  // These views point into path, which must stay unchanged until joined has been built.
  std::vector<std::u16string_view> components;
  const std::u16string_view whole = path.View();
  std::size_t start = 0;
  // Splits at each slash and keeps empty pieces: "/m/a.mp3" gives "", "m", "a.mp3". The empty
  // first piece is what marks the path as rooted.
  for (;;) {
    const std::size_t end = whole.find(u'/', start);
    components.push_back(
        whole.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start));
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  // Folds "." and ".." away: "/m/lists/../a.mp3" ends as "", "m", "a.mp3". The first component is
  // exempt because it stands for the root.
  std::vector<std::u16string_view> kept;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::u16string_view component = components[i];
    if (i > 0 && component == u".") continue;
    if (i > 0 && component == u"..") {
      // Never above the first component (the root).
      if (kept.size() <= 1) return XP_E_INVALIDARG;
      kept.pop_back();
      continue;
    }
    kept.push_back(component);
  }
  std::u16string joined(kept.front());
  for (std::size_t i = 1; i < kept.size(); ++i) {
    // An empty component still kept here comes from a doubled or trailing slash, as in "/m//a.mp3"
    // or "//server/a.mp3".
    if (kept[i].empty()) return XP_E_INVALIDARG;
    joined += u'/';
    joined += kept[i];
  }
  // Only the empty root component was left, as for "/m/..", so the result is the root itself.
  if (joined.empty()) joined.push_back(u'/');
  out = XpString(joined);
  return XP_S_OK;
}

bool ZovIsVolumeAvailable(const XpString& path) {
  const XpString root = XpPathGetRoot(path);
  if (root.IsEmpty()) return false;
  struct statvfs info {};
  // Only the success of the call matters; the figures it fills in are not used.
  if (::statvfs(XpPathToNative(root).c_str(), &info) != 0) return false;
  return XpIsVolumeReachable(path);
}

namespace {

bool HasHexSuffixName(const XpString& path, std::u16string_view prefix) {
  XpString text = path;
  // With a trailing separator the last component would be empty. A lone "/" is left as it is.
  if (text.GetLength() > 1) XpPathRemoveTrailingSeparator(text);
  const XpString name = XpPathGetFileName(text);
  const std::u16string_view view = name.View();
  // The length must match exactly, which also keeps the substr below within range: ".QLN_Receive"
  // has 12 characters, so a matching name has 20.
  if (view.size() != prefix.size() + 8 || view.substr(0, prefix.size()) != prefix) return false;
  for (char16_t c : view.substr(prefix.size())) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

}  // namespace

bool ZovIsTransferTemporaryName(const XpString& path) {
  return HasHexSuffixName(path, kZovParkedPrefix) || HasHexSuffixName(path, kZovStagingPrefix);
}

bool ZovIsStagingTemporaryName(const XpString& path) { return HasHexSuffixName(path, kZovStagingPrefix); }

// The purge result is dropped. Slots it did not get to stay in the registry for a later purge.
ZovTempPathManager::ZovTempPathManager() { PurgeRememberedFolders(); }
ZovTempPathManager::~ZovTempPathManager() { PurgeRememberedFolders(); }

XpSharedPtr<ZofRegistry> ZovTempPathManager::OpenTempPathKey() {
  return ZofOpenUserKeyReadWrite(u"Quillon", u"TempPath");
}

XpString ZovTempPathManager::FormatSlotName(int index) { return XpString::Formatted(u"%03d", index); }

// An empty string means a free slot or a key that could not be opened; PurgeRememberedFolders
// skips both, so without a key it succeeds and does nothing.
XpString ZovTempPathManager::ReadSlot(int index) {
  const XpSharedPtr<ZofRegistry> key = OpenTempPathKey();
  if (!key) return XpString();
  return key->ReadString(FormatSlotName(index), XpString());
}

XpResult ZovTempPathManager::DeleteSlot(int index) {
  const XpSharedPtr<ZofRegistry> key = OpenTempPathKey();
  if (!key) return XP_E_FAIL;
  return key->DeleteValue(FormatSlotName(index)) == XP_S_OK ? XP_S_OK : XP_E_FAIL;
}

// A path that is already listed is not looked for: remembering it twice fills two slots, and each
// ForgetFolder call frees one.
XpResult ZovTempPathManager::RememberFolder(const XpString& path) {
  const XpSharedPtr<ZofRegistry> key = OpenTempPathKey();
  if (!key) return XP_E_OPERATION;
  for (int index = 0; index < kSlotCount; ++index) {
    const XpString name = FormatSlotName(index);
    if (!key->ReadString(name, XpString()).IsEmpty()) continue;
    return key->WriteString(path, name) == XP_S_OK ? XP_S_OK : XP_E_FAIL;
  }
  return XP_E_OPERATION;
}

XpResult ZovTempPathManager::ForgetFolder(const XpString& path, bool deleteData) {
  const XpSharedPtr<ZofRegistry> key = OpenTempPathKey();
  if (!key) return XP_E_OPERATION;
  for (int index = 0; index < kSlotCount; ++index) {
    const XpString value = key->ReadString(FormatSlotName(index), XpString());
    if (value.IsEmpty() || !value.Equals(path)) continue;
    // The slot goes before the data; if it cannot be freed, the data is left untouched and the
    // path stays listed.
    if (DeleteSlot(index) != XP_S_OK) return XP_E_FAIL;
    // Only a transfer's own parked data is ever deleted: a damaged value must not wipe a tree.
    if (!deleteData || !ZovIsTransferTemporaryName(path)) return XP_S_OK;
    bool isFolder = false;
    // Data that is already gone counts as success.
    if (!XpPathExists(path, &isFolder)) return XP_S_OK;
    // A symbolic link to a folder goes to XpDeleteFile, so the tree it points to is not walked.
    if (isFolder && !XpIsSymbolicLink(path)) return XpDeleteTree(path, true);
    return XpDeleteFile(path);
  }
  return XP_E_OPERATION;
}

XpResult ZovTempPathManager::PurgeRememberedFolders() { return PurgeRememberedFolders(nullptr, nullptr); }

// An empty mayDelete accepts every path, and an empty beforeDelete is skipped.
XpResult ZovTempPathManager::PurgeRememberedFolders(const std::function<bool(const XpString&)>& mayDelete,
                                                    const std::function<void(const XpString&)>& beforeDelete) {
  for (int index = 0; index < kSlotCount; ++index) {
    const XpString value = ReadSlot(index);
    if (value.IsEmpty()) continue;
    const bool deleteData = !mayDelete || mayDelete(value);
    if (deleteData && beforeDelete && ZovIsTransferTemporaryName(value)) beforeDelete(value);
    // ForgetFolder searches by value, but the lower slots are already free, so the first match is
    // this slot even when a path is listed twice.
    const XpResult result = ForgetFolder(value, deleteData);
    if (result != XP_S_OK) return result;
  }
  return XP_S_OK;
}
