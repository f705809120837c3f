#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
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

// Folders in the order added, each once; unlike ZovPathVector a folder and one below it are both
// held (for work that each folder needs of its own, whatever its subfolders have).
class ZovFolderList {
 public:
  using const_iterator = std::vector<XpPath>::const_iterator;
  // False when the same folder is held already.
  bool Add(const XpPath& folder);
  bool Contains(const XpPath& folder) const;
  const_iterator begin() const { return folders_.begin(); }
  const_iterator end() const { return folders_.end(); }
  std::size_t size() const { return folders_.size(); }
  bool empty() const { return folders_.empty(); }
  const XpPath& operator[](std::size_t index) const { return folders_[index]; }
  void clear();
  void swap(ZovFolderList& other) noexcept;

 private:
  std::vector<XpPath> folders_;
  // Each folder's text with one trailing separator: the same folder gives the same key.
  std::unordered_set<std::u16string> keys_;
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
