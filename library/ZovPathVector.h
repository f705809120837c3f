#pragma once

#include <vector>

#include "XpLock.h"
#include "XpPath.h"

// A set of folders asked whether a path lies in one of them.
class IZovFolderCollection {
 public:
  virtual ~IZovFolderCollection() = default;
  // True when the path is one of the folders or lies below one.
  virtual bool Contains(const XpPath& path) = 0;
};

// A list of folders that never holds a folder together with one of its descendants.
class ZovPathVector : public std::vector<XpPath> {
 public:
  virtual ~ZovPathVector() = default;
  // A path below (or equal to) a held one is not added; held paths below the new one give way.
  virtual void Add(const XpPath& path);
  // Removes the entry equal to the path; a path below a held entry removes nothing.
  virtual void Remove(const XpPath& path);
};

// The same list behind one lock, for the folder scans and the folder watching.
class ZovPathVectorLock : public ZovPathVector, public IZovFolderCollection {
 public:
  void Add(const XpPath& path) override;
  void Remove(const XpPath& path) override;
  bool Contains(const XpPath& path) override;

 private:
  XpCriticalSection lock_;
};
