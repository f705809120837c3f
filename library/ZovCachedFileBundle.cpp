/*
 * Caches open read handles per path so that ranged reads can continue where an earlier one
 * stopped. Acquire finds or creates the path's entry and counts a user, AcquireSlot copies a
 * positioned slot into the caller's file, and the destruction of the acquired handle leads to
 * Release, which stamps the time and makes sure the sweep thread runs. The sweep erases entries
 * that have been unused long enough and ends itself when the map is empty. The user count ties
 * these together: the sweep, Remove and RemoveUnder all leave an entry with users in place.
 */
#include "ZovCachedFileBundle.h"

#include <algorithm>

#include "XpDateTime.h"
#include "XpPath.h"
#include "XpThread.h"
#include "ZovDebugSettings.h"

namespace {

// Whole seconds from an arbitrary starting point, so only differences mean anything; changes to
// the wall clock do not disturb the idle time.
std::int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

XpString ZovCachedFile::GetName() { return file_ ? file_->GetName() : XpString(); }

std::int64_t ZovCachedFile::GetSize() { return file_ ? file_->GetSize() : -1; }

XpResult ZovCachedFile::GetTimes(XpDateTime* creation, XpDateTime* lastWrite, XpDateTime* lastAccess) {
  return file_ ? file_->GetTimes(creation, lastWrite, lastAccess) : XP_E_NOT_OPEN;
}

XpResult ZovCachedFile::SetTimes(const XpDateTime*, const XpDateTime*, const XpDateTime*) {
  return XP_E_FS_NOT_SUPPORTED;
}

bool ZovCachedFile::IsReadOnly() { return file_ ? file_->IsReadOnly() : false; }
bool ZovCachedFile::IsHidden() { return file_ ? file_->IsHidden() : false; }
XpResult ZovCachedFile::Open(std::uint32_t, std::uint32_t) { return XP_E_NOTIMPL; }
// Passing a close on would end the file for every copy that shares it.
XpResult ZovCachedFile::Close() { return XP_E_NOTIMPL; }

XpResult ZovCachedFile::Read(void* buffer, std::uint64_t count, std::uint64_t* countRead) {
  // The position belongs to the shared XpFile, so reading through one copy moves it for the cached
  // slot and all other copies too.
  return file_ ? file_->Read(buffer, count, countRead) : XP_E_NOT_OPEN;
}

XpResult ZovCachedFile::Write(const void*, std::uint64_t, std::uint64_t*) { return XP_E_NOTIMPL; }
XpResult ZovCachedFile::Flush() { return XP_E_NOTIMPL; }

XpResult ZovCachedFile::Seek(std::int64_t offset, int origin) {
  return file_ ? file_->Seek(offset, origin) : XP_E_NOT_OPEN;
}

std::int64_t ZovCachedFile::Tell() { return file_ ? file_->Tell() : 0; }
XpResult ZovCachedFile::SetSize(std::int64_t) { return XP_E_NOTIMPL; }

// Holds plain references, so the bundle has to outlive every handle it gave out.
ZovCachedFileBundleAutoRelease::~ZovCachedFileBundleAutoRelease() { bundle_.Release(entry_); }

ZovCachedFileBundle::ZovCachedFileBundle(Clock clock, std::chrono::milliseconds sweepInterval)
    : clock_(clock ? std::move(clock) : Clock(SteadySeconds)), sweepInterval_(sweepInterval) {}

ZovCachedFileBundle::~ZovCachedFileBundle() {
  {
    std::lock_guard<std::mutex> guard(stopLock_);
    // Set before anything else, so that EnsureSweepThread starts no new thread from here on.
    stop_ = true;
  }
  stopSignal_.notify_all();
  {
    XpSingleLock guard(mapLock_);
    map_.clear();
  }
  // Joined outside the map lock: the sweep takes it once per pass.
  XpThread* thread = nullptr;
  {
    // Only the pointer is taken under the thread lock. Joining while holding it could deadlock,
    // because a sweep that finds the map empty takes this lock to mark its end.
    XpSingleLock guard(threadLock_);
    thread = sweepThread_;
    sweepThread_ = nullptr;
  }
  if (thread) XpThread::JoinAndDelete(thread);
}

ZovCachedFileBundle& ZovCachedFileBundle::Global() {
  static ZovCachedFileBundle bundle;
  return bundle;
}

std::int32_t ZovCachedFileBundle::ClampSlotCount(std::int32_t count) { return std::clamp(count, 1, kMaxSlots); }

// Runs under the map lock. 0 means not decided yet; the setting is read once and kept, so later
// changes to it have no effect. A configured 0 becomes 1 and 50 becomes 30, so the kept value is
// never 0 again.
std::size_t ZovCachedFileBundle::SlotCountLocked() {
  if (slotCount_ == 0) {
    std::int32_t count = kDefaultSlots;
    std::int32_t configured = 0;
    if (ZovDebugSettings::Instance().GetMaxFilesPerSessionForSendPartOfObject(&configured)) {
      count = ClampSlotCount(configured);
    }
    slotCount_ = static_cast<std::size_t>(count);
  }
  return slotCount_;
}

XpSharedPtr<ZovCachedFileBundleAutoRelease> ZovCachedFileBundle::Acquire(const XpString& path) {
  XpSingleLock guard(mapLock_);
  auto& slot = map_[path.ToStd()];
  if (!slot) slot = std::make_unique<ZovCachedFileEntry>(path, SlotCountLocked());
  // Counted before the map lock is released, so the sweep cannot erase a new entry whose
  // lastRelease_ is still 0.
  ++slot->users_;
  return XpSharedPtr<ZovCachedFileBundleAutoRelease>(new ZovCachedFileBundleAutoRelease(*this, *slot));
}

void ZovCachedFileBundle::Release(ZovCachedFileEntry& entry) {
  XpSingleLock guard(mapLock_);
  // Only the last user starts the idle time; with two handles out, the first release leaves the
  // stamp alone.
  if (--entry.users_ == 0) entry.lastRelease_ = clock_();
  EnsureSweepThread();
}

XpResult ZovCachedFileBundle::AcquireSlot(ZovCachedFileEntry& entry, ZovCachedFile& file, std::int64_t offset) {
  ZovCachedFile* chosen = nullptr;
  ZovCachedFile* candidate = nullptr;
  std::int64_t candidatePosition = 0;
  bool needsSeek = true;
  // Slots are opened front to back, so the first unopened one ends the search: none behind it is
  // open. With all slots open at 800, 100 and 300 and an offset of 500, the candidate goes from
  // 800 to 100 to 300, and 300 is then moved to 500.
  for (ZovCachedFile& slot : entry.slots_) {
    if (!slot.file_) {
      XpSharedPtr<XpFile> opened(new XpFile(entry.path_));
      XpResult result = opened->Open(XP_FILE_READ, XP_FILE_SHARE_READ);
      if (result == XP_S_OK) result = opened->Seek(offset, XP_SEEK_BEGIN);
      if (result != XP_S_OK) return result;
      // Stored only after both open and seek succeeded; after a failure the slot stays unopened
      // and a later call tries it again.
      slot.file_ = opened;
      slot.owner_ = &entry;
      chosen = &slot;
      needsSeek = false;
      break;
    }
    const std::int64_t position = slot.file_->Tell();
    if (position == offset) {
      chosen = &slot;
      needsSeek = false;
      break;
    }
    // Below the offset beats above it; below, the nearest (largest) wins; above, the smallest.
    const bool better = !candidate ||
                        (position < offset && (candidatePosition > offset || position > candidatePosition)) ||
                        (position > offset && candidatePosition > offset && position < candidatePosition);
    if (better) {
      candidate = &slot;
      candidatePosition = position;
    }
  }
  if (!chosen) {
    chosen = candidate;
    // Reached only for an entry without slots.
    if (!chosen) return XP_E_FAIL;
  }
  if (needsSeek) {
    const XpResult result = chosen->file_->Seek(offset, XP_SEEK_BEGIN);
    if (result != XP_S_OK) return result;
  }
  // The copy shares the slot's XpFile, so the caller's reads leave the position for the next
  // search: 100 bytes read at 500 make this slot an exact match for offset 600.
  file = *chosen;
  file.SetPath(entry.path_);
  return XP_S_OK;
}

XpResult ZovCachedFileBundle::Remove(const XpString& path) {
  XpSingleLock guard(mapLock_);
  const auto found = map_.find(path.ToStd());
  if (found == map_.end()) return XP_S_OK;
  // Outstanding handles refer to the entry by reference, so erasing it now would leave them
  // dangling.
  if (found->second->users_ > 0) return XP_E_IN_USE;
  map_.erase(found);
  return XP_S_OK;
}

XpResult ZovCachedFileBundle::RemoveUnder(const XpString& folder) {
  XpSingleLock guard(mapLock_);
  for (auto it = map_.begin(); it != map_.end();) {
    if (XpComparePaths(it->second->path_, folder) == XP_PATH_UNRELATED) {
      ++it;
      continue;
    }
    // Entries erased earlier in this loop stay erased, so a refusal can leave the folder partly
    // cleared.
    if (it->second->users_ > 0) return XP_E_IN_USE;
    it = map_.erase(it);
  }
  return XP_S_OK;
}

std::size_t ZovCachedFileBundle::GetEntryCount() {
  XpSingleLock guard(mapLock_);
  return map_.size();
}

bool ZovCachedFileBundle::HasEntry(const XpString& path) {
  XpSingleLock guard(mapLock_);
  return map_.count(path.ToStd()) != 0;
}

bool ZovCachedFileBundle::IsSweepRunning() {
  XpSingleLock guard(threadLock_);
  return sweepThread_ && !sweepEnded_;
}

void ZovCachedFileBundle::EnsureSweepThread() {
  XpSingleLock guard(threadLock_);
  {
    std::lock_guard<std::mutex> stopGuard(stopLock_);
    if (stop_) return;
  }
  if (sweepThread_ && !sweepEnded_) return;
  if (sweepThread_) {
    // The caller, Release, holds the map lock here. The join still finishes, because the old
    // thread set sweepEnded_ under that lock and needs no lock afterwards.
    XpThread::JoinAndDelete(sweepThread_);
    sweepThread_ = nullptr;
    sweepEnded_ = false;
  }
  sweepThread_ = XpThread::Create([this] { return SweepMain(); });
}

std::uint32_t ZovCachedFileBundle::SweepMain() {
  XpSetCurrentThreadName("file-cache");
  XpLocalAutoreleasePool pool;
  for (;;) {
    {
      std::lock_guard<std::mutex> stopGuard(stopLock_);
      if (stop_) return 0;
    }
    {
      XpSingleLock guard(mapLock_);
      const std::int64_t now = clock_();
      for (auto it = map_.begin(); it != map_.end();) {
        const ZovCachedFileEntry& entry = *it->second;
        // Strictly greater: an entry released at second 100 is kept at 110 and erased by a pass at
        // 111.
        if (entry.users_ == 0 && now > entry.lastRelease_ + kIdleSeconds) {
          it = map_.erase(it);
        } else {
          ++it;
        }
      }
      // Decided and marked under the map lock in one step: a release that comes after sees the
      // ended flag and starts a new sweep.
      if (map_.empty()) {
        XpSingleLock threadGuard(threadLock_);
        sweepEnded_ = true;
        return 0;
      }
    }
    std::unique_lock<std::mutex> stopGuard(stopLock_);
    // Sleeps with the map lock released, so Acquire is not held up. The predicate catches a stop
    // set before the wait began.
    if (stopSignal_.wait_for(stopGuard, sweepInterval_, [this] { return stop_; })) return 0;
  }
}
