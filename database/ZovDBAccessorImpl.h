#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "IZofConfiguration.h"
#include "IZofDBAccessor.h"
#include "IZovDBSQLiteConnection.h"
#include "SQLiteDB.h"
#include "ZofObjectHandleStocker.h"

// What SQLite holds for a connection, in bytes: its page cache, its schema and its statements.
struct ZovDBHeldMemory {
  std::int64_t pageCache = 0, schema = 0, statements = 0;
};

// Whom the connection's page cache serves now: a console's requests, or other work (updates, scans,
// the idle reading), which never makes it hold more than it holds when the work begins.
enum class ZovDBCacheUse : int { Views, Work };

// The SQLite implementation behind the thread-bound facade; everything runs on the facade's owner
// thread.
class ZovDBAccessorImpl : public IZofDBAccessor, public IZovDBSQLiteConnection {
 public:
  ZovDBAccessorImpl(ZofObjectHandleStocker& handles, IZofConfiguration& configuration);
  ~ZovDBAccessorImpl() override;

  // Reads or mends what the views and searches keep for later requests (the search keys of every
  // search made and the listings kept, all of them first asked for by a console) while nothing else
  // waits: stops between two of them, and within a read, as soon as
  // stop says so. Does nothing while the database is closed or a transaction is open.
  void WarmKeptAnswers(const std::function<bool()>& stop);
  // Frees the connection's page cache (the file stays in the system's cache, from which a later
  // read takes it again): called once the program is at rest after a large job. Not inside a
  // transaction, whose changed pages the cache must hold.
  // Also makes the cache the work's again.
  void GiveBackMemory();
  ZovDBHeldMemory GetHeldMemory() const;
  // The page cache's bound for what runs next: ZovDBViewsCachePragma for a console's requests; for
  // other work what the cache holds now, at least ZovDBWorkCachePragma's, so that a console's pages
  // stay for its next request and the work's reads take the place of the oldest.
  void SetCacheUse(ZovDBCacheUse use);

  // IZovDBSQLiteConnection
  SQLiteDB::SQLiteStatementRef GetCachedStatement(const char* sql) override;
  ZovDBRowCursor ExecuteSql(const char* sql) override;
  std::int64_t GetLastInsertRowId() override;

  // IZofDBAccessor
  XpResult Open(const XpPath& path, std::uint32_t languageId, bool* created) override;
  XpResult OpenWithoutLanguageCheck(const XpPath& path, std::uint32_t languageId, bool* created) override;
  void Close() override;
  bool IsOpen() override { return static_cast<bool>(connection_); }
  void ResetHandles(const XpString& deviceId) override;
  XpResult BeginTransaction() override;
  XpResult CommitTransaction() override;
  XpResult RollbackTransaction() override;
  XpResult RegisterFixedPathHandle(std::uint32_t, const XpPath&) override { return XP_E_NOTIMPL; }
  XpResult AddFolder(const XpString& title, const XpMemoryFile& titleForSort, const XpMemoryFile& titleForSearch,
                     const XpPath& path, const XpDateTime& dateLastModified, std::uint32_t* handle) override;
  XpResult GetRootFolders(ZofDBElementList& elements) override;
  XpResult AddObjectUnderParent(std::uint32_t parent, const XpString& title, const XpMemoryFile& titleForSort,
                                const XpMemoryFile& titleForSearch, const XpPath& path,
                                const XpDateTime& dateLastModified, std::uint32_t* handle) override;
  XpResult RegisterContent(std::uint32_t parent, IZofDBRegistrationContext& context, std::uint32_t* handle) override;
  XpResult AddObject(const XpPath& path, std::uint32_t* handle) override;
  XpResult UpdateContent(std::uint32_t handle, IZofDBRegistrationContext& context) override;
  XpResult LinkSourceToParent(std::uint32_t parent, IZofDBRegistrationContext& context, std::uint32_t* handle) override;
  XpResult RenameObject(std::uint32_t, const XpString&) override { return XP_E_NOTIMPL; }
  XpResult AddLicense(std::uint32_t parent, std::uint32_t target, const XpPath& path, std::int64_t size,
                      const XpDateTime& dateCreated, const XpDateTime& dateLastModified, const XpString& accountName,
                      std::uint32_t* handle) override;
  XpResult SetClosedCaption(std::uint32_t parent, std::uint32_t video, const XpPath& path, std::int64_t size,
                            const XpDateTime& dateCreated, const XpDateTime& dateLastModified,
                            std::uint32_t* handle) override;
  XpResult AddSaveData(std::uint32_t parent, IZofDBRegistrationContext& context, std::uint32_t* handle) override;
  XpResult AddObjectReplacingSource(std::uint32_t parent, const XpPath& path, std::int64_t size,
                                    const XpDateTime& dateCreated, const XpDateTime& dateLastModified,
                                    std::uint32_t* handle) override;
  XpResult GetElement(std::uint32_t handle, XpSharedPtr<IZofDBElement>& element) override;
  XpResult GetSearchView(std::uint32_t handle, const XpSharedPtr<IZofDBSearchInformation>& search,
                         XpSharedPtr<IZofDBElement>& element) override;
  XpResult GetElementByPath(const XpString& path, XpSharedPtr<IZofDBElement>& element) override;
  XpResult GetElementByPathPattern(const XpString& pattern, XpSharedPtr<IZofDBElement>& element) override;
  XpResult DeleteObject(std::uint32_t handle) override;
  XpResult DeleteObjectByPath(const XpPath& path) override;
  XpResult DeleteObjectsByType(std::uint32_t objectType) override;
  XpResult DeleteObjectsByFlags(std::uint32_t mask) override;
  XpResult CountObjectsByType(std::uint32_t objectType, std::int32_t* count) override;
  XpResult CountSourcesByPathSuffix(const XpString& suffix, std::int32_t* count) override;
  XpResult CountPlaylists(std::int32_t* count) override;
  XpResult CountPlaylistFolders(std::int32_t* count) override;
  XpResult MoveObject(std::uint32_t, std::uint32_t) override { return XP_E_NOTIMPL; }
  XpResult RegisterFileContentAtIndex(std::uint32_t parent, std::int64_t index, IZofDBRegistrationContext& context,
                                      std::uint32_t* handle) override;
  XpResult RegisterFileContent(std::uint32_t parent, IZofDBRegistrationContext& context,
                               std::uint32_t* handle) override;
  XpResult SetPlaylistEntries(std::uint32_t playlist, const std::vector<std::uint32_t>& entries) override;
  XpResult GetFlags(std::uint32_t handle, std::uint32_t* flags) override;
  XpResult SetFlags(std::uint32_t handle, std::uint32_t bits) override;
  XpResult SetFlagsRecursive(std::uint32_t handle, std::uint32_t bits) override;
  XpResult ClearFlags(std::uint32_t handle, std::uint32_t bits) override;
  XpResult ClearFlagsRecursive(std::uint32_t handle, std::uint32_t bits) override;
  XpResult GetChildrenWithFlags(std::uint32_t parent, std::uint32_t bits,
                                std::vector<std::uint32_t>& children) override;
  XpResult GetChildSources(std::uint32_t parent, const ZofDBChildVisitor& each, IZofAborter* aborter) override;
  bool GetDataStamp(ZovDBDataStamp* stamp) override;
  XpResult SetDateLastModified(std::uint32_t handle, const XpDateTime& date) override;
  XpResult BuildObjectCollection(const std::vector<std::uint32_t>& handles, const IZofCapabilityInformation& caps,
                                 XpSharedPtr<IZofDBObjectCollection>& collection, IZofAborter* aborter) override;
  XpResult FindDuplicates(std::int64_t size, const XpPath& path,
                          XpSharedPtr<IZofDBObjectCollection>& collection) override;
  XpResult GetThumbnailInfo(const XpString& accountId, std::uint32_t handle, const IZofCapabilityInformation& caps,
                            XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) override;

  XpResult OpenConnection(const XpPath& path, std::uint32_t languageId, bool* created, bool skipLanguageCheck);
  XpSharedPtr<IZofDBElement> ElementOfObjectId(std::int64_t objectId);

  // The registration writes of a long transaction (see the .cpp): while a scope is open, the
  // statements fetched are registration writes that read no counts and fire no trigger other than
  // the relation insert's.
  class RegistrationScope {
   public:
    explicit RegistrationScope(ZovDBAccessorImpl& accessor) : accessor_(accessor) { ++accessor_.registrationDepth_; }
    RegistrationScope(const RegistrationScope&) = delete;
    RegistrationScope& operator=(const RegistrationScope&) = delete;
    ~RegistrationScope() { --accessor_.registrationDepth_; }

   private:
    ZovDBAccessorImpl& accessor_;
  };
  // Called by a registration write before it inserts relation rows.
  void BeforeRelationInsert();
  // Called after it inserted rows relations of parent to child (0 or 1 row).
  void AfterRelationInsert(std::int64_t parent, std::int64_t child, int rows);
  // Groups (artists, albums, genres) found or added in this transaction, by type or artist and
  // sort key; 0 when not kept.
  std::int64_t KeptGroup(std::int64_t owner, const XpMemoryFile& sortKey, bool album) const;
  void KeepGroup(std::int64_t owner, const XpMemoryFile& sortKey, bool album, std::int64_t id);
  // Groups added in this transaction: every album under one of them is among the kept albums.
  void MarkFreshGroup(std::int64_t id);
  bool IsFreshGroup(std::int64_t id) const;

 private:
  struct Collector;
  XpResult CollectObjects(Collector& collector, const XpSharedPtr<IZofDBElement>& element, bool topLevel);
  XpResult Transaction(const char* sql, XpResult failure);
  XpResult RegisterContentBody(std::int64_t parentId, IZofDBRegistrationContext& context, std::uint32_t* handle);
  XpResult UpdateContentBody(std::int64_t objectId, IZofDBRegistrationContext& context);
  XpResult RegisterFileContentCommon(std::uint32_t parent, const std::int64_t* index,
                                     IZofDBRegistrationContext& context, std::uint32_t* handle);
  XpResult ChangeFlagsRecursive(std::uint32_t handle, std::uint32_t bits, bool set);
  XpResult DeleteInGraveyard(const char* sql, const std::function<void(sqlite3_stmt*)>& bind);
  XpResult ElementOfSourcePath(const char* sql, const XpString& path, XpSharedPtr<IZofDBElement>& element);
  void BeforeStatement(const char* sql, sqlite3_stmt* statement);
  void ApplyPendingCounts();
  void SetTriggers(bool on);
  void SetSmallCache(bool small);
  void ApplyCacheUse();
  void ForgetWriteState();

  ZofObjectHandleStocker& handles_;
  IZofConfiguration& configuration_;
  XpSharedPtr<SQLiteDB::SQLiteConnection> connection_;
  std::uint64_t handleResets_ = 0;
  std::map<std::string, SQLiteDB::SQLiteStatementRef, std::less<>> cache_;

  int registrationDepth_ = 0;
  bool triggersOff_ = false;
  bool smallCache_ = false;
  ZovDBCacheUse cacheUse_ = ZovDBCacheUse::Work;
  int relationsInTransaction_ = 0;
  bool applyingCounts_ = false;
  int relationsByTrigger_ = 0;
  SQLiteDB::SQLiteStatementRef countUpdate_;
  // Per object: children and references added while the count trigger was off, not yet applied.
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> pendingCounts_;
  using GroupKey = std::pair<std::int64_t, std::string>;
  std::map<GroupKey, std::int64_t> keptGroups_;
  std::map<GroupKey, std::int64_t> keptAlbums_;
  std::unordered_set<std::int64_t> freshGroups_;
};
