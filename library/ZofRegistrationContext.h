#pragma once

#include <cstdint>

#include "IZofDBRegistrationContext.h"
#include "XpDateTime.h"
#include "XpPath.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZofMetadataInfo.h"

class ZovMetadataRetriever;

// Where a context's thumbnail lies. A length of 0 means no thumbnail, whatever else is set.
class ZofRegistrationThumbnail : public IZofDBThumbnailInfo {
 public:
  XpPath GetPath() const override { return XpPath(filePath, XP_PATH_KIND_FILE); }
  std::int64_t GetOffset() const override { return offset; }
  std::int64_t GetLength() const override { return length; }
  std::int32_t GetWidth() const override { return width; }
  std::int32_t GetHeight() const override { return height; }
  std::int32_t GetOrientation() const override { return orientation; }
  std::int32_t GetCodecType() const override { return codecType; }
  double GetScale() const override { return scale; }
  std::int64_t GetExtraValue() const override { return extraValue; }
  XpString GetFilePath() const override { return filePath; }

  XpString filePath;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t orientation = 1;
  std::int32_t codecType = 0;
  double scale = 1.0;
  std::int64_t extraValue = 0;
};

// The file-system facts and thumbnail of every registration context. Builders fill the public
// fields; afterwards only SetExtraValue changes a context.
class ZofAbstractRegistrationContext : public IZofDBRegistrationContext, public IZofDBFileSystemInfo {
 public:
  // IZofDBRegistrationContext
  const IZofDBFileSystemInfo& GetFileSystemInfo() override { return *this; }
  bool HasThumbnailInfo() override { return thumbnail.length > 0; }
  const IZofDBThumbnailInfo& GetThumbnailInfo() override;
  void SetExtraValue(std::int64_t value) override { thumbnail.extraValue = value; }

  // IZofDBFileSystemInfo: a file path.
  XpPath GetPath() const override { return XpPath(path, XP_PATH_KIND_FILE); }
  std::int64_t GetSize() const override { return static_cast<std::int64_t>(size); }
  XpDateTime GetDateCreated() const override { return dateCreated; }
  XpDateTime GetDateLastModified() const override { return dateLastModified; }

  XpString path;
  std::uint64_t size = 0;
  XpDateTime dateCreated;
  XpDateTime dateLastModified;
  ZofRegistrationThumbnail thumbnail;
};

// A file registered without metadata: GetMetadataInfo throws.
class ZofRegistrationWithoutMetadataContext : public ZofAbstractRegistrationContext {
 public:
  bool HasMetadataInfo() override { return false; }
  ZofMetadataInfo& GetMetadataInfo() override;
};

// A context that embeds one record.
template <typename Record>
class ZofRecordRegistrationContext : public ZofAbstractRegistrationContext {
 public:
  bool HasMetadataInfo() override { return true; }
  ZofMetadataInfo& GetMetadataInfo() override { return record; }
  Record record;
};

class ZofMusicRegistrationContext : public ZofRecordRegistrationContext<ZofMetadataInfoMusic> {};
class ZofPhotoRegistrationContext : public ZofRecordRegistrationContext<ZofMetadataInfoPhoto> {};
class ZofVideoRegistrationContext : public ZofRecordRegistrationContext<ZofMetadataInfoVideo> {};
class ZofPlaylistRegistrationContext : public ZofRecordRegistrationContext<ZofMetadataInfoPlaylist> {};

// A save-data folder: its path is the folder (of folder kind); the file path stays empty.
class ZofSaveDataRegistrationContext : public ZofRecordRegistrationContext<ZofMetadataInfoSaveData> {
 public:
  XpPath GetPath() const override { return XpPath(folderPath, XP_PATH_KIND_DIRECTORY); }
  XpString folderPath;
};

using ZofRegistrationContextPtr = XpSharedPtr<IZofDBRegistrationContext>;

// A bare context from the file system: ZofGetFileInfo's failure is returned and nothing made.
XpResult ZofCreateRegistrationWithoutMetadataContext(const XpPath& path, ZofRegistrationContextPtr& context);

// Fills a music, photo or video context from file-system values: path, valid dates, a size that
// is not negative, the file's base name as title, and its keys (with blankKey the sort key is the
// one byte 0xFF that sorts last, and there is no search key).
void ZovFillContextFromFileSystem(const XpDateTime& dateCreated, ZovMetadataRetriever& retriever, const XpPath& path,
                                  const XpDateTime& dateLastModified, std::int64_t size, bool blankKey,
                                  ZofAbstractRegistrationContext& context, ZofMetadataInfo& record);

// The title and its keys of a record built without the metadata library (blankKey as above).
void ZovFillTitleFromFileSystem(ZovMetadataRetriever& retriever, const XpString& title, bool blankKey,
                                ZofMetadataInfo& record);
