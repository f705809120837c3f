#include "ZovPathVector.h"

void ZovPathVector::Add(const XpPath& path) {
  for (auto entry = begin(); entry != end();) {
    const int relation = XpComparePaths(entry->GetString(), path.GetString());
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
