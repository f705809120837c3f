#include "ZovFolderWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "IZovApplication.h"
#include "XpFileAvailableChecker.h"
#include "XpFileUtil.h"
#include "XpTempLog.h"
#include "XpTextConv.h"
#include "XpThread.h"
#include "ZofFileClassification.h"
#include "ZovCommandExecutor.h"
#include "ZovConfiguration.h"
#include "ZovEventDispatcher.h"
#include "ZovFolderUpdateCommands.h"

namespace {

// Ordinary writes too: the debounce then counts from a file's last write, not from its creation,
// and a change of the write time alone (utimensat of mtime only) is told this way.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// How often a quiet watcher looks whether its folder is still there.
constexpr int kGoneCheckMs = 5000;
// A watcher short of watches walks its tree again after this many quiet checks (about a minute):
// watches may have been freed or the limit raised meanwhile.
constexpr unsigned kRewatchQuietChecks = 12;
// Room for many events per read; each is at most the header, a name and its NUL.
constexpr std::size_t kEventBufferSize = 64 * 1024;

// Watched paths and inotify's names are the file system's bytes.
std::string Utf8(const XpString& text) { return XpPathToNative(text); }
XpString Wide(const std::string& text) { return XpPathFromNative(text); }

XpPath FolderPath(const XpString& text) { return XpPath(XpPathNormalizeDirectory(text), XP_PATH_KIND_DIRECTORY); }

bool IsSameOrBelow(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// A digest of a folder's entries (names, kinds, sizes and write times to the nanosecond), the same
// whatever order they are listed in; 0 for a folder that cannot be listed.
std::uint64_t FolderDigest(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return 0;
  std::uint64_t digest = 1;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat info {};
    if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
    const auto mix = [&hash](const void* data, std::size_t size) {
      for (std::size_t i = 0; i < size; ++i) {
        hash ^= static_cast<const unsigned char*>(data)[i];
        hash *= 1099511628211ull;
      }
    };
    mix(entry->d_name, std::strlen(entry->d_name) + 1);
    const std::int64_t fields[] = {static_cast<std::int64_t>(info.st_mode & S_IFMT),
                                   static_cast<std::int64_t>(info.st_ino), static_cast<std::int64_t>(info.st_size),
                                   static_cast<std::int64_t>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec};
    mix(fields, sizeof fields);
    digest += hash;
  }
  closedir(dir);
  return digest;
}

bool InsideOrSame(const XpString& path, const XpString& folder) {
  const int relation = XpComparePaths(path, folder);
  return relation == XP_PATH_SAME || relation == XP_PATH_INSIDE;
}

void PostPartialUpdate(const ZovPathVector& folders, const ZovFolderList& readTooSoon) {
  IZovApplication* application = ZovGetApplication();
  if (!application || (folders.empty() && readTooSoon.empty())) return;
  auto* command = new ZovCommandUpdateFolderPartial();
  ZovCommandPtr posted(command);
  for (const XpPath& folder : folders) command->AddPath(folder);
  for (const XpPath& folder : readTooSoon) command->AddReadTooSoonPath(folder);
  application->GetCommandExecutor().Post(posted);  // not running: the folders are lost
}

}  // namespace

ZovFolderWatcher::ZovFolderWatcher(const XpPath& folder, IZovFileSystemEventHandler& handler,
                                   std::function<void(const XpPath&)> onFolderGone, ZovInotifyCalls calls)
    : folder_(FolderPath(folder.GetString())),
      handler_(handler),
      onFolderGone_(std::move(onFolderGone)),
      calls_(std::move(calls)) {}

ZovFolderWatcher::~ZovFolderWatcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    if (write(stopEvent_, &one, sizeof one) < 0) {
      // The descriptor is ours until the join; a failed write cannot happen short of a bug.
    }
    thread_.join();
  }
  if (stopEvent_ >= 0) close(stopEvent_);
}

bool ZovFolderWatcher::Start() {
  stopEvent_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopEvent_ < 0) return false;
  try {
    running_ = true;
    thread_ = std::thread([this] {
      XpSetCurrentThreadName("folder-watch");
      try {
        Run();
      } catch (...) {
        // A watcher thread never takes the program down.
      }
      running_ = false;
    });
  } catch (const std::exception&) {
    running_ = false;
    return false;
  }
  return true;
}

bool ZovFolderWatcher::OpenFolder() {
  if (!XpIsDirectory(folder_.GetString())) {
    // A missing home is created, but never in place of a volume that is not mounted.
    if (!XpGetFileAvailableChecker().IsAvailable(XpPathGetRoot(folder_.GetString()))) return false;
    const XpResult created = XpCreateDirectories(folder_.GetString());
    if (created != XP_S_OK && created != XP_E_ALREADY_EXISTS) return false;
  }
  inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  return inotify_ >= 0;
}

void ZovFolderWatcher::AddTree(const std::string& root) {
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    const std::string folder = pending.back();
    pending.pop_back();
    const int wd = calls_.addWatch ? calls_.addWatch(inotify_, folder.c_str(), kWatchMask)
                                   : inotify_add_watch(inotify_, folder.c_str(), kWatchMask);
    if (wd >= 0) {
      watches_[wd] = folder;
      std::lock_guard<std::mutex> guard(unwatchedLock_);
      unwatched_.erase(folder);
    } else if (errno == ENOSPC) {
      // Out of watches: its subfolders are still walked, each is a folder without a watch too.
      std::lock_guard<std::mutex> guard(unwatchedLock_);
      unwatched_.insert(folder);
    } else {
      continue;  // gone meanwhile or not readable
    }
    DIR* dir = opendir(folder.c_str());
    if (!dir) continue;
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      std::string child = folder + "/" + entry->d_name;
      bool isDirectory = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat info;
        isDirectory = lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
      }
      if (isDirectory) pending.push_back(std::move(child));  // links are never followed
    }
    closedir(dir);
  }
}

void ZovFolderWatcher::Rewatch() {
  std::map<int, std::string> previous;
  previous.swap(watches_);
  {
    std::lock_guard<std::mutex> guard(unwatchedLock_);
    unwatched_.clear();
  }
  const std::string root = Utf8(folder_.GetString());
  // Adding a watch a folder already has only returns its descriptor.
  AddTree(root);
  for (const auto& [wd, folder] : watches_) {
    if (folder == root) rootWatch_ = wd;
  }
  // Folders deleted or moved out of the tree while their events were lost.
  for (const auto& [wd, folder] : previous) {
    if (watches_.count(wd) == 0) inotify_rm_watch(inotify_, wd);
  }
}

void ZovFolderWatcher::NoteCoverage() {
  unwatchedCount_ = unwatched_.size();
  folderCount_ = watches_.size() + unwatched_.size();
  const bool isShort = !unwatched_.empty();
  if (isShort == short_) return;
  short_ = isShort;
  if (isShort) {
    XpTempLog::Printf(u"No inotify watch left for %d of the %d folders of %s", static_cast<int>(unwatched_.size()),
                      static_cast<int>(folderCount_.load()), folder_.GetString().GetBuffer());
  } else {
    XpTempLog::Printf(u"Every folder of %s is watched again", folder_.GetString().GetBuffer());
  }
  // Changes in the folders without a watch went unseen: the whole tree is looked at.
  handler_.OnChanged(folder_);
}

XpPath ZovFolderWatcher::ItemPath(int wd, const char* name, bool directory) const {
  const auto found = watches_.find(wd);
  const std::string folder = found == watches_.end() ? Utf8(folder_.GetString()) : found->second;
  const std::string path = name && *name ? folder + "/" + name : folder;
  return XpPath(Wide(path), directory ? XP_PATH_KIND_DIRECTORY : XP_PATH_KIND_FILE);
}

std::vector<std::string> ZovFolderWatcher::GetUnwatchedFolders() const {
  std::lock_guard<std::mutex> guard(unwatchedLock_);
  return std::vector<std::string>(unwatched_.begin(), unwatched_.end());
}

void ZovFolderWatcher::RenameWatchedTree(const std::string& from, const std::string& to) {
  for (auto& [wd, folder] : watches_) {
    if (IsSameOrBelow(folder, from)) folder = to + folder.substr(from.size());
  }
  std::lock_guard<std::mutex> guard(unwatchedLock_);
  std::set<std::string> unwatched;
  for (const std::string& folder : unwatched_) {
    unwatched.insert(IsSameOrBelow(folder, from) ? to + folder.substr(from.size()) : folder);
  }
  unwatched_.swap(unwatched);
}

void ZovFolderWatcher::ForgetWatchedTree(const std::string& root) {
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (IsSameOrBelow(it->second, root)) {
      inotify_rm_watch(inotify_, it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
  std::lock_guard<std::mutex> guard(unwatchedLock_);
  for (auto it = unwatched_.begin(); it != unwatched_.end();) {
    it = IsSameOrBelow(*it, root) ? unwatched_.erase(it) : std::next(it);
  }
}

void ZovFolderWatcher::Dispatch(const char* buffer, std::size_t length) {
  std::map<std::uint32_t, XpPath> movedFrom;
  // Files told as written in this read: a copy's many writes are told once per read.
  std::set<std::pair<int, std::string>> written;
  for (std::size_t at = 0; at + sizeof(inotify_event) <= length;) {
    inotify_event event;
    std::memcpy(&event, buffer + at, sizeof event);
    const char* name = event.len ? buffer + at + sizeof(inotify_event) : nullptr;
    at += sizeof(inotify_event) + event.len;
    if (at > length) break;
    if (event.mask & IN_Q_OVERFLOW) {
      // Changes were lost, the creation of folders among them: first every folder gets its watch,
      // then the whole tree is looked at again.
      Rewatch();
      handler_.OnChanged(folder_);
      continue;
    }
    if (event.mask & IN_UNMOUNT) {
      if (event.wd == rootWatch_) unmounted_ = true;
      continue;
    }
    if (event.mask & IN_IGNORED) {
      watches_.erase(event.wd);
      continue;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (event.wd == rootWatch_) rootGone_ = true;
      continue;  // a subfolder's own parent reports it
    }
    const bool directory = event.mask & IN_ISDIR;
    const XpPath item = ItemPath(event.wd, name, directory);
    if (event.mask & IN_CREATE) {
      handler_.OnCreated(item);
      if (directory) AddTree(Utf8(item.GetString()));
    } else if (event.mask & IN_DELETE) {
      handler_.OnDeleted(item);
    } else if (event.mask & IN_MODIFY) {
      if (written.emplace(event.wd, name ? name : "").second) handler_.OnChanged(item);
    } else if (event.mask & (IN_CLOSE_WRITE | IN_ATTRIB)) {
      handler_.OnChanged(item);
    } else if (event.mask & IN_MOVED_FROM) {
      movedFrom[event.cookie] = item;
    } else if (event.mask & IN_MOVED_TO) {
      const auto pair = movedFrom.find(event.cookie);
      if (pair != movedFrom.end()) {
        handler_.OnRenamed(pair->second, item);
        if (directory) RenameWatchedTree(Utf8(pair->second.GetString()), Utf8(item.GetString()));
        movedFrom.erase(pair);
      } else {
        handler_.OnCreated(item);
        if (directory) AddTree(Utf8(item.GetString()));
      }
    }
  }
  // Moved out of the tree: gone as far as this tree is concerned.
  for (const auto& [cookie, item] : movedFrom) {
    handler_.OnDeleted(item);
    if (item.GetKind() == XP_PATH_KIND_DIRECTORY) ForgetWatchedTree(Utf8(item.GetString()));
  }
  NoteCoverage();
}

bool ZovFolderWatcher::CheckFolderGone() {
  if (unmounted_) return true;
  const XpPathProbe found = XpProbePath(folder_.GetString());
  if (found == XpPathProbe::kFolder) return false;
  if (!XpGetFileAvailableChecker().IsAvailable(XpPathGetRoot(folder_.GetString()))) return true;
  // A folder that cannot be looked at now (through a link to a share that does not answer, say)
  // is looked at again at the next check.
  if (found == XpPathProbe::kUnknown) return false;
  if (onFolderGone_) onFolderGone_(folder_);
  return true;
}

void ZovFolderWatcher::Run() {
  if (!OpenFolder()) return;
  Rewatch();
  NoteCoverage();
  watching_ = true;
  std::vector<char> buffer(kEventBufferSize);
  unsigned quietChecks = 0;
  for (;;) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    const int ready = poll(fds, 2, kGoneCheckMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN)) break;
    if (ready == 0) {
      if (CheckFolderGone()) break;
      if (short_ && ++quietChecks % kRewatchQuietChecks == 0) {
        Rewatch();
        NoteCoverage();
      }
      continue;
    }
    const ssize_t got = calls_.read ? calls_.read(inotify_, buffer.data(), buffer.size())
                                    : read(inotify_, buffer.data(), buffer.size());
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;
    Dispatch(buffer.data(), static_cast<std::size_t>(got));
    if ((unmounted_ || rootGone_) && CheckFolderGone()) break;
  }
  watching_ = false;
  close(inotify_);
  inotify_ = -1;
}

ZovFolderWatchManager::ZovFolderWatchManager(IXpWatchClock* clock, FlushSink sink)
    : ownClock_(clock ? nullptr : new XpSteadyWatchClock()),
      clock_(clock ? clock : ownClock_.get()),
      sink_(sink ? std::move(sink) : FlushSink(PostPartialUpdate)) {}

ZovFolderWatchManager::~ZovFolderWatchManager() { StopWatching(); }

ZovPathVector ZovFolderWatchManager::CollectWatchedFolders() {
  ZovPathVector folders;
  IZovApplication* application = ZovGetApplication();
  if (!application) return folders;
  ZovConfiguration& config = application->GetConfiguration();
  for (const XpPath& folder :
       {config.GetMusicHomePath(), config.GetVideoHomePath(), config.GetPhotoHomePath(), config.GetQsavedataFolder()}) {
    if (!folder.GetString().IsEmpty()) folders.Add(FolderPath(folder.GetString()));
  }
  return folders;
}

bool ZovFolderWatchManager::StartWatching() {
  if (thread_.joinable()) return true;  // one set of watchers per open database
  stop_ = false;
  bool pending = false;
  {
    XpSingleLock guard(bufferLock_);
    retryDelay_ = kFirstRetryMs;
    // Told while the watching was stopped (a rebuild runs before it starts): kept for the flush.
    pending = !buffers_[0].empty() || !buffers_[1].empty() || !readTooSoon_.empty();
  }
  if (pending) due_ = clock_->GetTickCount() + kDebounceMs;
  armed_ = pending;
  try {
    thread_ = std::thread([this] {
      XpSetCurrentThreadName("folder-flush");
      try {
        FlushLoop();
      } catch (...) {
      }
    });
  } catch (const std::exception&) {
    return false;
  }
  for (const XpPath& folder : CollectWatchedFolders()) StartWatcher(folder);
  return true;
}

void ZovFolderWatchManager::StopWatching() {
  if (thread_.joinable()) {
    stop_ = true;
    clock_->Wake();
    thread_.join();
  }
  {
    XpSingleLock guard(bufferLock_);
    buffers_[0].clear();
    buffers_[1].clear();
    readTooSoon_.clear();
    batchBegun_ = false;
  }
  std::deque<XpSharedPtr<ZovFolderWatcher>> stopping;
  {
    std::lock_guard<std::mutex> guard(watchersLock_);
    stopping.swap(watchers_);
  }
  stopping.clear();  // each watcher stops its thread
}

bool ZovFolderWatchManager::IsRunning() { return thread_.joinable(); }

void ZovFolderWatchManager::ExcludeFolder(const XpPath& folder) { excluded_.Add(FolderPath(folder.GetString())); }

void ZovFolderWatchManager::IncludeFolder(const XpPath& folder) { excluded_.Remove(FolderPath(folder.GetString())); }

bool ZovFolderWatchManager::HasPendingChanges() {
  XpSingleLock guard(bufferLock_);
  return !buffers_[0].empty() || !buffers_[1].empty() || !readTooSoon_.empty();
}

std::deque<XpSharedPtr<ZovFolderWatcher>> ZovFolderWatchManager::GetWatchers() {
  std::lock_guard<std::mutex> guard(watchersLock_);
  return watchers_;
}

bool ZovFolderWatchManager::StartWatcher(const XpPath& folder) {
  XpSharedPtr<ZovFolderWatcher> watcher(new ZovFolderWatcher(
      folder, *this,
      [this](const XpPath& gone) {
        ZovPathVector folders;
        folders.Add(gone);
        sink_(folders, ZovFolderList());
      },
      calls_));
  if (!watcher->Start()) return false;
  std::lock_guard<std::mutex> guard(watchersLock_);
  watchers_.push_back(watcher);
  return true;
}

void ZovFolderWatchManager::StopWatchersOnVolume(const XpString& mountPoint) {
  std::deque<XpSharedPtr<ZovFolderWatcher>> stopping;
  {
    std::lock_guard<std::mutex> guard(watchersLock_);
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if (InsideOrSame((*it)->GetFolder().GetString(), mountPoint) || !(*it)->IsThreadRunning()) {
        stopping.push_back(*it);
        it = watchers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  stopping.clear();
}

void ZovFolderWatchManager::WatchFoldersOnVolume(const XpString& mountPoint) {
  if (!thread_.joinable()) return;
  for (const XpPath& folder : CollectWatchedFolders()) {
    if (!InsideOrSame(folder.GetString(), mountPoint)) continue;
    bool watched = false;
    std::deque<XpSharedPtr<ZovFolderWatcher>> ended;
    {
      std::lock_guard<std::mutex> guard(watchersLock_);
      for (auto it = watchers_.begin(); it != watchers_.end();) {
        if (!(*it)->IsThreadRunning()) {
          ended.push_back(*it);
          it = watchers_.erase(it);
          continue;
        }
        watched = watched || XpComparePaths((*it)->GetFolder().GetString(), folder.GetString()) == XP_PATH_SAME;
        ++it;
      }
    }
    ended.clear();
    if (!watched) StartWatcher(folder);
  }
}

void ZovFolderWatchManager::OnVolumeArrived(const XpString& path) {
  if (!path.IsEmpty()) WatchFoldersOnVolume(path);
}

void ZovFolderWatchManager::OnVolumeRemoved(const XpString& path) {
  if (!path.IsEmpty()) StopWatchersOnVolume(path);
}

bool ZovFolderWatchManager::OnQueryRemove(char16_t) { return true; }

void ZovFolderWatchManager::OnRemoveFailed(char16_t) {}

void ZovFolderWatchManager::OnChanged(const XpPath& item) {
  const XpPath folder = item.GetKind() == XP_PATH_KIND_DIRECTORY ? item : item.GetParent();
  RecordChange(item, folder);
}

void ZovFolderWatchManager::OnCreated(const XpPath& item) { RecordChange(item, item.GetParent()); }

void ZovFolderWatchManager::OnDeleted(const XpPath& item) { RecordChange(item, item.GetParent()); }

void ZovFolderWatchManager::OnRenamed(const XpPath& oldItem, const XpPath& newItem) {
  // Both ends of a move changed: the folder it left and the folder it reached.
  RecordChange(newItem, newItem.GetParent());
  if (XpComparePaths(oldItem.GetParent().GetString(), newItem.GetParent().GetString()) != XP_PATH_SAME) {
    RecordChange(oldItem, oldItem.GetParent(), true);
  }
}

void ZovFolderWatchManager::OnFolderUpdateEnded(const ZovPathVector& failed) {
  std::uint32_t delay = 0;
  {
    XpSingleLock guard(bufferLock_);
    if (failed.empty()) {
      retryDelay_ = kFirstRetryMs;
      return;
    }
    delay = retryDelay_;
    retryDelay_ = retryDelay_ >= kLongestRetryMs / 2 ? kLongestRetryMs : retryDelay_ * 2;
  }
  XpTempLog::Printf(u"The database did not store an update of %d folders; they are updated again in %d s",
                    static_cast<int>(failed.size()), static_cast<int>(delay / 1000));
  UpdateLater(failed, delay);
}

void ZovFolderWatchManager::OnFilesReadTooSoon(const ZovFolderList& folders) {
  if (folders.empty()) return;
  const std::uint32_t now = clock_->GetTickCount();
  {
    XpSingleLock guard(bufferLock_);
    for (const XpPath& folder : folders) readTooSoon_.Add(folder);
    BeginBatch(now);
  }
  FlushBy(now + kDebounceMs);
}

void ZovFolderWatchManager::FlushBy(std::uint32_t due) {
  // Ticks wrap: the earlier of two is the one the other lies ahead of.
  if (!armed_ || static_cast<std::int32_t>(due_.load() - due) > 0) due_ = due;
  WakeFlush();
}

void ZovFolderWatchManager::UpdateLater(const ZovPathVector& folders, std::uint32_t delay) {
  {
    // Kept like changes not flushed yet: lost only with the watching itself, whose next start
    // brings a full update.
    XpSingleLock guard(bufferLock_);
    ZovPathVector& buffer = buffers_[active_];
    for (const XpPath& folder : folders) buffer.push_back(folder);
  }
  // A flush already due goes first and takes these folders along.
  if (!armed_) due_ = clock_->GetTickCount() + delay;
  WakeFlush();
}

void ZovFolderWatchManager::RecordChange(const XpPath& item, const XpPath& folderPath, bool gone) {
  const XpPath folder = FolderPath(folderPath.GetString());
  bool again = false;
  if (!gone) {
    // The file recorded last, its folder still waiting: a further write only pushes the debounce.
    XpSingleLock guard(bufferLock_);
    const ZovPathVector& buffer = buffers_[active_];
    again =
        !buffer.empty() && buffer.back().GetString().Equals(folder.GetString()) && lastItem_.Equals(item.GetString());
  }
  if (again) {
    PushDebounce();
    return;
  }
  if (excluded_.Contains(folder)) return;
  // A link whose target cannot be looked at may lead to a folder: only what is known not to be one is
  // a file.
  if (!gone && item.GetKind() == XP_PATH_KIND_FILE && !item.GetExtension().IsEmpty() &&
      ZofClassifyFileByExtension(0x10000100, item) == ZofContentKindOtherFile &&
      XpProbePath(item.GetString()) == XpPathProbe::kOther) {
    return;  // a file of no known kind
  }
  {
    XpSingleLock guard(bufferLock_);
    ZovPathVector& buffer = buffers_[active_];
    // Plain append; the partial update keeps the outermost of nested folders.
    if (buffer.empty() || !buffer.back().GetString().Equals(folder.GetString())) buffer.push_back(folder);
    lastItem_ = gone ? XpString() : item.GetString();
  }
  PushDebounce();
}

void ZovFolderWatchManager::WakeFlush() {
  armed_ = true;
  ++arms_;
  clock_->Wake();
}

void ZovFolderWatchManager::BeginBatch(std::uint32_t now) {
  if (batchBegun_) return;
  batchBegun_ = true;
  batchDeadline_ = now + kLongestWaitMs;
}

void ZovFolderWatchManager::PushDebounce() {
  const std::uint32_t now = clock_->GetTickCount();
  std::uint32_t due = now + kDebounceMs;
  {
    XpSingleLock guard(bufferLock_);
    BeginBatch(now);
    // A file written for hours pushes the debounce all along: the batch goes at its deadline.
    if (static_cast<std::int32_t>(due - batchDeadline_) > 0) due = batchDeadline_;
  }
  due_ = due;
  WakeFlush();
}

void ZovFolderWatchManager::FlushLoop() {
  bool checkArmed = false;
  std::uint32_t checkDue = 0;
  for (;;) {
    if (stop_) return;
    std::uint32_t wait = XP_WAIT_INFINITE;
    // Folders without a watch raise no event: while there are any, they are looked at on a timer.
    if (!IsShortOfWatches()) {
      checkArmed = false;
      unwatchedDigests_.clear();
    } else {
      if (!checkArmed) {
        // What changed until now is covered by the update of the whole folder that becoming short
        // of watches recorded; only later changes need the look.
        checkArmed = true;
        checkDue = clock_->GetTickCount() + kUnwatchedCheckMs;
        CheckUnwatchedFolders(false);
      }
      const auto remaining = static_cast<std::int32_t>(checkDue - clock_->GetTickCount());
      if (remaining <= 0) {
        checkDue = clock_->GetTickCount() + kUnwatchedCheckMs;
        CheckUnwatchedFolders(true);
        continue;
      }
      wait = static_cast<std::uint32_t>(remaining);
    }
    if (armed_) {
      const auto remaining = static_cast<std::int32_t>(due_.load() - clock_->GetTickCount());
      if (remaining <= 0) {
        armed_ = false;
        ZovPathVector flushed;
        ZovFolderList readTooSoon;
        {
          XpSingleLock guard(bufferLock_);
          flushed.swap(buffers_[active_]);
          active_ = 1 - active_;
          readTooSoon.swap(readTooSoon_);
          batchBegun_ = false;
        }
        ZovPathVector folders;
        if (!flushed.empty()) {
          CoverUnwatchedFolders(flushed);
          for (const XpPath& folder : flushed) folders.Add(folder);
        }
        if (!folders.empty() || !readTooSoon.empty()) sink_(folders, readTooSoon);
        continue;
      }
      wait = std::min(wait, static_cast<std::uint32_t>(remaining));
    }
    const std::uint64_t arms = arms_;
    clock_->WaitFor([&] { return stop_.load() || arms_.load() != arms; }, wait);
  }
}

void ZovFolderWatchManager::CoverUnwatchedFolders(ZovPathVector& flushed) {
  std::size_t folders = 0;
  bool isShort = false;
  for (const auto& watcher : GetWatchers()) {
    folders += watcher->GetFolderCount();
    if (!watcher->IsThreadRunning() || watcher->GetUnwatchedFolderCount() == 0) continue;
    isShort = true;
    flushed.push_back(watcher->GetFolder());
  }
  if (!isShort || watchLimitTold_) return;
  watchLimitTold_ = true;
  const XpString text = Wide("The system's watch limit fs.inotify.max_user_watches is too low for the library's " +
                             std::to_string(folders) +
                             " folders. Changes in some folders are found only when their whole home folder is "
                             "updated; raise the limit to have every folder watched.");
  XpTempLog::Printf(u"%s", text.GetBuffer());
  if (IZovEventDispatcher* dispatcher = dispatcher_.load()) {
    ZovShowNotificationEventArgs notice(kWatchLimitNotice, text);
    dispatcher->DispatchEvent(ZovEventId::ShowNotification, &notice);
  }
}

bool ZovFolderWatchManager::IsShortOfWatches() {
  for (const auto& watcher : GetWatchers()) {
    if (watcher->IsThreadRunning() && watcher->GetUnwatchedFolderCount() != 0) return true;
  }
  return false;
}

void ZovFolderWatchManager::CheckUnwatchedFolders(bool update) {
  std::map<std::string, std::uint64_t> digests;
  std::set<std::string> changed;
  for (const auto& watcher : GetWatchers()) {
    if (!watcher->IsThreadRunning()) continue;
    for (const std::string& folder : watcher->GetUnwatchedFolders()) {
      const std::uint64_t digest = FolderDigest(folder);
      digests[folder] = digest;
      // A folder first seen is updated once: what changed before this look is not known.
      const auto last = unwatchedDigests_.find(folder);
      if (last == unwatchedDigests_.end() || last->second != digest) changed.insert(folder);
    }
  }
  unwatchedDigests_.swap(digests);
  if (!update) return;
  ZovPathVector folders;
  for (const std::string& folder : changed) {
    // The update of a folder takes in its subfolders: only the outermost ones are named.
    bool inner = false;
    for (std::size_t slash = folder.rfind('/'); !inner && slash != std::string::npos && slash > 0;
         slash = folder.rfind('/', slash - 1)) {
      inner = changed.count(folder.substr(0, slash)) != 0;
    }
    if (!inner) folders.Add(FolderPath(Wide(folder)));
  }
  if (!folders.empty()) sink_(folders, ZovFolderList());
}
