#include "ZovDBAnswerCache.h"

#include <atomic>

namespace {

std::uint64_t g_openings = 0;
std::atomic<std::uint64_t> g_rollbacks{0};

void CountRollback(void*) { g_rollbacks.fetch_add(1, std::memory_order_relaxed); }

std::int64_t Pragma(IZovDBSQLiteConnection& connection, const char* sql, sqlite3** handle) {
  auto statement = connection.GetCachedStatement(sql);
  *handle = sqlite3_db_handle(statement->Get());
  return ZovDBRowCursor(statement).ColumnInt64(0);
}

}  // namespace

ZovDBDataStamp ZovDBCurrentDataStamp(IZovDBSQLiteConnection& connection) {
  ZovDBDataStamp stamp;
  stamp.opening = g_openings;
  stamp.rollbacks = g_rollbacks.load(std::memory_order_relaxed);
  stamp.dataVersion = Pragma(connection, "PRAGMA data_version", &stamp.connection);
  stamp.schemaVersion = Pragma(connection, "PRAGMA schema_version", &stamp.connection);
  stamp.changes = sqlite3_total_changes64(stamp.connection);
  return stamp;
}

void ZovDBNoteConnectionOpened(IZovDBSQLiteConnection& connection) {
  ++g_openings;
  sqlite3* handle = nullptr;
  Pragma(connection, "PRAGMA data_version", &handle);
  sqlite3_rollback_hook(handle, &CountRollback, nullptr);
}
