/*
 * Keeps path collections in two ways. The path vector holds no entry inside another, and its
 * locked variant runs the same steps under a lock. The folder list refuses only repeats, so nested
 * folders may coexist, and its vector and key set must change together.
 */
#include "ZovPathVector.h"

#include <utility>

namespace {

// "/a" and "/a/" share the key "/a/"; an empty path gives "/", as the root does.
std::u16string KeyOf(const XpPath& folder) {
  std::u16string key(folder.GetString().View());
  if (key.empty() || key.back() != u'/') key += u'/';
  return key;
}

}  // namespace

void ZovPathVector::Add(const XpPath& path) {
  for (auto entry = begin(); entry != end();) {
    const int relation = XpComparePaths(entry->GetString(), path.GetString());
    // With /a/b and /a/c stored, adding /a erases both before /a is appended.
    if (relation == XP_PATH_INSIDE) {
      entry = erase(entry);
      continue;
    }
    if (relation == XP_PATH_SAME || relation == XP_PATH_CONTAINS) return;
    ++entry;
  }
  push_back(path);
}

void ZovPathVector::Remove(const XpPath& path) {
  for (auto entry = begin(); entry != end(); ++entry) {
    const int relation = XpComparePaths(path.GetString(), entry->GetString());
    // A path below a stored entry leaves that entry whole.
    if (relation == XP_PATH_INSIDE) return;
    if (relation == XP_PATH_SAME) {
      erase(entry);
      return;
    }
  }
}

void ZovPathVectorLock::Add(const XpPath& path) {
  XpSingleLock guard(lock_);
  ZovPathVector::Add(path);
}

void ZovPathVectorLock::Remove(const XpPath& path) {
  XpSingleLock guard(lock_);
  ZovPathVector::Remove(path);
}

bool ZovPathVectorLock::Contains(const XpPath& path) {
  XpSingleLock guard(lock_);
  for (const XpPath& entry : *this) {
    const int relation = XpComparePaths(path.GetString(), entry.GetString());
    if (relation == XP_PATH_SAME || relation == XP_PATH_INSIDE) return true;
  }
  return false;
}

bool ZovFolderList::Add(const XpPath& folder) {
  // The insert doubles as the duplicate test, so a repeat leaves both members unchanged.
  if (!keys_.insert(KeyOf(folder)).second) return false;
  folders_.push_back(folder);
  return true;
}

bool ZovFolderList::Contains(const XpPath& folder) const { return keys_.count(KeyOf(folder)) != 0; }

void ZovFolderList::clear() {
  folders_.clear();
  keys_.clear();
}

void ZovFolderList::swap(ZovFolderList& other) noexcept {
  folders_.swap(other.folders_);
  keys_.swap(other.keys_);
}
