#include "ZofObjectHandleStocker.h"

namespace {

bool IsRootHandle(std::uint32_t handle) { return handle == 1 || handle == 2 || handle == 3 || handle == 14; }

bool IsFixedObjectHandle(std::uint32_t handle) { return IsRootHandle(handle) || handle == 256 || handle == 258; }

bool IsFixedPathHandle(std::uint32_t handle) {
  return handle == 6 || handle == 10 || handle == 13 || handle == 16 || handle == 18;
}

}  // namespace

ZofObjectHandleStocker::ZofObjectHandleStocker() = default;

ZofObjectHandleStocker::~ZofObjectHandleStocker() { Reset(XpString(), 0); }

std::uint32_t ZofObjectHandleStocker::IssueLocked(Entry entry) {
  const std::uint32_t handle = nextHandle_++;
  handles_[handle] = std::move(entry);
  return handle;
}

bool ZofObjectHandleStocker::IsAtOrBelow(const XpPath& entryPath, const XpPath& top) {
  const int relation = XpComparePaths(entryPath.GetString(), top.GetString());
  return relation == XP_PATH_SAME || relation == XP_PATH_INSIDE;
}

XpResult ZofObjectHandleStocker::RegisterFixedPathHandle(std::uint32_t handle, const XpPath& path) {
  std::lock_guard<std::mutex> hold(lock_);
  if (handle >= kFirstIssuedHandle) return XP_E_INVALIDARG;
  if (handles_.count(handle)) return XP_E_ALREADY_EXISTS;
  Entry entry;
  entry.kind = ZovObjectHandleKindPath;
  entry.path = path;
  handles_[handle] = std::move(entry);
  return XP_S_OK;
}

std::uint32_t ZofObjectHandleStocker::GetHandleForPath(const XpPath& path) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [handle, entry] : handles_) {
    if (handle == 0 || entry.kind != ZovObjectHandleKindPath) continue;
    if (entry.path->GetKind() == path.GetKind() && entry.path->GetString().Equals(path.GetString())) return handle;
  }
  Entry entry;
  entry.kind = ZovObjectHandleKindPath;
  entry.path = path;
  return IssueLocked(std::move(entry));
}

std::uint32_t ZofObjectHandleStocker::GetHandleForObjectId(std::int64_t objectId) {
  if (objectId >= 0 && objectId < kFirstIssuedHandle) {
    return IsRootHandle(static_cast<std::uint32_t>(objectId)) ? static_cast<std::uint32_t>(objectId) : kInvalidHandle;
  }
  std::lock_guard<std::mutex> hold(lock_);
  auto found = ids_.find(objectId);
  if (found != ids_.end()) return found->second;
  Entry entry;
  entry.kind = ZovObjectHandleKindObject;
  entry.objectId = objectId;
  const std::uint32_t handle = IssueLocked(std::move(entry));
  ids_[objectId] = handle;
  return handle;
}

ZovObjectHandleKind ZofObjectHandleStocker::GetHandleKind(std::uint32_t handle) {
  if (IsFixedObjectHandle(handle)) return ZovObjectHandleKindObject;
  if (IsFixedPathHandle(handle)) return ZovObjectHandleKindPath;
  std::lock_guard<std::mutex> hold(lock_);
  auto found = handles_.find(handle);
  return found == handles_.end() ? ZovObjectHandleKindUnknown : found->second.kind;
}

std::int64_t ZofObjectHandleStocker::GetObjectIdForHandle(std::uint32_t handle) {
  if (IsRootHandle(handle)) return handle;
  if (handle < kFirstIssuedHandle) return kUnknownObjectId;
  std::lock_guard<std::mutex> hold(lock_);
  auto found = handles_.find(handle);
  if (found == handles_.end()) return kUnknownObjectId;
  return found->second.kind == ZovObjectHandleKindObject ? found->second.objectId : 0;
}

std::optional<XpPath> ZofObjectHandleStocker::GetPathForHandle(std::uint32_t handle) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = handles_.find(handle);
  if (found == handles_.end() || found->second.kind != ZovObjectHandleKindPath) return std::nullopt;
  return found->second.path;
}

XpResult ZofObjectHandleStocker::RemovePath(const XpPath& path) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = handles_.begin(); it != handles_.end(); ++it) {
    if (it->second.kind == ZovObjectHandleKindPath && it->second.path->Equals(path)) {
      handles_.erase(it);
      return XP_S_OK;
    }
  }
  return XP_E_FILE_NOT_FOUND;
}

XpResult ZofObjectHandleStocker::RemovePathTree(const XpPath& path) {
  std::lock_guard<std::mutex> hold(lock_);
  bool removed = false;
  for (auto it = handles_.begin(); it != handles_.end();) {
    if (it->second.kind == ZovObjectHandleKindPath && IsAtOrBelow(*it->second.path, path)) {
      it = handles_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed ? XP_S_OK : XP_E_FILE_NOT_FOUND;
}

XpResult ZofObjectHandleStocker::RenamePathPrefix(const XpPath& oldPath, const XpPath& newPath) {
  std::lock_guard<std::mutex> hold(lock_);
  XpString oldText = oldPath.GetString();
  XpString newText = newPath.GetString();
  XpPathRemoveTrailingSeparator(oldText);
  XpPathRemoveTrailingSeparator(newText);
  if (oldText.IsEmpty()) return XP_S_OK;
  for (auto& [handle, entry] : handles_) {
    if (entry.kind != ZovObjectHandleKindPath || !IsAtOrBelow(*entry.path, oldPath)) continue;
    const XpString& text = entry.path->GetString();
    // Only the leading folder changes: the same text deeper in the path is another folder.
    if (text.GetLength() < oldText.GetLength() || text.Left(oldText.GetLength()) != oldText) continue;
    entry.path = XpPath(newText + text.Right(text.GetLength() - oldText.GetLength()), entry.path->GetKind());
  }
  return XP_S_OK;
}

void ZofObjectHandleStocker::Reset(const XpString& deviceId, std::int32_t kind) {
  std::lock_guard<std::mutex> hold(lock_);
  ownerDeviceId_ = deviceId;
  // The id index belongs to the object entries: a reset of the path entries keeps it, so an id
  // never gets a second handle while its first is still valid.
  if (kind == 0 || kind == ZovObjectHandleKindObject) ids_.clear();
  for (auto it = handles_.begin(); it != handles_.end();) {
    if (kind == 0 || it->second.kind == kind) {
      it = handles_.erase(it);
    } else {
      ++it;
    }
  }
}

XpString ZofObjectHandleStocker::GetOwnerDeviceId() {
  std::lock_guard<std::mutex> hold(lock_);
  return ownerDeviceId_;
}
