#pragma once

#include <cstdint>

#include "SQLiteDB.h"

// The media database's connection as the element and view classes use it.
class IZovDBSQLiteConnection {
 public:
  virtual ~IZovDBSQLiteConnection() = default;
  // A statement ready to bind: a kept one (reset, bindings cleared) unless a cursor still holds
  // it, otherwise newly prepared.
  virtual SQLiteDB::SQLiteStatementRef GetCachedStatement(const char* sql) = 0;
  // Prepares and runs a statement once; the cursor stands on the first row.
  virtual ZovDBRowCursor ExecuteSql(const char* sql) = 0;
  virtual std::int64_t GetLastInsertRowId() = 0;

  ZovDBRowCursor PrepareStatement(const char* sql) { return ExecuteSql(sql); }
};
