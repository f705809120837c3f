#pragma once

#include <cstdint>
#include <vector>

#include "IZofAborter.h"
#include "XpDateTime.h"
#include "XpPath.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"

class ZofMetadataInfo;
class IZofDBThumbnailInfo;
class IZofDBElement;

// The connected console's capability sets; the elements hand it to their SQL filters.
class IZofCapabilityInformation {
 public:
  virtual ~IZofCapabilityInformation() = default;
  // The number is in the first integer set.
  virtual bool HasFeature(std::uint32_t feature) const = 0;
  virtual bool HasTriple(std::uint32_t first, std::uint32_t second, std::uint32_t third) const {
    (void)second;
    (void)third;
    return HasTripleWithFirst(first);
  }
  virtual bool HasTripleWithFirst(std::uint32_t first) const = 0;
  virtual bool HasPair(std::uint32_t first, std::uint32_t second) const {
    (void)second;
    return HasPairWithFirst(first);
  }
  virtual bool HasPairWithFirst(std::uint32_t first) const = 0;
  // The number is in the second integer set.
  virtual bool HasExtendedFeature(std::uint32_t feature) const = 0;
};

// Path, size and dates of a registered file or folder.
class IZofDBFileSystemInfo {
 public:
  virtual ~IZofDBFileSystemInfo() = default;
  virtual XpPath GetPath() const = 0;
  virtual std::int64_t GetSize() const = 0;
  virtual XpDateTime GetDateCreated() const = 0;
  virtual XpDateTime GetDateLastModified() const = 0;
};

class XpAbstractFile;

// A prepared search as the elements see it.
class IZofDBSearchInformation {
 public:
  virtual ~IZofDBSearchInformation() = default;
  // Kind bits of the search: 0x100 music, 0x400 video (the searched element's type).
  virtual std::uint32_t GetSearchKind() const = 0;
  // The console's capabilities, read anew at each call.
  virtual const IZofCapabilityInformation& GetCapabilityInformation() const = 0;
  // Bit 0x1 title, 0x2 artist, 0x4 album.
  virtual std::uint32_t GetSearchFields() const = 0;
  virtual const XpString& GetAccountId() const = 0;
  // The element the console searched in; a search-result view shares it.
  virtual const XpSharedPtr<IZofDBElement>& GetRequestingElement() const = 0;
  virtual std::int32_t GetWordCount() const = 0;
  // std::out_of_range for an index outside the words.
  virtual const XpString& GetWord(std::int32_t index) const = 0;
  virtual const XpString& GetSearchText() const = 0;
  // Writes the search key of a word; an index outside the words writes nothing.
  virtual void WriteKey(std::int32_t index, XpAbstractFile& file) const = 0;
  virtual std::uint32_t GetContainerHandle() const = 0;
};

using ZofDBElementList = std::vector<XpSharedPtr<IZofDBElement>>;

class IZofDBObject {
 public:
  virtual ~IZofDBObject() = default;
  virtual std::uint32_t GetHandle() = 0;
  virtual std::uint32_t GetObjectType() = 0;
  virtual XpResult GetTitle(XpString& title) = 0;
};

// Every Get that has a Has beside it throws std::logic_error("InvalidOperationException") exactly
// when the Has answers false.
class IZofDBElement : public IZofDBObject {
 public:
  virtual bool HasFileSystemInfo() = 0;
  virtual IZofDBFileSystemInfo* GetFileSystemInfo() = 0;
  virtual bool HasParent() = 0;
  virtual std::uint32_t GetParentHandle() = 0;
  virtual XpResult CountChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps,
                                         std::int32_t* count, IZofAborter* aborter) = 0;
  virtual XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) = 0;
  virtual XpResult EnumerateChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps,
                                             ZofDBElementList& children, IZofAborter* aborter,
                                             const std::vector<std::int32_t>& sortCodes) = 0;
  virtual XpResult EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children,
                                     IZofAborter* aborter, const std::vector<std::int32_t>& sortCodes) = 0;
  virtual bool HasMetadataInfo() = 0;
  virtual ZofMetadataInfo* GetMetadataInfo() = 0;
  virtual XpResult Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results,
                          IZofAborter* aborter, std::uint32_t flags) = 0;
};

class IZofDBContent : public IZofDBElement {
 public:
  virtual bool HasLicense() = 0;
  virtual std::uint32_t GetLicenseHandle() = 0;
  virtual bool HasClosedCaption() = 0;
  virtual std::uint32_t GetClosedCaptionHandle() = 0;
};

class IZovDBParentHandleSetter {
 public:
  virtual ~IZovDBParentHandleSetter() = default;
  virtual void SetParentHandle(std::uint32_t handle) = 0;
};

class IZovDBThumbnailExtractor {
 public:
  virtual ~IZovDBThumbnailExtractor() = default;
  virtual XpResult ExtractThumbnail(const XpString& accountId, const IZofCapabilityInformation& caps,
                                    XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) = 0;
};

// Marker: a collection of everything below a root does not descend into such a view.
class IZovDBEnumerationCanceller {
 public:
  virtual ~IZovDBEnumerationCanceller() = default;
};

// Groups that the console document writer asks for their number of items.
class IZofDBItemCollection {
 public:
  virtual ~IZofDBItemCollection() = default;
  virtual XpResult CountItems(const XpString& accountId, const IZofCapabilityInformation& caps,
                              std::int32_t* count) = 0;
  // The handle of a representative item; 0x8001 where the group has none.
  virtual XpResult GetItem(const XpString& accountId, const IZofCapabilityInformation& caps, std::uint32_t* handle) = 0;
};

// Music groups that report how many albums they hold.
class IZofDBAlbumCollection {
 public:
  virtual ~IZofDBAlbumCollection() = default;
  virtual XpResult CountAlbums(const IZofCapabilityInformation& caps, std::int32_t* count) = 0;
};

// Album elements that name their artist.
class IZofDBMusicAlbum {
 public:
  virtual ~IZofDBMusicAlbum() = default;
  virtual XpResult GetAlbumArtist(const IZofCapabilityInformation& caps, XpString& artist) = 0;
};
