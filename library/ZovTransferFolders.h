#pragma once

#include <cstdint>
#include <functional>

#include "IZofConfiguration.h"
#include "XpPath.h"
#include "XpResult.h"
#include "XpString.h"

class ZofRegistry;
template <typename T>
class XpSharedPtr;

// Destination roots of the console's transfers: each home joined with "Tarq".
XpPath ZovGetMusicTransferRoot(IZofConfiguration& configuration);
XpPath ZovGetPhotoTransferRoot(IZofConfiguration& configuration);
XpPath ZovGetVideoTransferRoot(IZofConfiguration& configuration);
// Their scratch folders, "_QLNTransferTemp" below each root; emptied at every start.
XpPath ZovGetMusicTransferTemp(IZofConfiguration& configuration);
XpPath ZovGetPhotoTransferTemp(IZofConfiguration& configuration);
XpPath ZovGetVideoTransferTemp(IZofConfiguration& configuration);

// In place: a leading ".", NUL and each of \ / : , ; * ? " < > | become "_".
void ZovSanitizeFileName(XpString& name);
// Trimmed, then sanitised.
XpString ZovMakeSafeFileName(const XpString& text);
// The folder joined with the safe name and the extension (its separators sanitised too); with
// avoidCollision, " (1)", " (2)", ... is added to the name while any file of that base name exists
// (with exactName, while that exact file name exists: a thumbnail joins its video's base name).
XpString ZovMakeDestinationPath(const XpString& folder, const XpString& name, const XpString& extension,
                                bool avoidCollision, bool exactName = false);
// Resolves a playlist entry ('/' or '\' separated; relative to the playlist's folder, or rooted).
// 0x8004 for an entry with a drive letter, a NUL, an empty component (doubled, trailing or UNC
// separators) or a ".." that would climb above the root.
XpResult ZovResolvePlaylistEntryPath(const XpString& entry, const XpString& playlistFolder, XpString& out);
// The volume holding the path is mounted and answers.
bool ZovIsVolumeAvailable(const XpString& path);

// Hidden names of the program's own transfer folders, each followed by 8 hexadecimal digits: a
// receive's staging folder and a paused transfer's parked data.
inline constexpr char16_t kZovStagingPrefix[] = u".QLN_Receive";
inline constexpr char16_t kZovParkedPrefix[] = u".QLN_Transfer";

// True for a last path component of either prefix followed by exactly 8 hexadecimal digits.
bool ZovIsTransferTemporaryName(const XpString& path);
// The same for the staging prefix only.
bool ZovIsStagingTemporaryName(const XpString& path);

// The registry list ("TempPath" values "000" to "099") of the transfers' temporary folders (staging
// and parked data), so that what a crash left behind is deleted at the next start. Holds no state
// of its own; callers on several threads serialise their calls.
class ZovTempPathManager {
 public:
  static constexpr int kSlotCount = 100;

  // Both purge the remembered folders.
  ZovTempPathManager();
  ~ZovTempPathManager();
  ZovTempPathManager(const ZovTempPathManager&) = delete;
  ZovTempPathManager& operator=(const ZovTempPathManager&) = delete;

  // Into the first free slot: 0x8003 no key or no free slot, 0x8000 write failed.
  static XpResult RememberFolder(const XpString& path);
  // Forgets the slot holding exactly this path (0x8003 none; 0x8000 value not deleted) and, with
  // deleteData, deletes the data only when its name is a transfer's temporary name: any other
  // value (a corrupted one) is forgotten and its path left alone.
  static XpResult ForgetFolder(const XpString& path, bool deleteData);
  // ForgetFolder with deletion for every slot in order; stops at the first failure.
  static XpResult PurgeRememberedFolders();
  // As above, but data is deleted only where mayDelete accepts the path (elsewhere the slot is
  // only forgotten), and beforeDelete sees each temporary name first.
  static XpResult PurgeRememberedFolders(const std::function<bool(const XpString&)>& mayDelete,
                                         const std::function<void(const XpString&)>& beforeDelete);

  static XpSharedPtr<ZofRegistry> OpenTempPathKey();
  static XpString ReadSlot(int index);
  static XpResult DeleteSlot(int index);
  static XpString FormatSlotName(int index);
};
