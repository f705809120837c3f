#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "IZofDBAccessor.h"
#include "IZovDBSQLiteConnection.h"
#include "XpDateTime.h"
#include "XpMemoryFile.h"
#include "XpPath.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZofMetadataInfo.h"
#include "ZovDBObjectNotFoundException.h"

// Statement helpers shared by the accessor's operations.
ZovDBRowCursor ZovDBExecute(IZovDBSQLiteConnection& connection, const char* sql);
// Runs a cached statement with the object id bound to ?1.
ZovDBRowCursor ZovDBRunWithId(IZovDBSQLiteConnection& connection, const char* sql, std::int64_t objectId);
void ZovDBBindText(sqlite3_stmt* statement, int index, const XpString& text);
// The path's text without one trailing separator; std::invalid_argument when nothing is left.
void ZovDBBindPath(sqlite3_stmt* statement, int index, const XpString& path);
// The ids as a JSON array, for "objectID IN (SELECT value FROM json_each(?index))".
void ZovDBBindIds(sqlite3_stmt* statement, int index, const std::vector<std::int64_t>& ids);
// Visits the rows (column 0 the object id) of the ids (sorted, distinct) that a statement finds,
// its text made by sql from a condition on objectID with its parameters from ?1. Dense runs of ids
// are read as ranges of ids, the rest by a JSON array.
void ZovDBForRowsOfIds(IZovDBSQLiteConnection& connection, const std::vector<std::int64_t>& ids,
                       const std::function<std::string(const char* condition)>& sql,
                       const std::function<void(const ZovDBRowCursor& row)>& visit);
// What ZovDBForRowsOfIds costs, in rows walked in order: reading all rows of n objects costs about n.
std::size_t ZovDBCostOfRowsOfIds(const std::vector<std::int64_t>& ids);
// A key with no bytes stays unbound (NULL).
void ZovDBBindKey(sqlite3_stmt* statement, int index, const XpMemoryFile& key);
// The date text for julianday(); an invalid date-time stays unbound (NULL).
void ZovDBBindDate(sqlite3_stmt* statement, int index, const XpDateTime& date);
template <typename T>
void ZovDBBindOptional(sqlite3_stmt* statement, int index, const Nullable<T>& value);
XpString ZovDBReadTextColumn(const ZovDBRowCursor& cursor, int column);
// Column reads of the element rows: a NULL column leaves the value absent (a date invalid).
bool ZovDBColumnIsNull(const ZovDBRowCursor& cursor, int column);
Nullable<XpString> ZovDBReadOptionalText(const ZovDBRowCursor& cursor, int column);
Nullable<std::int32_t> ZovDBReadOptionalInt(const ZovDBRowCursor& cursor, int column);
Nullable<std::int64_t> ZovDBReadOptionalInt64(const ZovDBRowCursor& cursor, int column);
// A date column holds strftime('%Y-%m-%dT%H:%M:%S', date) or, read alike, the Julian day itself.
// A date text that does not parse throws std::invalid_argument("InvalidArgumentException").
XpDateTime ZovDBReadDateColumn(const ZovDBRowCursor& cursor, int column);
// The column as ZovDBReadDateColumn reads it, with the Julian day left unformatted where it is one:
// formatting the text costs more than the rest of a song's row.
std::string ZovDBDateColumn(const char* column);
// The bytes of a key column (sort or search key); NULL gives an empty key.
XpMemoryFile ZovDBReadKeyColumn(const ZovDBRowCursor& cursor, int column);
// The text with the LIKE wildcards and the escape character itself escaped by a backslash, for a
// pattern used with ESCAPE '\'.
XpString ZovDBEscapeLike(const XpString& text);
std::uint32_t ZovDBObjectTypeOfMetadata(const ZofMetadataInfo& metadata);

// How an operation turns exceptions into results.
enum class ZovDBFailureMapping {
  Write,         // inserts and updates: a constraint violation is an invalid argument
  Other,         // deletes, flags, counts
  Lookup,        // lookups by handle and path: std::runtime_error is an invalid argument
  SaveData,      // AddSaveData: invalid argument 0x8004, bad cast DbInvalidArgument
  DeleteByPath,  // DeleteObjectByPath: invalid argument 0x8004
};

template <typename Body>
XpResult ZovDBGuarded(ZovDBFailureMapping mapping, Body&& body) {
  try {
    return body();
  } catch (const SQLiteDB::SQLiteException& e) {
    const bool writes = mapping == ZovDBFailureMapping::Write || mapping == ZovDBFailureMapping::SaveData;
    return writes && e.Code() == SQLITE_CONSTRAINT ? DbInvalidArgument : DbSqlError;
  } catch (const ZovDBObjectNotFoundException&) {
    return DbObjectNotFound;
  } catch (const std::invalid_argument&) {
    return mapping == ZovDBFailureMapping::SaveData || mapping == ZovDBFailureMapping::DeleteByPath ? XP_E_INVALIDARG
                                                                                                    : DbInvalidArgument;
  } catch (const std::bad_cast&) {
    if (mapping != ZovDBFailureMapping::SaveData) throw;
    return DbInvalidArgument;
  } catch (const std::runtime_error&) {
    if (mapping != ZovDBFailureMapping::Lookup) throw;
    return DbInvalidArgument;
  }
}

// Runs a statement once: the first column of its first row as a 64-bit integer; false when there
// is no row.
template <typename Bind>
bool ZovDBQueryFirst(IZovDBSQLiteConnection& connection, const char* sql, Bind&& bind, std::int64_t* value) {
  auto statement = connection.GetCachedStatement(sql);
  bind(statement->Get());
  ZovDBRowCursor cursor(statement);
  if (cursor.IsEnd()) return false;
  *value = cursor.ColumnInt64(0);
  return true;
}

template <typename T>
void ZovDBBindOptional(sqlite3_stmt* statement, int index, const Nullable<T>& value) {
  if (!value.HasValue()) return;
  if constexpr (std::is_same_v<T, XpString>) {
    ZovDBBindText(statement, index, value.Value());
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    SQLiteDB::BindInt64(statement, index, value.Value());
  } else {
    SQLiteDB::BindInt(statement, index, static_cast<std::int32_t>(value.Value()));
  }
}

class IZofDBThumbnailInfo;
std::int64_t ZovDBGetObjectIdByPath(IZovDBSQLiteConnection& connection, const XpString& path);
XpResult ZovDBReadThumbnailInfo(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                XpSharedPtr<IZofDBThumbnailInfo>& thumbnail);
