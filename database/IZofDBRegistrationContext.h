#pragma once

#include "IZofDBElement.h"
#include "ZofMetadataInfo.h"
#include "ZovDBThumbnailInfo.h"

// One file to register: its file-system facts and, when known, its metadata and thumbnail.
class IZofDBRegistrationContext {
 public:
  virtual ~IZofDBRegistrationContext() = default;
  virtual const IZofDBFileSystemInfo& GetFileSystemInfo() = 0;
  virtual bool HasMetadata() = 0;
  virtual ZofMetadataInfo& GetMetadataInfo() = 0;
  virtual bool HasThumbnail() = 0;
  virtual const IZofDBThumbnailInfo& GetThumbnailInfo() = 0;
};
