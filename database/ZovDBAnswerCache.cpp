#include "ZovDBAnswerCache.h"

namespace {

std::uint64_t g_openings = 0;

std::int64_t Pragma(IZovDBSQLiteConnection& connection, const char* sql, sqlite3** handle) {
  auto statement = connection.GetCachedStatement(sql);
  *handle = sqlite3_db_handle(statement->Get());
  return ZovDBRowCursor(statement).ColumnInt64(0);
}

}  // namespace

ZovDBDataStamp ZovDBCurrentDataStamp(IZovDBSQLiteConnection& connection) {
  ZovDBDataStamp stamp;
  stamp.opening = g_openings;
  stamp.dataVersion = Pragma(connection, "PRAGMA data_version", &stamp.connection);
  stamp.schemaVersion = Pragma(connection, "PRAGMA schema_version", &stamp.connection);
  stamp.changes = sqlite3_total_changes64(stamp.connection);
  return stamp;
}

void ZovDBNoteConnectionOpened() { ++g_openings; }
