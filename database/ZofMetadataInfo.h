#pragma once

#include <cstdint>

#include "XpDateTime.h"
#include "XpMemoryFile.h"
#include "XpSharedPtr.h"
#include "XpString.h"

// Kinds of a metadata record.
enum ZofMetadataKind : std::int32_t {
  ZofMetadataKindMusic = 1,
  ZofMetadataKindPhoto = 2,
  ZofMetadataKindVideo = 3,
  ZofMetadataKindPlaylist = 6,
  ZofMetadataKindSaveData = 7,
};

// The metadata of one registered file: the values the database stores. A key (sort or search)
// with no bytes is absent and stored as NULL.
class ZofMetadataInfo {
 public:
  explicit ZofMetadataInfo(std::int32_t kind) : kind_(kind) {}
  virtual ~ZofMetadataInfo() = default;
  std::int32_t GetKind() const { return kind_; }

  Nullable<XpString> title;
  XpMemoryFile titleForSort;
  XpMemoryFile titleForSearch;

 private:
  std::int32_t kind_;
};

class ZofMetadataInfoMusic : public ZofMetadataInfo {
 public:
  ZofMetadataInfoMusic() : ZofMetadataInfo(ZofMetadataKindMusic) {}
  Nullable<std::int32_t> statusType, fileFormat, audioCodec, audioBitrate, trackNumber;
  Nullable<XpString> subTitle;
  Nullable<std::int64_t> duration;
  Nullable<XpString> genre, artist, albumArtist, album;
  XpMemoryFile genreForSort, genreForSearch, artistForSort, artistForSearch, albumArtistForSort,
      albumArtistForSearch, albumForSort, albumForSearch;
};

class ZofMetadataInfoVideo : public ZofMetadataInfo {
 public:
  ZofMetadataInfoVideo() : ZofMetadataInfo(ZofMetadataKindVideo) {}
  Nullable<std::int32_t> statusType, fileFormat, videoCodec, videoBitrate, audioCodec, audioBitrate, width, height,
      parentalLevel;
  Nullable<XpString> subTitle, explanation, copyright, account;
  Nullable<std::int64_t> duration;
  XpDateTime dateReleased;
};

class ZofMetadataInfoPhoto : public ZofMetadataInfo {
 public:
  ZofMetadataInfoPhoto() : ZofMetadataInfo(ZofMetadataKindPhoto) {}
  Nullable<std::int32_t> statusType, fileFormat, photoCodec, width, height, orientation;
  Nullable<XpString> subTitle, movieProfileVersion;
  Nullable<std::int64_t> duration;
  XpDateTime dateTimeOriginal;
};

class ZofMetadataInfoSaveData : public ZofMetadataInfo {
 public:
  ZofMetadataInfoSaveData() : ZofMetadataInfo(ZofMetadataKindSaveData) {}
  Nullable<XpString> detail, dirName, saveDataTitle, account;
  Nullable<std::int32_t> statusType;
  XpDateTime dateUpdated;
};

class ZofMetadataInfoPlaylist : public ZofMetadataInfo {
 public:
  ZofMetadataInfoPlaylist() : ZofMetadataInfo(ZofMetadataKindPlaylist) {}
};
