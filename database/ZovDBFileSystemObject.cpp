/*
 * Supplies what elements backed by a file or folder share: reading an object's source row, its
 * stored child count and its related children. ZovDBFolder is built on these. Its Create goes
 * through ZovDBReadSourceRow, its count corrects the stored number, and its listing and the key
 * for that listing use the same statement text.
 */
#include "ZovDBFileSystemObject.h"

#include "ZovDBObjectNotFoundException.h"
#include "ZovDBStatementRoutines.h"

ZovDBFileSystemObject::ZovDBFileSystemObject(ZofObjectHandleStocker& handles, IZovDBSQLiteConnection& connection,
                                             const XpString& title, std::int64_t objectId, const XpPath& path,
                                             std::int64_t size, const XpDateTime& dateCreated,
                                             const XpDateTime& dateLastModified)
    : ZovDBAbstractElement(objectId, title, connection, handles),
      path_(path),
      size_(size),
      dateCreated_(dateCreated),
      dateLastModified_(dateLastModified) {}

// Returns the column as stored; any correction, such as the one folders need, is left to the
// caller.
std::int32_t ZovDBReadChildCount(IZovDBSQLiteConnection& connection, std::int64_t objectId) {
  ZovDBRowCursor row = ZovDBRunWithId(connection, "SELECT childCount FROM objects WHERE objectID = ?1", objectId);
  if (row.IsEnd()) throw ZovDBObjectNotFoundException(objectId);
  return row.ColumnInt(0);
}

namespace {

// Ends in ?1, so a suffix must not begin with a digit, which would be read as part of the
// parameter number.
constexpr const char* kRelatedChildren = "SELECT objectID, objectType FROM v_groupChildren WHERE parentObjectID == ?1";

}  // namespace

ZovDBRowCursor ZovDBQueryRelatedChildren(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                         const std::string& sqlSuffix) {
  // The joined string is a temporary that lives until the call returns, which covers the pointer
  // passed here.
  return ZovDBRunWithId(connection, (kRelatedChildren + sqlSuffix).c_str(), objectId);
}

// The row does not tell a file from a directory here, so the caller gives the path kind.
ZovDBSourceRow ZovDBReadSourceRow(IZovDBSQLiteConnection& connection, std::int64_t objectId, std::int32_t pathKind) {
  ZovDBRowCursor row = ZovDBRunWithId(
      connection,
      "SELECT title, path, size, strftime('%Y-%m-%dT%H:%M:%S', dateCreated), strftime('%Y-%m-%dT%H:%M:%S', "
      "dateLastModified) FROM V_Sources WHERE objectID = ?1",
      objectId);
  if (row.IsEnd()) throw ZovDBObjectNotFoundException(objectId);
  // The values follow the member order of ZovDBSourceRow as well as the column order of the
  // SELECT; change all three together.
  return {ZovDBReadTextColumn(row, 0), XpPath(ZovDBReadTextColumn(row, 1), pathKind), row.ColumnInt64(2),
          ZovDBReadDateColumn(row, 3), ZovDBReadDateColumn(row, 4)};
}

XpSharedPtr<IZofDBElement> ZovDBFolder::Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                               ZofObjectHandleStocker& handles) {
  return ZovDBCreateFromSourceRow<ZovDBFolder>(connection, objectId, handles, XP_PATH_KIND_DIRECTORY);
}

// Folders are stored with one extra count so that the relation trigger never deletes an empty one.
std::int32_t ZovDBFolder::QueryChildCount(std::int64_t objectId, const IZofCapabilityInformation&,
                                          IZovDBSQLiteConnection& connection) {
  // A stored 1 is thus an empty folder, and a stored 4 means three children. An object without a
  // row throws instead of counting as empty.
  return ZovDBReadChildCount(connection, objectId) - 1;
}

ZovDBRowCursor ZovDBFolder::QueryChildren(std::int64_t objectId, const IZofCapabilityInformation&,
                                          IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                                          const ZovDBSortCodes&) {
  // The rows carry only an id and a type, not enough to build an element from.
  rowsAreElements = false;
  // The sort codes are ignored and no ORDER BY is passed in, so the statement itself asks for no
  // order.
  return ZovDBQueryRelatedChildren(connection, objectId, Windowed(""));
}

// The statement holds ?1 in place of the id, so the id is appended to keep two folders from
// sharing a key: folder 42 ends in "?1 42". Capabilities and sort codes stay out because
// QueryChildren ignores them too.
std::string ZovDBFolder::KeptListingKey(const IZofCapabilityInformation&, const ZovDBSortCodes&) {
  // Kept ids rather than OFFSET: paging the whole folder then reads it once, not once a page.
  return std::string(kRelatedChildren) + " " + std::to_string(objectId_);
}
