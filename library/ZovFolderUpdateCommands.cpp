#include "ZovFolderUpdateCommands.h"

#include <algorithm>
#include <chrono>

#include "IZovApplication.h"
#include "XpFileAvailableChecker.h"
#include "XpFileUtil.h"
#include "ZofFolderListing.h"
#include "ZovConfiguration.h"
#include "ZovUsageCounters.h"

namespace {

// The usage counter of a rebuild's duration.
constexpr std::int32_t kUsageRebuildMs = 37;

XpSharedPtr<IZofDBElement> ElementOf(IZofDBAccessor& accessor, const XpPath& path) {
  XpSharedPtr<IZofDBElement> element;
  if (accessor.GetElementByPath(path.GetString(), element) != XP_S_OK) element.Reset();
  return element;
}

XpResult MarkIncomplete(IZofDBAccessor& accessor, const XpPath& path) {
  if (path.GetString().IsEmpty()) return XP_S_OK;
  XpSharedPtr<IZofDBElement> element = ElementOf(accessor, path);
  return element.IsNull() ? XP_S_OK : accessor.SetFlagsRecursive(element->GetHandle(), kZovFlagIncomplete);
}

bool Related(const XpPath& a, const XpPath& b) {
  if (a.GetString().IsEmpty() || b.GetString().IsEmpty()) return false;
  const int relation = XpComparePaths(a.GetString(), b.GetString());
  return relation == XP_PATH_SAME || relation == XP_PATH_INSIDE || relation == XP_PATH_CONTAINS;
}

bool IsFolder(IZofDBElement& element) {
  IZofDBFileSystemInfo* info = element.GetFileSystemInfo();
  return info && info->GetPath().GetKind() == XP_PATH_KIND_DIRECTORY;
}

XpPath FolderPath(const XpString& text) { return XpPath(XpPathNormalizeDirectory(text), XP_PATH_KIND_DIRECTORY); }

}  // namespace

XpResult ZovCommandUpdateFolderPartial::Execute(IZovCommandCallback& callback) {
  SetProgressCallback(&callback);
  XpSharedPtr<ZovDBConnectionKeeper> keeper;
  bool created = false;
  XpResult result = BrowserCore().OpenDatabase(keeper, &created);
  if (result != XP_S_OK) return result;
  result = UpdateCollectedPaths();
  // An aborted update is done again by whoever aborted it (the folders stay marked).
  if (result == XP_S_OK || !failed_.empty()) ReportFailedFolders(failed_);
  ReportFilesReadTooSoon();
  return result;
}

XpResult ZovCommandUpdateFolderPartial::UpdateCollectedPaths() {
  ResetProgress();
  failed_.clear();
  CountFilesOnce(paths_);
  IZofDBAccessor& accessor = Accessor();
  // A stop ends the run at once and keeps its result, whatever comes after it (the console's
  // interruption ends while the run goes on): the redo does what is left, writes the database gave
  // up for the stop among them, and nothing of it is taken for a failure to retry.
  std::vector<XpResult> marked;
  for (const XpPath& path : paths_) {
    if (IsAborted()) return XP_E_ABORT;
    const bool placed = std::any_of(marked_.begin(), marked_.end(), [&](const XpPath& folder) {
      return XpComparePaths(folder.GetString(), path.GetString()) == XP_PATH_SAME;
    });
    marked.push_back(placed ? XP_S_OK : MarkIncomplete(accessor, path));
    if (!placed && marked.back() == XP_S_OK) marked_.push_back(path);
  }
  XpResult result = XP_S_OK;
  XpFileAvailableChecker& checker = XpGetFileAvailableChecker();
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (IsAborted()) return XP_E_ABORT;
    const XpPath& path = paths_[i];
    if (!checker.IsAvailable(XpPathGetRoot(path.GetString()))) continue;
    if (ZovIsDatabaseWriteFailure(marked[i])) {
      // Unmarked, files changed in place would be passed over: the folder waits for the retry.
      result = marked[i];
    } else if (XpIsDirectory(path.GetString())) {
      result = UpdatePath(FolderPath(path.GetString()));
    } else if (const XpPathProbe found = XpProbePath(path.GetString()); found == XpPathProbe::kUnknown) {
      // Not to be looked at now, not proven gone: its rows stay, marked above for the next update.
      result = XP_S_OK;
    } else {
      XpSharedPtr<IZofDBElement> element;
      result = accessor.GetElementByPath(path.GetString(), element);
      // A file that took a folder's path is its folder's to store: only what was stored as a folder goes.
      const bool fileThere = found == XpPathProbe::kOther && !element.IsNull() && !IsFolder(*element);
      if (result == XP_S_OK && !element.IsNull() && !fileThere) result = accessor.DeleteObject(element->GetHandle());
    }
    if (IsAborted()) return XP_E_ABORT;
    if (ZovIsDatabaseWriteFailure(result)) failed_.push_back(path);
    if (result == ZOV_E_FOLDER_NOT_REGISTRABLE) result = XP_S_OK;
  }
  return RereadCollectedFilesReadTooSoon(result);
}

XpResult ZovCommandUpdateFolderPartial::RereadCollectedFilesReadTooSoon(XpResult result) {
  XpFileAvailableChecker& checker = XpGetFileAvailableChecker();
  for (const XpPath& path : readTooSoonPaths_) {
    if (IsAborted()) return XP_E_ABORT;
    // The update of a folder above reads them again anyway.
    const bool covered = std::any_of(paths_.begin(), paths_.end(), [&](const XpPath& collected) {
      const int relation = XpComparePaths(path.GetString(), collected.GetString());
      return relation == XP_PATH_SAME || relation == XP_PATH_INSIDE;
    });
    if (covered || !checker.IsAvailable(XpPathGetRoot(path.GetString()))) continue;
    result = RereadFilesReadTooSoon(FolderPath(path.GetString()));
    if (IsAborted()) return XP_E_ABORT;
    if (ZovIsDatabaseWriteFailure(result)) failed_.push_back(path);
  }
  return result;
}

ZovCommandPtr ZovCommandUpdateFolderPartial::MakeRedo() {
  auto* redo = new ZovCommandUpdateFolderPartial();
  redo->paths_ = paths_;
  redo->readTooSoonPaths_ = readTooSoonPaths_;
  redo->marked_ = marked_;
  CarryTo(*redo);
  return ZovCommandPtr(redo);
}

bool ZovCommandUpdateFolderPartial::AbsorbRedo(ZovCommand& other) {
  if (other.GetType() != ZovCommandTypeUpdateFolderPartial) return false;
  auto& partial = static_cast<ZovCommandUpdateFolderPartial&>(other);
  // A marked folder that took in one not marked would leave the newer changes unmarked.
  if (!marked_.empty() || !partial.marked_.empty()) return false;
  for (const XpPath& path : partial.paths_) paths_.Add(path);
  ForgetFileTotal();
  for (const XpPath& path : partial.readTooSoonPaths_) readTooSoonPaths_.Add(path);
  return true;
}

XpResult ZovCommandUpdateFolderPartial::UpdatePath(const XpPath& path) {
  IZofDBAccessor& accessor = Accessor();
  const std::uint32_t flags = ZovGetPathContentFlags(path);
  XpSharedPtr<IZofDBElement> element = ElementOf(accessor, path);
  if (!element.IsNull()) {
    if (flags != 0) return SyncFolder(path, nullptr, false, element);
    return accessor.DeleteObject(element->GetHandle());
  }
  if (ZovIsRootFolder(path)) {
    if (flags == 0 || !XpIsDirectory(path.GetString())) return ZOV_E_FOLDER_NOT_REGISTRABLE;
    return RegisterNewRoot(path);
  }
  // Outside every root the walk up would end only at the volume root, so it ends here.
  if (flags == 0) return ZOV_E_FOLDER_NOT_REGISTRABLE;
  const XpPath parent = FolderPath(path.GetParent().GetString());
  if (parent.GetString().Equals(path.GetString())) return ZOV_E_FOLDER_NOT_REGISTRABLE;
  XpSharedPtr<IZofDBElement> parentElement = ElementOf(accessor, parent);
  if (parentElement.IsNull()) return UpdatePath(parent);
  XpDateTime time;
  ZofGetFileInfo(path, nullptr, &time, nullptr);
  std::uint32_t handle = 0;
  XpResult result = RegisterFolderEntry(flags, parentElement->GetHandle(), path, time, &handle);
  if (result == XP_S_OK && handle != 0) result = RegisterFolderTree(path, handle);
  return result;
}

XpResult ZovCommandChangeRegistFolder::Execute(IZovCommandCallback& callback) {
  SetProgressCallback(&callback);
  if (applicationHomeChanged) BrowserCore().RegisterAccountFolders();
  bool created = false;
  XpResult result = BrowserCore().OpenDatabase(keeper_, &created);
  if (result != XP_S_OK) return result;
  IZofDBAccessor& accessor = Accessor();
  ZovConfiguration& config = ZovGetApplication()->GetConfiguration();
  // The first deletion or mark the database could not store: the command fails with it after its
  // scan, and the roots are updated again.
  XpResult notStored = XP_S_OK;
  const auto note = [&](XpResult written) {
    if (notStored == XP_S_OK && ZovIsDatabaseWriteFailure(written)) notStored = written;
  };
  ZovPathVector folders;
  auto addBoth = [&](const XpPath& previous, const XpPath& current) {
    if (!previous.GetString().IsEmpty()) folders.Add(FolderPath(previous.GetString()));
    if (!current.GetString().IsEmpty()) folders.Add(FolderPath(current.GetString()));
  };
  if (musicHomeChanged) {
    note(accessor.DeleteObjectsByType(0x10000100));
    addBoth(previousMusicHome, config.GetMusicHomePath());
  }
  if (photoHomeChanged) {
    note(accessor.DeleteObjectsByType(0x10000200));
    addBoth(previousPhotoHome, config.GetPhotoHomePath());
  }
  if (videoHomeChanged) {
    note(accessor.DeleteObjectsByType(0x10000400));
    addBoth(previousVideoHome, config.GetVideoHomePath());
  }
  if (applicationHomeChanged) {
    note(accessor.DeleteObjectsByType(0x20040000));
    addBoth(XpPath(XpString(), XP_PATH_KIND_DIRECTORY), config.GetQsavedataFolder());
  }
  for (const XpPath& folder : folders) note(MarkIncomplete(accessor, folder));
  if (applicationHomeChanged) {
    const XpPath newApplicationHome = config.GetQsavedataFolder().GetParent();
    for (const XpPath& home : {config.GetMusicHomePath(), config.GetVideoHomePath(), config.GetPhotoHomePath()}) {
      if (Related(home, previousApplicationHome)) note(MarkIncomplete(accessor, home));
      if (Related(home, newApplicationHome)) note(MarkIncomplete(accessor, home));
    }
  }
  result = ScanAllRoots(true);
  if (result == XP_S_OK) result = notStored;
  ReportRun(result);
  return result;
}

XpResult ZovCommandUpdateFolderMountedDrive::Execute(IZovCommandCallback& callback) {
  SetProgressCallback(&callback);
  XpSharedPtr<ZovDBConnectionKeeper> keeper;
  bool created = false;
  XpResult result = BrowserCore().OpenDatabase(keeper, &created);
  if (result != XP_S_OK) return result;
  ZofDBElementList roots;
  result = Accessor().GetRootFolders(roots);
  if (result != XP_S_OK) return result;
  bool found = false;
  for (const auto& root : roots) {
    IZofDBFileSystemInfo* info = root->GetFileSystemInfo();
    if (!info) continue;
    const int relation = XpComparePaths(info->GetPath().GetString(), driveRoot_);
    if (relation != XP_PATH_SAME && relation != XP_PATH_INSIDE) continue;
    // Unmarked, files changed in place on the drive would be passed over: the roots are updated
    // again instead.
    const XpResult marked = Accessor().SetFlagsRecursive(root->GetHandle(), kZovFlagIncomplete);
    if (ZovIsDatabaseWriteFailure(marked)) {
      if (IsAborted()) return XP_E_ABORT;
      ReportRun(marked);
      return marked;
    }
    found = true;
  }
  if (!found) return XP_S_OK;
  rootsMarked_ = true;
  result = ScanAllRoots(false);
  ReportRun(result);
  return result;
}

ZovCommandPtr ZovCommandUpdateFolderMountedDrive::MakeRedo() {
  // Once the drive's roots are marked, the plain update of every root finishes them.
  ZovCommandUpdateFolder* redo =
      rootsMarked_ ? new ZovCommandUpdateFolder(false) : new ZovCommandUpdateFolderMountedDrive(driveRoot_);
  // Both walk every root.
  CarryTo(*redo);
  return ZovCommandPtr(redo);
}

XpResult ZovCommandReconstructDB::Execute(IZovCommandCallback& callback) {
  const auto start = std::chrono::steady_clock::now();
  SetProgressCallback(&callback);
  XpResult result = BrowserCore().ReconstructDatabase(keeper_);
  if (result != XP_S_OK) return result;
  result = ScanAllRoots(false);
  if (result == XP_S_OK) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ZovSetUsageCounter(kUsageRebuildMs, elapsed.count());
  }
  ReportRun(result);
  return result;
}

XpResult ZovCommandReconstructDBWithFinishEvent::Execute(IZovCommandCallback& callback) {
  const XpResult result = ZovCommandReconstructDB::Execute(callback);
  if (hook_) hook_(result);
  return result;
}
