#pragma once

#include <dirent.h>

#include <cstdint>

#include "XpFile.h"

// Enumeration modes: what is admitted, and how the pattern is matched (first set bit decides;
// ordinal and case-sensitive).
constexpr std::uint32_t XP_DIR_DIRECTORIES = 0x1;
constexpr std::uint32_t XP_DIR_FILES = 0x2;
constexpr std::uint32_t XP_DIR_ALL = 0x3;
constexpr std::uint32_t XP_DIR_MATCH_EXACT = 0x100;
constexpr std::uint32_t XP_DIR_MATCH_PREFIX = 0x200;
constexpr std::uint32_t XP_DIR_MATCH_SUFFIX = 0x400;

// A directory: enumeration with a mode and a name pattern, counting and total size. The
// recursive count and size never enter symbolic links.
class XpAbstractDir : public XpAbstractFSObj {
 public:
  using XpAbstractFSObj::XpAbstractFSObj;

  // Total size of everything below; -1 when the directory cannot be listed.
  std::int64_t GetSize() override;
  bool IsFile() override { return false; }
  bool IsDirectory() override { return true; }
  virtual XpResult BeginEnumeration(std::uint32_t mode, const XpString& pattern) = 0;
  virtual XpSharedPtr<XpAbstractFSObj> NextEntry() = 0;
  virtual XpResult EndEnumeration() = 0;
  virtual std::int64_t CountEntries(bool recursive);
  virtual bool MatchesPattern(bool isDirectory, const XpString& name);

 protected:
  std::uint32_t mode_ = XP_DIR_ALL;
  XpString pattern_;
  std::int32_t patternLength_ = 0;
};

// A directory on disk. Entries are XpDir objects for directories (a symbolic link to a
// directory included) and closed XpFile objects for everything else; "." and ".." are never
// listed.
class XpDir : public XpAbstractDir {
 public:
  XpDir() = default;
  explicit XpDir(const XpString& path) : XpAbstractDir(path) {}
  XpDir(const XpDir&) = delete;
  XpDir& operator=(const XpDir&) = delete;
  ~XpDir() override;

  XpString GetName() override;
  XpResult GetTimes(XpDateTime* creation, XpDateTime* lastWrite, XpDateTime* lastAccess) override;
  // Sets the last-write and last-access times; a creation time cannot be set on Linux.
  XpResult SetTimes(const XpDateTime* creation, const XpDateTime* lastWrite, const XpDateTime* lastAccess) override;
  bool IsReadOnly() override;
  bool IsHidden() override;
  XpResult BeginEnumeration(std::uint32_t mode, const XpString& pattern) override;
  XpSharedPtr<XpAbstractFSObj> NextEntry() override;
  XpResult EndEnumeration() override;
  static XpResult FileTimeToDateTime(const struct timespec* fileTime, XpDateTime* out) {
    return XpFile::FileTimeToDateTime(fileTime, out);
  }

 private:
  // Moves to the next listed and admitted entry, or sets done.
  void Advance();

  DIR* find_ = nullptr;
  bool done_ = true;
  XpString currentName_;
  bool currentIsDirectory_ = false;
};
