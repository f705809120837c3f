#include "ZovDBStatementRoutines.h"

#include "ZovDBElementFactory.h"
#include "ZovDBVirtualViewId.h"

ZovDBRowCursor ZovDBExecute(IZovDBSQLiteConnection& connection, const char* sql) { return connection.ExecuteSql(sql); }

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
  const std::u16string text = cursor.ColumnText16(column);
  return XpString(text.data(), static_cast<std::int32_t>(text.size()));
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
