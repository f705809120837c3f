#include "ZovDBAnswerCache.h"

#include <algorithm>
#include <atomic>

namespace {

std::uint64_t g_openings = 0;
std::atomic<std::uint64_t> g_rollbacks{0};

// The watches of each connection; the row notices of a connection go to all of them.
struct Watches {
  std::mutex lock;
  std::map<sqlite3*, std::vector<ZovDBWriteWatch::State*>> byConnection;
};

Watches& AllWatches() {
  // Never destroyed: a connection closed at exit may still write.
  static auto* watches = new Watches();
  return *watches;
}

// Tables whose row id is an object's id, so a row written there is one object's row.
bool KeyedByObject(const char* table) {
  for (const char* keyed : {"objects", "sources", "music", "photos", "videos", "saveData"}) {
    if (sqlite3_stricmp(table, keyed) == 0) return true;
  }
  return false;
}

std::int64_t Pragma(IZovDBSQLiteConnection& connection, const char* sql, sqlite3** handle) {
  auto statement = connection.GetCachedStatement(sql);
  *handle = sqlite3_db_handle(statement->Get());
  return ZovDBRowCursor(statement).ColumnInt64(0);
}

}  // namespace

struct ZovDBWriteWatch::State {
  sqlite3* connection = nullptr;
  // The stamp the watch started at, but for the change counter, which rows move.
  ZovDBDataStamp start;
  std::uint64_t notices = 0;
  std::size_t idLimit = 0;
  bool lost = false;
  std::vector<std::int64_t> ids;
  std::vector<std::string> tables;
};

namespace {

void GiveUp(ZovDBWriteWatch::State& state) {
  state.lost = true;
  state.ids = {};
  state.tables = {};
}

void NoteWrittenRow(void* connection, int, const char*, const char* table, sqlite3_int64 rowid) {
  Watches& watches = AllWatches();
  std::lock_guard<std::mutex> hold(watches.lock);
  auto found = watches.byConnection.find(static_cast<sqlite3*>(connection));
  if (found == watches.byConnection.end()) return;
  const bool keyed = KeyedByObject(table);
  for (ZovDBWriteWatch::State* state : found->second) {
    ++state->notices;
    if (state->lost) continue;
    if (!keyed) {
      if (std::find(state->tables.begin(), state->tables.end(), table) == state->tables.end()) {
        state->tables.emplace_back(table);
      }
      continue;
    }
    // A row is often written more than once (its object row, then its own): repeats go at times.
    if (state->ids.empty() || state->ids.back() != rowid) state->ids.push_back(rowid);
    if (state->ids.size() > 2 * state->idLimit + 64) {
      std::sort(state->ids.begin(), state->ids.end());
      state->ids.erase(std::unique(state->ids.begin(), state->ids.end()), state->ids.end());
      if (state->ids.size() > state->idLimit) GiveUp(*state);
    }
  }
}

void NoteRollback(void* connection) {
  g_rollbacks.fetch_add(1, std::memory_order_relaxed);
  Watches& watches = AllWatches();
  std::lock_guard<std::mutex> hold(watches.lock);
  auto found = watches.byConnection.find(static_cast<sqlite3*>(connection));
  if (found == watches.byConnection.end()) return;
  for (ZovDBWriteWatch::State* state : found->second) GiveUp(*state);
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
  {
    // Watches of a connection closed before at the same address saw none of this one's writes.
    Watches& watches = AllWatches();
    std::lock_guard<std::mutex> hold(watches.lock);
    auto found = watches.byConnection.find(handle);
    if (found != watches.byConnection.end()) {
      for (ZovDBWriteWatch::State* state : found->second) GiveUp(*state);
    }
  }
  sqlite3_rollback_hook(handle, &NoteRollback, handle);
  sqlite3_update_hook(handle, &NoteWrittenRow, handle);
}

bool ZovDBWrites::Wrote(const char* table) const {
  return std::any_of(tables.begin(), tables.end(),
                     [table](const std::string& written) { return sqlite3_stricmp(written.c_str(), table) == 0; });
}

ZovDBWriteWatch::ZovDBWriteWatch(IZovDBSQLiteConnection& connection, std::size_t idLimit)
    : state_(std::make_shared<State>()) {
  state_->start = ZovDBCurrentDataStamp(connection);
  state_->connection = state_->start.connection;
  state_->idLimit = idLimit;
  Watches& watches = AllWatches();
  std::lock_guard<std::mutex> hold(watches.lock);
  watches.byConnection[state_->connection].push_back(state_.get());
}

ZovDBWriteWatch::~ZovDBWriteWatch() {
  Watches& watches = AllWatches();
  std::lock_guard<std::mutex> hold(watches.lock);
  auto found = watches.byConnection.find(state_->connection);
  if (found == watches.byConnection.end()) return;
  std::vector<State*>& states = found->second;
  states.erase(std::remove(states.begin(), states.end(), state_.get()), states.end());
  if (states.empty()) watches.byConnection.erase(found);
}

bool ZovDBWriteWatch::Take(IZovDBSQLiteConnection& connection, ZovDBWrites* writes) {
  writes->ids.clear();
  writes->tables.clear();
  const ZovDBDataStamp now = ZovDBCurrentDataStamp(connection);
  Watches& watches = AllWatches();
  std::lock_guard<std::mutex> hold(watches.lock);
  State& state = *state_;
  if (now.connection != state.connection) return false;
  ZovDBDataStamp then = state.start;
  then.changes = now.changes;
  // Every row the connection counts as changed came with a notice.
  bool known = !state.lost && then == now && now.changes >= state.start.changes &&
               static_cast<std::uint64_t>(now.changes - state.start.changes) == state.notices;
  std::sort(state.ids.begin(), state.ids.end());
  state.ids.erase(std::unique(state.ids.begin(), state.ids.end()), state.ids.end());
  known = known && state.ids.size() <= state.idLimit;
  if (known) {
    writes->ids.swap(state.ids);
    writes->tables.swap(state.tables);
  }
  state.start = now;
  state.notices = 0;
  state.lost = false;
  state.ids.clear();
  state.tables.clear();
  return known;
}
