#include "ZovCommandRegistFolder.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>

#include "IZovApplication.h"
#include "XpFile.h"
#include "XpFileAvailableChecker.h"
#include "XpFileUtil.h"
#include "XpTempLog.h"
#include "ZofExcludedFolderChecker.h"
#include "ZofFileClassification.h"
#include "ZovConfiguration.h"
#include "ZovCrashGuard.h"
#include "ZovDBTransaction.h"
#include "ZovFolderWatch.h"
#include "ZovMetadataRetriever.h"
#include "ZovTransferFolders.h"
#include "ZovUsageCounters.h"
#include "ZoviTunesLibrary.h"

namespace {

constexpr std::uint32_t kTypePlainFile = 0x10000000;
constexpr std::uint32_t kTypeLicense = 0x10004000;
constexpr std::uint32_t kTypeFolder = 0x20000000;
constexpr std::uint32_t kTypePhotoFolder = 0x20000200;
constexpr std::uint32_t kTypeVideoFolder = 0x20000400;
constexpr std::uint32_t kTypeSaveData = 0x20040000;
constexpr std::uint32_t kKindBits = 0x00FFFF00;
constexpr std::uint32_t kMediaBits = kZovContentMusic | kZovContentPhoto | kZovContentVideo;
constexpr std::int32_t kAccountFolderNameLength = 16;
// The usage counters of a full update's and a rebuild's duration.
constexpr std::int32_t kUsageFullUpdateMs = 38;

const ZofExcludedFolderCheckerNull kNoExclusion;

ZovConfiguration& Config() { return ZovGetApplication()->GetConfiguration(); }

bool Inside(const XpString& path, const XpPath& folder) {
  if (folder.GetString().IsEmpty() || path.IsEmpty()) return false;
  const int relation = XpComparePaths(path, folder.GetString());
  return relation == XP_PATH_SAME || relation == XP_PATH_INSIDE;
}

bool Same(const XpString& a, const XpString& b) {
  return !a.IsEmpty() && !b.IsEmpty() && XpComparePaths(a, b) == XP_PATH_SAME;
}

XpPath FolderPath(const XpString& text) { return XpPath(XpPathNormalizeDirectory(text), XP_PATH_KIND_DIRECTORY); }
XpPath ChildFolder(const XpPath& folder, const XpString& name) {
  return FolderPath(XpPathCombine(folder.GetString(), name));
}
XpPath ChildFile(const XpPath& folder, const XpString& name) {
  return XpPath(XpPathCombine(folder.GetString(), name), XP_PATH_KIND_FILE);
}

// A listing entry's last write: a folder's first time is its creation, a file's its last write.
XpDateTime ModifiedTime(const ZofFolderEntry& entry) {
  return entry.IsFolder() ? entry.GetSecondTime() : entry.GetFirstTime();
}

bool TimesDiffer(const XpDateTime& a, const XpDateTime& b) {
  if (a.IsValid() != b.IsValid()) return true;
  if (!a.IsValid()) return false;
  std::int64_t seconds = 0;
  return !XpDateTime::DiffSeconds(a, b, seconds) || seconds != 0;
}

// File times are kept to the second too: a file read while it was still being written, its last
// bytes landing within the same second, shows its old time afterwards but not its old size.
bool FileDiffers(const ZovStoredChild& stored, const ZofFolderEntry& file) {
  return TimesDiffer(stored.DateLastModified(), ModifiedTime(file)) ||
         stored.size != static_cast<std::int64_t>(file.GetSize());
}

// Folder times are kept to the second, so a folder changed again within the second its time was
// read in shows no new time. A time not older than the second before now is stored one second
// early: the next sync sees a difference and looks into the folder again.
// Listings give times in UTC: a clock's seconds are compared with them the same way.
XpDateTime UtcTime(std::int64_t seconds) { return XpDateTimeFromFileTimeUtc(timespec{seconds, 0}); }

XpDateTime FolderTimeToStore(const XpDateTime& time) {
  if (!time.IsValid()) return time;
  std::int64_t age = 0;
  const XpDateTime now = UtcTime(static_cast<std::int64_t>(std::time(nullptr)));
  if (!XpDateTime::DiffSeconds(now, time, age) || age > 1) return time;
  XpDateTime early = time;
  early.SetDayNumber(time.GetDayNumber() - 1.0 / 86400);
  return early;
}

// A file read in the second it was last written may have changed again since without a new time,
// its size the same: written in the second its read began or the one before (file times are kept
// to the second, on some file systems to two), or later, yet not after the second its read ended (a
// time that a program set ahead is no write's, and a later write gives the file a time of its own).
bool ReadTooSoon(const XpDateTime& written, std::int64_t began, std::int64_t ended) {
  std::int64_t sinceBegin = 0;
  std::int64_t sinceEnd = 0;
  return XpDateTime::DiffSeconds(UtcTime(began), written, sinceBegin) &&
         XpDateTime::DiffSeconds(UtcTime(ended), written, sinceEnd) && sinceBegin <= 1 && sinceEnd >= -1;
}

bool HasExtension(const XpPath& path, const char16_t* extension) {
  return path.GetExtension().CompareNoCase(extension) == 0;
}

XpString PathOf(IZofDBElement& element) {
  IZofDBFileSystemInfo* info = element.GetFileSystemInfo();
  return info ? info->GetPath().GetString() : XpString();
}

XpDateTime ModifiedOf(IZofDBElement& element) {
  IZofDBFileSystemInfo* info = element.GetFileSystemInfo();
  return info ? info->GetDateLastModified() : XpDateTime();
}

// How far a path lies below the save-data folder: 0 the folder itself, 1 an account folder, 2 a
// save-data item, 3 and more inside an item; -1 outside.
int SaveDataDepth(const XpString& path) {
  const XpString qsavedata = Config().GetQsavedataFolder().GetString();
  if (qsavedata.IsEmpty() || path.IsEmpty()) return -1;
  XpPath at = FolderPath(path);
  for (int depth = 0; depth < 64; ++depth) {
    const int relation = XpComparePaths(at.GetString(), qsavedata);
    if (relation == XP_PATH_SAME) return depth;
    if (relation != XP_PATH_INSIDE) return -1;
    const XpPath parent = FolderPath(at.GetParent().GetString());
    if (XpComparePaths(parent.GetString(), at.GetString()) == XP_PATH_SAME) return -1;
    at = parent;
  }
  return -1;
}

bool IsPlaylistCandidate(const XpPath& path, std::uint32_t flags) {
  return (flags & kZovContentMusic) &&
         (HasExtension(path, u".xml") || HasExtension(path, u".m3u") || HasExtension(path, u".m3u8"));
}

// A write the database refused leaves its row out until a later scan; one it could not store at all
// fails the update, which is then done again.
XpResult UnlessNotStored(XpResult result) { return ZovIsDatabaseWriteFailure(result) ? result : XP_S_OK; }

bool IsCrashedFile(const XpPath& path) {
  ZovCrashGuard* guard = ZovGetCurrentCrashGuard();
  return guard && guard->IsCrashedFile(path);
}

}  // namespace

std::uint32_t ZovGetPathContentFlags(const XpPath& path) {
  ZovConfiguration& config = Config();
  const XpString& text = path.GetString();
  for (const XpPath& folder :
       {config.GetSystemFolder(), config.GetPackageFolder(), config.GetAppFolder(), config.GetQgameFolder()}) {
    if (Inside(text, folder)) return 0;
  }
  if (Inside(text, config.GetQsavedataFolder())) return kZovContentSaveData;
  if (Inside(text, config.GetHvgameFolder()) || Inside(text, config.GetQvmFolder())) return 0;
  std::uint32_t flags = 0;
  if (Inside(text, config.GetMusicHomePath())) flags |= kZovContentMusic;
  if (Inside(text, config.GetVideoHomePath())) flags |= kZovContentVideo;
  if (Inside(text, config.GetPhotoHomePath())) flags |= kZovContentPhoto;
  return flags;
}

bool ZovIsAccountVideoFolder(const XpPath& path) {
  const XpPath folder = FolderPath(path.GetString());
  const XpString name = folder.GetFileName();
  if (name.GetLength() != kAccountFolderNameLength) return false;
  for (std::int32_t i = 0; i < name.GetLength(); ++i) {
    const char16_t c = name.GetAt(i);
    const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    if (!hex) return false;
  }
  return Same(folder.GetParent().GetString(), ZovGetVideoTransferRoot(Config()).GetString());
}

bool ZovIsFileUnreadable(const XpPath& path) {
  XpFile file(path.GetString());
  const XpResult result = file.Open(XP_FILE_READ, XP_FILE_SHARE_READ);
  if (result == XP_S_OK) {
    file.Close();
    return false;
  }
  return result != XP_E_FILE_NOT_FOUND;
}

bool ZovIsRootFolder(const XpPath& path) {
  ZovConfiguration& config = Config();
  for (const XpPath& root :
       {config.GetMusicHomePath(), config.GetVideoHomePath(), config.GetPhotoHomePath(), config.GetQsavedataFolder()}) {
    if (Same(path.GetString(), root.GetString())) return true;
  }
  return false;
}

std::uint32_t ZovCountFiles(const XpPath& path, IZofAborter* command) {
  if (!XpIsDirectory(path.GetString())) return 0;
  ZofFolderFilter filter;
  filter.checker = &kNoExclusion;
  filter.aborter = command;
  filter.namesOnly = true;
  std::size_t files = 0;
  filter.fileCount = &files;
  ZofFolderEntryList folders;
  if (ZofEnumerateFolder(path, filter, &folders, nullptr) != XP_S_OK) return 0;
  auto count = static_cast<std::uint32_t>(files);
  for (const ZofFolderEntry& folder : folders) count += ZovCountFiles(ChildFolder(path, folder.GetName()), command);
  return count;
}

bool ZovIsDatabaseWriteFailure(XpResult result) {
  return result == DbSqlError || result == DbNotOpen || result == DbBeginFailed || result == DbCommitFailed ||
         result == DbRollbackFailed;
}

XpSharedPtr<IZofDBElement> ZovTakeMatchingElement(ZofDBElementList& elements, const XpPath& path) {
  for (auto it = elements.begin(); it != elements.end(); ++it) {
    IZofDBFileSystemInfo* info = (*it)->GetFileSystemInfo();
    if (!info) continue;
    const XpPath stored = info->GetPath();
    if (stored.GetKind() != path.GetKind() || !Same(stored.GetString(), path.GetString())) continue;
    XpSharedPtr<IZofDBElement> element = *it;
    elements.erase(it);
    return element;
  }
  return XpSharedPtr<IZofDBElement>();
}

XpDateTime ZovStoredChild::DateLastModified() const {
  return std::isnan(dateLastModified) ? XpDateTime() : XpDateTime(dateLastModified);
}

ZovStoredChildren::ZovStoredChildren(const XpPath& folder) : prefix_(folder.GetString().View()) {
  if (prefix_.empty() || prefix_.back() != u'/') prefix_ += u'/';
}

bool ZovStoredChildren::NameIn(const XpString& path, std::u16string_view* name) const {
  // What XpComparePaths calls the same path: equal once both end in a separator.
  std::u16string_view text = path.View();
  if (text.size() <= prefix_.size() || text.substr(0, prefix_.size()) != prefix_) return false;
  text.remove_prefix(prefix_.size());
  if (text.back() == u'/') text.remove_suffix(1);
  if (text.empty() || text.find(u'/') != std::u16string_view::npos) return false;
  *name = text;
  return true;
}

void ZovStoredChildren::Add(const ZofDBChildSource& source) {
  Child child;
  child.objectId = source.objectId;
  child.handle = source.handle;
  child.objectType = source.objectType;
  child.flags = source.flags;
  child.size = source.size;
  child.dateLastModified = source.dateLastModified.IsValid() ? source.dateLastModified.GetDayNumber()
                                                             : std::numeric_limits<double>::quiet_NaN();
  child.folder = source.path.GetKind() == XP_PATH_KIND_DIRECTORY;
  child.hasPath = !source.path.GetString().IsEmpty();
  std::u16string_view name;
  child.named = child.hasPath && NameIn(source.path.GetString(), &name);
  if (child.named) child.name = names_.Add(name);
  children_.push_back(child);
  indexed_ = false;
}

std::size_t ZovStoredChildren::HashOf(std::size_t at) const {
  return names_.Hash(children_[at].name) * 2 + (children_[at].folder ? 1 : 0);
}

void ZovStoredChildren::Index() {
  std::size_t slots = 16;
  while (slots < children_.size() * 2) slots *= 2;
  std::vector<std::uint32_t>(slots, 0).swap(slots_);
  for (std::size_t at = 0; at < children_.size(); ++at) {
    if (!children_[at].named) continue;
    std::size_t slot = HashOf(at) & (slots - 1);
    while (slots_[slot] != 0) slot = (slot + 1) & (slots - 1);
    slots_[slot] = static_cast<std::uint32_t>(at + 1);
  }
  indexed_ = true;
}

const ZovStoredChild* ZovStoredChildren::Take(const XpPath& path) {
  std::u16string_view name;
  if (children_.empty() || !NameIn(path.GetString(), &name)) return nullptr;
  if (!indexed_) Index();
  const bool folder = path.GetKind() == XP_PATH_KIND_DIRECTORY;
  const std::size_t hash = ZofNameStore::Hash(name) * 2 + (folder ? 1 : 0);
  const std::size_t mask = slots_.size() - 1;
  // Of two rows for one path the first stored is taken first.
  std::size_t first = children_.size();
  for (std::size_t slot = hash & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
    const std::size_t at = slots_[slot] - 1;
    const Child& child = children_[at];
    if (child.taken || child.folder != folder || !names_.Equals(child.name, name)) continue;
    if (first == children_.size() || child.objectId < children_[first].objectId ||
        (child.objectId == children_[first].objectId && at < first)) {
      first = at;
    }
  }
  if (first == children_.size()) return nullptr;
  children_[first].taken = true;
  return &children_[first];
}

std::vector<std::uint32_t> ZovStoredChildren::Left(bool files) const {
  std::vector<std::uint32_t> left;
  for (const Child& child : children_) {
    if (!child.taken && child.hasPath && child.folder != files) left.push_back(child.handle);
  }
  return left;
}

ZovCommandRegistFolder::ZovCommandRegistFolder() : browserCore_(&ZovGetApplication()->GetBrowserCore()) {}

IZofDBAccessor& ZovCommandRegistFolder::Accessor() { return *browserCore_->GetDBAccessor(); }

IZovBrowserCore& ZovCommandRegistFolder::BrowserCore() { return *browserCore_; }

std::int32_t ZovCommandRegistFolder::Percentage() const {
  if (fileTotal_ == 0) return 100;
  const std::uint32_t value = processedCount_ * 100u / fileTotal_;
  return static_cast<std::int32_t>(value > 100 ? 100 : value);
}

void ZovCommandRegistFolder::ResetProgress() {
  processedCount_ = 0;
  lastReportedValue_ = 999;
  lastReportedText_.Empty();
  parentHandle_ = 0;
  parentType_ = 0;
  parentLookup_ = XP_E_FAIL;
  readTooSoon_.clear();
  if (callback_) callback_->OnCommandProgress(this, XpString(), 0);
}

void ZovCommandRegistFolder::ReportFolder(const XpPath& folder) {
  if (!callback_) return;
  callback_->OnCommandProgress(this, XpPathNormalizeDirectory(folder.GetString()), Percentage());
}

void ZovCommandRegistFolder::ReportFile(const XpPath& parent) {
  if (!callback_) return;
  const std::int32_t value = Percentage();
  const XpString text = XpPathNormalizeDirectory(parent.GetString());
  if (value == lastReportedValue_ && text.Equals(lastReportedText_)) return;
  lastReportedValue_ = value;
  lastReportedText_ = text;
  callback_->OnCommandProgress(this, text, value);
}

XpResult ZovCommandRegistFolder::ListFolder(const XpPath& path, ZofFolderEntryList& folders, ZofFolderEntryList* files,
                                            std::vector<XpString>* unread) {
  ZofFolderFilter filter;
  filter.checker = &kNoExclusion;
  filter.aborter = this;
  filter.unread = unread;
  const XpResult result = ZofEnumerateFolder(path, filter, &folders, files);
  if (result != XP_S_OK) return result;
  ZofSortFolderEntriesByName(folders);
  if (files) ZofSortFolderEntriesByName(*files);
  return XP_S_OK;
}

void ZovCommandRegistFolder::NameKeys(const XpString& name, XpMemoryFile& sortKey, XpMemoryFile& searchKey) {
  if (ZovMetadataRetriever* retriever = browserCore_->GetMetadataRetriever()) {
    retriever->GetSortKeyFlagged(name, sortKey);
    retriever->GetSortKey(name, searchKey);
  }
}

std::uint32_t ZovCommandRegistFolder::CountFilesInRoots(const ZovPathVector& paths) {
  std::uint32_t total = 0;
  for (const XpPath& path : paths) total += ZovCountFiles(path, this);
  return total;
}

ZovPathVector ZovCommandRegistFolder::Roots() {
  ZovConfiguration& config = Config();
  ZovPathVector roots;
  for (const XpPath& root :
       {config.GetMusicHomePath(), config.GetVideoHomePath(), config.GetPhotoHomePath(), config.GetQsavedataFolder()}) {
    if (!root.GetString().IsEmpty()) roots.Add(FolderPath(root.GetString()));
  }
  return roots;
}

void ZovCommandRegistFolder::ReportFailedFolders(const ZovPathVector& failed) {
  IZovApplication* application = ZovGetApplication();
  IZovFolderWatchManager* watch = application ? application->GetFolderWatchManager() : nullptr;
  if (watch) watch->OnFolderUpdateEnded(failed);
}

void ZovCommandRegistFolder::ReportRun(XpResult result) {
  // Updated again as a partial update of the roots, which marks everything below them first.
  if (result == XP_S_OK) ReportFailedFolders(ZovPathVector());
  // A stopped run is done again by its redo: the folder watching need not update the roots too.
  if (ZovIsDatabaseWriteFailure(result) && !IsAborted()) ReportFailedFolders(Roots());
  ReportFilesReadTooSoon();
}

void ZovCommandRegistFolder::ReportFilesReadTooSoon() {
  // A file written through a memory mapping raises no event: without this look its folder would
  // wait for an unrelated change or the next full update.
  IZovApplication* application = ZovGetApplication();
  IZovFolderWatchManager* watch = application ? application->GetFolderWatchManager() : nullptr;
  if (watch && !readTooSoon_.empty()) watch->OnFilesReadTooSoon(readTooSoon_);
  readTooSoon_.clear();
}

XpResult ZovCommandRegistFolder::ScanAllRoots(bool reclassify) {
  ResetProgress();
  XpResult result = UpdateItunesLibrary();
  if (result != XP_S_OK) return result;
  ZofDBElementList elements;
  result = Accessor().GetRootFolders(elements);
  if (result != XP_S_OK) return result;
  Config().CreateMissingHomeFolders();
  const ZovPathVector roots = Roots();
  CountFilesOnce(roots);
  result = DropStaleRoots(elements, roots);
  // A root the database failed on is not up to date even when a later root is: the run fails.
  XpResult databaseFailure = ZovIsDatabaseWriteFailure(result) ? result : XP_S_OK;
  if (IsFullScan()) {
    for (const auto& element : elements) {
      // Without the marks files changed in place would be passed over: the whole update waits.
      const XpResult marked = Accessor().SetFlagsRecursive(element->GetHandle(), kZovFlagIncomplete);
      // A wait for another program's lock that a request ended is a stop, not a failure.
      if (ZovIsDatabaseWriteFailure(marked)) return IsAborted() ? XP_E_ABORT : marked;
    }
    rootsMarked_ = true;
  }
  XpFileAvailableChecker& checker = XpGetFileAvailableChecker();
  for (const XpPath& root : roots) {
    if (!checker.IsAvailable(XpPathGetRoot(root.GetString()))) continue;  // a removed volume stays as it is
    XpSharedPtr<IZofDBElement> element = ZovTakeMatchingElement(elements, root);
    const std::uint32_t flags = ZovGetPathContentFlags(root);
    const bool available = XpIsDirectory(root.GetString());
    if (!element.IsNull()) {
      if (flags == 0) {
        const XpResult deleted = Accessor().DeleteObject(element->GetHandle());
        if (ZovIsDatabaseWriteFailure(deleted)) result = deleted;
      } else if (available) {
        result = SyncFolder(root, nullptr, reclassify, element);
      }
    } else if (flags != 0 && available) {
      result = RegisterNewRoot(root);
    }
    if (databaseFailure == XP_S_OK && ZovIsDatabaseWriteFailure(result)) databaseFailure = result;
    if (IsAborted()) {
      result = XP_E_ABORT;
      break;
    }
  }
  if (result == XP_S_OK) result = databaseFailure;
  return result;
}

XpResult ZovCommandRegistFolder::UpdateItunesLibrary() {
  ZovConfiguration& config = Config();
  const XpString old = config.GetItunesLibraryPath();
  const XpString current = ZofGetItunesLibraryPath().GetString();
  if (old.Equals(current)) return XP_S_OK;
  XpResult result = XP_S_OK;
  const XpString music = config.GetMusicHomePath().GetString();
  if (music.IsEmpty() || current.IsEmpty() || XpComparePaths(music, current) != XP_PATH_CONTAINS) {
    result = Accessor().DeleteObjectsByFlags(kZovFlagFromItunes);
  }
  if (result == XP_S_OK && !old.IsEmpty()) {
    result = UnlessNotStored(Accessor().DeleteObjectByPath(XpPath(old, XP_PATH_KIND_FILE)));
  }
  // Kept only once the database took the deletions: otherwise the next scan does them again.
  if (!ZovIsDatabaseWriteFailure(result)) config.SetItunesLibraryPath(current);
  return result;
}

XpResult ZovCommandRegistFolder::DropStaleRoots(ZofDBElementList& elements, const ZovPathVector& roots) {
  for (auto it = elements.begin(); it != elements.end();) {
    const XpString path = PathOf(**it);
    bool isRoot = false;
    for (const XpPath& root : roots) isRoot = isRoot || Same(path, root.GetString());
    if (isRoot) {
      ++it;
      continue;
    }
    const XpResult result = Accessor().DeleteObject((*it)->GetHandle());
    if (result != XP_S_OK) return result;
    it = elements.erase(it);
  }
  return XP_S_OK;
}

XpResult ZovCommandRegistFolder::RegisterNewRoot(const XpPath& path) {
  XpDateTime time;
  if (XpPathIsVolumeRoot(path.GetString())) {
    time = XpDateTime::Now();
  } else {
    const XpResult result = ZofGetFileInfo(path, nullptr, &time, nullptr);
    if (result != XP_S_OK) return result;
  }
  const XpString name = path.GetFileName();
  XpMemoryFile sortKey;
  XpMemoryFile searchKey;
  NameKeys(name, sortKey, searchKey);
  std::uint32_t handle = 0;
  const XpResult result = AddAtomically(
      [&](std::uint32_t* added) {
        return Accessor().AddFolder(name, sortKey, searchKey, path, FolderTimeToStore(time), added);
      },
      true, &handle);
  if (result != XP_S_OK) return result;
  return RegisterFolderTree(path, handle);
}

XpResult ZovCommandRegistFolder::AddAtomically(const std::function<XpResult(std::uint32_t*)>& insert, bool incomplete,
                                               std::uint32_t* handle) {
  // A scan killed between the rows of one object must leave none of them: a folder row without its
  // path stops every later scan, and a folder without its mark never has its files looked at again.
  // Inside the tree's batch nothing is committed between the two, and each insert stores all of
  // its rows or none.
  IZofDBAccessor& accessor = Accessor();
  std::optional<ZovDBTransaction> transaction;
  if (!batchOpen_) transaction.emplace(accessor);
  const bool own = transaction && transaction->IsOpen();
  XpResult result = insert(handle);
  if (result == XP_S_OK && incomplete) {
    result = accessor.SetFlags(*handle, kZovFlagIncomplete);
    if (result != XP_S_OK && !own) accessor.DeleteObject(*handle);
  }
  if (own && result == XP_S_OK) result = transaction->Commit();
  if (result != XP_S_OK) *handle = 0;
  return result;
}

XpResult ZovCommandRegistFolder::RegisterSubfolder(std::uint32_t flags, std::uint32_t parentHandle, const XpPath& path,
                                                   const XpDateTime& modifiedTime) {
  std::uint32_t handle = 0;
  const XpResult result = RegisterFolderEntry(flags, parentHandle, path, modifiedTime, &handle);
  if (result != XP_S_OK) return result;
  if (handle == 0) {
    // The database refused the folder: its tree waits for a later scan.
    XpTempLog::Printf(u"Folder not registered, skipped: %s", path.GetString().GetBuffer());
    return XP_S_OK;
  }
  return RegisterFolderTree(path, handle);
}

XpResult ZovCommandRegistFolder::RegisterFolderTree(const XpPath& path, std::uint32_t handle) {
  if (batchOpen_) return RegisterFolderTreeInBatch(path, handle);
  // A new tree is written in transactions of many files and folders, committed every so many
  // registrations: a commit per folder cost more than registering its files. Every commit leaves
  // each folder either complete or marked incomplete, so a scan killed anywhere is completed by
  // the next one.
  IZofDBAccessor& accessor = Accessor();
  ZovDBTransaction batch(accessor);
  batchOpen_ = batch.IsOpen();
  batch_ = ZovTransactionCountdown(&accessor);
  // The files' metadata is read ahead on a thread of its own while the database takes the earlier
  // ones: a new tree's scan is otherwise the sum of both.
  if (ZovMetadataRetriever* retriever = browserCore_->GetMetadataRetriever()) {
    prefetch_ = std::make_unique<ZovMetadataPrefetch>(
        [retriever](const XpPath& file, std::uint32_t flags, ZofRegistrationContextPtr& context) -> XpResult {
          // The guard names the file while the library reads it: a crash there skips it next time.
          ZovProcessingFileGuard guard(file);
          if (IsCrashedFile(file)) return XP_E_FAIL;
          return retriever->CreateRegistrationContext(file, flags, context);
        },
        kPrefetchLookahead, [this] { return Now(); });
  }
  XpResult result = RegisterFolderTreeInBatch(path, handle);
  feed_ = PrefetchFeed();
  prefetch_.reset();
  next_ = NextFolder();
  // Committed also after a failure or an abort: the folders registered so far are complete or
  // marked incomplete, and the next scan goes on from them. A last commit that fails stored none
  // of the batch: say so.
  if (batchOpen_) {
    const XpResult committed = batch.Commit();
    if (result == XP_S_OK) result = batch_.failure != XP_S_OK ? batch_.failure : committed;
  }
  batchOpen_ = false;
  return result;
}

XpResult ZovCommandRegistFolder::RegisterFolderTreeInBatch(const XpPath& path, std::uint32_t handle) {
  if (IsAborted()) return XP_E_ABORT;
  ReportFolder(path);
  if (!XpIsDirectory(path.GetString())) return ZOV_E_PATH_NOT_FOUND;
  const std::uint32_t flags = ZovGetPathContentFlags(path);
  const bool accountVideo = ZovIsAccountVideoFolder(path);
  ZofFolderEntryList folders;
  ZofFolderEntryList files;
  std::vector<XpString> unread;
  // The folder listed ahead, its files queued for reading already.
  const bool queued = next_.listed && Same(next_.path.GetString(), path.GetString());
  XpResult result = XP_S_OK;
  if (queued) {
    folders = std::move(next_.folders);
    files = std::move(next_.files);
  } else {
    result = ListFolder(path, folders, &files, &unread);
  }
  next_ = NextFolder();
  if (result != XP_S_OK) return result;

  IZofDBAccessor& accessor = Accessor();
  std::optional<ZovDBTransaction> transaction;
  if (!batchOpen_) transaction.emplace(accessor);
  ZovTransactionCountdown own(&accessor);
  ZovTransactionCountdown& countdown = batchOpen_ ? batch_ : own;
  if (prefetch_) {
    if (queued && feed_.folder.GetString().Equals(path.GetString())) {
      // Its files are being queued already: the feed goes on with the listing moved here.
      feed_.files = &files;
      feed_.folders = &folders;
    } else {
      // What was queued for a folder the walk did not come to is not wanted.
      prefetch_->Drop();
      feed_ = PrefetchFeed{path, &files, 0, handle, flags, &folders};
    }
    FeedPrefetch();
  }
  writeFailure_ = XP_S_OK;
  BeginFilePass(0);
  {
    const ZofFolderEntryIndex byName(files);
    for (std::size_t at = 0; at < files.size(); ++at) {
      const ZofFolderEntry file = files[at];
      const XpPath filePath = ChildFile(path, file.GetName());
      if (!(legacyOs_ && ZovIsFileUnreadable(filePath))) {
        std::uint32_t fileHandle = 0;
        bool video = false;
        result = RegisterFile(handle, filePath, flags, accountVideo, &fileHandle, &video, countdown);
        if (result == XP_S_OK && fileHandle != 0 && video) {
          RegisterVideoCompanions(path, handle, file, fileHandle, byName);
        }
      }
      if (result == XP_S_OK && IsAborted()) result = XP_E_ABORT;
      countdown.Tick();
      // A database that fails one file fails the next: the folder is left for a later scan.
      if (result == XP_S_OK) result = writeFailure_ != XP_S_OK ? writeFailure_ : countdown.failure;
      if (result != XP_S_OK) break;
      FeedPrefetch();
    }
  }
  if (prefetch_ && result != XP_S_OK) {
    prefetch_->Drop();
    feed_ = PrefetchFeed();
  }
  // Still on this folder only when files it queued were never taken: nothing of it is wanted now.
  if (prefetch_ && (feed_.files == &files || feed_.folders == &folders)) {
    prefetch_->Drop();
    feed_ = PrefetchFeed();
  }
  // The files are done with: their listing is not held while the subfolders are walked.
  files.clear();
  // Also after a failure: the files registered so far stay, the folder keeps its mark.
  if (transaction) {
    const XpResult committed = transaction->Commit();
    if (result == XP_S_OK) result = committed;
  }
  if (result == XP_S_OK && passReadTooSoon_) readTooSoon_.Add(path);
  if (batchOpen_) {
    countdown.Tick();
    // The folders a failed commit took with it are gone: their subfolders wait for a later scan.
    if (result == XP_S_OK) result = countdown.failure;
  }

  walk_.push_back({path, &folders, 0});
  for (std::size_t i = 0; i < folders.size() && result == XP_S_OK; ++i) {
    walk_.back().index = i;
    const ZofFolderEntry folder = folders[i];
    const XpPath subPath = ChildFolder(path, folder.GetName());
    XpResult sub = RegisterSubfolder(ZovGetPathContentFlags(subPath), handle, subPath, ModifiedTime(folder));
    sub = UnlessVanished(sub, subPath);
    if (sub == XP_S_OK && IsAborted()) sub = XP_E_ABORT;
    if (sub == ZOV_E_FOLDER_NOT_REGISTRABLE || sub == XP_E_ACCESS_DENIED) sub = XP_S_OK;
    result = sub;
  }
  walk_.pop_back();
  // Complete only with its whole tree: a folder stopped below keeps the mark, and so does one with
  // entries that could not be read.
  if (result == XP_S_OK && unread.empty()) result = accessor.ClearFlags(handle, kZovFlagIncomplete);
  return result;
}

void ZovCommandRegistFolder::FeedPrefetch() {
  if (!prefetch_) return;
  while (prefetch_->Queued() < kPrefetchWindow) {
    if (feed_.files && feed_.next < feed_.files->size()) {
      const XpPath filePath = ChildFile(feed_.folder, feed_.files->Name(feed_.next++));
      // A folder listed ahead is not registered yet: its files are judged by their names.
      const bool reads = feed_.handle != 0 ? ReadsMetadata(feed_.handle, filePath, feed_.flags)
                                           : ReadsMetadataByName(filePath, feed_.flags);
      if (reads) prefetch_->Add(filePath, feed_.flags);
      continue;
    }
    // Every file of the folder is queued: on into the folder the walk reaches after it, once.
    if (!feed_.folders) return;
    const XpPath folder = feed_.folder;
    const ZofFolderEntryList& folders = *feed_.folders;
    feed_.folders = nullptr;
    QueueFolderAfter(folder, folders);
    if (!next_.listed) return;
  }
}

void ZovCommandRegistFolder::QueueFolderAfter(const XpPath& path, const ZofFolderEntryList& folders) {
  // The next folder the walk reaches: the first subfolder, else the next sibling of the nearest
  // folder on the way up that has one. Its files are queued behind these, so that reading runs on
  // from one folder into the next instead of waiting for the scan to list it.
  XpPath next;
  if (!folders.empty()) {
    next = ChildFolder(path, folders.Name(0));
  } else {
    for (auto level = walk_.rbegin(); level != walk_.rend() && next.GetString().IsEmpty(); ++level) {
      if (level->index + 1 < level->folders->size()) {
        next = ChildFolder(level->folder, level->folders->Name(level->index + 1));
      }
    }
  }
  if (next.GetString().IsEmpty()) return;
  // Only a plain media folder: its files are read with its flags alone.
  const std::uint32_t flags = ZovGetPathContentFlags(next);
  if ((flags & kZovContentSaveData) || !(flags & kMediaBits)) return;
  NextFolder listed;
  // A folder with entries that could not be read is listed again when the walk reaches it.
  std::vector<XpString> unread;
  if (ListFolder(next, listed.folders, &listed.files, &unread) != XP_S_OK || !unread.empty()) return;
  listed.path = next;
  listed.listed = true;
  next_ = std::move(listed);
  // Its files are queued as the window lets them in, by their names.
  feed_ = PrefetchFeed{next, &next_.files, 0, 0, flags, nullptr};
}

XpResult ZovCommandRegistFolder::AddMediaFolder(std::uint32_t parentHandle, const XpPath& path,
                                                const XpDateTime& modifiedTime, std::uint32_t* handle) {
  const XpString name = path.GetFileName();
  XpMemoryFile sortKey;
  XpMemoryFile searchKey;
  NameKeys(name, sortKey, searchKey);
  // A refused folder leaves handle 0: its tree waits for a later scan.
  return UnlessNotStored(AddAtomically(
      [&](std::uint32_t* added) {
        return Accessor().AddObjectUnderParent(parentHandle, name, sortKey, searchKey, path,
                                               FolderTimeToStore(modifiedTime), added);
      },
      true, handle));
}

XpResult ZovCommandRegistFolder::RegisterFolderEntry(std::uint32_t flags, std::uint32_t parentHandle,
                                                     const XpPath& path, const XpDateTime& modifiedTime,
                                                     std::uint32_t* handle) {
  *handle = 0;
  if (!(flags & kZovContentSaveData)) {
    if (!(flags & kMediaBits)) return ZOV_E_FOLDER_NOT_REGISTRABLE;
    return AddMediaFolder(parentHandle, path, modifiedTime, handle);
  }
  const XpString qsavedata = Config().GetQsavedataFolder().GetString();
  const XpPath parent = path.GetParent();
  if (Same(path.GetString(), qsavedata) || Same(parent.GetString(), qsavedata)) {
    return AddMediaFolder(parentHandle, path, modifiedTime, handle);
  }
  if (!Same(FolderPath(parent.GetString()).GetParent().GetString(), qsavedata)) {
    // A folder inside a save-data item is part of what the console backed up: without it a
    // restore would give back less than was stored.
    if (SaveDataDepth(path.GetString()) < 3) return ZOV_E_FOLDER_NOT_REGISTRABLE;
    return AddMediaFolder(parentHandle, path, modifiedTime, handle);
  }

  // A save-data item: one object for the whole folder.
  const bool crashed = IsCrashedFile(path);
  ZovProcessingFileGuard guard(path);
  ZovMetadataRetriever* retriever = browserCore_->GetMetadataRetriever();
  if (!retriever) return XP_S_OK;
  ZofRegistrationContextPtr context;
  XpResult result;
  if (!crashed && retriever->IsSaveDataFolder(path)) {
    if (path.GetFileName().GetLength() > 0 && path.GetFileName().GetAt(0) == u'_') return ZOV_E_FOLDER_NOT_REGISTRABLE;
    result = retriever->CreateSaveDataContext(path, kNoExclusion, context);
  } else {
    result = retriever->CreateSaveDataFolderContext(path, kNoExclusion, context, crashed);
  }
  if (result != XP_S_OK || context.IsNull()) return XP_S_OK;
  return UnlessNotStored(AddAtomically(
      [&](std::uint32_t* added) { return Accessor().AddSaveData(parentHandle, *context, added); }, false, handle));
}

XpResult ZovCommandRegistFolder::ParentType(std::uint32_t parentHandle, std::uint32_t* type) {
  if (parentHandle != parentHandle_ || parentLookup_ != XP_S_OK) {
    XpSharedPtr<IZofDBElement> parent;
    parentHandle_ = parentHandle;
    parentLookup_ = browserCore_->GetElementByHandle(parentHandle, false, parent);
    if (parentLookup_ == XP_S_OK && parent.IsNull()) parentLookup_ = DbObjectNotFound;
    parentType_ = parentLookup_ == XP_S_OK ? parent->GetObjectType() : 0;
  }
  *type = parentType_;
  return parentLookup_;
}

bool ZovCommandRegistFolder::InSaveData(std::uint32_t parentHandle, const XpPath& path, std::uint32_t flags,
                                        XpResult* parentLookup) {
  std::uint32_t parentType = 0;
  *parentLookup = ParentType(parentHandle, &parentType);
  return *parentLookup == XP_S_OK &&
         (parentType == kTypeSaveData || ((flags & kZovContentSaveData) && parentType == kTypeFolder &&
                                          SaveDataDepth(path.GetParent().GetString()) >= 3));
}

bool ZovCommandRegistFolder::ReadsMetadataByName(const XpPath& path, std::uint32_t flags) {
  return !(legacyOs_ && ZovIsFileUnreadable(path)) && !IsPlaylistCandidate(path, flags) && !HasExtension(path, u".mnv");
}

bool ZovCommandRegistFolder::ReadsMetadata(std::uint32_t parentHandle, const XpPath& path, std::uint32_t flags) {
  XpResult parentLookup = XP_S_OK;
  return ReadsMetadataByName(path, flags) && !InSaveData(parentHandle, path, flags, &parentLookup);
}

XpResult ZovCommandRegistFolder::RegisterFile(std::uint32_t parentHandle, const XpPath& path, std::uint32_t flags,
                                              bool inAccountVideoFolder, std::uint32_t* handle, bool* videoRegistered,
                                              ZovTransactionCountdown& countdown) {
  *handle = 0;
  *videoRegistered = false;
  IZofDBAccessor& accessor = Accessor();
  const bool playlistCandidate = IsPlaylistCandidate(path, flags);
  XpResult parentLookup = XP_S_OK;
  XpResult result = XP_S_OK;
  // Before anything of the file is read.
  std::int64_t began = Now();
  if (InSaveData(parentHandle, path, flags, &parentLookup)) {
    XpDateTime created;
    XpDateTime modified;
    std::uint64_t size = 0;
    if (ZofGetFileInfo(path, &created, &modified, &size) == XP_S_OK) {
      result = NoteWrite(accessor.AddObjectReplacingSource(parentHandle, path, static_cast<std::int64_t>(size), created,
                                                           modified, handle));
    }
  } else if (playlistCandidate) {
    ZovPlaylistRegister playlists;
    ZoviTunesPlaylistRegister itunes;
    const bool accepted = playlists.Accepts(path) || itunes.Accepts(path);
    if (playlists.Accepts(path)) {
      result = NoteWrite(ZovRegisterPlaylistFile(playlists, path, this, countdown));
    } else if (itunes.Accepts(path)) {
      result = NoteWrite(ZovRegisterPlaylistFile(itunes, path, this, countdown));
    } else {
      NoteWrite(accessor.DeleteObjectByPath(path));
    }
    if (accepted && result == XP_S_OK) NoteWrite(MarkIfReadTooSoon(parentHandle, path, began, 0));
  } else {
    const bool crashed = IsCrashedFile(path);
    const bool mnv = HasExtension(path, u".mnv");
    if (mnv && !inAccountVideoFolder) return parentLookup;
    ZovMetadataRetriever* retriever = browserCore_->GetMetadataRetriever();
    ZofRegistrationContextPtr context;
    XpResult read = XP_E_FAIL;
    // A file read ahead was read under the guard of the thread that read it.
    const bool prefetched = !crashed && retriever && !mnv && prefetch_ && prefetch_->Take(path, &read, context, &began);
    std::optional<ZovProcessingFileGuard> guard;
    if (!prefetched) guard.emplace(path);
    if (!crashed && retriever && !prefetched) {
      read = mnv ? retriever->CreateRegistrationContextWithFolderName(path, flags, context)
                 : retriever->CreateRegistrationContext(path, flags, context);
    }
    const bool notContent = read == ZOF_E_METAGEN_NOT_CONTENT || read == ZOF_E_METAGEN_KIND_NOT_REQUESTED ||
                            read == ZOF_E_METAGEN_UNSUPPORTED;
    if (!notContent) {
      if (read != XP_S_OK || context.IsNull() || crashed) {
        context.Reset();
        read = retriever ? retriever->CreateFileSystemContext(path, flags, context, crashed) : XP_E_FAIL;
      }
      if (read == XP_S_OK && !context.IsNull()) {
        if (NoteWrite(accessor.LinkSourceToParent(parentHandle, *context, handle)) == XP_S_OK) {
          NoteWrite(MarkIfReadTooSoon(parentHandle, path, began, *handle));
          if (crashed) {
            // Whatever crashed the library once is on disk before the next file is read.
            NoteWrite(accessor.CommitTransaction());
            NoteWrite(accessor.BeginTransaction());
          }
          if (mnv && inAccountVideoFolder) *videoRegistered = true;
        } else {
          *handle = 0;
        }
      }
    }
  }
  ++processedCount_;
  progressed_ = true;
  ReportFile(path.GetParent());
  return result == XP_E_ABORT ? XP_E_ABORT : XP_S_OK;
}

XpResult ZovCommandRegistFolder::RegisterVideoCompanions(const XpPath& folder, std::uint32_t parentHandle,
                                                         const ZofFolderEntry& video, std::uint32_t videoHandle,
                                                         const ZofFolderEntryIndex& files) {
  const XpString base = XpPathGetBaseName(video.GetName());
  const ZofFolderEntry& license = files.Find(base + u".MNL");
  if (!license.GetName().IsEmpty()) NoteWrite(StoreCompanion(folder, parentHandle, videoHandle, license, true));
  const ZofFolderEntry& caption = files.Find(base + u".M4T");
  if (!caption.GetName().IsEmpty()) NoteWrite(StoreCompanion(folder, parentHandle, videoHandle, caption, false));
  return XP_S_OK;
}

XpResult ZovCommandRegistFolder::StoreCompanion(const XpPath& folder, std::uint32_t parentHandle,
                                                std::uint32_t videoHandle, const ZofFolderEntry& companion,
                                                bool license) {
  // The listing names the file; its size and times come from the disk as it is stored. A listing
  // can be older than the file (kept across a stop, or made long before the file's turn), and a file
  // rewritten in place leaves its folder as it was.
  const XpPath path = ChildFile(folder, companion.GetName());
  XpDateTime created;
  XpDateTime modified;
  std::uint64_t bytes = 0;
  // Gone since it was listed: nothing is stored of it, its deletion's update takes the old row.
  if (ZofGetFileInfo(path, &created, &modified, &bytes) != XP_S_OK) return XP_S_OK;
  const auto size = static_cast<std::int64_t>(bytes);
  std::uint32_t handle = 0;
  if (license) {
    return Accessor().AddLicense(parentHandle, videoHandle, path, size, created, modified,
                                 FolderPath(folder.GetString()).GetFileName(), &handle);
  }
  return Accessor().SetClosedCaption(parentHandle, videoHandle, path, size, created, modified, &handle);
}

XpResult ZovCommandRegistFolder::AttachToVideo(const XpPath& folder, std::uint32_t parentHandle,
                                               const ZofFolderEntry& companion, const ZofFolderEntryIndex& files,
                                               bool license) {
  const ZofFolderEntry& video = files.Find(XpPathGetBaseName(companion.GetName()) + u".mnv");
  if (video.GetName().IsEmpty()) return XP_S_OK;
  XpSharedPtr<IZofDBElement> element;
  if (Accessor().GetElementByPath(ChildFile(folder, video.GetName()).GetString(), element) != XP_S_OK ||
      element.IsNull()) {
    return XP_S_OK;
  }
  return StoreCompanion(folder, parentHandle, element->GetHandle(), companion, license);
}

XpResult ZovCommandRegistFolder::AttachLicenseToVideo(const XpPath& folder, std::uint32_t parentHandle,
                                                      const ZofFolderEntry& license, const ZofFolderEntryIndex& files) {
  return AttachToVideo(folder, parentHandle, license, files, true);
}

XpResult ZovCommandRegistFolder::AttachCaptionToVideo(const XpPath& folder, std::uint32_t parentHandle,
                                                      const ZofFolderEntry& caption, const ZofFolderEntryIndex& files) {
  return AttachToVideo(folder, parentHandle, caption, files, false);
}

XpResult ZovCommandRegistFolder::RereadFilesReadTooSoon(const XpPath& path) {
  // Once per command: a folder reached from its parent's look is also listed on its own.
  if (!relooked_.Add(path)) return XP_S_OK;
  IZovApplication* application = ZovGetApplication();
  IZovFolderWatchManager* watch = application ? application->GetFolderWatchManager() : nullptr;
  if (watch && watch->GetExcludedFolders().Contains(path)) return XP_S_OK;  // the program writes into it
  IZofDBAccessor& accessor = Accessor();
  XpSharedPtr<IZofDBElement> element;
  // A folder gone or never registered is handled by the update its own change brings; a lookup the
  // database failed is done again with the retry.
  const XpResult found = accessor.GetElementByPath(path.GetString(), element);
  if (found != XP_S_OK || element.IsNull()) return ZovIsDatabaseWriteFailure(found) ? found : XP_S_OK;
  const std::uint32_t handle = element->GetHandle();
  std::uint32_t folderFlags = 0;
  const XpResult read = accessor.GetFlags(handle, &folderFlags);
  if (ZovIsDatabaseWriteFailure(read)) return read;
  const std::uint32_t flags = ZovGetPathContentFlags(path);
  // Read since by another update, or out of the homes now (their change rescans everything).
  if (!(folderFlags & kZovFlagReadTooSoon) || flags == 0) return XP_S_OK;
  std::vector<std::uint32_t> marked;
  XpResult result = accessor.GetChildrenWithFlags(handle, kZovFlagReadTooSoon, marked);
  if (result != XP_S_OK) return result;
  const XpPath elementPath = FolderPath(PathOf(*element));
  ZofFolderEntryList files;
  // A marked subfolder holds files read too soon of its own: it is looked at as a folder, whatever
  // its name says, once this folder's files are done.
  std::vector<XpPath> subfolders;
  // A marked file that is gone keeps the folder's mark: its deletion's update takes it away.
  bool gone = false;
  for (const std::uint32_t child : marked) {
    XpSharedPtr<IZofDBElement> stored;
    IZofDBFileSystemInfo* info =
        accessor.GetElement(child, stored) == XP_S_OK && !stored.IsNull() ? stored->GetFileSystemInfo() : nullptr;
    if (info && info->GetPath().GetKind() == XP_PATH_KIND_DIRECTORY) {
      subfolders.push_back(FolderPath(info->GetPath().GetString()));
      continue;
    }
    const XpString childPath = info ? info->GetPath().GetString() : XpString();
    XpDateTime created;
    XpDateTime modified;
    std::uint64_t size = 0;
    if (childPath.IsEmpty() ||
        ZofGetFileInfo(XpPath(childPath, XP_PATH_KIND_FILE), &created, &modified, &size) != XP_S_OK) {
      gone = true;
      continue;
    }
    files.emplace_back(modified, created, XpPathGetFileName(childPath), static_cast<std::uint32_t>(size),
                       static_cast<std::uint32_t>(size >> 32));
  }
  // A video's companions are found among the folder's files: an account's video folder is listed.
  ZofFolderEntryList listed;
  ZofFolderEntryList folders;
  if (ZovIsAccountVideoFolder(elementPath)) result = ListFolder(elementPath, folders, &listed);
  if (result != XP_S_OK) return result;
  const ZofFolderEntryIndex byName(listed.empty() ? files : listed);
  ReportFolder(path);
  ZovDBTransaction transaction(accessor);
  ZovTransactionCountdown countdown(&accessor);
  writeFailure_ = XP_S_OK;
  BeginFilePass(folderFlags);
  for (const ZofFolderEntry& file : files) {
    result = SyncFile(file, elementPath, byName, flags, countdown, *element);
    if (result == XP_S_OK && IsAborted()) result = XP_E_ABORT;
    countdown.Tick();
    if (result == XP_S_OK) result = writeFailure_ != XP_S_OK ? writeFailure_ : countdown.failure;
    if (result != XP_S_OK) break;
  }
  if (result == XP_S_OK && !gone && !passReadTooSoon_) {
    result = NoteWrite(accessor.ClearFlags(handle, kZovFlagReadTooSoon));
  }
  if (!ZovIsDatabaseWriteFailure(result)) {
    const XpResult committed = transaction.Commit();
    if (result == XP_S_OK) result = committed;
  }
  if (result == XP_S_OK && passReadTooSoon_) readTooSoon_.Add(path);
  for (const XpPath& subfolder : subfolders) {
    if (result == XP_S_OK && IsAborted()) result = XP_E_ABORT;
    if (result != XP_S_OK) break;
    result = RereadFilesReadTooSoon(subfolder);
  }
  return result;
}

bool ZovCommandRegistFolder::IsIncomplete(std::uint32_t handle) { return FlagsOf(handle) & kZovFlagIncomplete; }

std::uint32_t ZovCommandRegistFolder::FlagsOf(std::uint32_t handle) {
  std::uint32_t flags = 0;
  return Accessor().GetFlags(handle, &flags) == XP_S_OK ? flags : 0;
}

std::int64_t ZovCommandRegistFolder::Now() const {
  if (clock_) return clock_();
  // The clock the kernel stamps file times with.
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now.tv_sec;
}

void ZovCommandRegistFolder::BeginFilePass(std::uint32_t folderFlags) {
  folderHeldTooSoon_ = folderFlags & kZovFlagReadTooSoon;
  passReadTooSoon_ = false;
}

XpResult ZovCommandRegistFolder::MarkIfReadTooSoon(std::uint32_t parentHandle, const XpPath& path, std::int64_t began,
                                                   std::uint32_t handle) {
  XpDateTime written;
  // A file gone since is deleted by the update its deletion brings.
  if (ZofGetFileInfo(path, nullptr, &written, nullptr) != XP_S_OK) return XP_S_OK;
  const bool tooSoon = ReadTooSoon(written, began, Now());
  // A file read in time can carry an earlier mark only in a folder that held marked files.
  if (!tooSoon && !folderHeldTooSoon_) return XP_S_OK;
  IZofDBAccessor& accessor = Accessor();
  if (handle == 0 && ZovGetHandleOfPath(accessor, path.GetString(), &handle) != XP_S_OK) return XP_S_OK;
  if (!tooSoon) return accessor.ClearFlags(handle, kZovFlagReadTooSoon);
  const bool first = !passReadTooSoon_;
  passReadTooSoon_ = true;
  XpResult result = accessor.SetFlags(handle, kZovFlagReadTooSoon);
  // Together with the file's, in the same transaction: a folder without the mark is never looked
  // into for it.
  if (result == XP_S_OK && first && !folderHeldTooSoon_) result = accessor.SetFlags(parentHandle, kZovFlagReadTooSoon);
  return result;
}

XpResult ZovCommandRegistFolder::NoteWrite(XpResult result) {
  if (writeFailure_ == XP_S_OK && ZovIsDatabaseWriteFailure(result)) writeFailure_ = result;
  return result;
}

void ZovCommandRegistFolder::KeepIncomplete(std::uint32_t handle, bool incomplete) {
  // As after an interruption. When the database fails the mark as well, the folder's time, which
  // was not stored, still makes the next sync look into it.
  if (!incomplete) Accessor().SetFlags(handle, kZovFlagIncomplete);
}

XpResult ZovCommandRegistFolder::DeleteLeftoverChildren(const std::vector<std::uint32_t>& handles) {
  for (const std::uint32_t handle : handles) {
    // A deletion the database failed to store would be lost with the folder's new time.
    const XpResult deleted = Accessor().DeleteObject(handle);
    if (ZovIsDatabaseWriteFailure(deleted)) return deleted;
    progressed_ = true;
    if (IsAborted()) return XP_E_ABORT;
  }
  return XP_S_OK;
}

XpResult ZovCommandRegistFolder::SyncFile(const ZofFolderEntry& entry, const XpPath& folder,
                                          const ZofFolderEntryIndex& files, std::uint32_t flags,
                                          ZovTransactionCountdown& countdown, IZofDBElement& element) {
  const bool accountVideo = ZovIsAccountVideoFolder(folder);
  const XpPath filePath = ChildFile(folder, entry.GetName());
  std::uint32_t handle = 0;
  bool video = false;
  const XpResult result = RegisterFile(element.GetHandle(), filePath, flags, accountVideo, &handle, &video, countdown);
  if (result == XP_S_OK && handle != 0) {
    if (video) RegisterVideoCompanions(folder, element.GetHandle(), entry, handle, files);
  } else if (accountVideo) {
    if (HasExtension(filePath, u".mnl")) NoteWrite(AttachLicenseToVideo(folder, element.GetHandle(), entry, files));
    if (HasExtension(filePath, u".m4t")) NoteWrite(AttachCaptionToVideo(folder, element.GetHandle(), entry, files));
  }
  return result;
}

XpResult ZovCommandRegistFolder::ReregisterFolder(const XpPath& path, const XpDateTime& time, IZofDBElement& element) {
  std::uint32_t parentHandle = 0;
  if (element.HasParent()) {
    parentHandle = element.GetParentHandle();
  } else {
    XpSharedPtr<IZofDBElement> parent;
    const XpResult result = Accessor().GetElementByPath(path.GetParent().GetString(), parent);
    if (result != XP_S_OK) return result;
    if (parent.IsNull()) return XP_E_FAIL;
    parentHandle = parent->GetHandle();
  }
  return RegisterSubfolder(ZovGetPathContentFlags(path), parentHandle, path, time);
}

XpResult ZovCommandRegistFolder::SyncFolder(const XpPath& path, const ZofFolderEntry* entry, bool reclassify,
                                            XpSharedPtr<IZofDBElement> element) {
  IZovApplication* application = ZovGetApplication();
  IZovFolderWatchManager* watch = application ? application->GetFolderWatchManager() : nullptr;
  if (watch && watch->GetExcludedFolders().Contains(path)) return XP_S_OK;  // the program writes into it
  IZofDBAccessor& accessor = Accessor();
  if (!ZofFileSystemInfo(path).IsListable()) {
    XpSharedPtr<IZofDBElement> stored;
    XpResult result = XP_S_OK;
    if (accessor.GetElementByPath(path.GetString(), stored) == XP_S_OK && !stored.IsNull()) {
      ZovDBTransaction transaction(accessor);
      result = accessor.DeleteObject(stored->GetHandle());
      if (result == XP_S_OK) result = transaction.Commit();
    }
    return ZovIsDatabaseWriteFailure(result) ? result : XP_S_OK;
  }
  const std::uint32_t handle = element->GetHandle();
  const XpPath elementPath = FolderPath(PathOf(*element));
  ReportFolder(path);
  const std::uint32_t flags = ZovGetPathContentFlags(path);
  std::shared_ptr<FolderPass> pass = TakeStoppedPass(path, handle);
  // A stopped run's listing, still what the disk shows.
  const bool keptListing = static_cast<bool>(pass);
  XpResult timeResult = XP_S_OK;
  XpDateTime time;
  if (pass && !XpPathIsVolumeRoot(path.GetString())) {
    // The folder still shows the state it was listed in: its write time then is the one it has now.
    // The time found with the listing may be older (its parent's listing), and a newer update may
    // have stored the newer one since.
    time = XpDateTimeFromFileTimeUtc(pass->state.written);
  } else if (pass) {
    timeResult = pass->timeResult;
    time = pass->time;
  } else if (XpPathIsVolumeRoot(path.GetString())) {
    time = XpDateTime::Now();
  } else if (entry) {
    time = ModifiedTime(*entry);
  } else {
    timeResult = ZofGetFileInfo(path, nullptr, &time, nullptr);
  }
  const bool changed = timeResult == XP_S_OK && TimesDiffer(ModifiedOf(*element), time);
  // The pass goes on as it began, with the flags its first rows were judged by.
  const bool resumed = pass && pass->rowsRead;
  const std::uint32_t folderFlags = resumed ? pass->folderFlags : FlagsOf(handle);
  const bool incomplete = folderFlags & kZovFlagIncomplete;
  const bool heldTooSoon = folderFlags & kZovFlagReadTooSoon;
  bool fileModified = resumed && pass->fileModified;
  // An unchanged, complete folder gained and lost no entry: its files are neither read from the
  // disk nor from the database; its subfolders are looked up one by one instead. Files read too
  // soon are read again whatever the folder's time says.
  const bool readChildren = pass || changed || incomplete || heldTooSoon;
  XpResult result = XP_S_OK;
  if (!pass) {
    pass = std::make_shared<FolderPass>();
    pass->path = path;
    pass->handle = handle;
    pass->timeResult = timeResult;
    pass->time = time;
    // Looked at before it is listed, so that a change during the listing shows too (a volume that
    // does not answer is not looked at: the listing says so). A change time within a file system's
    // time grain of the look could stay the same through a later change.
    pass->stateKnown = readChildren && XpGetFileAvailableChecker().IsAvailable(XpPathGetRoot(path.GetString())) &&
                       XpGetFolderState(path.GetString(), &pass->state) == XP_S_OK &&
                       XpFolderStateSettled(pass->state, Now());
    result = ListFolder(path, pass->folders, readChildren ? &pass->files : nullptr, &pass->unread);
  }
  const ZofFolderEntryList& folders = pass->folders;
  const ZofFolderEntryList& files = pass->files;
  const std::vector<XpString>& unread = pass->unread;
  if (result == XP_S_OK) result = timeResult;
  if (result == XP_S_OK && readChildren && !pass->rowsRead) {
    ZovStoredChildren stored(elementPath);
    result = accessor.GetChildSources(
        handle, [&](const ZofDBChildSource& child) { stored.Add(child); }, this);
    if (result == XP_S_OK) {
      pass->children = std::move(stored);
      // An entry that could not be read may still be there: what is stored of it stays as it is.
      for (const XpString& name : unread) {
        pass->children.Take(ChildFile(elementPath, name));
        pass->children.Take(ChildFolder(elementPath, name));
      }
      pass->rowsRead = true;
      pass->folderFlags = folderFlags;
    } else if (IsAborted()) {
      KeepStoppedPass(pass);
    }
  }
  ZovStoredChildren& children = pass->children;

  // The stored subfolders of the listed ones, looked up before any is walked.
  const XpString qsavedata = Config().GetQsavedataFolder().GetString();
  std::vector<std::optional<std::uint32_t>> storedFolders(readChildren ? folders.size() : 0);
  if (result == XP_S_OK && readChildren) {
    ZovDBTransaction transaction(accessor);
    ZovTransactionCountdown countdown(&accessor);
    writeFailure_ = XP_S_OK;
    BeginFilePass(folderFlags);
    if (resumed) passReadTooSoon_ = pass->passReadTooSoon;
    const ZofFolderEntryIndex byName(files);
    std::size_t at = resumed ? pass->next : 0;
    // A file whose own sync was cut short may have left its row half written.
    bool fileCut = false;
    for (; at < files.size(); ++at) {
      const ZofFolderEntry file = files[at];
      const XpPath filePath = ChildFile(elementPath, file.GetName());
      const ZovStoredChild* stored = children.Take(filePath);
      bool registerIt = !stored;
      // A folder that a file of its name replaced goes first, its tree with it: the file's
      // registration would take its object over.
      const ZovStoredChild* replaced = stored ? nullptr : children.Take(ChildFolder(elementPath, file.GetName()));
      if (replaced && NoteWrite(accessor.DeleteObject(replaced->handle)) == XP_S_OK) progressed_ = true;
      if (stored) {
        const bool mp4 = HasExtension(filePath, u".mp4");
        const bool modified = HasExtension(filePath, u".mnv") || FileDiffers(*stored, file) ||
                              (heldTooSoon && (stored->flags & kZovFlagReadTooSoon));
        const std::uint32_t type = stored->objectType;
        const std::uint32_t kind = type & kKindBits;
        if (modified) {
          fileModified = true;
          registerIt = true;
        } else if (!(kind & flags)) {
          if (!reclassify) {
            if (type != kTypePlainFile && type != kTypeLicense) NoteWrite(accessor.DeleteObject(stored->handle));
          } else if (mp4) {
            NoteWrite(accessor.DeleteObject(stored->handle));
            registerIt = true;
          }
        } else if (reclassify && (kind & kZovContentVideo) && (flags & kZovContentPhoto) && mp4) {
          NoteWrite(accessor.DeleteObject(stored->handle));
          registerIt = true;
        }
      }
      if (registerIt && !(legacyOs_ && ZovIsFileUnreadable(filePath))) {
        result = SyncFile(file, elementPath, byName, flags, countdown, *element);
        fileCut = result != XP_S_OK;
      }
      if (result == XP_S_OK && IsAborted()) result = XP_E_ABORT;
      countdown.Tick();
      // A database that fails one file fails the next: the folder waits for a later sync.
      if (result == XP_S_OK) result = writeFailure_ != XP_S_OK ? writeFailure_ : countdown.failure;
      if (result != XP_S_OK) break;
    }
    // With the files' own marks: none of them is left read too soon.
    if (result == XP_S_OK && heldTooSoon && !passReadTooSoon_) {
      result = NoteWrite(accessor.ClearFlags(handle, kZovFlagReadTooSoon));
    }
    // Also after an abort or another error: the files synced so far stay, the folder keeps its mark.
    // After the database failed, what it took is dropped with the rest and written again later.
    if (!ZovIsDatabaseWriteFailure(result)) {
      const XpResult committed = transaction.Commit();
      if (result == XP_S_OK) result = committed;
      if (result == XP_E_ABORT && committed == XP_S_OK && !fileCut && at < files.size()) {
        pass->next = at + 1;
        pass->fileModified = fileModified;
        pass->passReadTooSoon = passReadTooSoon_;
        pass->stamped = accessor.GetDataStamp(&pass->stamp);
        KeepStoppedPass(pass);
      }
    }
    if (result == XP_S_OK) result = DeleteLeftoverChildren(children.Left(true));
    // Subfolders gone from the disk go before any is walked: a stop in the walk must not leave a
    // removed or renamed folder stored beside a time that no longer shows the change. A pass kept
    // for the redo keeps its subfolders' rows.
    if (result == XP_S_OK) {
      for (std::size_t i = 0; i < folders.size(); ++i) {
        if (const ZovStoredChild* stored = children.Take(ChildFolder(elementPath, folders.Name(i)))) {
          storedFolders[i] = stored->handle;
        }
      }
      result = DeleteLeftoverChildren(children.Left(false));
    }
    // The folder's time only once its files are stored and its gone subfolders deleted: with it
    // the next sync would pass them over.
    if (result == XP_S_OK && changed) result = accessor.SetDateLastModified(handle, FolderTimeToStore(time));
    if (result == XP_S_OK && passReadTooSoon_) readTooSoon_.Add(path);
  }
  if (ZovIsDatabaseWriteFailure(result)) KeepIncomplete(handle, incomplete);
  if (result != XP_S_OK) return result;
  // The files' listing and rows are done with: not held while the subfolders are walked.
  pass->files.clear();
  pass->children = ZovStoredChildren();

  for (std::size_t i = 0; i < folders.size() && result == XP_S_OK; ++i) {
    const ZofFolderEntry folder = folders[i];
    const XpPath subPath = ChildFolder(elementPath, folder.GetName());
    const std::uint32_t subFlags = ZovGetPathContentFlags(subPath);
    // A kept listing's subfolder times are as old as the listing: changes inside a subfolder since
    // do not show in this folder's state.
    const ZofFolderEntry* subEntry = keptListing ? nullptr : &folder;
    const auto subTime = [&] {
      XpDateTime now;
      return keptListing && ZofGetFileInfo(subPath, nullptr, &now, nullptr) == XP_S_OK ? now : ModifiedTime(folder);
    };
    XpSharedPtr<IZofDBElement> stored;
    XpResult sub = XP_S_OK;
    if (readChildren) {
      if (storedFolders[i]) sub = accessor.GetElement(*storedFolders[i], stored);
    } else if (accessor.GetElementByPath(subPath.GetString(), stored) != XP_S_OK) {
      stored.Reset();
    }
    if (sub != XP_S_OK) {
      // Stored but unreadable: not registered a second time.
    } else if (!stored.IsNull()) {
      const std::uint32_t type = stored->GetObjectType();
      const bool item = Same(FolderPath(subPath.GetParent().GetString()).GetParent().GetString(), qsavedata);
      if (subFlags == 0) {
        sub = accessor.DeleteObject(stored->GetHandle());
        if (!ZovIsDatabaseWriteFailure(sub)) sub = XP_S_OK;
      } else if ((item && (type == kTypeFolder || type == kTypeVideoFolder || type == kTypePhotoFolder)) ||
                 (!item && type == kTypeSaveData)) {
        sub = accessor.DeleteObject(stored->GetHandle());
        if (!ZovIsDatabaseWriteFailure(sub)) sub = RegisterSubfolder(subFlags, handle, subPath, subTime());
      } else {
        sub = SyncFolder(FolderPath(PathOf(*stored)), subEntry, reclassify, stored);
      }
    } else {
      sub = RegisterSubfolder(subFlags, handle, subPath, subTime());
    }
    sub = UnlessVanished(sub, subPath);
    if (sub == XP_S_OK && IsAborted()) sub = XP_E_ABORT;
    // One unreadable folder (lost+found) must not stop its siblings.
    if (sub == ZOV_E_FOLDER_NOT_REGISTRABLE || sub == XP_E_ACCESS_DENIED) sub = XP_S_OK;
    result = sub;
  }
  // Only an item is registered again as a whole; a folder inside one is synced like any other.
  if (result == XP_S_OK && (changed || fileModified) && SaveDataDepth(path.GetString()) == 2) {
    result = ReregisterFolder(path, time, *element);
  }
  // Complete only with its whole tree: a stop below leaves the mark, so that the next sync looks
  // at this folder's entries again. A mark the database kept fails the update, which is then done
  // again. Entries that could not be read are looked at again by the next update.
  if (result == XP_S_OK && !unread.empty()) {
    if (!incomplete) result = UnlessNotStored(accessor.SetFlags(handle, kZovFlagIncomplete));
  } else if (result == XP_S_OK && incomplete) {
    result = accessor.ClearFlags(handle, kZovFlagIncomplete);
    progressed_ = progressed_ || result == XP_S_OK;
  }
  if (result == XP_S_OK) {
    ++processedCount_;
    ReportFolder(path);
  }
  return result;
}

std::shared_ptr<ZovCommandRegistFolder::FolderPass> ZovCommandRegistFolder::TakeStoppedPass(const XpPath& path,
                                                                                            std::uint32_t handle) {
  if (!stoppedPass_ || stoppedPass_->handle != handle || !Same(stoppedPass_->path.GetString(), path.GetString())) {
    return nullptr;
  }
  std::shared_ptr<FolderPass> pass = std::move(stoppedPass_);
  stoppedPass_.reset();
  XpFolderState state;
  if (!(XpGetFileAvailableChecker().IsAvailable(XpPathGetRoot(path.GetString())) &&
        XpGetFolderState(path.GetString(), &state) == XP_S_OK && state == pass->state)) {
    // An entry added, removed or renamed since: a newer update may have stored it, which the old
    // listing would undo. Listed and read again, as after any other stop.
    XpTempLog::Printf(u"Folder update: %s changed since the stop and is listed again", path.GetString().GetBuffer());
    return nullptr;
  }
  ZovDBDataStamp now;
  if (pass->rowsRead && !(pass->stamped && Accessor().GetDataStamp(&now) && now == pass->stamp)) {
    // Rows written since (a console's request, another program, a newer update): read them again,
    // from the start. A row stored anew since differs from the listing, and its file is read again.
    XpTempLog::Printf(u"Folder update: the database changed since the stop, %s is read again",
                      path.GetString().GetBuffer());
    pass->rowsRead = false;
    pass->children = ZovStoredChildren();
    pass->next = 0;
    pass->fileModified = false;
    pass->passReadTooSoon = false;
  } else if (pass->rowsRead) {
    XpTempLog::Printf(u"Folder update: goes on in %s at file %d of %d", path.GetString().GetBuffer(),
                      static_cast<int>(pass->next), static_cast<int>(pass->files.size()));
  }
  return pass;
}

void ZovCommandRegistFolder::KeepStoppedPass(const std::shared_ptr<FolderPass>& pass) {
  // A listing the redo could not tell from a newer one is not held until then.
  stoppedPass_ = pass->stateKnown ? pass : nullptr;
}

XpResult ZovCommandRegistFolder::UnlessVanished(XpResult result, const XpPath& path) {
  if (result == XP_S_OK || result == XP_E_ABORT || result == XP_E_UNREACHABLE ||
      result == ZOV_E_FOLDER_NOT_REGISTRABLE || ZovIsDatabaseWriteFailure(result)) {
    return result;
  }
  const XpPathProbe found = XpProbePath(path.GetString());
  XpSharedPtr<IZofDBElement> stored;
  const XpResult lookup = Accessor().GetElementByPath(path.GetString(), stored);
  if (ZovIsDatabaseWriteFailure(lookup)) return lookup;
  if (lookup != XP_S_OK || stored.IsNull()) return XP_S_OK;
  // Removed while the walk was on its way there: gone from the database too. A folder that could
  // not be looked at (no permission on the way, a failing drive, a network volume that did not
  // answer) keeps every row until an update can look.
  const bool gone = found == XpPathProbe::kGone || found == XpPathProbe::kOther;
  const XpResult written = gone ? Accessor().DeleteObject(stored->GetHandle())
                                : Accessor().SetFlags(stored->GetHandle(), kZovFlagIncomplete);
  return UnlessNotStored(written);
}

ZovCommandPtr ZovCommandUpdateFolder::MakeRedo() {
  auto* redo = new ZovCommandUpdateFolder(full_ && !rootsMarked_);
  CarryTo(*redo);
  return ZovCommandPtr(redo);
}

bool ZovCommandUpdateFolder::AbsorbRedo(ZovCommand& other) {
  if (GetType() != ZovCommandTypeUpdateFolder || other.GetType() != ZovCommandTypeUpdateFolder) return false;
  full_ = full_ || static_cast<ZovCommandUpdateFolder&>(other).full_;
  return true;
}

XpResult ZovCommandUpdateFolder::Execute(IZovCommandCallback& callback) {
  const auto start = std::chrono::steady_clock::now();
  SetProgressCallback(&callback);
  XpSharedPtr<ZovDBConnectionKeeper> keeper;
  bool created = false;
  XpResult result = BrowserCore().OpenDatabase(keeper, &created);
  if (result != XP_S_OK) return result;
  result = ScanAllRoots(false);
  if (result == XP_S_OK && full_) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ZovSetUsageCounter(kUsageFullUpdateMs, elapsed.count());
  }
  ReportRun(result);
  return result;
}
