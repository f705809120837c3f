#pragma once

#include <cstdint>
#include <memory>

#include "XpFile.h"
#include "XpResult.h"
#include "XpString.h"

// False when the path's volume is gone or the path no longer exists.
bool ZovIsPathAvailable(const XpString& path);

// A read handle of a PC file positioned at an offset, for one range sent to the console; released
// when it goes out of scope.
class ZovRangeFile {
 public:
  ZovRangeFile() = default;
  ~ZovRangeFile();
  ZovRangeFile(const ZovRangeFile&) = delete;
  ZovRangeFile& operator=(const ZovRangeFile&) = delete;

  // 0x8103 when the offset lies past the file's end.
  XpResult Acquire(const XpString& path, std::uint64_t offset);
  XpAbstractFile* File() { return file_.get(); }

 private:
  std::unique_ptr<XpFile> file_;
};
