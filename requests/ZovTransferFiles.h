#pragma once

#include <cstdint>

#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZovCachedFileBundle.h"

// False when the path's volume is gone or the path no longer exists.
bool ZovIsPathAvailable(const XpString& path);

// A read handle of a PC file from the open-file cache, positioned at an offset, for one range sent
// to the console; the cache entry is released when this goes out of scope and the handle stays
// open in the cache for the next range.
class ZovRangeFile {
 public:
  ZovRangeFile() = default;
  ZovRangeFile(const ZovRangeFile&) = delete;
  ZovRangeFile& operator=(const ZovRangeFile&) = delete;

  // 0x8103 when the offset lies past the file's end.
  XpResult Acquire(const XpString& path, std::uint64_t offset);
  XpAbstractFile* File() { return &file_; }

 private:
  XpSharedPtr<ZovCachedFileBundleAutoRelease> entry_;
  ZovCachedFile file_;
};
