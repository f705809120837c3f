#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "IZofDBElement.h"
#include "IZofDBRegistrationContext.h"
#include "XpDateTime.h"
#include "XpMemoryFile.h"
#include "XpPath.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZovDBObjectCollection.h"
#include "ZovDBThumbnailInfo.h"

// Results of the database operations.
constexpr XpResult DbCreateSchemaFailed = 0xD001;
constexpr XpResult DbNoThumbnailExtractor = 0xD002;
constexpr XpResult DbNotOpen = 0xD003;
constexpr XpResult DbInvalidArgument = 0xD004;
constexpr XpResult DbFileMissing = 0xD005;
constexpr XpResult DbSqlError = 0xD006;
constexpr XpResult DbObjectNotFound = 0xD007;
constexpr XpResult DbPathQueryFailed = 0xD008;
constexpr XpResult DbSchemaVersionMismatch = 0xD009;
constexpr XpResult DbLanguageMismatch = 0xD00A;
constexpr XpResult DbContentWithoutTitle = 0xD00B;
constexpr XpResult DbBeginFailed = 0xD00C;
constexpr XpResult DbCommitFailed = 0xD00D;
constexpr XpResult DbRollbackFailed = 0xD00E;
constexpr XpResult DbCollectionIncomplete = 0xD00F;

// A stored child of a folder as the folder scan compares it with the disk: the row alone, no
// element built.
struct ZovDBDataStamp;

struct ZofDBChildSource {
  std::int64_t objectId = 0;
  std::uint32_t handle = 0;
  std::uint32_t objectType = 0;
  std::uint32_t flags = 0;
  // A folder's path is a directory path.
  XpPath path;
  std::int64_t size = 0;
  XpDateTime dateLastModified;
};
// Takes each row as it is read; the row lives for the call only.
using ZofDBChildVisitor = std::function<void(const ZofDBChildSource& child)>;

// The one interface through which the system reads and writes the media database.
class IZofDBAccessor {
 public:
  virtual ~IZofDBAccessor() = default;
  virtual XpResult Open(const XpPath& path, std::uint32_t languageId, bool* created) = 0;
  virtual XpResult OpenWithoutLanguageCheck(const XpPath& path, std::uint32_t languageId, bool* created) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() = 0;
  virtual void ResetHandles(const XpString& deviceId) = 0;
  virtual XpResult BeginTransaction() = 0;
  virtual XpResult CommitTransaction() = 0;
  virtual XpResult RollbackTransaction() = 0;
  virtual XpResult RegisterFixedPathHandle(std::uint32_t handle, const XpPath& path) = 0;
  virtual XpResult AddFolder(const XpString& title, const XpMemoryFile& titleForSort,
                             const XpMemoryFile& titleForSearch, const XpPath& path, const XpDateTime& dateLastModified,
                             std::uint32_t* handle) = 0;
  virtual XpResult GetRootFolders(ZofDBElementList& elements) = 0;
  virtual XpResult AddObjectUnderParent(std::uint32_t parent, const XpString& title, const XpMemoryFile& titleForSort,
                                        const XpMemoryFile& titleForSearch, const XpPath& path,
                                        const XpDateTime& dateLastModified, std::uint32_t* handle) = 0;
  virtual XpResult RegisterContent(std::uint32_t parent, IZofDBRegistrationContext& context, std::uint32_t* handle) = 0;
  virtual XpResult AddObject(const XpPath& path, std::uint32_t* handle) = 0;
  virtual XpResult UpdateContent(std::uint32_t handle, IZofDBRegistrationContext& context) = 0;
  virtual XpResult LinkSourceToParent(std::uint32_t parent, IZofDBRegistrationContext& context,
                                      std::uint32_t* handle) = 0;
  virtual XpResult RenameObject(std::uint32_t handle, const XpString& newName) = 0;
  virtual XpResult AddLicense(std::uint32_t parent, std::uint32_t target, const XpPath& path, std::int64_t size,
                              const XpDateTime& dateCreated, const XpDateTime& dateLastModified,
                              const XpString& accountName, std::uint32_t* handle) = 0;
  virtual XpResult SetClosedCaption(std::uint32_t parent, std::uint32_t video, const XpPath& path, std::int64_t size,
                                    const XpDateTime& dateCreated, const XpDateTime& dateLastModified,
                                    std::uint32_t* handle) = 0;
  virtual XpResult AddSaveData(std::uint32_t parent, IZofDBRegistrationContext& context, std::uint32_t* handle) = 0;
  virtual XpResult AddObjectReplacingSource(std::uint32_t parent, const XpPath& path, std::int64_t size,
                                            const XpDateTime& dateCreated, const XpDateTime& dateLastModified,
                                            std::uint32_t* handle) = 0;
  virtual XpResult GetElement(std::uint32_t handle, XpSharedPtr<IZofDBElement>& element) = 0;
  virtual XpResult GetSearchView(std::uint32_t handle, const XpSharedPtr<IZofDBSearchInformation>& search,
                                 XpSharedPtr<IZofDBElement>& element) = 0;
  virtual XpResult GetElementByPath(const XpString& path, XpSharedPtr<IZofDBElement>& element) = 0;
  virtual XpResult GetElementByPathPattern(const XpString& pattern, XpSharedPtr<IZofDBElement>& element) = 0;
  virtual XpResult DeleteObject(std::uint32_t handle) = 0;
  virtual XpResult DeleteObjectByPath(const XpPath& path) = 0;
  virtual XpResult DeleteObjectsByType(std::uint32_t objectType) = 0;
  virtual XpResult DeleteObjectsByFlags(std::uint32_t mask) = 0;
  virtual XpResult CountObjectsByType(std::uint32_t objectType, std::int32_t* count) = 0;
  virtual XpResult CountSourcesByPathSuffix(const XpString& suffix, std::int32_t* count) = 0;
  virtual XpResult CountPlaylists(std::int32_t* count) = 0;
  virtual XpResult CountPlaylistFolders(std::int32_t* count) = 0;
  virtual XpResult MoveObject(std::uint32_t handle, std::uint32_t newParent) = 0;
  virtual XpResult RegisterFileContentAtIndex(std::uint32_t parent, std::int64_t index,
                                              IZofDBRegistrationContext& context, std::uint32_t* handle) = 0;
  virtual XpResult RegisterFileContent(std::uint32_t parent, IZofDBRegistrationContext& context,
                                       std::uint32_t* handle) = 0;
  virtual XpResult SetPlaylistEntries(std::uint32_t playlist, const std::vector<std::uint32_t>& entries) = 0;
  virtual XpResult GetFlags(std::uint32_t handle, std::uint32_t* flags) = 0;
  virtual XpResult SetFlags(std::uint32_t handle, std::uint32_t bits) = 0;
  virtual XpResult SetFlagsRecursive(std::uint32_t handle, std::uint32_t bits) = 0;
  virtual XpResult ClearFlags(std::uint32_t handle, std::uint32_t bits) = 0;
  virtual XpResult ClearFlagsRecursive(std::uint32_t handle, std::uint32_t bits) = 0;
  // The direct children of an object that carry any of the bits, in the order of their ids.
  virtual XpResult GetChildrenWithFlags(std::uint32_t parent, std::uint32_t bits,
                                        std::vector<std::uint32_t>& children) = 0;
  // The direct children of a folder that have a path, each handed to `each` as it is read (a large
  // folder's rows are never all held at once, nor sorted: each comes with its object id, which
  // tells the older of two); 0x8002 once the aborter says so (checked every few hundred rows), the
  // rows handed until then a part only.
  virtual XpResult GetChildSources(std::uint32_t parent, const ZofDBChildVisitor& each, IZofAborter* aborter) = 0;
  // What the database holds now, as a stamp that stays equal while no row or table changes through
  // any connection; false when it cannot be told (closed, or no database behind the accessor).
  virtual bool GetDataStamp(ZovDBDataStamp* stamp) {
    static_cast<void>(stamp);
    return false;
  }
  virtual XpResult SetDateLastModified(std::uint32_t handle, const XpDateTime& date) = 0;
  virtual XpResult BuildObjectCollection(const std::vector<std::uint32_t>& handles,
                                         const IZofCapabilityInformation& caps,
                                         XpSharedPtr<IZofDBObjectCollection>& collection, IZofAborter* aborter) = 0;
  virtual XpResult FindDuplicates(std::int64_t size, const XpPath& path,
                                  XpSharedPtr<IZofDBObjectCollection>& collection) = 0;
  // The account id is handed to the element's own thumbnail extractor.
  virtual XpResult GetThumbnailInfo(const XpString& accountId, std::uint32_t handle,
                                    const IZofCapabilityInformation& caps,
                                    XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) = 0;
};
