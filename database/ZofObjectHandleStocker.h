#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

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
  // The id no entry has: marks a handle that is not an object's.
  static constexpr std::int64_t kNoObject = std::numeric_limits<std::int64_t>::min();

  std::int64_t ObjectAtLocked(std::uint32_t handle) const;
  // The handle of an object entry by its id; 0 when there is none.
  std::uint32_t FindIdLocked(std::int64_t objectId) const;
  void IndexIdLocked(std::int64_t objectId, std::uint32_t handle);
  static bool IsAtOrBelow(const XpPath& entryPath, const XpPath& top);

  std::mutex lock_;
  // A handle for every row a listing, a search or a scan returns, never given back within a run: a
  // scan of 200,000 songs issues 200,000. Kept as an id per handle (the handles of objects are
  // numbered in a row) and an open-addressing index of them by id, about 20 bytes a handle.
  std::vector<std::int64_t> objects_;  // by handle, from objectsBase_ on; kNoObject where none
  std::uint32_t objectsBase_ = kFirstIssuedHandle;
  // Looked up for every row a listing or search returns: hashed, not ordered. Slots hold handles,
  // 0 for an empty one; at most three quarters are taken.
  std::vector<std::uint32_t> idSlots_;
  std::size_t idCount_ = 0;
  // The files of the per-account application folders a console pages, up to hundreds of thousands.
  std::map<std::uint32_t, XpPath> paths_;
  // The same entries by kind and exact text (the text shared with paths_), so issuing a folder's
  // handles does not walk every entry; the lowest handle of a path answers, as in handle order.
  struct PathKey {
    std::int32_t kind;
    XpString text;
    std::uint32_t handle;
  };
  struct PathKeyLess {
    bool operator()(const PathKey& a, const PathKey& b) const;
  };
  std::set<PathKey, PathKeyLess> pathIndex_;
  void IndexPathLocked(std::uint32_t handle, const XpPath& path);
  void UnindexPathLocked(std::uint32_t handle, const XpPath& path);
  std::uint32_t nextHandle_ = kFirstIssuedHandle;
  XpString ownerDeviceId_;
};
