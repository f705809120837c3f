/*
 * Builds three kinds of element from database rows: a save-data folder with its metadata record, a
 * folder below it and a file below it. Each static Create reads one row by object id and returns a
 * finished element. The two folder types then answer for their children with a stored count and a
 * related-children query, while the file type reports none and refuses the listing. The child
 * queries work from the id and connection passed in, not from members, so they keep nothing
 * between calls.
 */
#include "ZovDBZrnSaveData.h"

#include <stdexcept>

#include "ZovDBObjectNotFoundException.h"
#include "ZovDBStatementRoutines.h"

// The title also goes to the base class, as an empty string when the record has none. The record
// is copied, so the caller may pass a local one, as Create does.
ZovDBZrnSaveData::ZovDBZrnSaveData(ZofObjectHandleStocker& handles, IZovDBSQLiteConnection& connection,
                                   std::int64_t objectId, const XpPath& path, std::int64_t size,
                                   const XpDateTime& dateCreated, const XpDateTime& dateLastModified,
                                   const ZofMetadataInfoSaveData& record)
    : ZovDBFileSystemObject(handles, connection, record.title.ValueOr(XpString()), objectId, path, size, dateCreated,
                            dateLastModified),
      record_(record) {}

XpSharedPtr<IZofDBElement> ZovDBZrnSaveData::Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                                    ZofObjectHandleStocker& handles) {
  // The reads below go by column position, so a column added or moved here shifts them: 0 to 4
  // feed the base class, 5 to 10 the record, which also takes the title from 0. strftime gives
  // texts such as 2010-05-03T12:00:00, without the trailing Z.
  ZovDBRowCursor row = ZovDBRunWithId(
      connection,
      "SELECT title, path, size, strftime('%Y-%m-%dT%H:%M:%S', dateCreated), strftime('%Y-%m-%dT%H:%M:%S', "
      "dateLastModified), detail, dirName, saveDataTitle, strftime('%Y-%m-%dT%H:%M:%S', dateUpdated), statusType, "
      "account FROM V_SaveData WHERE objectID = ?1",
      objectId);
  // Has to come before the column reads, since an ended cursor has no row to read.
  if (row.IsEnd()) throw ZovDBObjectNotFoundException(objectId);
  // The texts and the status are always present; NULL reads as empty text or 0.
  ZofMetadataInfoSaveData record;
  record.title = ZovDBReadTextColumn(row, 0);
  record.detail = ZovDBReadTextColumn(row, 5);
  record.dirName = ZovDBReadTextColumn(row, 6);
  record.saveDataTitle = ZovDBReadTextColumn(row, 7);
  record.dateUpdated = ZovDBReadDateColumn(row, 8);
  record.statusType = row.ColumnInt(9);
  record.account = ZovDBReadTextColumn(row, 10);
  // Columns 1 to 4 are read while the cursor still stands on the same row. The shared pointer
  // takes ownership of the new element.
  return XpSharedPtr<IZofDBElement>(
      new ZovDBZrnSaveData(handles, connection, objectId, XpPath(ZovDBReadTextColumn(row, 1), XP_PATH_KIND_DIRECTORY),
                           row.ColumnInt64(2), ZovDBReadDateColumn(row, 3), ZovDBReadDateColumn(row, 4), record));
}

std::int32_t ZovDBZrnSaveData::QueryChildCount(std::int64_t objectId, const IZofCapabilityInformation&,
                                               IZovDBSQLiteConnection& connection) {
  return ZovDBReadChildCount(connection, objectId);
}

// Sort codes and capabilities are ignored, so neither changes which rows come back or their order.
ZovDBRowCursor ZovDBZrnSaveData::QueryChildren(std::int64_t objectId, const IZofCapabilityInformation&,
                                               IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                                               const ZovDBSortCodes&) {
  rowsAreElements = false;
  return ZovDBQueryRelatedChildren(connection, objectId);
}

XpSharedPtr<IZofDBElement> ZovDBZrnSaveDataSubFolder::Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                                             ZofObjectHandleStocker& handles) {
  return ZovDBCreateFromSourceRow<ZovDBZrnSaveDataSubFolder>(connection, objectId, handles, XP_PATH_KIND_DIRECTORY);
}

std::int32_t ZovDBZrnSaveDataSubFolder::QueryChildCount(std::int64_t objectId, const IZofCapabilityInformation&,
                                                        IZovDBSQLiteConnection& connection) {
  return ZovDBReadChildCount(connection, objectId);
}

ZovDBRowCursor ZovDBZrnSaveDataSubFolder::QueryChildren(std::int64_t objectId, const IZofCapabilityInformation&,
                                                        IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                                                        const ZovDBSortCodes&) {
  rowsAreElements = false;
  return ZovDBQueryRelatedChildren(connection, objectId);
}

XpSharedPtr<IZofDBElement> ZovDBZrnSaveDataSubFile::Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                                           ZofObjectHandleStocker& handles) {
  // Differs from the subfolder's Create only in the element type and the path kind.
  return ZovDBCreateFromSourceRow<ZovDBZrnSaveDataSubFile>(connection, objectId, handles, XP_PATH_KIND_FILE);
}

std::int32_t ZovDBZrnSaveDataSubFile::QueryChildCount(std::int64_t, const IZofCapabilityInformation&,
                                                      IZovDBSQLiteConnection&) {
  return 0;
}

// Throws before rowsAreElements is set, so a caller has to go by the child count of 0 and not ask
// for rows.
ZovDBRowCursor ZovDBZrnSaveDataSubFile::QueryChildren(std::int64_t, const IZofCapabilityInformation&,
                                                      IZovDBSQLiteConnection&, bool&, const ZovDBSortCodes&) {
  throw std::logic_error("InvalidOperationException");
}
