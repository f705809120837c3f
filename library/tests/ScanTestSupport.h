/*
 * Gives scan tests a real application over a temporary home tree, sample media made by ffmpeg, and
 * doubles that record or break what a scan does. A test puts files under the homes, then posts a
 * command through the application, which waits for it and returns its result. Database calls made
 * by the command pass through an accessor whose hooks can refuse them before they reach the real
 * one, while its lists note registrations and child reads. The outcome is read back with the
 * sqlite3 tool. Hooks and lists have no lock, so set or read them while no command runs.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TestApplication.h"
#include "XpTextConv.h"
#include "ZofFileClassification.h"
#include "ZovCommandRegistFolder.h"
#include "ZovDBElementRegistration.h"
#include "ZovFolderWatch.h"

namespace fs = std::filesystem;

inline XpString Wide(const std::string& utf8) { return XpStringFromUtf8StdString(utf8); }
inline XpPath Folder(const fs::path& path) { return XpPath(Wide(path.string()), XP_PATH_KIND_DIRECTORY); }
inline XpPath File(const fs::path& path) { return XpPath(Wide(path.string()), XP_PATH_KIND_FILE); }

// Missing parent folders are made first, since an ofstream does not create them, and an existing
// file is replaced. Binary mode keeps the bytes exactly as given.
inline void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Small media files made once per test program with ffmpeg (skipped when it is missing).
class MediaSamples {
 public:
  // The function-local static is built on the first call, so ffmpeg runs only in programs that ask
  // for samples, and later calls share the same files.
  static MediaSamples& Get() {
    static MediaSamples samples;
    return samples;
  }
  // Check this before using a sample path: the paths are returned whether or not the files were
  // made.
  bool Ready() const { return ready_; }
  fs::path Mp3() const { return folder_.Path() / "tone.mp3"; }
  fs::path Jpeg() const { return folder_.Path() / "pic.jpg"; }
  fs::path Mp4() const { return folder_.Path() / "clip.mp4"; }
  // 2 seconds of a tone at a constant 64 kbit/s.
  fs::path LongMp3() const { return folder_.Path() / "long.mp3"; }
  // An existing target is overwritten, so a test can change a file in place by copying another
  // sample over it.
  void CopyTo(const fs::path& sample, const fs::path& target) const {
    fs::create_directories(target.parent_path());
    fs::copy_file(sample, target, fs::copy_options::overwrite_existing);
  }

 private:
  MediaSamples() {
    // With -nostdin ffmpeg leaves the test program's standard input alone, and -y lets it
    // overwrite without asking.
    const std::string dir = folder_.Path().string();
    const std::string quiet = "ffmpeg -nostdin -loglevel error -y ";
    // The commands are chained with &&, so the first one that fails stops the rest and leaves
    // ready_ false. A missing ffmpeg is such a failure, because the shell then returns a nonzero
    // status.
    ready_ = std::system((quiet + "-f lavfi -i sine=duration=0.2 -metadata title=Tone -metadata artist=Band " +
                          "-metadata album=Record '" + dir + "/tone.mp3'")
                             .c_str()) == 0 &&
             std::system((quiet + "-f lavfi -i color=red:s=16x16 -frames:v 1 '" + dir + "/pic.jpg'").c_str()) == 0 &&
             std::system(
                 (quiet + "-f lavfi -i color=blue:s=32x32:d=0.2 -pix_fmt yuv420p '" + dir + "/clip.mp4'").c_str()) == 0;
    // The fourth sample counts too: ready_ stays true only when this run also succeeds.
    ready_ =
        ready_ && std::system((quiet + "-f lavfi -i sine=duration=2 -b:a 64k '" + dir + "/long.mp3'").c_str()) == 0;
  }
  TempFolder folder_;
  bool ready_ = false;
};

// The folder watching as the path converter sees it: every event it is told, in order.
class RecordingWatchManager : public IZovFolderWatchManager {
 public:
  bool StartWatching() override { return true; }
  void StopWatching() override {}
  bool IsRunning() override { return true; }
  // The collection contains nothing, so no folder ever looks excluded, even after ExcludeFolder
  // was called.
  IZovFolderCollection& GetExcludedFolders() override { return none_; }
  void ExcludeFolder(const XpPath&) override {}
  void IncludeFolder(const XpPath&) override {}
  void OnVolumeArrived(const XpString& path) override { log.push_back("arrived " + path.ToUtf8()); }
  void OnVolumeRemoved(const XpString& path) override { log.push_back("removed " + path.ToUtf8()); }
  bool OnQueryRemove(char16_t letter) override {
    // The letter is narrowed to one char, which keeps ASCII letters intact: u'E' is logged as
    // "query E". The answer comes from allowRemoval, so a test can refuse the removal by setting
    // it to false.
    log.push_back(std::string("query ") + static_cast<char>(letter));
    return allowRemoval;
  }
  void OnRemoveFailed(char16_t letter) override { log.push_back(std::string("failed ") + static_cast<char>(letter)); }
  // Folders an update reports it failed to store (command thread).
  void OnFolderUpdateEnded(const ZovPathVector& failed) override {
    // One entry is logged per failed folder, so an update without failures leaves the log
    // unchanged.
    for (const XpPath& folder : failed) log.push_back("update failed " + folder.GetString().ToUtf8());
  }

  std::vector<std::string> log;
  bool allowRemoval = true;

 private:
  struct None : IZovFolderCollection {
    bool Contains(const XpPath&) override { return false; }
  } none_;
};

// Database calls that a test makes fail.
class FaultyAccessor : public CountingAccessor {
 public:
  using CountingAccessor::CountingAccessor;
  XpResult AddObjectUnderParent(std::uint32_t parent, const XpString& title, const XpMemoryFile& titleForSort,
                                const XpMemoryFile& titleForSearch, const XpPath& path,
                                const XpDateTime& dateLastModified, std::uint32_t* handle) override {
    // When failFolderInsert is set it alone decides, and failWrite is not asked about this call.
    // Without it, the general hook is asked under the method's name.
    const XpResult failed = failFolderInsert ? failFolderInsert(path) : Failed("AddObjectUnderParent");
    if (failed != XP_S_OK) {
      *handle = 0xFFFFFFFF;  // whatever the failure left behind
      return failed;
    }
    return CountingAccessor::AddObjectUnderParent(parent, title, titleForSort, titleForSearch, path, dateLastModified,
                                                  handle);
  }
  XpResult SetDateLastModified(std::uint32_t handle, const XpDateTime& date) override {
    // The hook sees the handle and may fail just one object; XP_S_OK lets the real update run.
    // SetFlags below works the same way and also passes the bits.
    if (failDateUpdate) {
      const XpResult result = failDateUpdate(handle);
      if (result != XP_S_OK) return result;
    }
    return CountingAccessor::SetDateLastModified(handle, date);
  }
  XpResult SetFlags(std::uint32_t handle, std::uint32_t bits) override {
    if (failSetFlags) {
      const XpResult result = failSetFlags(handle, bits);
      if (result != XP_S_OK) return result;
    }
    return CountingAccessor::SetFlags(handle, bits);
  }
  // Every file registration, by path (command thread; read once the command ended).
  XpResult LinkSourceToParent(std::uint32_t parent, IZofDBRegistrationContext& context,
                              std::uint32_t* handle) override {
    // The path is noted before the real call, so a registration that then fails is in the list as
    // well. The same holds for the two other methods that append to registered.
    registered.push_back(context.GetFileSystemInfo().GetPath().GetString().ToUtf8());
    const XpResult result = CountingAccessor::LinkSourceToParent(parent, context, handle);
    // This runs whatever the result was, and after the real call has returned, so a test can act
    // between two files of a scan.
    if (afterLink) afterLink();
    return result;
  }
  XpResult RegisterFileContent(std::uint32_t parent, IZofDBRegistrationContext& context,
                               std::uint32_t* handle) override {
    registered.push_back(context.GetFileSystemInfo().GetPath().GetString().ToUtf8());
    return CountingAccessor::RegisterFileContent(parent, context, handle);
  }
  XpResult AddObjectReplacingSource(std::uint32_t parent, const XpPath& path, std::int64_t size,
                                    const XpDateTime& dateCreated, const XpDateTime& dateLastModified,
                                    std::uint32_t* handle) override {
    registered.push_back(path.GetString().ToUtf8());
    return CountingAccessor::AddObjectReplacingSource(parent, path, size, dateCreated, dateLastModified, handle);
  }
  std::vector<std::string> registered;
  XpResult GetChildSources(std::uint32_t parent, const ZofDBChildVisitor& each, IZofAborter* aborter) override {
    // Runs before the rows are read, so a test can change the stored children or the disk just
    // ahead of the read.
    if (beforeChildRows) beforeChildRows(parent);
    std::size_t rows = 0;
    const XpResult result = CountingAccessor::GetChildSources(
        parent,
        [&](const ZofDBChildSource& child) {
          // The visitor is wrapped to count rows as they are handed over. With three children the
          // read adds a 3 to childRowReads; a read that fails part way adds the number delivered
          // until then.
          ++rows;
          each(child);
        },
        aborter);
    childRowReads.push_back(rows);
    return result;
  }
  // The rows of each read of a folder's stored children (command thread).
  std::vector<std::size_t> childRowReads;
  std::function<void(std::uint32_t parent)> beforeChildRows;
  // A commit the database refuses: the accessor rolls the transaction back, as it does then.
  XpResult CommitTransaction() override {
    if (failCommit && failCommit()) {
      // The rollback is needed because the real commit is never called here: without it the
      // transaction would stay open after a reported failure. The qualified call goes straight to
      // the base class.
      CountingAccessor::RollbackTransaction();
      return DbCommitFailed;
    }
    const XpResult result = CountingAccessor::CommitTransaction();
    // Called after the real commit even if that returned an error, but not after a commit refused
    // by failCommit.
    if (afterCommit) afterCommit();
    return result;
  }
  XpResult AddLicense(std::uint32_t parent, std::uint32_t target, const XpPath& path, std::int64_t size,
                      const XpDateTime& dateCreated, const XpDateTime& dateLastModified, const XpString& accountName,
                      std::uint32_t* handle) override {
    // The hook is asked first and an error returns at once, so the database is not touched by a
    // refused write. The methods below follow the same pattern, each passing its own name.
    if (const XpResult failed = Failed("AddLicense"); failed != XP_S_OK) return failed;
    return CountingAccessor::AddLicense(parent, target, path, size, dateCreated, dateLastModified, accountName, handle);
  }
  XpResult SetClosedCaption(std::uint32_t parent, std::uint32_t video, const XpPath& path, std::int64_t size,
                            const XpDateTime& dateCreated, const XpDateTime& dateLastModified,
                            std::uint32_t* handle) override {
    if (const XpResult failed = Failed("SetClosedCaption"); failed != XP_S_OK) return failed;
    return CountingAccessor::SetClosedCaption(parent, video, path, size, dateCreated, dateLastModified, handle);
  }
  XpResult AddObject(const XpPath& path, std::uint32_t* handle) override {
    if (const XpResult failed = Failed("AddObject"); failed != XP_S_OK) return failed;
    return CountingAccessor::AddObject(path, handle);
  }
  XpResult AddSaveData(std::uint32_t parent, IZofDBRegistrationContext& context, std::uint32_t* handle) override {
    if (const XpResult failed = Failed("AddSaveData"); failed != XP_S_OK) return failed;
    return CountingAccessor::AddSaveData(parent, context, handle);
  }
  XpResult SetFlagsRecursive(std::uint32_t handle, std::uint32_t bits) override {
    if (const XpResult failed = Failed("SetFlagsRecursive"); failed != XP_S_OK) return failed;
    return CountingAccessor::SetFlagsRecursive(handle, bits);
  }
  XpResult GetElementByPath(const XpString& path, XpSharedPtr<IZofDBElement>& element) override {
    if (const XpResult failed = Failed("GetElementByPath"); failed != XP_S_OK) return failed;
    return CountingAccessor::GetElementByPath(path, element);
  }
  XpResult ClearFlags(std::uint32_t handle, std::uint32_t bits) override {
    if (const XpResult failed = Failed("ClearFlags"); failed != XP_S_OK) return failed;
    return CountingAccessor::ClearFlags(handle, bits);
  }
  XpResult DeleteObjectByPath(const XpPath& path) override {
    if (const XpResult failed = Failed("DeleteObjectByPath"); failed != XP_S_OK) return failed;
    return CountingAccessor::DeleteObjectByPath(path);
  }
  XpResult DeleteObjectsByType(std::uint32_t objectType) override {
    if (const XpResult failed = Failed("DeleteObjectsByType"); failed != XP_S_OK) return failed;
    return CountingAccessor::DeleteObjectsByType(objectType);
  }
  XpResult DeleteObjectsByFlags(std::uint32_t mask) override {
    if (const XpResult failed = Failed("DeleteObjectsByFlags"); failed != XP_S_OK) return failed;
    return CountingAccessor::DeleteObjectsByFlags(mask);
  }
  // A folder insert that fails with the result given for its path; XP_S_OK lets it through.
  std::function<XpResult(const XpPath&)> failFolderInsert;
  // A write that fails with the result given for its name ("AddLicense", ...); XP_S_OK lets it
  // through.
  std::function<XpResult(const std::string& write)> failWrite;
  std::function<XpResult(std::uint32_t)> failDateUpdate;
  std::function<XpResult(std::uint32_t, std::uint32_t)> failSetFlags;
  // Returning true refuses the commit; an unset hook or false lets it through.
  std::function<bool()> failCommit;
  std::function<void()> afterCommit;
  // After each file registered from its content.
  std::function<void()> afterLink;

 private:
  // An unset hook means success. Names are compared as plain text by the tests, so a misspelt one
  // matches no write and nothing fails.
  XpResult Failed(const char* write) { return failWrite ? failWrite(write) : XP_S_OK; }
};

// The application over a real database and the real metadata library, with the homes in a
// temporary folder: Music, Pictures, Videos and the application home Apps (QSAVEDATA below it).
class ScanTestApplication : public TestApplication {
 public:
  ScanTestApplication() {
    ZovDBRegisterElements();
    root = folder_.Path() / "home";
    music = root / "Music";
    photos = root / "Pictures";
    videos = root / "Videos";
    apps = root / "Apps";
    qsavedata = apps / "QSAVEDATA";
    // Creating QSAVEDATA also creates Apps above it, which is why apps itself is not in the list.
    for (const fs::path& folder : {music, photos, videos, qsavedata}) fs::create_directories(folder);
    // These are defaults: a test may set other homes afterwards, as the scan kill test does, but
    // root and the other path fields then still name the temporary folder.
    configuration_.SetMusicHomePath(Folder(music));
    configuration_.SetPhotoHomePath(Folder(photos));
    configuration_.SetVideoHomePath(Folder(videos));
    configuration_.SetApplicationHomePath(Folder(apps));
    retriever_ = std::make_unique<ZovMetadataRetriever>(1, Wide(QLN_METAGEN_LIBRARY));
    // The provider returns an empty path, so scans do not depend on an iTunes library of the
    // machine running the tests. It is set through a free function rather than on this object, so
    // the destructor has to reset it.
    ZofSetItunesLibraryPathProviderForTesting([] { return XpPath(XpString(), XP_PATH_KIND_FILE); });
  }
  ~ScanTestApplication() override { ZofSetItunesLibraryPathProviderForTesting(nullptr); }

  IZofDBAccessor* GetDBAccessor() override {
    // Created on first use and then kept. accessor_ owns the object, while faulty_ points to the
    // same one under its full type so that tests can reach the hooks.
    if (!accessor_) {
      auto faulty = std::make_unique<FaultyAccessor>(homes_, handles_);
      faulty_ = faulty.get();
      accessor_ = std::move(faulty);
    }
    return accessor_.get();
  }
  XpResult ReconstructDatabase(XpSharedPtr<ZovDBConnectionKeeper>& keeper) override {
    return source_.ReconstructDatabase(keeper);
  }
  IZovFolderWatchManager* GetFolderWatchManager() override { return watchManager; }

  // Posts a command as the application does (a console request would abort a folder update) and
  // waits for it.
  XpResult Run(ZovCommand* command) {
    // Holding the pointer here keeps the command available after posting, so its result can be
    // read once it has completed.
    ZovCommandPtr posted(command);
    const XpResult result = executor_.Post(posted);
    // A command that could not be posted is not waited for, since its completion might never come.
    if (result != XP_S_OK) return result;
    posted->WaitForCompletion(nullptr);
    return posted->GetResult();
  }
  XpResult Scan() { return Run(new ZovCommandUpdateFolder(false)); }
  // Runs a command while the database cannot store one kind of write ("AddLicense", ...).
  XpResult RunFailing(const std::string& write, ZovCommand* command) {
    // Only the write with this name fails: for "AddLicense", AddLicense returns DbSqlError while
    // AddObject still gets XP_S_OK. The hook is cleared after the command, so a failWrite set
    // earlier by the test is lost.
    Faulty().failWrite = [write](const std::string& name) { return name == write ? DbSqlError : XP_S_OK; };
    const XpResult result = Run(command);
    Faulty().failWrite = nullptr;
    return result;
  }
  FaultyAccessor& Faulty() {
    // The accessor is created on the command thread if no command has needed it yet. Without this
    // step faulty_ could still be null when it is dereferenced below.
    OnCommandThread([this] {
      GetDBAccessor();
      return XP_S_OK;
    });
    return *faulty_;
  }
  // One query through the sqlite3 tool; rows joined by '\n', columns by '|'.
  std::string Sql(const std::string& query) {
    // The query sits inside double quotes in a shell command, so use single quotes for SQL text
    // and avoid double quotes, dollar signs and backticks. Errors are merged into the output, so a
    // failed query returns its message instead of rows.
    return RunCommand("sqlite3 -readonly '" + DatabaseFile().string() + "' \"" + query + "\" 2>&1");
  }
  std::string SourcePaths() { return Sql("SELECT path FROM sources ORDER BY path"); }
  std::string Relative(const std::string& text) {
    std::string out = text;
    const std::string prefix = root.string() + "/";
    // Removes each occurrence, not just a leading one, so it works on joined rows: with root
    // /tmp/t/home, "/tmp/t/home/Music/a.mp3|/tmp/t/home/Videos" becomes "Music/a.mp3|Videos". The
    // root path alone, without a following slash, stays as it is.
    for (std::size_t at; (at = out.find(prefix)) != std::string::npos;) out.erase(at, prefix.size());
    return out;
  }

  fs::path root, music, photos, videos, apps, qsavedata;
  // Not owned: the test keeps the manager alive for as long as commands may use it. Null means the
  // application reports no folder watching.
  IZovFolderWatchManager* watchManager = nullptr;

 private:
  FaultyAccessor* faulty_ = nullptr;
};
