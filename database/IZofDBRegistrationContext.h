#pragma once

#include <cstdint>

#include "IZofDBElement.h"
#include "ZofMetadataInfo.h"
#include "ZovDBThumbnailInfo.h"

// One file (or save-data folder) to register: its file-system facts and, when known, its
// metadata record and thumbnail. GetMetadataInfo and GetThumbnailInfo throw
// std::logic_error("InvalidOperationException") when their Has answers false.
class IZofDBRegistrationContext {
 public:
  virtual ~IZofDBRegistrationContext() = default;
  virtual const IZofDBFileSystemInfo& GetFileSystemInfo() = 0;
  virtual bool HasMetadataInfo() = 0;
  virtual ZofMetadataInfo& GetMetadataInfo() = 0;
  virtual bool HasThumbnailInfo() = 0;
  virtual const IZofDBThumbnailInfo& GetThumbnailInfo() = 0;
  virtual void SetExtraValue(std::int64_t value) = 0;

  // Short forms the database writers use.
  bool HasMetadata() { return HasMetadataInfo(); }
  bool HasThumbnail() { return HasThumbnailInfo(); }
};
