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
// with no bytes is absent and stored as NULL. A copy is independent of its source.
class ZofMetadataInfo {
 public:
  explicit ZofMetadataInfo(std::int32_t kind) : kind_(kind) {}
  virtual ~ZofMetadataInfo() = default;
  std::int32_t GetKind() const { return kind_; }

  // Replace titleForSort (first) or titleForSearch (second) with the bytes of a memory file or of
  // a raw key; the buffer is left rewound.
  void CopyToFirstBuffer(XpMemoryFile& source) { CopyKey(source, titleForSort); }
  void CopyToSecondBuffer(XpMemoryFile& source) { CopyKey(source, titleForSearch); }
  void CopyToFirstBuffer(const void* bytes, std::int64_t size) { CopyKey(bytes, size, titleForSort); }
  void CopyToSecondBuffer(const void* bytes, std::int64_t size) { CopyKey(bytes, size, titleForSearch); }

  static void CopyKey(XpMemoryFile& source, XpMemoryFile& target) {
    CopyKey(source.GetBuffer(), source.GetSize(), target);
  }
  static void CopyKey(const void* bytes, std::int64_t size, XpMemoryFile& target) {
    // A record holds a dozen keys of a few bytes each: exact buffers keep it small.
    if (bytes && size > 0 && target.AssignExact(bytes, size)) return;
    std::uint64_t written = 0;
    target.SetSize(0);
    target.Seek(0, 0);
    if (bytes && size > 0) target.Write(bytes, static_cast<std::uint64_t>(size), &written);
    target.Seek(0, 0);
  }

  Nullable<XpString> title;
  XpMemoryFile titleForSort;
  XpMemoryFile titleForSearch;

 private:
  std::int32_t kind_;
};

// What music, photo and video records share. statusType is 1 when the metadata library read the
// file, 0 when the record was built from the file system only.
class ZofMetadataInfoContent : public ZofMetadataInfo {
 public:
  using ZofMetadataInfo::ZofMetadataInfo;
  Nullable<std::int32_t> statusType, fileFormat;
  Nullable<XpString> subTitle;
};

class ZofMetadataInfoMusic : public ZofMetadataInfoContent {
 public:
  ZofMetadataInfoMusic() : ZofMetadataInfoContent(ZofMetadataKindMusic) {}
  Nullable<std::int32_t> audioCodec, audioBitrate, trackNumber;
  Nullable<std::int64_t> duration;
  Nullable<XpString> genre, artist, albumArtist, album;
  XpMemoryFile genreForSort, genreForSearch, artistForSort, artistForSearch, albumArtistForSort, albumArtistForSearch,
      albumForSort, albumForSearch;
};

class ZofMetadataInfoVideo : public ZofMetadataInfoContent {
 public:
  ZofMetadataInfoVideo() : ZofMetadataInfoContent(ZofMetadataKindVideo) {}
  Nullable<std::int32_t> videoCodec, videoBitrate, audioCodec, audioBitrate, width, height, parentalLevel;
  Nullable<XpString> explanation, copyright;
  // The video folder name: the name of the folder holding the file; the database files the video
  // under a group object of that title.
  Nullable<XpString> account;
  Nullable<std::int64_t> duration;
  XpDateTime dateReleased;
};

class ZofMetadataInfoPhoto : public ZofMetadataInfoContent {
 public:
  ZofMetadataInfoPhoto() : ZofMetadataInfoContent(ZofMetadataKindPhoto) {}
  Nullable<std::int32_t> photoCodec, width, height, orientation;
  Nullable<XpString> movieProfileVersion;  // only for a photo that carries a movie
  Nullable<std::int64_t> duration;
  // Where the representative picture lies in the file.
  Nullable<std::int64_t> repImageOffset, repImageSize;
  XpDateTime dateTimeOriginal;
  // The record came from a movie's video part (a photo that carries a movie).
  bool fromMovie = false;
};

class ZofMetadataInfoSaveData : public ZofMetadataInfo {
 public:
  ZofMetadataInfoSaveData() : ZofMetadataInfo(ZofMetadataKindSaveData) {}
  Nullable<XpString> detail, dirName, saveDataTitle;
  // The save-data group name: the name of the save-data folder's parent folder; the database files
  // the item under a group object of that title.
  Nullable<XpString> account;
  Nullable<std::int32_t> statusType;
  XpDateTime dateUpdated;
};

class ZofMetadataInfoPlaylist : public ZofMetadataInfo {
 public:
  ZofMetadataInfoPlaylist() : ZofMetadataInfo(ZofMetadataKindPlaylist) {}
};
