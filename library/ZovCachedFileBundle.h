#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "XpFile.h"
#include "XpLock.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "XpThread.h"

class ZovCachedFileBundle;
class ZovCachedFileEntry;

// A read-only view of one of the cache's open files: it can be read and positioned, nothing else.
// Copies share the open file, which closes when the last copy and the cache let go.
class ZovCachedFile : public XpAbstractFile {
 public:
  ZovCachedFile() = default;
  ZovCachedFile(const ZovCachedFile& other) = default;
  ZovCachedFile& operator=(const ZovCachedFile& other) = default;

  XpString GetName() override;
  // -1 when no file is attached.
  std::int64_t GetSize() override;
  XpResult GetTimes(XpDateTime* creation, XpDateTime* lastWrite, XpDateTime* lastAccess) override;
  // 0x8116.
  XpResult SetTimes(const XpDateTime* creation, const XpDateTime* lastWrite, const XpDateTime* lastAccess) override;
  bool IsReadOnly() override;
  bool IsHidden() override;
  // Open, Close, Write, Flush and SetSize are refused with 0x8001.
  XpResult Open(std::uint32_t mode, std::uint32_t share) override;
  XpResult Close() override;
  XpResult Read(void* buffer, std::uint64_t count, std::uint64_t* countRead) override;
  XpResult Write(const void* buffer, std::uint64_t count, std::uint64_t* countWritten) override;
  XpResult Flush() override;
  XpResult Seek(std::int64_t offset, int origin) override;
  // 0 when no file is attached.
  std::int64_t Tell() override;
  XpResult SetSize(std::int64_t size) override;

  bool HasFile() const { return !file_.IsNull(); }
  // The shared open file (null when none): copies of one slot answer the same.
  const XpFile* GetFile() const { return file_.Get(); }

 private:
  friend class ZovCachedFileBundle;
  XpSharedPtr<XpFile> file_;
  ZovCachedFileEntry* owner_ = nullptr;
};

// The open read handles of one path. Lives in the bundle's map; every field is guarded by the
// bundle's map lock, except the slots, which only the holder of a handle touches.
class ZovCachedFileEntry {
 public:
  ZovCachedFileEntry(const XpString& path, std::size_t slots) : slots_(slots), path_(path) {}

  const XpString& GetPath() const { return path_; }

 private:
  friend class ZovCachedFileBundle;
  // Seconds of the bundle's clock at the last release; meaningful while no handle is held.
  std::int64_t lastRelease_ = 0;
  // Handles held now: an entry in use is never swept or removed.
  std::int32_t users_ = 0;
  std::vector<ZovCachedFile> slots_;
  XpString path_;
};

// What Acquire hands out: keeps its entry in use until the last copy goes.
class ZovCachedFileBundleAutoRelease {
 public:
  ZovCachedFileBundleAutoRelease(ZovCachedFileBundle& bundle, ZovCachedFileEntry& entry)
      : bundle_(bundle), entry_(entry) {}
  ~ZovCachedFileBundleAutoRelease();
  ZovCachedFileBundleAutoRelease(const ZovCachedFileBundleAutoRelease&) = delete;
  ZovCachedFileBundleAutoRelease& operator=(const ZovCachedFileBundleAutoRelease&) = delete;

  ZovCachedFileEntry& GetEntry() const { return entry_; }

 private:
  ZovCachedFileBundle& bundle_;
  ZovCachedFileEntry& entry_;
};

// Keeps per path a few open read handles, so that a console reading a file in many ranged
// requests finds one already at the requested offset. A path stays open for 10 seconds after its
// last use; a sweep thread, running only while the cache is not empty, closes idle paths.
// Lock order: the map lock before the thread lock.
class ZovCachedFileBundle {
 public:
  // Seconds of a monotonic clock.
  using Clock = std::function<std::int64_t()>;
  static constexpr std::int64_t kIdleSeconds = 10;
  static constexpr std::int32_t kDefaultSlots = 5;
  static constexpr std::int32_t kMaxSlots = 30;

  // A null clock reads the steady clock.
  explicit ZovCachedFileBundle(Clock clock = nullptr,
                               std::chrono::milliseconds sweepInterval = std::chrono::milliseconds(1000));
  // Empties the map, then joins the sweep thread.
  ~ZovCachedFileBundle();
  ZovCachedFileBundle(const ZovCachedFileBundle&) = delete;
  ZovCachedFileBundle& operator=(const ZovCachedFileBundle&) = delete;

  // The process's one cache.
  static ZovCachedFileBundle& Global();

  // The path's entry (created when missing), held in use until the handle goes.
  XpSharedPtr<ZovCachedFileBundleAutoRelease> Acquire(const XpString& path);
  // Fills the caller's empty file with a slot positioned at the offset: one already there, else
  // an unopened one, else the nearest one below (then above) the offset. The open or seek failure.
  XpResult AcquireSlot(ZovCachedFileEntry& entry, ZovCachedFile& file, std::int64_t offset);
  // Erases the path's entry; 0x8107 (nothing erased) while it is in use; 0 when absent.
  XpResult Remove(const XpString& path);
  // Erases every entry at, inside or above the folder; stops with 0x8107 at the first in use.
  XpResult RemoveUnder(const XpString& folder);

  std::size_t GetEntryCount();
  bool HasEntry(const XpString& path);
  // A sweep thread exists and has not ended itself.
  bool IsSweepRunning();
  // Slots per entry: 1 to 30.
  static std::int32_t ClampSlotCount(std::int32_t count);

 private:
  friend class ZovCachedFileBundleAutoRelease;
  void Release(ZovCachedFileEntry& entry);
  void EnsureSweepThread();
  std::uint32_t SweepMain();
  std::size_t SlotCountLocked();

  Clock clock_;
  std::chrono::milliseconds sweepInterval_;
  XpCriticalSection mapLock_;
  std::map<std::u16string, std::unique_ptr<ZovCachedFileEntry>> map_;
  std::size_t slotCount_ = 0;
  XpCriticalSection threadLock_;
  XpThread* sweepThread_ = nullptr;
  bool sweepEnded_ = false;
  // The sweep's sleep, cut short at destruction.
  std::mutex stopLock_;
  std::condition_variable stopSignal_;
  bool stop_ = false;
};
