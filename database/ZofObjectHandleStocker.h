#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "XpPath.h"
#include "XpResult.h"
#include "XpString.h"

enum ZovObjectHandleKind : std::int32_t {
  ZovObjectHandleKindUnknown = 0,
  ZovObjectHandleKindObject = 1,  // a database object (or virtual view) id
  ZovObjectHandleKindPath = 2,    // a file-system path
};

// Issues the 32-bit handles the console sees and maps them back to database ids or paths.
// Handles 0 to 259 are reserved; the others are issued from 260 up on first use and never reused
// within a run. Every operation holds the table's lock; returned paths are copies.
class ZofObjectHandleStocker {
 public:
  static constexpr std::uint32_t kInvalidHandle = 0xFFFFFFFF;
  static constexpr std::int64_t kUnknownObjectId = 4294967295LL;
  static constexpr std::uint32_t kFirstIssuedHandle = 260;

  ZofObjectHandleStocker();
  ~ZofObjectHandleStocker();
  ZofObjectHandleStocker(const ZofObjectHandleStocker&) = delete;
  ZofObjectHandleStocker& operator=(const ZofObjectHandleStocker&) = delete;

  XpResult RegisterFixedPathHandle(std::uint32_t handle, const XpPath& path);
  std::uint32_t GetHandleForPath(const XpPath& path);
  std::uint32_t GetHandleForObjectId(std::int64_t objectId);
  ZovObjectHandleKind GetHandleKind(std::uint32_t handle);
  // 4294967295 (not -1) for an unknown or reserved handle; 0 for a path handle.
  std::int64_t GetObjectIdForHandle(std::uint32_t handle);
  std::optional<XpPath> GetPathForHandle(std::uint32_t handle);
  XpResult RemovePath(const XpPath& path);
  XpResult RemovePathTree(const XpPath& path);
  XpResult RenamePathPrefix(const XpPath& oldPath, const XpPath& newPath);
  // Records the console the handles now belong to and forgets the entries of one kind (0: all).
  void Reset(const XpString& deviceId, std::int32_t kind);
  XpString GetOwnerDeviceId();

 private:
  struct Entry {
    ZovObjectHandleKind kind = ZovObjectHandleKindUnknown;
    std::int64_t objectId = 0;
    std::optional<XpPath> path;
  };

  std::uint32_t IssueLocked(Entry entry);
  static bool IsAtOrBelow(const XpPath& entryPath, const XpPath& top);

  std::mutex lock_;
  std::map<std::uint32_t, Entry> handles_;
  // Looked up for every row a listing or search returns: hashed, not ordered.
  std::unordered_map<std::int64_t, std::uint32_t> ids_;
  std::uint32_t nextHandle_ = kFirstIssuedHandle;
  XpString ownerDeviceId_;
};
