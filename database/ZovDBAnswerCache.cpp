#include "ZovDBAnswerCache.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

namespace {

std::uint64_t g_openings = 0;
std::atomic<std::uint64_t> g_rollbacks{0};
// Row updates are compared with the rows they replace only while some answer is watched.
std::atomic<int> g_watches{0};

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

// A bit for each column of a table; a column past the 63rd shares the last bit.
std::uint64_t ColumnBit(int column) { return std::uint64_t{1} << std::min(column, 63); }
constexpr std::uint64_t kEveryColumn = ~std::uint64_t{0};

// The columns the last row update of this thread changed, told by the notice SQLite gives just
// before it writes the row, and taken by the row notice that follows it.
struct RowUpdate {
  // Counts the notices, so a key taken for an update that was never written is not taken for a
  // later one.
  std::uint64_t serial = 0;
  bool pending = false;
  sqlite3* connection = nullptr;
  char table[16] = {};
  std::int64_t before = 0;
  std::int64_t after = 0;
  std::uint64_t changed = 0;
};
thread_local RowUpdate t_update;

bool SameValue(sqlite3_value* a, sqlite3_value* b) {
  const int type = sqlite3_value_type(a);
  if (type != sqlite3_value_type(b)) return false;
  switch (type) {
    case SQLITE_NULL: return true;
    case SQLITE_INTEGER: return sqlite3_value_int64(a) == sqlite3_value_int64(b);
    case SQLITE_FLOAT: {
      const double x = sqlite3_value_double(a), y = sqlite3_value_double(b);
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default: {
      const void* x = sqlite3_value_blob(a);
      const int xSize = sqlite3_value_bytes(a);
      const void* y = sqlite3_value_blob(b);
      const int ySize = sqlite3_value_bytes(b);
      return xSize == ySize && (xSize == 0 || std::memcmp(x, y, static_cast<std::size_t>(xSize)) == 0);
    }
  }
}

}  // namespace

struct ZovDBWriteWatch::State {
  sqlite3* connection = nullptr;
  // The stamp the watch started at, but for the change counter, which rows move.
  ZovDBDataStamp start;
  std::uint64_t notices = 0;
  std::size_t idLimit = 0;
  bool lost = false;
  // Whether the answer was read or last mended while a transaction was open.
  bool readInTransaction = false;
  std::vector<std::int64_t> ids;
  std::vector<std::string> tables;
  // The columns read of each table keyed by object; every column of every table when not told.
  bool everyColumn = true;
  std::vector<std::pair<std::string, std::uint64_t>> columns;
  // The key column when told, and the new keys of rows updated in it alone, in the order written.
  std::string keyTable;
  int keyColumn = -1;
  std::vector<ZovDBWrites::Key> keys;
  std::vector<char> keyBytes;
  // The new key of the row a pre-update notice was of, for the row notice that follows it.
  bool keyPending = false;
  std::uint64_t keyPendingSerial = 0;
  ZovDBWrites::Key pendingKey;

  std::uint64_t ColumnsOf(const char* table) const {
    if (everyColumn) return kEveryColumn;
    for (const auto& [name, mask] : columns) {
      if (sqlite3_stricmp(name.c_str(), table) == 0) return mask;
    }
    return 0;
  }
};

namespace {

void GiveUp(ZovDBWriteWatch::State& state) {
  state.lost = true;
  state.ids = {};
  state.tables = {};
  state.keys = {};
  state.keyBytes = {};
}

// Keys told cost no reading, only their memory: a small answer may be told of more of them than
// it holds rows.
std::size_t KeyLimit(const ZovDBWriteWatch::State& state) { return std::max<std::size_t>(2 * state.idLimit, 32768); }

// Leaves the last key written of each id, by id, and none of an id that must be read.
void SettleKeys(ZovDBWriteWatch::State& state) {
  // A statement writes rows in the order of their ids, so the keys mostly come sorted.
  const auto byId = [](const ZovDBWrites::Key& a, const ZovDBWrites::Key& b) { return a.id < b.id; };
  if (!std::is_sorted(state.keys.begin(), state.keys.end(), byId)) {
    std::stable_sort(state.keys.begin(), state.keys.end(), byId);
  }
  std::vector<ZovDBWrites::Key> last;
  last.reserve(state.keys.size());
  for (std::size_t i = 0; i < state.keys.size(); ++i) {
    if (i + 1 < state.keys.size() && state.keys[i + 1].id == state.keys[i].id) continue;
    if (std::binary_search(state.ids.begin(), state.ids.end(), state.keys[i].id)) continue;
    last.push_back(state.keys[i]);
  }
  state.keys.swap(last);
}

void NoteRowAboutToChange(void* connection, sqlite3* handle, int operation, const char*, const char* table,
                          sqlite3_int64 before, sqlite3_int64 after) {
  RowUpdate& update = t_update;
  ++update.serial;
  update.pending = false;
  if (operation != SQLITE_UPDATE || g_watches.load(std::memory_order_relaxed) == 0 || !KeyedByObject(table) ||
      std::strlen(table) >= sizeof update.table) {
    return;
  }
  std::uint64_t changed = 0;
  const int columns = sqlite3_preupdate_count(handle);
  for (int column = 0; column < columns; ++column) {
    sqlite3_value* old = nullptr;
    sqlite3_value* now = nullptr;
    if (sqlite3_preupdate_old(handle, column, &old) != SQLITE_OK ||
        sqlite3_preupdate_new(handle, column, &now) != SQLITE_OK) {
      changed = kEveryColumn;
      break;
    }
    if (!SameValue(old, now)) changed |= ColumnBit(column);
  }
  update.connection = static_cast<sqlite3*>(connection);
  std::strcpy(update.table, table);
  update.before = before;
  update.after = after;
  update.changed = changed;
  update.pending = true;
  if (changed == 0 || before != after) return;
  Watches& watches = AllWatches();
  std::lock_guard<std::mutex> hold(watches.lock);
  auto found = watches.byConnection.find(update.connection);
  if (found == watches.byConnection.end()) return;
  for (ZovDBWriteWatch::State* state : found->second) {
    state->keyPending = false;
    if (state->lost || state->keyColumn < 0 || state->keyColumn >= 63 ||
        sqlite3_stricmp(state->keyTable.c_str(), table) != 0 ||
        (changed & state->ColumnsOf(table)) != ColumnBit(state->keyColumn)) {
      continue;
    }
    sqlite3_value* key = nullptr;
    if (sqlite3_preupdate_new(handle, state->keyColumn, &key) != SQLITE_OK) continue;
    ZovDBWrites::Key& pending = state->pendingKey;
    pending.id = after;
    pending.present = sqlite3_value_type(key) != SQLITE_NULL;
    const auto* bytes = static_cast<const char*>(sqlite3_value_blob(key));
    pending.begin = state->keyBytes.size();
    pending.size = bytes ? static_cast<std::size_t>(sqlite3_value_bytes(key)) : 0;
    state->keyBytes.insert(state->keyBytes.end(), bytes, bytes + pending.size);
    state->keyPendingSerial = update.serial;
    state->keyPending = true;
  }
}

void NoteWrittenRow(void* connection, int operation, const char*, const char* table, sqlite3_int64 rowid) {
  // An update told of by its own pre-update notice tells what it changed; any other write may
  // have changed everything.
  std::uint64_t changed = kEveryColumn;
  std::int64_t before = rowid;
  RowUpdate& update = t_update;
  const bool told = operation == SQLITE_UPDATE && update.pending && update.connection == connection &&
                    update.after == rowid && sqlite3_stricmp(update.table, table) == 0;
  if (told) {
    changed = update.changed;
    before = update.before;
  }
  update.pending = false;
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
    const bool keyTold = told && state->keyPending && state->keyPendingSerial == update.serial;
    state->keyPending = false;
    if (before == rowid && (changed & state->ColumnsOf(table)) == 0) continue;
    if (keyTold) {
      state->keys.push_back(state->pendingKey);
      if (state->keys.size() > 2 * KeyLimit(*state)) {
        std::sort(state->ids.begin(), state->ids.end());
        state->ids.erase(std::unique(state->ids.begin(), state->ids.end()), state->ids.end());
        SettleKeys(*state);
        if (state->keys.size() > KeyLimit(*state)) GiveUp(*state);
      }
      continue;
    }
    // A row is often written more than once (its object row, then its own): repeats go at times.
    if (state->ids.empty() || state->ids.back() != rowid) state->ids.push_back(rowid);
    // A row moved to another id left its old one.
    if (before != rowid) state->ids.push_back(before);
    if (state->ids.size() > 2 * state->idLimit + 64) {
      std::sort(state->ids.begin(), state->ids.end());
      state->ids.erase(std::unique(state->ids.begin(), state->ids.end()), state->ids.end());
      if (state->ids.size() > state->idLimit) GiveUp(*state);
    }
  }
}

// Counts a rollback and hands each watch of the connection to `note`, under the watches' lock.
template <typename Note>
void NoteRollbackOf(void* connection, Note note) {
  g_rollbacks.fetch_add(1, std::memory_order_relaxed);
  Watches& watches = AllWatches();
  std::lock_guard<std::mutex> hold(watches.lock);
  auto found = watches.byConnection.find(static_cast<sqlite3*>(connection));
  if (found == watches.byConnection.end()) return;
  for (ZovDBWriteWatch::State* state : found->second) note(*state);
}

void NoteRollback(void* connection) {
  NoteRollbackOf(connection, [](ZovDBWriteWatch::State& state) { GiveUp(state); });
}

// Whether the statement's first word, past white space and comments, is ROLLBACK: of the
// transaction, or to a savepoint.
bool IsRollback(const char* sql) {
  const char* at = sql;
  while (at != nullptr && *at != '\0') {
    if (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r' || *at == '\f') {
      ++at;
    } else if (at[0] == '-' && at[1] == '-') {
      at = std::strchr(at, '\n');
    } else if (at[0] == '/' && at[1] == '*') {
      at = std::strstr(at + 2, "*/");
      if (at != nullptr) at += 2;
    } else {
      if (sqlite3_strnicmp(at, "ROLLBACK", 8) != 0) return false;
      const unsigned char next = static_cast<unsigned char>(at[8]);
      return !std::isalnum(next) && next != '_' && next < 0x80;
    }
  }
  return false;
}

// A rollback to a savepoint raises no row notice and no rollback hook. The rows it undoes came
// with notices, so a watch whose answer was read before the transaction has them read again; an
// answer read or mended inside the transaction may hold rows it undoes, and a key told may be one
// it undoes.
void NoteRollbackToSavepoint(void* connection) {
  NoteRollbackOf(connection, [](ZovDBWriteWatch::State& state) {
    if (state.lost) return;
    if (state.readInTransaction) {
      GiveUp(state);
      return;
    }
    for (const ZovDBWrites::Key& key : state.keys) state.ids.push_back(key.id);
    state.keys = {};
    state.keyBytes = {};
    state.keyPending = false;
    std::sort(state.ids.begin(), state.ids.end());
    state.ids.erase(std::unique(state.ids.begin(), state.ids.end()), state.ids.end());
    if (state.ids.size() > state.idLimit) GiveUp(state);
  });
}

// Every statement as it starts: a rollback, whatever way it comes (the program's own savepoints,
// a statement given as text), is told of here, before it undoes rows. A rollback of the whole
// transaction is then also told by the rollback hook.
int NoteStatement(unsigned, void* connection, void* statement, void* text) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  if (IsRollback(sql != nullptr ? sql : static_cast<const char*>(text))) NoteRollbackToSavepoint(connection);
  return 0;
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
  sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &NoteStatement, handle);
  sqlite3_update_hook(handle, &NoteWrittenRow, handle);
  sqlite3_preupdate_hook(handle, &NoteRowAboutToChange, handle);
}

namespace {

// The bits of the named columns, by table, and the table and place of the first; false when a
// name is not of a column.
bool ReadColumns(IZovDBSQLiteConnection& connection, const std::string& names,
                 std::vector<std::pair<std::string, std::uint64_t>>* columns, std::string* firstTable,
                 int* firstColumn) {
  auto statement =
      connection.GetCachedStatement("SELECT cid FROM pragma_table_info(?1) WHERE name = ?2 COLLATE NOCASE");
  for (std::size_t begin = names.find_first_not_of(' '); begin != std::string::npos;
       begin = names.find_first_not_of(' ', begin)) {
    const std::size_t end = std::min(names.find(' ', begin), names.size());
    const std::string name = names.substr(begin, end - begin);
    begin = end;
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos) return false;
    const std::string table = name.substr(0, dot);
    const std::string column = name.substr(dot + 1);
    sqlite3_reset(statement->Get());
    sqlite3_bind_text(statement->Get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement->Get(), 2, column.c_str(), -1, SQLITE_TRANSIENT);
    ZovDBRowCursor row(statement);
    if (row.IsEnd()) return false;
    const int place = static_cast<int>(row.ColumnInt64(0));
    if (columns->empty()) {
      *firstTable = table;
      *firstColumn = place;
    }
    const std::uint64_t bit = ColumnBit(place);
    auto known = std::find_if(columns->begin(), columns->end(), [&table](const auto& entry) {
      return sqlite3_stricmp(entry.first.c_str(), table.c_str()) == 0;
    });
    if (known == columns->end()) columns->emplace_back(table, bit);
    else known->second |= bit;
  }
  return true;
}

}  // namespace

bool ZovDBWrites::Wrote(const char* table) const {
  return std::any_of(tables.begin(), tables.end(),
                     [table](const std::string& written) { return sqlite3_stricmp(written.c_str(), table) == 0; });
}

ZovDBWriteWatch::ZovDBWriteWatch(IZovDBSQLiteConnection& connection, std::size_t idLimit, const char* columns,
                                 bool firstIsKey)
    : state_(std::make_shared<State>()) {
  state_->start = ZovDBCurrentDataStamp(connection);
  state_->connection = state_->start.connection;
  state_->readInTransaction = !sqlite3_get_autocommit(state_->connection);
  state_->idLimit = idLimit;
  if (columns != nullptr) {
    std::string keyTable;
    int keyColumn = -1;
    state_->everyColumn = !ReadColumns(connection, columns, &state_->columns, &keyTable, &keyColumn);
    if (!state_->everyColumn && firstIsKey) {
      state_->keyTable = keyTable;
      state_->keyColumn = keyColumn;
    }
  }
  g_watches.fetch_add(1, std::memory_order_relaxed);
  Watches& watches = AllWatches();
  std::lock_guard<std::mutex> hold(watches.lock);
  watches.byConnection[state_->connection].push_back(state_.get());
}

ZovDBWriteWatch::~ZovDBWriteWatch() {
  g_watches.fetch_sub(1, std::memory_order_relaxed);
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
  writes->keys.clear();
  writes->keyBytes.clear();
  const ZovDBDataStamp now = ZovDBCurrentDataStamp(connection);
  Watches& watches = AllWatches();
  std::lock_guard<std::mutex> hold(watches.lock);
  State& state = *state_;
  if (now.connection != state.connection) return false;
  ZovDBDataStamp then = state.start;
  then.changes = now.changes;
  // The rollbacks of this connection reach the watch itself, and another's undo nothing here.
  then.rollbacks = now.rollbacks;
  // Every row the connection counts as changed came with a notice.
  bool known = !state.lost && then == now && now.changes >= state.start.changes &&
               static_cast<std::uint64_t>(now.changes - state.start.changes) == state.notices;
  std::sort(state.ids.begin(), state.ids.end());
  state.ids.erase(std::unique(state.ids.begin(), state.ids.end()), state.ids.end());
  SettleKeys(state);
  known = known && state.ids.size() <= state.idLimit && state.keys.size() <= KeyLimit(state);
  if (known) {
    writes->ids.swap(state.ids);
    writes->tables.swap(state.tables);
    writes->keys.swap(state.keys);
    writes->keyBytes.swap(state.keyBytes);
  }
  state.start = now;
  state.notices = 0;
  state.lost = false;
  state.readInTransaction = !sqlite3_get_autocommit(now.connection);
  state.ids.clear();
  state.tables.clear();
  state.keys.clear();
  state.keyBytes.clear();
  state.keyPending = false;
  return known;
}

void ZovDBWriteWatch::SetIdLimit(std::size_t idLimit) {
  Watches& watches = AllWatches();
  std::lock_guard<std::mutex> hold(watches.lock);
  state_->idLimit = idLimit;
}
