/*
 * Hands out 32-bit handles for object ids and paths and turns them back, under one lock. Both
 * kinds draw from the same rising counter, so a number never stands for one of each. Objects sit
 * in a vector indexed by handle, with a hash index from id to handle; paths sit in a map by
 * handle, with an ordered index by kind and text. The two structures of a kind must change
 * together. Methods ending in Locked expect the caller to hold the lock, which is not recursive.
 */
#include "ZofObjectHandleStocker.h"

namespace {

// The roots are their own object ids, so both directions of the mapping answer them without the
// table.
bool IsRootHandle(std::uint32_t handle) { return handle == 1 || handle == 2 || handle == 3 || handle == 14; }

bool IsFixedObjectHandle(std::uint32_t handle) { return IsRootHandle(handle) || handle == 256 || handle == 258; }

bool IsFixedPathHandle(std::uint32_t handle) {
  return handle == 6 || handle == 10 || handle == 13 || handle == 16 || handle == 18;
}

}  // namespace

ZofObjectHandleStocker::ZofObjectHandleStocker() = default;

ZofObjectHandleStocker::~ZofObjectHandleStocker() { Reset(XpString(), 0); }

namespace {

// The mask must be a power of two less one; the index keeps to that by starting at 64 slots and
// doubling.
std::size_t SlotOf(std::int64_t objectId, std::size_t mask) {
  // Ids come in runs (rowids one after another): mixed so that runs do not crowd one stretch.
  std::uint64_t x = static_cast<std::uint64_t>(objectId) + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::size_t>(x ^ (x >> 31)) & mask;
}

}  // namespace

// Gives kNoObject for a handle from before the last object reset (below the base), one past the
// end, or one issued to a path, whose place in the vector is a gap.
std::int64_t ZofObjectHandleStocker::ObjectAtLocked(std::uint32_t handle) const {
  if (handle < objectsBase_ || handle - objectsBase_ >= objects_.size()) return kNoObject;
  return objects_[handle - objectsBase_];
}

std::uint32_t ZofObjectHandleStocker::FindIdLocked(std::int64_t objectId) const {
  if (idSlots_.empty()) return 0;
  const std::size_t mask = idSlots_.size() - 1;
  // Probing stops at the first empty slot. The index is never full, so the loop ends, and single
  // entries are never taken out, so no hole can cut a chain short.
  for (std::size_t slot = SlotOf(objectId, mask); idSlots_[slot] != 0; slot = (slot + 1) & mask) {
    if (ObjectAtLocked(idSlots_[slot]) == objectId) return idSlots_[slot];
  }
  return 0;
}

void ZofObjectHandleStocker::IndexIdLocked(std::int64_t objectId, std::uint32_t handle) {
  // With 64 slots, 48 entries fit (48 * 4 = 192 = 64 * 3); the 49th makes it 128. An empty index
  // grows to 64 on the first entry.
  if ((idCount_ + 1) * 4 > idSlots_.size() * 3) {
    // Grown to twice its size and filled again from the entries themselves.
    std::vector<std::uint32_t>(std::max<std::size_t>(64, idSlots_.size() * 2), 0).swap(idSlots_);
    const std::size_t mask = idSlots_.size() - 1;
    for (std::size_t at = 0; at < objects_.size(); ++at) {
      // The caller has already put the new handle in objects_, so it is skipped here; the code
      // below the refill adds it, and would otherwise add it twice.
      if (objects_[at] == kNoObject || objectsBase_ + at == handle) continue;
      std::size_t slot = SlotOf(objects_[at], mask);
      while (idSlots_[slot] != 0) slot = (slot + 1) & mask;
      idSlots_[slot] = static_cast<std::uint32_t>(objectsBase_ + at);
    }
  }
  const std::size_t mask = idSlots_.size() - 1;
  std::size_t slot = SlotOf(objectId, mask);
  while (idSlots_[slot] != 0) slot = (slot + 1) & mask;
  idSlots_[slot] = handle;
  ++idCount_;
}

bool ZofObjectHandleStocker::IsAtOrBelow(const XpPath& entryPath, const XpPath& top) {
  const int relation = XpComparePaths(entryPath.GetString(), top.GetString());
  return relation == XP_PATH_SAME || relation == XP_PATH_INSIDE;
}

// The handle comes last in the order, so a lower_bound with handle 0 lands on the lowest handle of
// that kind and text.
bool ZofObjectHandleStocker::PathKeyLess::operator()(const PathKey& a, const PathKey& b) const {
  if (a.kind != b.kind) return a.kind < b.kind;
  const int text = a.text.View().compare(b.text.View());
  if (text != 0) return text < 0;
  return a.handle < b.handle;
}

void ZofObjectHandleStocker::IndexPathLocked(std::uint32_t handle, const XpPath& path) {
  // Handle 0 is never answered for a path.
  if (handle != 0) pathIndex_.insert({path.GetKind(), path.GetString(), handle});
}

void ZofObjectHandleStocker::UnindexPathLocked(std::uint32_t handle, const XpPath& path) {
  pathIndex_.erase({path.GetKind(), path.GetString(), handle});
}

// Takes only handles below 260, so a fixed path can never collide with one the counter issues.
XpResult ZofObjectHandleStocker::RegisterFixedPathHandle(std::uint32_t handle, const XpPath& path) {
  std::lock_guard<std::mutex> hold(lock_);
  if (handle >= kFirstIssuedHandle) return XP_E_INVALIDARG;
  if (paths_.count(handle)) return XP_E_ALREADY_EXISTS;
  paths_[handle] = path;
  IndexPathLocked(handle, path);
  return XP_S_OK;
}

// Search and issue share one hold of the lock, so two threads asking for the same new path get the
// same handle.
std::uint32_t ZofObjectHandleStocker::GetHandleForPath(const XpPath& path) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = pathIndex_.lower_bound({path.GetKind(), path.GetString(), 0});
  if (found != pathIndex_.end() && found->kind == path.GetKind() && found->text.View() == path.GetString().View()) {
    return found->handle;
  }
  const std::uint32_t handle = nextHandle_++;
  paths_[handle] = path;
  IndexPathLocked(handle, path);
  return handle;
}

// Ids 0 to 259 never get an issued handle: 14 returns 14, while 256 returns kInvalidHandle.
// Negative ids are issued like large ones, except the kNoObject marker.
std::uint32_t ZofObjectHandleStocker::GetHandleForObjectId(std::int64_t objectId) {
  if (objectId >= 0 && objectId < kFirstIssuedHandle) {
    return IsRootHandle(static_cast<std::uint32_t>(objectId)) ? static_cast<std::uint32_t>(objectId) : kInvalidHandle;
  }
  if (objectId == kNoObject) return kInvalidHandle;
  std::lock_guard<std::mutex> hold(lock_);
  if (const std::uint32_t found = FindIdLocked(objectId)) return found;
  const std::uint32_t handle = nextHandle_++;
  // Handles issued to paths since the last object are filled with kNoObject. With base 260, a path
  // taking 260 and an object taking 261 leave {kNoObject, id}.
  objects_.resize(handle - objectsBase_ + 1, kNoObject);
  objects_.back() = objectId;
  IndexIdLocked(objectId, handle);
  return handle;
}

ZovObjectHandleKind ZofObjectHandleStocker::GetHandleKind(std::uint32_t handle) {
  if (IsFixedObjectHandle(handle)) return ZovObjectHandleKindObject;
  if (IsFixedPathHandle(handle)) return ZovObjectHandleKindPath;
  std::lock_guard<std::mutex> hold(lock_);
  if (paths_.count(handle)) return ZovObjectHandleKindPath;
  return ObjectAtLocked(handle) != kNoObject ? ZovObjectHandleKindObject : ZovObjectHandleKindUnknown;
}

// Handles 256 and 258 count as objects in GetHandleKind but have no id here, so they give
// kUnknownObjectId.
std::int64_t ZofObjectHandleStocker::GetObjectIdForHandle(std::uint32_t handle) {
  if (IsRootHandle(handle)) return handle;
  if (handle < kFirstIssuedHandle) return kUnknownObjectId;
  std::lock_guard<std::mutex> hold(lock_);
  if (paths_.count(handle)) return 0;
  const std::int64_t objectId = ObjectAtLocked(handle);
  return objectId == kNoObject ? kUnknownObjectId : objectId;
}

std::optional<XpPath> ZofObjectHandleStocker::GetPathForHandle(std::uint32_t handle) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = paths_.find(handle);
  if (found == paths_.end()) return std::nullopt;
  return found->second;
}

// Removes one entry, the one with the lowest handle. Its index key is built from the stored path,
// so it must go before the map entry does.
XpResult ZofObjectHandleStocker::RemovePath(const XpPath& path) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = paths_.begin(); it != paths_.end(); ++it) {
    if (it->second.Equals(path)) {
      UnindexPathLocked(it->first, it->second);
      paths_.erase(it);
      return XP_S_OK;
    }
  }
  return XP_E_FILE_NOT_FOUND;
}

XpResult ZofObjectHandleStocker::RemovePathTree(const XpPath& path) {
  std::lock_guard<std::mutex> hold(lock_);
  bool removed = false;
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (IsAtOrBelow(it->second, path)) {
      UnindexPathLocked(it->first, it->second);
      it = paths_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed ? XP_S_OK : XP_E_FILE_NOT_FOUND;
}

// Handles survive a rename: only the path behind each one changes. Succeeds even when no entry
// matches.
XpResult ZofObjectHandleStocker::RenamePathPrefix(const XpPath& oldPath, const XpPath& newPath) {
  std::lock_guard<std::mutex> hold(lock_);
  XpString oldText = oldPath.GetString();
  XpString newText = newPath.GetString();
  XpPathRemoveTrailingSeparator(oldText);
  XpPathRemoveTrailingSeparator(newText);
  if (oldText.IsEmpty()) return XP_S_OK;
  for (auto& [handle, entry] : paths_) {
    if (!IsAtOrBelow(entry, oldPath)) continue;
    const XpString& text = entry.GetString();
    // Only the leading folder changes: the same text deeper in the path is another folder.
    if (text.GetLength() < oldText.GetLength() || text.Left(oldText.GetLength()) != oldText) continue;
    // Both prefixes have lost their trailing separator, so the kept rest brings its own: "/a/b" to
    // "/a/c" turns "/a/b/d" into "/a/c/d".
    const XpPath renamed(newText + text.Right(text.GetLength() - oldText.GetLength()), entry.GetKind());
    UnindexPathLocked(handle, entry);
    IndexPathLocked(handle, renamed);
    entry = renamed;
  }
  return XP_S_OK;
}

void ZofObjectHandleStocker::Reset(const XpString& deviceId, std::int32_t kind) {
  std::lock_guard<std::mutex> hold(lock_);
  ownerDeviceId_ = deviceId;
  // The id index belongs to the object entries: a reset of the path entries keeps it, so an id
  // never gets a second handle while its first is still valid.
  if (kind == 0 || kind == ZovObjectHandleKindObject) {
    // Swapping with an empty vector gives the memory back, which clear() need not do. Moving the
    // base up to the next handle makes every earlier object handle unknown instead of letting it
    // reach a new entry.
    std::vector<std::int64_t>().swap(objects_);
    std::vector<std::uint32_t>().swap(idSlots_);
    idCount_ = 0;
    objectsBase_ = nextHandle_;
  }
  if (kind == 0 || kind == ZovObjectHandleKindPath) {
    // Fixed paths go too, and have to be registered again before their handles resolve.
    paths_.clear();
    pathIndex_.clear();
  }
}

XpString ZofObjectHandleStocker::GetOwnerDeviceId() {
  std::lock_guard<std::mutex> hold(lock_);
  return ownerDeviceId_;
}
