#include "ZovDBStatementRoutines.h"

#include "ZovDBElementFactory.h"
#include "ZovDBVirtualViewId.h"

ZovDBRowCursor ZovDBExecute(IZovDBSQLiteConnection& connection, const char* sql) { return connection.ExecuteSql(sql); }

ZovDBRowCursor ZovDBRunWithId(IZovDBSQLiteConnection& connection, const char* sql, std::int64_t objectId) {
  auto statement = connection.GetCachedStatement(sql);
  SQLiteDB::BindInt64(statement->Get(), 1, objectId);
  return ZovDBRowCursor(statement);
}

void ZovDBBindText(sqlite3_stmt* statement, int index, const XpString& text) {
  SQLiteDB::BindText16(statement, index, text.GetBuffer(), text.GetLength());
}

void ZovDBBindPath(sqlite3_stmt* statement, int index, const XpString& path) {
  XpString text = path;
  XpPathRemoveTrailingSeparator(text);
  if (text.IsEmpty()) throw std::invalid_argument("InvalidArgumentException");
  ZovDBBindText(statement, index, text);
}

void ZovDBBindKey(sqlite3_stmt* statement, int index, const XpMemoryFile& key) {
  const std::int64_t size = const_cast<XpMemoryFile&>(key).GetSize();
  if (!key.GetBuffer() || size <= 0) return;
  SQLiteDB::BindBlob(statement, index, key.GetBuffer(), size);
}

void ZovDBBindDate(sqlite3_stmt* statement, int index, const XpDateTime& date) {
  if (!date.IsValid()) return;
  ZovDBBindText(statement, index, ZovDBDateTimeToText(date));
}

XpString ZovDBReadTextColumn(const ZovDBRowCursor& cursor, int column) {
  const void* text = sqlite3_column_text16(cursor.Statement(), column);
  if (!text) return XpString(u"", 0);
  return XpString(static_cast<const char16_t*>(text), sqlite3_column_bytes16(cursor.Statement(), column) / 2);
}

bool ZovDBColumnIsNull(const ZovDBRowCursor& cursor, int column) {
  return cursor.ColumnType(column) == SQLITE_NULL;
}

Nullable<XpString> ZovDBReadOptionalText(const ZovDBRowCursor& cursor, int column) {
  if (ZovDBColumnIsNull(cursor, column)) return {};
  return ZovDBReadTextColumn(cursor, column);
}

Nullable<std::int32_t> ZovDBReadOptionalInt(const ZovDBRowCursor& cursor, int column) {
  if (ZovDBColumnIsNull(cursor, column)) return {};
  return cursor.ColumnInt(column);
}

Nullable<std::int64_t> ZovDBReadOptionalInt64(const ZovDBRowCursor& cursor, int column) {
  if (ZovDBColumnIsNull(cursor, column)) return {};
  return cursor.ColumnInt64(column);
}

XpDateTime ZovDBReadDateColumn(const ZovDBRowCursor& cursor, int column) {
  if (ZovDBColumnIsNull(cursor, column)) return XpDateTime();
  const unsigned char* text = sqlite3_column_text(cursor.Statement(), column);
  if (!text) return ZovDBDateTimeFromText(std::string_view());
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(cursor.Statement(), column));
  return ZovDBDateTimeFromText(std::string_view(reinterpret_cast<const char*>(text), size));
}

XpMemoryFile ZovDBReadKeyColumn(const ZovDBRowCursor& cursor, int column) {
  XpMemoryFile key;
  const std::vector<std::uint8_t> bytes = cursor.ColumnBlob(column);
  if (!bytes.empty()) {
    std::uint64_t written = 0;
    key.Write(bytes.data(), bytes.size(), &written);
  }
  return key;
}

XpString ZovDBEscapeLike(const XpString& text) {
  XpString escaped = text;
  escaped.Replace(u"\\", u"\\\\");
  escaped.Replace(u"_", u"\\_");
  escaped.Replace(u"%", u"\\%");
  return escaped;
}

std::uint32_t ZovDBObjectTypeOfMetadata(const ZofMetadataInfo& metadata) {
  switch (metadata.GetKind()) {
    case ZofMetadataKindMusic: return ZovDBTypeMusic;
    case ZofMetadataKindPhoto: return ZovDBTypePhoto;
    case ZofMetadataKindVideo: return ZovDBTypeVideo;
    case ZofMetadataKindPlaylist: return ZovDBTypePlaylist;
    case ZofMetadataKindSaveData: return ZovDBTypeSaveData;
    default: throw std::invalid_argument("InvalidArgumentException");
  }
}
