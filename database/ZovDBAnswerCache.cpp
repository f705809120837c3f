#include "ZovDBAnswerCache.h"

#include <atomic>
#include <deque>

namespace {

std::uint64_t g_openings = 0;
std::atomic<std::uint64_t> g_rollbacks{0};

void CountRollback(void*) { g_rollbacks.fetch_add(1, std::memory_order_relaxed); }

// The rows each connection wrote lately. A scan writes without end, so only the latest are kept:
// an answer older than those is read again.
constexpr std::size_t kRememberedRows = 4096;

struct WriteLog {
  std::uint64_t first = 0;  // the number of the oldest row kept
  std::uint64_t next = 0;
  std::deque<ZovDBWrittenRow> rows;
};

struct WriteLogs {
  std::mutex lock;
  std::map<sqlite3*, WriteLog> byConnection;
};

WriteLogs& Logs() {
  // Never destroyed: a connection closed at exit may still write.
  static auto* logs = new WriteLogs();
  return *logs;
}

void NoteWrittenRow(void* connection, int, const char*, const char* table, sqlite3_int64 rowid) {
  WriteLogs& logs = Logs();
  std::lock_guard<std::mutex> hold(logs.lock);
  WriteLog& log = logs.byConnection[static_cast<sqlite3*>(connection)];
  if (log.rows.size() == kRememberedRows) {
    log.rows.pop_front();
    ++log.first;
  }
  log.rows.push_back({table, rowid});
  ++log.next;
}

std::uint64_t LoggedRows(sqlite3* connection) {
  WriteLogs& logs = Logs();
  std::lock_guard<std::mutex> hold(logs.lock);
  auto found = logs.byConnection.find(connection);
  return found == logs.byConnection.end() ? 0 : found->second.next;
}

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
  {
    WriteLogs& logs = Logs();
    std::lock_guard<std::mutex> hold(logs.lock);
    logs.byConnection[handle] = WriteLog{};
  }
  sqlite3_update_hook(handle, &NoteWrittenRow, handle);
}

ZovDBWriteMark ZovDBCurrentWriteMark(IZovDBSQLiteConnection& connection) {
  ZovDBWriteMark mark;
  mark.stamp = ZovDBCurrentDataStamp(connection);
  mark.logged = LoggedRows(mark.stamp.connection);
  return mark;
}

bool ZovDBRowsWrittenSince(IZovDBSQLiteConnection& connection, const ZovDBWriteMark& mark,
                           std::vector<ZovDBWrittenRow>* rows) {
  rows->clear();
  const ZovDBWriteMark now = ZovDBCurrentWriteMark(connection);
  ZovDBDataStamp then = mark.stamp;
  then.changes = now.stamp.changes;
  if (!(then == now.stamp) || now.stamp.changes < mark.stamp.changes || now.logged < mark.logged) return false;
  // Every row the connection counts as changed came with a notice.
  if (static_cast<std::uint64_t>(now.stamp.changes - mark.stamp.changes) != now.logged - mark.logged) return false;
  WriteLogs& logs = Logs();
  std::lock_guard<std::mutex> hold(logs.lock);
  auto found = logs.byConnection.find(now.stamp.connection);
  if (found == logs.byConnection.end()) return now.logged == mark.logged;
  const WriteLog& log = found->second;
  if (mark.logged < log.first || now.logged > log.next) return false;
  rows->assign(log.rows.begin() + static_cast<std::ptrdiff_t>(mark.logged - log.first),
               log.rows.begin() + static_cast<std::ptrdiff_t>(now.logged - log.first));
  return true;
}
