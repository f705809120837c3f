/*
 * Runs the folder chooser and decides whether a folder may hold content. DoModal takes a path from
 * the browser and passes it to IsFolderAcceptable, which the browser can call too, as it is handed
 * the chooser. That check asks IZovFolderFacts about the folder and refuses at the first broken
 * rule. The public allow switches decide which rules count, so set them, by ApplyFolderPageRules
 * or by hand, before DoModal.
 */
#include "DlgSelectFolder.h"

#include <algorithm>
#include <iterator>

#include "XpPath.h"
#include "XpVolume.h"
#include "ZovTrayStrings.h"

namespace {

constexpr std::int32_t IDS_CANNOT_USE_FOLDER = 9033;
constexpr std::int32_t IDS_SELECT_FOLDER = 9054;

// The program and system folders of a Linux system that the rules keep content out of.
constexpr const char16_t* kProgramFolders[] = {u"/usr", u"/opt"};
constexpr const char16_t* kSystemFolders[] = {u"/etc", u"/boot", u"/dev", u"/proc", u"/run", u"/sys", u"/var"};

// The standard folders that stay usable inside the users' area, in the order they are tried.
constexpr int kStandardFolders[] = {
    XP_FOLDER_DOCUMENTS, XP_FOLDER_COMMON_DOCUMENTS, XP_FOLDER_PICTURES,      XP_FOLDER_VIDEOS,
    XP_FOLDER_MUSIC,     XP_FOLDER_COMMON_PICTURES,  XP_FOLDER_COMMON_VIDEOS, XP_FOLDER_COMMON_MUSIC,
    XP_FOLDER_DESKTOP,   XP_FOLDER_COMMON_DESKTOP,
};

bool IsAbsolute(const XpString& path) { return path.GetLength() > 0 && path[0] == u'/'; }

// Matches whole path components: with /opt in the list, /opt/tool is a match and /optical is not.
template <std::size_t N>
bool IsSameOrInsideAny(const XpString& path, const char16_t* const (&folders)[N]) {
  return std::any_of(std::begin(folders), std::end(folders),
                     [&](const char16_t* folder) { return ZovIsSameOrInside(path, XpString(folder)); });
}

// The folder and each folder above it, short of its volume root, is dot-named.
bool IsHiddenBelowRoot(IZovFolderFacts& facts, const XpString& path) {
  // The volume root comes with a trailing '/', which has to go before it can equal a folder on the
  // way up. For /media/disk/.a/b on the volume /media/disk/, the loop tests b, then .a, and stops
  // at the root untested.
  const XpString root = XpPathNormalizeDirectory(facts.GetVolumeRoot(path));
  XpString current = path;
  while (current.GetLength() > 1 && !XpPathsEqual(current, root)) {
    if (facts.IsHidden(current)) return true;
    const XpString parent = XpPathNormalizeDirectory(XpPathGetDirectory(current));
    // A parent that is no shorter would keep the loop going for ever.
    if (parent.GetLength() >= current.GetLength()) break;
    current = parent;
  }
  return false;
}

// A memory card of the maker's recorders: its marker file and its two companions.
bool HoldsMakerCard(IZovFolderFacts& facts, const XpString& path) {
  // Looked up at the volume's root, so a folder anywhere on such a card is recognised, not just
  // AVF_INFO.
  const XpString folder = XpPathCombine(facts.GetVolumeRoot(path), XpString(u"AVF_INFO"));
  bool isDirectory = false;
  const auto isFile = [&](const char16_t* name) {
    return facts.PathExists(XpPathCombine(folder, XpString(name)), &isDirectory) && !isDirectory;
  };
  return isFile(u"AVIN0001.INP") && isFile(u"AVIN0001.INT") && isFile(u"AVIN0001.BNP");
}

// The area is the parent of the user's home, so other users' homes count as well: with the home
// /home/ann, /home/bob/x is inside. A standard folder and what lies in it are exempt, as is the
// temporary folder while allowTempFolder is set.
bool IsInProfileArea(IZovFolderFacts& facts, const XpString& path, bool allowTempFolder) {
  const XpString home = XpPathNormalizeDirectory(facts.GetSpecialFolderPath(XP_FOLDER_PROFILE));
  if (!IsAbsolute(home) || home.View() == u"/") return false;
  const XpString area = XpPathNormalizeDirectory(XpPathGetDirectory(home));
  if (!ZovIsSameOrInside(path, area)) return false;
  for (int kind : kStandardFolders) {
    const XpString folder = XpPathNormalizeDirectory(facts.GetSpecialFolderPath(kind));
    if (!folder.IsEmpty() && ZovIsSameOrInside(path, folder)) return false;
  }
  if (allowTempFolder) {
    const XpString temp = XpPathNormalizeDirectory(facts.GetSpecialFolderPath(XP_FOLDER_TEMP));
    if (!temp.IsEmpty() && ZovIsSameOrInside(path, temp)) return false;
  }
  return true;
}

}  // namespace

bool ZovIsSameOrInside(const XpString& path, const XpString& folder) {
  if (folder.IsEmpty()) return false;
  const int relation = XpComparePaths(path, folder);
  return relation == XP_PATH_SAME || relation == XP_PATH_INSIDE;
}

DlgSelectFolder::DlgSelectFolder(ZovWindow owner, IZovFolderFacts& facts, IZovFolderBrowser* browser)
    : ownerWindow(owner), facts_(facts), browser_(browser) {}

// Browses into a local, so a cancelled browse leaves selectedPath as it was. After a refusal
// selectedPath still holds the refused folder; go by IDOK, not by the field.
int DlgSelectFolder::DoModal() {
  XpString path;
  if (!browser_ || !browser_->Browse(*this, path) || path.IsEmpty()) return IDCANCEL;
  selectedPath = path;
  if (IsFolderAcceptable(selectedPath)) return IDOK;
  ZovMessageBox(GetOwnerWindow(), ZovLoadString(IDS_CANNOT_USE_FOLDER), ZovLoadString(IDS_APP_NAME),
                MB_OK | MB_ICONWARNING);
  return IDCANCEL;
}

// Switches not named here, such as allowNetwork, allowProfileArea and allowMakerCard, keep the
// value they had.
void DlgSelectFolder::ApplyFolderPageRules(const XpString& currentFolder) {
  allowRemovable = false;
  // Leaves the removable rule to the drive type alone: a USB disk reported as ZOV_DRIVE_FIXED
  // passes it.
  checkBusType = false;
  allowCdRom = false;
  allowNoDriveLetter = false;
  allowDriveRoot = false;
  allowSystemDriveRoot = false;
  allowHidden = false;
  allowProgramFiles = false;
  allowWindowsFolder = false;
  allowUnwritable = false;
  allowDotName = false;
  allowBelowDomain = false;
  showNewFolderButton = true;
  instruction = ZovLoadString(IDS_SELECT_FOLDER);
  initialPath = currentFolder;
}

bool DlgSelectFolder::IsFolderAcceptable(const XpString& given) {
  if (given.IsEmpty() || !facts_.IsExistingDirectory(given)) return false;
  const XpString path = XpPathNormalizeDirectory(given);
  if (!allowMakerCard) {
    if (facts_.GetMediaKind(path) == XP_MEDIA_BUILT_IN) return false;
    if (facts_.IsRemovableMedia(path) && HoldsMakerCard(facts_, path)) return false;
  }
  if (!allowNoWriteDac && !facts_.IsOwnedByUser(path)) return false;
  if (!allowRemovable) {
    if (facts_.GetDriveType(path) == ZOV_DRIVE_REMOVABLE) return false;
    if (checkBusType && facts_.IsOnUsbOrFirewireBus(path)) return false;
  }
  if (!allowCdRom && facts_.GetDriveType(path) == ZOV_DRIVE_CDROM) return false;
  if (!allowNetwork && facts_.IsNetworkPath(path)) return false;
  if (!allowNoDriveLetter && !IsAbsolute(path)) return false;
  if (!allowDriveRoot && facts_.IsVolumeRoot(path)) return false;
  if (!allowSystemDriveRoot && path.View() == u"/") return false;
  if (!allowHidden && IsHiddenBelowRoot(facts_, path)) return false;
  if (!allowProgramFiles && IsSameOrInsideAny(path, kProgramFolders)) return false;
  if (!allowWindowsFolder && IsSameOrInsideAny(path, kSystemFolders)) return false;
  // An optical disc counts as unwritable whatever the write test would say.
  if (!allowUnwritable && (facts_.GetDriveType(path) == ZOV_DRIVE_CDROM || !facts_.IsDirectoryWritable(path)))
    return false;
  if (!allowProfileArea && IsInProfileArea(facts_, path, allowTempFolder)) return false;
  if (!allowTempFolder) {
    const XpString temp = XpPathNormalizeDirectory(facts_.GetSpecialFolderPath(XP_FOLDER_TEMP));
    if (!temp.IsEmpty() && ZovIsSameOrInside(path, temp)) return false;
  }
  // A last component like ".store" splits into an empty base name and an extension. Folders
  // further up are not looked at here, unlike in the hidden rule.
  if (!allowDotName && XpPathGetBaseName(path).IsEmpty() && !XpPathGetExtension(path).IsEmpty()) return false;
  if (driveTypeCount > 0) {
    const std::int32_t type = facts_.GetDriveType(facts_.GetVolumeRoot(path));
    // Keeps the search within the ten entries of driveTypes: a count of 12 is read as 10.
    const std::int32_t count = std::min<std::int32_t>(driveTypeCount, 10);
    if (type == ZOV_DRIVE_NO_ROOT_DIR || std::find(driveTypes, driveTypes + count, type) == driveTypes + count)
      return false;
  }
  // The arguments are the other way round than in ZovIsSameOrInside: this refuses a folder that
  // contains an excluded path. With /data/a/b excluded, /data/a is refused here, while /data/a/b
  // itself passes.
  for (const XpString& excluded : excludedPaths)
    if (XpComparePaths(excluded, path) == XP_PATH_INSIDE) return false;
  // A limit of 0 means none; a path of exactly maxPathLength characters still passes.
  if (maxPathLength > 0 && static_cast<std::int64_t>(path.GetLength()) > maxPathLength) return false;
  return true;
}
