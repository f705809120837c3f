// Lookups, counts, collections and thumbnails of the accessor implementation.
#include <set>

#include "ZovDBAccessorImpl.h"
#include "ZovDBElementFactory.h"
#include "ZovDBStatementRoutines.h"

namespace {

using SQLiteDB::BindInt;
using SQLiteDB::BindInt64;

constexpr std::uint32_t kNoHandle = 0xFFFFFFFF;

// Content-class objects (top four bits 0x1) with a file on disk.
bool IsFile(IZofDBElement& element) { return (element.GetObjectType() >> 28) == 0x1 && element.HasFileSystemInfo(); }

// GetElement never asks the handle table about these fixed handles; it builds their elements with
// a factory instead.
bool IsRootHandle(std::uint32_t handle) { return handle == 1 || handle == 2 || handle == 3 || handle == 14; }

// Runs a query whose single column is a count, for the counting methods below. Nothing is caught
// here, so a call belongs inside ZovDBGuarded, which maps a thrown failure to a result code.
template <typename Bind>
XpResult Count(IZovDBSQLiteConnection& c, const char* sql, Bind&& bind, std::int32_t* count) {
  std::int64_t value = 0;
  // The return value can be ignored: a count(*) without an outer GROUP BY gives one row even over
  // an empty table, with the value 0.
  ZovDBQueryFirst(c, sql, bind, &value);
  *count = static_cast<std::int32_t>(value);
  return XP_S_OK;
}

}  // namespace

// The id of the source registered under a path; std::runtime_error("Object not found.") when none.
std::int64_t ZovDBGetObjectIdByPath(IZovDBSQLiteConnection& connection, const XpString& path) {
  std::int64_t id = 0;
  if (!ZovDBQueryFirst(
          connection, "SELECT objectID FROM sources WHERE path == ?1",
          [&](sqlite3_stmt* s) { ZovDBBindPath(s, 1, path); }, &id)) {
    throw std::runtime_error("Object not found.");
  }
  return id;
}

XpResult ZovDBReadThumbnailInfo(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) {
  auto s = connection.GetCachedStatement(
      "SELECT filePath, offset, length, width, height, orientation, codecType FROM thumbnailImages WHERE "
      "targetObjectID = ?1");
  BindInt64(s->Get(), 1, objectId);
  ZovDBRowCursor row(s);
  // The cursor stands on the first row as soon as it is built, so being at the end here means that
  // the object has no thumbnail row.
  if (row.IsEnd()) return DbObjectNotFound;
  // The column numbers follow the SELECT list, 0 for filePath up to 6 for codecType, so a change
  // to the list must be carried over here.
  thumbnail = XpSharedPtr<IZofDBThumbnailInfo>(new ZovDBThumbnailInfo(
      XpPath(ZovDBReadTextColumn(row, 0), XP_PATH_KIND_FILE), row.ColumnInt64(1), row.ColumnInt64(2), row.ColumnInt(3),
      row.ColumnInt(4), row.ColumnInt(5), row.ColumnInt(6), 1.0));
  return XP_S_OK;
}

XpResult ZovDBAccessorImpl::GetRootFolders(ZofDBElementList& elements) {
  if (!connection_) return DbNotOpen;
  return ZovDBGuarded(ZovDBFailureMapping::Other, [&]() -> XpResult {
    // A folder row without its path (left by a process killed between the two inserts) is no root.
    // Found from the few folder rows by their type: led by the paths, the search visited every file's
    // row, the longest step of an update that finds nothing changed.
    auto s = GetCachedStatement(
        "SELECT objectID FROM objects WHERE objectType = ?1 AND NOT EXISTS (SELECT 1 FROM objectRelations WHERE "
        "childObjectID = objects.objectID) AND EXISTS (SELECT 1 FROM sources WHERE sources.objectID = "
        "objects.objectID) ORDER BY objectID");
    BindInt(s->Get(), 1, static_cast<std::int32_t>(ZovDBTypeFolder));
    // Elements are appended without clearing the list first, so a caller's earlier entries stay,
    // and a failure midway leaves the roots found so far in it.
    for (ZovDBRowCursor rows(s); !rows.IsEnd(); rows.Step()) {
      elements.push_back(ElementOfObjectId(rows.ColumnInt64(0)));
    }
    return XP_S_OK;
  });
}

// Resolves a handle in steps: the fixed root handles go to a factory, other values below the first
// issued handle and kNoHandle are refused, and the rest are turned into an object id, from which
// the element is built. A handle that the table does not know gives DbInvalidArgument, not
// DbObjectNotFound.
XpResult ZovDBAccessorImpl::GetElement(std::uint32_t handle, XpSharedPtr<IZofDBElement>& element) {
  if (!connection_) return DbNotOpen;
  if (IsRootHandle(handle)) {
    const ZovDBRootFactory* factory = ZovDBFindRootFactory(handle);
    if (!factory) return XP_E_NOTIMPL;
    return ZovDBGuarded(ZovDBFailureMapping::Lookup, [&]() -> XpResult {
      element = (*factory)(*this, handles_, configuration_);
      return XP_S_OK;
    });
  }
  if (handle < ZofObjectHandleStocker::kFirstIssuedHandle || handle == kNoHandle) return DbInvalidArgument;
  const std::int64_t id = handles_.GetObjectIdForHandle(handle);
  if (id == ZofObjectHandleStocker::kUnknownObjectId) return DbInvalidArgument;
  return ZovDBGuarded(ZovDBFailureMapping::Lookup, [&]() -> XpResult {
    element = ElementOfObjectId(id);
    return XP_S_OK;
  });
}

XpResult ZovDBAccessorImpl::GetSearchView(std::uint32_t handle, const XpSharedPtr<IZofDBSearchInformation>& search,
                                          XpSharedPtr<IZofDBElement>& element) {
  if (handle >= ZofObjectHandleStocker::kFirstIssuedHandle) return XP_S_OK;
  // At least one of the two bits in 0x500 must be set in the search kind: 0x100 and 0x400 pass,
  // 0x200 does not.
  if ((handle != 256 && handle != 258) || !search || (search->GetSearchKind() & 0x500) == 0) return DbInvalidArgument;
  const ZovDBSearchViewFactory* factory = ZovDBFindSearchViewFactory();
  if (!factory) return XP_E_NOTIMPL;
  return ZovDBGuarded(ZovDBFailureMapping::Lookup, [&]() -> XpResult {
    element = (*factory)(*this, search, handles_);
    return XP_S_OK;
  });
}

// The element of the one source whose path matches; the text loses one trailing separator.
XpResult ZovDBAccessorImpl::ElementOfSourcePath(const char* sql, const XpString& path,
                                                XpSharedPtr<IZofDBElement>& element) {
  if (!connection_) return DbNotOpen;
  XpString text = path;
  XpPathRemoveTrailingSeparator(text);
  if (text.IsEmpty()) return DbInvalidArgument;
  return ZovDBGuarded(ZovDBFailureMapping::Lookup, [&]() -> XpResult {
    auto s = GetCachedStatement(sql);
    ZovDBBindText(s->Get(), 1, text);
    // The id is kept outside the block so that the cursor is closed before ElementOfObjectId runs.
    std::int64_t id;
    {
      ZovDBRowCursor rows(s);
      if (rows.IsEnd()) return DbObjectNotFound;
      id = rows.ColumnInt64(0);
      // Step returns true when a second row follows. An ambiguous match is an error, and no
      // element is picked from it.
      if (rows.Step()) return DbPathQueryFailed;
    }
    element = ElementOfObjectId(id);
    return XP_S_OK;
  });
}

XpResult ZovDBAccessorImpl::GetElementByPath(const XpString& path, XpSharedPtr<IZofDBElement>& element) {
  return ElementOfSourcePath("SELECT objectID FROM sources WHERE path == ?1", path, element);
}

XpResult ZovDBAccessorImpl::GetElementByPathPattern(const XpString& pattern, XpSharedPtr<IZofDBElement>& element) {
  // Callers escape wildcards in names with ZovDBEscapeLike.
  return ElementOfSourcePath("SELECT objectID FROM sources WHERE path LIKE ?1 ESCAPE '\\'", pattern, element);
}

XpResult ZovDBAccessorImpl::CountObjectsByType(std::uint32_t objectType, std::int32_t* count) {
  if (!connection_) return DbNotOpen;
  return ZovDBGuarded(ZovDBFailureMapping::Other, [&] {
    return Count(
        *this, "SELECT count(*) FROM objects WHERE objectType = ?1",
        [&](sqlite3_stmt* s) { BindInt(s, 1, static_cast<std::int32_t>(objectType)); }, count);
  });
}

XpResult ZovDBAccessorImpl::CountSourcesByPathSuffix(const XpString& suffix, std::int32_t* count) {
  if (!connection_) return DbNotOpen;
  return ZovDBGuarded(ZovDBFailureMapping::Other, [&] {
    // The suffix is text, not a pattern: its wildcards match only themselves.
    return Count(
        *this, "SELECT count(*) FROM sources WHERE path LIKE ?1 ESCAPE '\\'",
        [&](sqlite3_stmt* s) { ZovDBBindText(s, 1, XpString(u"%") + ZovDBEscapeLike(suffix)); }, count);
  });
}

// A playlist counts once however many entries it has, and only if at least one entry is an object
// with a music row: three songs and a photo give 1, two photos give 0.
XpResult ZovDBAccessorImpl::CountPlaylists(std::int32_t* count) {
  if (!connection_) return DbNotOpen;
  return ZovDBGuarded(ZovDBFailureMapping::Other, [&] {
    return Count(
        *this,
        "SELECT count(*) FROM (SELECT parentObjectID FROM music INNER JOIN playlistEntries ON objectID = "
        "childObjectID GROUP BY parentObjectID)",
        [](sqlite3_stmt*) {}, count);
  });
}

// Counts relation rows, not distinct objects: the child is a playlist as CountPlaylists finds it,
// and the parent has a source path that ends in .m3u. A playlist under two such parents therefore
// adds 2.
XpResult ZovDBAccessorImpl::CountPlaylistFolders(std::int32_t* count) {
  if (!connection_) return DbNotOpen;
  return ZovDBGuarded(ZovDBFailureMapping::Other, [&] {
    return Count(
        *this,
        "SELECT count(*) FROM objectRelations INNER JOIN sources ON sources.objectID = "
        "objectRelations.parentObjectID WHERE objectRelations.childObjectID IN (SELECT parentObjectID FROM "
        "music INNER JOIN playlistEntries ON objectID = childObjectID GROUP BY parentObjectID) AND "
        "sources.path LIKE '%.m3u'",
        [](sqlite3_stmt*) {}, count);
  });
}

// State shared by one walk of CollectObjects: seen stops a file from being taken twice, while
// handles keeps the order in which files were first met. caps is held by reference, so it must
// outlive the walk.
struct ZovDBAccessorImpl::Collector {
  const IZofCapabilityInformation& caps;
  IZofAborter* aborter;
  std::set<std::uint32_t> seen;
  std::vector<std::uint32_t> handles;
  std::int64_t totalSize = 0;
  bool Aborted() const { return aborter && aborter->IsAborted(); }
};

// Walks depth first: takes the element itself if it is a file, then calls itself for each child. A
// result other than XP_S_OK from any level ends the whole walk and reaches BuildObjectCollection.
XpResult ZovDBAccessorImpl::CollectObjects(Collector& collector, const XpSharedPtr<IZofDBElement>& element,
                                           bool topLevel) {
  if (collector.Aborted()) return XP_E_ABORT;
  // Elements that implement this interface are entered only when the caller asked for them by
  // handle; met as children, they are passed over with success.
  if (!topLevel && dynamic_cast<IZovDBEnumerationCanceller*>(element.Get())) return XP_S_OK;
  // Every file counts, not only songs, photos and videos: plain files and the files of save data
  // are collected too.
  if (IsFile(*element)) {
    const std::int64_t size = element->GetFileSystemInfo()->GetSize();
    const std::uint32_t handle = element->GetHandle();
    // insert reports whether the handle was new. A 5 MB file reached through both a folder and an
    // album adds one handle and 5 MB, not 10.
    if (collector.seen.insert(handle).second) {
      collector.handles.push_back(handle);
      collector.totalSize += size;
    }
  }
  std::int32_t count = 0;
  const XpResult counted = element->CountChildren(collector.caps, &count, nullptr);
  if (counted == XP_S_OK && count > 0) {
    ZofDBElementList children;
    const XpResult listed = element->EnumerateChildren(collector.caps, children, nullptr, {});
    if (listed != XP_S_OK) return listed;
    for (const auto& child : children) {
      if (collector.Aborted()) return XP_E_ABORT;
      const XpResult result = CollectObjects(collector, child, false);
      if (result != XP_S_OK) return result;
    }
  }
  return counted;
}

XpResult ZovDBAccessorImpl::BuildObjectCollection(const std::vector<std::uint32_t>& handles,
                                                  const IZofCapabilityInformation& caps,
                                                  XpSharedPtr<IZofDBObjectCollection>& collection,
                                                  IZofAborter* aborter) {
  if (!connection_) return DbNotOpen;
  Collector collector{caps, aborter, {}, {}, 0};
  bool incomplete = false;
  for (std::uint32_t handle : handles) {
    if (collector.Aborted()) return XP_E_ABORT;
    XpSharedPtr<IZofDBElement> element;
    // A handle that does not resolve does not stop the rest; it only changes the final result to
    // DbCollectionIncomplete, which still comes with a filled collection.
    if (GetElement(handle, element) != XP_S_OK || !element) {
      incomplete = true;
      continue;
    }
    const XpResult result = CollectObjects(collector, element, true);
    if (result != XP_S_OK) return result;
  }
  collection =
      XpSharedPtr<IZofDBObjectCollection>(new ZovDBObjectCollection(std::move(collector.handles), collector.totalSize));
  return incomplete ? DbCollectionIncomplete : XP_S_OK;
}

XpResult ZovDBAccessorImpl::FindDuplicates(std::int64_t size, const XpPath& path,
                                           XpSharedPtr<IZofDBObjectCollection>& collection) {
  if (!connection_) return DbNotOpen;
  // Names from disk may hold the wildcards and, on Linux, the escape character itself.
  XpString name = ZovDBEscapeLike(XpPathGetBaseName(path.GetString()));
  // The name is cut at the first bracket when a closing one follows with text in between: in
  // song(1) they stand at 4 and 6, so song remains. song() is kept whole, and so is a name that
  // starts with the bracket.
  const std::int32_t open = name.Find(u'(');
  if (open >= 1) {
    const std::int32_t close = name.Find(u')', open + 1);
    if (close > open + 1) name = name.Left(open);
  }
  // Any text may follow the name, so song also finds song(2) and songbook; the equal size required
  // by the query narrows that down.
  const XpString pattern = XpString(u"%/") + name + u"%" + ZovDBEscapeLike(XpPathGetExtension(path.GetString()));
  return ZovDBGuarded(ZovDBFailureMapping::Other, [&]() -> XpResult {
    auto s = GetCachedStatement("SELECT objectID FROM V_Sources WHERE size = ?1 AND path LIKE ?2 ESCAPE ?3");
    BindInt64(s->Get(), 1, size);
    ZovDBBindText(s->Get(), 2, pattern);
    ZovDBBindText(s->Get(), 3, u"\\");
    std::vector<std::uint32_t> found;
    for (ZovDBRowCursor rows(s); !rows.IsEnd(); rows.Step())
      found.push_back(handles_.GetHandleForObjectId(rows.ColumnInt64(0)));
    if (found.empty()) return DbObjectNotFound;
    collection = XpSharedPtr<IZofDBObjectCollection>(new ZovDBObjectCollection(std::move(found), 0));
    return XP_S_OK;
  });
}

XpResult ZovDBAccessorImpl::GetThumbnailInfo(const XpString& accountId, std::uint32_t handle,
                                             const IZofCapabilityInformation& caps,
                                             XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) {
  if (!connection_) return DbNotOpen;
  if (handle == kNoHandle) return DbInvalidArgument;
  return ZovDBGuarded(ZovDBFailureMapping::Other, [&]() -> XpResult {
    XpSharedPtr<IZofDBObject> object;
    // A virtual object's own extractor is tried first. If there is none or it fails, the stored
    // thumbnail row decides.
    if (ZovDBFindVirtualObject(handle, object)) {
      if (auto* extractor = dynamic_cast<IZovDBThumbnailExtractor*>(object.Get())) {
        if (extractor->ExtractThumbnail(accountId, caps, thumbnail) == XP_S_OK) return XP_S_OK;
      }
    }
    return ZovDBReadThumbnailInfo(*this, handles_.GetObjectIdForHandle(handle), thumbnail);
  });
}
