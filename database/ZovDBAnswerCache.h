#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "IZovDBSQLiteConnection.h"

// What the database looks like now: the connection, how often connections were opened and
// transactions rolled back, and its change, data and schema counters. Equal stamps mean no row or
// table changed in between, through this connection or another one.
struct ZovDBDataStamp {
  sqlite3* connection = nullptr;
  std::uint64_t opening = 0;
  // The change counter only grows: a rollback (also to a savepoint) undoes rows without moving it.
  std::uint64_t rollbacks = 0;
  std::int64_t changes = -1;
  std::int64_t dataVersion = -1;
  std::int64_t schemaVersion = -1;
  // How often an accessor gave its object handles out anew (IZofDBAccessor::GetDataStamp).
  std::uint64_t handleResets = 0;
  bool operator==(const ZovDBDataStamp&) const = default;
};
ZovDBDataStamp ZovDBCurrentDataStamp(IZovDBSQLiteConnection& connection);
// Called for every connection opened, so nothing kept for an earlier one is taken for its own,
// and nothing kept inside a transaction or a savepoint outlives its rollback.
void ZovDBNoteConnectionOpened(IZovDBSQLiteConnection& connection);

// What a connection of this process wrote while a kept answer was watching: the ids of the objects
// whose own rows were written (in the tables whose row id is the object id: objects, sources,
// music, photos, videos, saveData), and the names of the other tables written.
struct ZovDBWrites {
  std::vector<std::int64_t> ids;  // sorted, distinct
  std::vector<std::string> tables;
  // For a watch told its answer's key column: objects whose rows were only updated in that column,
  // with the key they have now (absent when NULL; its bytes lie in keyBytes), by id; none of them
  // is in ids.
  struct Key {
    std::int64_t id = 0;
    bool present = false;
    std::size_t begin = 0;
    std::size_t size = 0;
  };
  std::vector<Key> keys;
  std::vector<char> keyBytes;
  bool Wrote(const char* table) const;
};

// Follows the writes of a connection for a kept answer, so the answer can be mended from the rows
// written instead of being read again. Gives up on more than idLimit ids (reading the answer again
// is cheaper then), and on changes no row notice tells of: another connection's commit, a rollback
// (to a savepoint, of an answer read or mended inside the transaction; the rows it undoes are
// otherwise read again), a schema change, a connection opened again, rows changed at once (a
// whole table emptied).
// A row rewritten with the values it had is no write: a scan registers most files again unchanged.
class ZovDBWriteWatch {
 public:
  // Watches the connection's writes from now on. columns, when given, names every column the
  // answer reads of the tables keyed by object, as "table.column" separated by spaces: a row
  // updated in none of them (or of another such table) leaves the answer as it was. With
  // firstIsKey, the first of them is the answer's key: a row updated in it alone is told of with
  // its new key, which spares reading it.
  ZovDBWriteWatch(IZovDBSQLiteConnection& connection, std::size_t idLimit, const char* columns = nullptr,
                  bool firstIsKey = false);
  ~ZovDBWriteWatch();
  ZovDBWriteWatch(const ZovDBWriteWatch&) = delete;
  ZovDBWriteWatch& operator=(const ZovDBWriteWatch&) = delete;

  // What was written since the watch started or was last taken, and goes on watching from now.
  // False when that cannot be told (given up, or another connection than the one watched).
  bool Take(IZovDBSQLiteConnection& connection, ZovDBWrites* writes);
  // A watch starts before its answer is read, so that nothing committed while it is read goes
  // unseen; the answer's length, known once read, sets the ids past which the watch gives up.
  void SetIdLimit(std::size_t idLimit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Answers of costly reads (counts, bucket keys, listed ids), kept until the database changes; a
// changed database drops every kept answer. The reads run on the connection's thread; the lock
// only guards the kept answers.
template <typename Value>
class ZovDBAnswerCache {
 public:
  // The answer kept for the key, else read's, kept for the next time.
  template <typename Read>
  Value Get(IZovDBSQLiteConnection& connection, const std::string& key, Read&& read) {
    const ZovDBDataStamp now = ZovDBCurrentDataStamp(connection);
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!(now == stamp_)) {
        answers_.clear();
        stamp_ = now;
      }
      auto found = answers_.find(key);
      if (found != answers_.end()) return found->second;
    }
    Value value = read();
    std::lock_guard<std::mutex> hold(lock_);
    if (now == stamp_) answers_.emplace(key, value);
    return value;
  }

  // The answer kept for the key while the database is unchanged, else an empty value; reads nothing.
  Value Peek(IZovDBSQLiteConnection& connection, const std::string& key) {
    const ZovDBDataStamp now = ZovDBCurrentDataStamp(connection);
    std::lock_guard<std::mutex> hold(lock_);
    if (!(now == stamp_)) return Value();
    auto found = answers_.find(key);
    return found != answers_.end() ? found->second : Value();
  }

  // Forgets every answer kept: the next Get reads again.
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    answers_.clear();
  }

  // Calls visit with every answer kept now.
  template <typename Visit>
  void ForEachKept(Visit&& visit) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [key, value] : answers_) visit(value);
  }

 private:
  std::mutex lock_;
  ZovDBDataStamp stamp_;
  std::map<std::string, Value> answers_;
};
