#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "IZofDBAccessor.h"
#include "IZofDBElement.h"
#include "XpDateTime.h"
#include "XpFile.h"
#include "XpPath.h"
#include "XpResult.h"
#include "XpString.h"
#include "ZofFolderListing.h"
#include "ZovCommand.h"
#include "ZovDBAnswerCache.h"
#include "ZovMetadataPrefetch.h"
#include "ZovPathVector.h"
#include "ZovPlaylistFile.h"

class IZovBrowserCore;

// Results of the folder scan.
constexpr XpResult ZOV_E_FOLDER_NOT_REGISTRABLE = 0xE405;
constexpr XpResult ZOV_E_PATH_NOT_FOUND = 0xE105;

// Content flags of a path: the kinds of the homes it lies in.
constexpr std::uint32_t kZovContentMusic = 0x100;
constexpr std::uint32_t kZovContentPhoto = 0x200;
constexpr std::uint32_t kZovContentVideo = 0x400;
constexpr std::uint32_t kZovContentSaveData = 0x40000;

// Database object flags of the scan.
constexpr std::uint32_t kZovFlagIncomplete = 1;
constexpr std::uint32_t kZovFlagFromItunes = 2;
// On a file: read in the second it was last written, so it may have changed again since without
// a new time; the next sync of its folder reads it again. On a folder: it holds such a file.
constexpr std::uint32_t kZovFlagReadTooSoon = 4;

// 0x100 music, 0x200 photo, 0x400 video (combined when homes nest), 0x40000 inside QSAVEDATA;
// 0 for the application folders and anything outside the homes.
std::uint32_t ZovGetPathContentFlags(const XpPath& path);
// A folder named by 16 hexadecimal digits directly below the video home's "Tarq" folder.
bool ZovIsAccountVideoFolder(const XpPath& path);
// The file exists but cannot be opened for reading.
bool ZovIsFileUnreadable(const XpPath& path);
// One of the four scan roots (music, video and photo homes, the QSAVEDATA folder).
bool ZovIsRootFolder(const XpPath& path);
// The visible files below a folder (0 for anything that is no folder).
std::uint32_t ZovCountFiles(const XpPath& path, IZofAborter* command);
// Takes out of the list the first element registered for exactly this path (and its kind).
XpSharedPtr<IZofDBElement> ZovTakeMatchingElement(ZofDBElementList& elements, const XpPath& path);

// One stored child of a folder as its sync compares it with the listing.
struct ZovStoredChild {
  std::int64_t objectId = 0;
  std::int64_t size = 0;
  // The stored time's day number; NaN for none.
  double dateLastModified = 0;
  std::uint32_t handle = 0;
  std::uint32_t objectType = 0;
  std::uint32_t flags = 0;
  XpDateTime DateLastModified() const;
};

// A folder's stored children found by path: matching a listing of any size against them costs
// the same per entry (a search of the list per entry made a large folder's sync quadratic). A
// child is kept by its name in the folder, not its whole path, and the rows come in one at a time
// (Add), so a folder of 200,000 files holds about 70 bytes a file.
class ZovStoredChildren {
 public:
  ZovStoredChildren() = default;
  // The children of this folder.
  explicit ZovStoredChildren(const XpPath& folder);
  ZovStoredChildren(ZovStoredChildren&&) noexcept = default;
  ZovStoredChildren& operator=(ZovStoredChildren&&) noexcept = default;
  void Add(const ZofDBChildSource& child);
  // The child registered first (the lowest object id, then the first added) for exactly this path
  // (and its kind), taken out; null when none. A trailing separator does not count.
  const ZovStoredChild* Take(const XpPath& path);
  // The handles of the children no entry took, of one kind, in the order they were added (children
  // without a path are never taken nor left).
  std::vector<std::uint32_t> Left(bool files) const;
  std::size_t size() const { return children_.size(); }

 private:
  // In the base's tail: 48 bytes a child.
  struct Child : ZovStoredChild {
    ZofNameStore::Ref name;
    bool folder = false;
    bool named = false;  // a name in this folder: a path no entry can have is only ever left
    bool hasPath = false;
    bool taken = false;
  };
  // The name of a path in this folder, without one trailing separator; false when it is none.
  bool NameIn(const XpString& path, std::u16string_view* name) const;
  std::size_t HashOf(std::size_t at) const;
  void Index();

  std::u16string prefix_;
  std::deque<Child> children_;
  ZofNameStore names_;
  // Open addressing over the named children: their number plus one, 0 for an empty slot.
  std::vector<std::uint32_t> slots_;
  bool indexed_ = false;
};
// The database could not store a write (locked by another program, full, unreadable), as opposed
// to refusing one row: what was being written is not stored and is to be written again later.
bool ZovIsDatabaseWriteFailure(XpResult result);

// The engine that brings the database in line with the home folders: registers new folders and
// files, updates changed ones, deletes what disappeared and reports progress. Runs only inside
// Execute of its subclasses, on the command thread.
class ZovCommandRegistFolder : public ZovCommand {
 public:
  // The wall clock in seconds since 1970; read as a file's read begins and after it ended.
  using Clock = std::function<std::int64_t()>;

  ZovCommandRegistFolder();
  // Before the command runs; any thread may call the clock.
  void SetClockForTesting(Clock clock) { clock_ = std::move(clock); }

  XpResult ScanAllRoots(bool reclassify);
  std::uint32_t CountFilesInRoots(const ZovPathVector& paths);
  XpResult UpdateItunesLibrary();
  XpResult DropStaleRoots(ZofDBElementList& elements, const ZovPathVector& roots);
  XpResult RegisterNewRoot(const XpPath& path);
  XpResult RegisterFolderTree(const XpPath& path, std::uint32_t handle);
  XpResult RegisterFolderEntry(std::uint32_t flags, std::uint32_t parentHandle, const XpPath& path,
                               const XpDateTime& modifiedTime, std::uint32_t* handle);
  XpResult RegisterFile(std::uint32_t parentHandle, const XpPath& path, std::uint32_t flags, bool inAccountVideoFolder,
                        std::uint32_t* handle, bool* videoRegistered, ZovTransactionCountdown& countdown);
  XpResult RegisterVideoCompanions(const XpPath& folder, std::uint32_t parentHandle, const ZofFolderEntry& video,
                                   std::uint32_t videoHandle, const ZofFolderEntryIndex& files);
  XpResult AttachLicenseToVideo(const XpPath& folder, std::uint32_t parentHandle, const ZofFolderEntry& license,
                                const ZofFolderEntryIndex& files);
  XpResult AttachCaptionToVideo(const XpPath& folder, std::uint32_t parentHandle, const ZofFolderEntry& caption,
                                const ZofFolderEntryIndex& files);
  // entry: the folder's listing entry from its parent, null for a root.
  XpResult SyncFolder(const XpPath& path, const ZofFolderEntry* entry, bool reclassify,
                      XpSharedPtr<IZofDBElement> element);
  XpResult SyncFile(const ZofFolderEntry& entry, const XpPath& folder, const ZofFolderEntryIndex& files,
                    std::uint32_t flags, ZovTransactionCountdown& countdown, IZofDBElement& element);
  // Reads again only the files of a registered folder that carry the read-too-soon mark, and
  // clears the folder's mark once none of them is read too soon any more; its other files are left
  // alone, and of its subfolders those marked are looked at the same way. Each folder once per
  // command.
  XpResult RereadFilesReadTooSoon(const XpPath& path);
  bool IsIncomplete(std::uint32_t handle);
  XpResult DeleteLeftoverChildren(const std::vector<std::uint32_t>& handles);
  XpResult ReregisterFolder(const XpPath& path, const XpDateTime& time, IZofDBElement& element);
  // A subfolder's failure: its rows go when it is gone from the disk, else they stay and it is
  // marked for the next update; the walk goes on either way. A stop, an unreachable volume and a
  // database that failed end the walk.
  XpResult UnlessVanished(XpResult result, const XpPath& path);
  // A file was handled or a folder completed: a stopped run leaves less for the next.
  bool MadeProgress() override { return progressed_; }
  // The files queued for reading ahead and not taken yet (command thread).
  std::size_t PrefetchQueuedForTesting() const { return prefetch_ ? prefetch_->Queued() : 0; }

  // Files read ahead of the registration, at most; and files queued for it, at most: a path is
  // made for a file only as it comes within the window, not for a whole folder at once.
  static constexpr std::size_t kPrefetchLookahead = 32;
  static constexpr std::size_t kPrefetchWindow = 2 * kPrefetchLookahead;

 protected:
  // A full update marks every registered folder for re-examination first.
  virtual bool IsFullScan() { return false; }
  void SetProgressCallback(IZovCommandCallback* callback) { callback_ = callback; }
  // Start of a run: counters reset, an empty report with value 0.
  void ResetProgress();
  void SetFileTotal(std::uint32_t total) {
    fileTotal_ = total;
    totalKnown_ = true;
  }
  // The files below the run's folders, counted once: a redo takes the count of the run it
  // continues instead of walking every folder again.
  // A count a stop cut short is not known: the redo counts again.
  void CountFilesOnce(const ZovPathVector& paths) {
    if (totalKnown_) return;
    SetFileTotal(CountFilesInRoots(paths));
    totalKnown_ = !IsAborted();
  }
  // The redo takes the run's finished count and goes on with the folder pass it was stopped in,
  // on the run's clock.
  void CarryTo(ZovCommandRegistFolder& redo) const {
    if (totalKnown_) redo.SetFileTotal(fileTotal_);
    redo.stoppedPass_ = stoppedPass_;
    redo.clock_ = clock_;
  }
  void ForgetFileTotal() { totalKnown_ = false; }
  IZofDBAccessor& Accessor();
  IZovBrowserCore& BrowserCore();
  // The scan roots: the homes and the QSAVEDATA folder, nested ones once.
  static ZovPathVector Roots();
  // Tells the folder watching which folders the database failed to store (none after a success),
  // so that it updates them again once the database takes writes.
  static void ReportFailedFolders(const ZovPathVector& failed);
  // The same after a run over every root: all of them failed, or none did. Also tells the folders
  // that hold files read too soon.
  void ReportRun(XpResult result);
  // Tells the folder watching which folders hold files this run read in the second they were last
  // written, so that it updates them again once that second is over.
  void ReportFilesReadTooSoon();

  // Every folder the run covers carries the incomplete mark: a redo need not place it again.
  bool rootsMarked_ = false;

 private:
  std::int32_t Percentage() const;
  void ReportFolder(const XpPath& folder);
  void ReportFile(const XpPath& parent);
  // Files are left out (not read at all) when the list is null. unread: the names of entries that
  // could not be read, when asked for.
  XpResult ListFolder(const XpPath& path, ZofFolderEntryList& folders, ZofFolderEntryList* files,
                      std::vector<XpString>* unread = nullptr);
  XpResult AttachToVideo(const XpPath& folder, std::uint32_t parentHandle, const ZofFolderEntry& companion,
                         const ZofFolderEntryIndex& files, bool license);
  // A licence or caption of the video, with the size and times the disk holds now.
  XpResult StoreCompanion(const XpPath& folder, std::uint32_t parentHandle, std::uint32_t videoHandle,
                          const ZofFolderEntry& companion, bool license);
  XpResult RegisterFolderTreeInBatch(const XpPath& path, std::uint32_t handle);
  // A folder entry and, when the database took it, its tree; a refused folder's tree is skipped.
  XpResult RegisterSubfolder(std::uint32_t flags, std::uint32_t parentHandle, const XpPath& path,
                             const XpDateTime& modifiedTime);
  // An object's rows (and the incomplete mark when asked) in one transaction, the tree's own while
  // one is open; handle 0 when it was not stored.
  XpResult AddAtomically(const std::function<XpResult(std::uint32_t*)>& insert, bool incomplete, std::uint32_t* handle);
  XpResult AddMediaFolder(std::uint32_t parentHandle, const XpPath& path, const XpDateTime& modifiedTime,
                          std::uint32_t* handle);
  void NameKeys(const XpString& name, XpMemoryFile& sortKey, XpMemoryFile& searchKey);
  // A file of a save-data item or of a folder inside one (registered as a plain file).
  bool InSaveData(std::uint32_t parentHandle, const XpPath& path, std::uint32_t flags, XpResult* parentLookup);
  // Whether RegisterFile reads the file's metadata with the folder's flags alone.
  bool ReadsMetadata(std::uint32_t parentHandle, const XpPath& path, std::uint32_t flags);
  // The same for a file of a plain media folder, by its name.
  bool ReadsMetadataByName(const XpPath& path, std::uint32_t flags);
  // Queues files for reading ahead up to the window: the rest of the folder being registered,
  // then those of the folder the walk reaches after it.
  void FeedPrefetch();
  // Lists the folder the walk reaches after this one's files; the feed goes on with its files.
  void QueueFolderAfter(const XpPath& path, const ZofFolderEntryList& folders);
  // The parent's object type, remembered for the files of one folder.
  XpResult ParentType(std::uint32_t parentHandle, std::uint32_t* type);
  // Notes the first database write failure of a folder's files; returns the result unchanged.
  XpResult NoteWrite(XpResult result);
  // The folder's file pass failed on the database: it stays (or becomes) incomplete.
  void KeepIncomplete(std::uint32_t handle, bool incomplete);
  // The object's flags; 0 when they cannot be read.
  std::uint32_t FlagsOf(std::uint32_t handle);
  std::int64_t Now() const;
  // A file just registered (handle 0: look it up by its path) is marked, with its folder, when it
  // was read in the second it was last written; a file read later loses the mark.
  XpResult MarkIfReadTooSoon(std::uint32_t parentHandle, const XpPath& path, std::int64_t began, std::uint32_t handle);
  // A folder's file pass begins; its flags as stored.
  void BeginFilePass(std::uint32_t folderFlags);

  IZovBrowserCore* browserCore_;
  std::uint32_t processedCount_ = 0;
  bool progressed_ = false;
  std::int32_t lastReportedValue_ = 999;
  XpString lastReportedText_;
  std::uint32_t fileTotal_ = 0;
  bool totalKnown_ = false;
  IZovCommandCallback* callback_ = nullptr;
  // Always false: the kernel's version is not a Windows one.
  bool legacyOs_ = false;
  std::uint32_t parentHandle_ = 0;
  std::uint32_t parentType_ = 0;
  XpResult parentLookup_ = XP_E_FAIL;
  // The first write of the current folder's files that the database failed to store.
  XpResult writeFailure_ = XP_S_OK;
  Clock clock_;
  // The current folder carried the read-too-soon mark as its file pass began; one of its files got
  // the mark in this pass (and the folder with it).
  bool folderHeldTooSoon_ = false;
  bool passReadTooSoon_ = false;
  // Folders of this run left holding files read too soon (nested ones each on its own).
  ZovFolderList readTooSoon_;
  // Folders whose files read too soon this command read again.
  ZovFolderList relooked_;
  // The transaction a new tree is registered in, and its count of registrations to the next commit.
  bool batchOpen_ = false;
  ZovTransactionCountdown batch_{nullptr};
  // While a new tree is registered: its files' metadata read ahead, the folders being walked (with
  // the subfolder in work) and the next folder, listed ahead.
  std::unique_ptr<ZovMetadataPrefetch> prefetch_;
  struct WalkLevel {
    XpPath folder;
    const ZofFolderEntryList* folders;
    std::size_t index;
  };
  std::vector<WalkLevel> walk_;
  struct NextFolder {
    XpPath path;
    ZofFolderEntryList folders;
    ZofFolderEntryList files;
    bool listed = false;
  };
  NextFolder next_;
  // Where the files queued for reading ahead come from: a folder's listing and the next of its files
  // to queue, with the folder's handle (0: not registered yet, judged by name) and flags; for the
  // folder being registered also its subfolders, to find the folder the walk reaches after it.
  struct PrefetchFeed {
    XpPath folder;
    const ZofFolderEntryList* files = nullptr;
    std::size_t next = 0;
    std::uint32_t handle = 0;
    std::uint32_t flags = 0;
    const ZofFolderEntryList* folders = nullptr;
  };
  PrefetchFeed feed_;
  // A folder's file pass a stop cut short: its listing, and once read its stored rows and the
  // place the pass reached. The redo goes on from there instead of listing and reading a large
  // folder again, which could take longer than a console lets it run.
  struct FolderPass {
    XpPath path;
    std::uint32_t handle = 0;
    // The listing and the folder's time with it are valid while the folder shows the state it was
    // found in just before it was listed; not kept when that state cannot tell a later change.
    bool stateKnown = false;
    XpFolderState state;
    XpResult timeResult = XP_S_OK;
    XpDateTime time;
    std::uint32_t folderFlags = 0;
    ZofFolderEntryList folders;
    ZofFolderEntryList files;
    // Entries the listing could not read: their rows stay, and the folder stays marked.
    std::vector<XpString> unread;
    bool rowsRead = false;
    ZovStoredChildren children;
    // Valid while the database shows this stamp: rows nobody else changed since.
    bool stamped = false;
    ZovDBDataStamp stamp;
    std::size_t next = 0;
    bool fileModified = false;
    bool passReadTooSoon = false;
  };
  // The pass this run continues (consumed by the folder's sync), or the one it was stopped in.
  std::shared_ptr<FolderPass> stoppedPass_;
  // The pass kept for the folder, when it is the one kept: its listing only while the folder is
  // still as listed, its rows only while the database shows no write since.
  std::shared_ptr<FolderPass> TakeStoppedPass(const XpPath& path, std::uint32_t handle);
  // Keeps the pass for the redo; none when its folder's state could not tell a later change.
  void KeepStoppedPass(const std::shared_ptr<FolderPass>& pass);
};

// The full update of every root; with full set every registered folder is re-examined.
class ZovCommandUpdateFolder : public ZovCommandRegistFolder {
 public:
  explicit ZovCommandUpdateFolder(bool full) : full_(full) {}
  std::int32_t GetType() override { return ZovCommandTypeUpdateFolder; }
  XpResult Execute(IZovCommandCallback& callback) override;
  bool IsFull() const { return full_; }
  // A full update whose marks are in place leaves its work to a plain one; two redos of the full
  // update are one.
  ZovCommandPtr MakeRedo() override;
  bool AbsorbRedo(ZovCommand& other) override;

 protected:
  bool IsFullScan() override { return full_; }

 private:
  bool full_;
};
