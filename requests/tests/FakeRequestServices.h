/*
 * Gives request code a core whose folders lie under a temporary home and whose other state is in
 * public fields. Tests fill in answers such as collections, elementPaths and ticketStatus, run a
 * request, then compare the counters, statistics and folder lists left behind. TempFolder provides
 * the home and removes it at the end, and Snapshot turns a tree into a map that can be compared
 * before and after. The list of paused requests is a real ZovPausedGetObjects that calls back into
 * the fake. Hooks let a test act in the middle of a request.
 */
#pragma once

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "IZofDBAccessor.h"
#include "IZovRequestCoreServices.h"
#include "XpTextConv.h"
#include "ZovReceiveStaging.h"

// A temporary folder removed with everything below it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qln-req3-XXXXXX").string();
    // mkdtemp replaces the six X characters in place with a unique suffix and creates the folder,
    // so it needs the writable buffer of a non-const string.
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code error;
    // The form with an error code is used because a destructor must not throw; what can't be
    // removed is left behind.
    std::filesystem::remove_all(path_, error);
  }
  const std::string& Path() const { return path_; }
  // An empty argument gives the folder itself. Otherwise "a/b" is joined with one '/', so pass it
  // without a leading one.
  XpString X(const std::string& relative = "") const {
    return XpStringFromUtf8StdString(relative.empty() ? path_ : path_ + "/" + relative);
  }

 private:
  std::string path_;
};

// A file that can't be opened gives an empty text, the same as an empty file; test for existence
// separately where that matters.
inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates missing parent folders first, then replaces any earlier content. The stream is a
// temporary, so the file is closed when the statement ends.
inline void WriteFileText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every entry below a folder with its content ("d" for a folder, "l:<target>" for a link).
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  // Errors go to the code instead of being thrown: a missing root gives an empty map, and an error
  // while advancing ends the walk with the entries found so far.
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // Keys are relative to the root, so trees in different temporary folders can be compared
    // directly.
    const std::string relative = it->path().lexically_relative(root).string();
    // Links must be tested first, because is_directory follows them and would record a link to a
    // folder as "d".
    if (it->is_symlink()) {
      entries[relative] = "l:" + std::filesystem::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      entries[relative] = "d";
    } else {
      entries[relative] = ReadFileText(it->path().string());
    }
  }
  return entries;
}

// Plays the core: folders under one temporary home, counters and events in memory, the paused
// list real.
class FakeRequestServices : public IZovRequestCoreServices {
 public:
  // paused_ is given this object while it is still being constructed. It is declared last, so the
  // other members already exist by then and are destroyed after it.
  explicit FakeRequestServices(const std::string& home) : home_(home), paused_(this) {}

  XpResult StartSearch(std::uint32_t target, const XpString& text, std::uint32_t flags,
                       std::uint32_t* resultHandle) override {
    // The search is logged and the handle written even when searchResult is a failure. Target 1
    // gives 256, target 3 gives 258 and others give 0.
    searches.push_back({target, text.ToUtf8(), flags});
    *resultHandle = target == 1 ? 256 : target == 3 ? 258 : 0;
    return searchResult;
  }
  XpResult GetNumOfElements(std::uint32_t handle, IZofKeepAliveCallback*, std::int32_t* count) override {
    *count = hitsByHandle[handle];
    return XP_S_OK;
  }
  std::uint32_t GetHandleKind(std::uint32_t handle) override {
    // Handles 6 to 18 are kind 2, other non-zero handles kind 1 and handle 0 kind 0, so 18 gives 2
    // and 19 gives 1.
    return handle >= 6 && handle <= 18 ? 2 : handle ? 1 : 0;
  }
  XpResult GetObjectCollection(const std::vector<std::uint32_t>& handles, IZofKeepAliveCallback*,
                               std::uint64_t* totalSize, std::vector<std::uint32_t>* files) override {
    // Merges the collections and counts a file once, however many handles contain it. If 10 holds
    // files 1 (100 bytes) and 2 (50), and 11 holds 2 (50) and 3 (25), asking for 10, 11 and an
    // unknown 12 gives files 1, 2, 3, a total of 175 and DbCollectionIncomplete.
    std::set<std::uint32_t> seen;
    XpResult result = XP_S_OK;
    *totalSize = 0;
    for (std::uint32_t handle : handles) {
      auto it = collections.find(handle);
      if (it == collections.end()) {
        // An unknown handle marks the result but does not stop the loop, so the caller still gets
        // the files of the others.
        result = DbCollectionIncomplete;
        continue;
      }
      for (auto [file, size] : it->second) {
        if (seen.insert(file).second) {
          files->push_back(file);
          *totalSize += size;
        }
      }
    }
    // A scripted result takes precedence, though the total and the files have been filled in by
    // then.
    return collectionResult ? collectionResult : result;
  }
  XpResult GetElementPath(std::uint32_t handle, IZofKeepAliveCallback*, XpString* path) override {
    auto it = elementPaths.find(handle);
    if (it == elementPaths.end()) return 0xE402;
    *path = XpStringFromUtf8StdString(it->second);
    return XP_S_OK;
  }
  ZovPausedGetObjects& GetPausedGetObjects() override { return paused_; }

  bool IsConnectedByWiFi() override { return wifi; }
  bool IsDeviceRegistered(const XpString& id) override { return registered.count(id.ToUtf8()) > 0; }
  XpString GetHandOverOwner() override { return XpStringFromUtf8StdString(handOverOwner); }
  IZovEventDispatcher* GetEventDispatcher() override { return dispatcher; }
  void IncrementUsageCounter(std::int32_t id) override { ++counters[id]; }
  void SetUsageCounter(std::int32_t id, std::uint64_t value) override { counters[id] = value; }
  void RecordTransferStatistics(std::int32_t kind, std::uint64_t size, std::uint64_t, bool resumed) override {
    statistics.push_back({kind, size, resumed});
  }
  XpDateTime Now() override { return now; }

  XpString GetAccountId() override { return XpStringFromUtf8StdString(accountId); }
  XpResult SetAccountId(const XpString& id) override {
    // A scripted failure leaves the old account id in place, so a test can check that nothing
    // changed.
    if (setAccountResult) return setAccountResult;
    accountId = id.ToUtf8();
    return XP_S_OK;
  }
  XpString GetMusicHome() override { return XpStringFromUtf8StdString(home_ + "/Music"); }
  XpString GetPhotoHome() override { return XpStringFromUtf8StdString(home_ + "/Pictures"); }
  XpString GetVideoHome() override { return XpStringFromUtf8StdString(home_ + "/Videos"); }
  XpString GetApplicationHome() override { return XpStringFromUtf8StdString(home_ + "/Apps"); }
  bool GetRememberedCopyFolder(XpString* path, XpString* name) override {
    // An empty path means nothing is remembered; the outputs are then left untouched.
    if (rememberedPath.IsEmpty()) return false;
    *path = rememberedPath;
    *name = rememberedName;
    return true;
  }
  void SetRememberedCopyFolder(const XpString& path, const XpString& name) override {
    rememberedPath = path;
    rememberedName = name;
  }

  XpResult ClearCacheForDatabase(IZofKeepAliveCallback*) override {
    ++cacheClears;
    return XP_S_OK;
  }
  XpResult GetKvAccountInfo(const ZofXmlElement& account, ZovKvAccountRecord* record, ZovKvAccountStatus* status,
                            IZofKeepAliveCallback*) override {
    // Counted before the scripted answer is given, so failed requests are included. The status and
    // record are filled in even when ticketResult is a failure.
    ++ticketRequests;
    lastSignInId = account.GetAttribute(XpString(u"signInId")).ToUtf8();
    *status = ticketStatus;
    *record = ticketRecord;
    return ticketResult;
  }
  XpResult GetMusicArtistAlbum(const XpString&, XpString* artist, XpString* album) override {
    // The hook runs before the tags are copied, so values it sets in musicArtist and musicAlbum
    // are returned by this same call.
    if (onMusicTags) onMusicTags();
    *artist = XpStringFromUtf8StdString(musicArtist);
    *album = XpStringFromUtf8StdString(musicAlbum);
    return XP_S_OK;
  }
  void SuspendFolder(const XpString& folder) override { suspended.push_back(folder.ToUtf8()); }
  void ResumeFolder(const XpString&) override {}
  void UpdateFolderPartial(const XpString& folder, IZofKeepAliveCallback*) override {
    // Logged before the hook runs, so the hook already finds the folder at the end of updated.
    updated.push_back(folder.ToUtf8());
    if (onUpdate) onUpdate(folder.ToUtf8());
  }
  void RememberTempFolder(const XpString& folder) override {
    std::lock_guard<std::mutex> guard(lock);
    tempFolders.insert(folder.ToUtf8());
    // The stream is opened for appending and closed within the statement, so the line has been
    // handed to the file system when the call returns. Forgetting a folder does not remove its
    // line: the file is a history, tempFolders the current state.
    if (!tempListFile.empty()) std::ofstream(tempListFile, std::ios::app) << folder.ToUtf8() << "\n";
  }
  void ForgetTempFolder(const XpString& folder) override {
    std::lock_guard<std::mutex> guard(lock);
    tempFolders.erase(folder.ToUtf8());
  }

  struct Search {
    std::uint32_t target;
    std::string text;
    std::uint32_t flags;
  };
  struct Statistic {
    std::int32_t kind;
    std::uint64_t size;
    bool resumed;
  };
  std::vector<Search> searches;
  XpResult searchResult = XP_S_OK;
  std::map<std::uint32_t, std::int32_t> hitsByHandle;
  // Collection handle to its files, each a pair of file handle and size in bytes.
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint64_t>>> collections;
  XpResult collectionResult = XP_S_OK;
  std::map<std::uint32_t, std::string> elementPaths;
  bool wifi = false;
  std::set<std::string> registered;
  std::string handOverOwner;
  IZovEventDispatcher* dispatcher = nullptr;
  std::map<std::int32_t, std::uint64_t> counters;
  std::vector<Statistic> statistics;
  // A fixed time, so dates derived from Now are the same on each run until the test changes it.
  XpDateTime now{2014, 9, 10, 12, 0, 0};
  std::string accountId;
  XpResult setAccountResult = XP_S_OK;
  XpString rememberedPath;
  XpString rememberedName;
  int cacheClears = 0;
  int ticketRequests = 0;
  std::string lastSignInId;
  ZovKvAccountStatus ticketStatus;
  ZovKvAccountRecord ticketRecord;
  XpResult ticketResult = XP_S_OK;
  std::string musicArtist;
  std::string musicAlbum;
  // Called as the tags of a received song are read.
  std::function<void()> onMusicTags;
  std::vector<std::string> suspended;
  std::vector<std::string> updated;
  std::function<void(const std::string&)> onUpdate;
  // Covers tempFolders and the appends to tempListFile; the other records are not guarded, so read
  // them once the request has finished.
  std::mutex lock;
  // Folders remembered and not yet forgotten. After a request that cleans up fully, this is empty.
  std::set<std::string> tempFolders;
  std::string tempListFile;

 private:
  std::string home_;
  ZovPausedGetObjects paused_;
};
