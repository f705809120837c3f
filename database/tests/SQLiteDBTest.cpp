/*
 * Exercises the SQLiteDB wrapper against real database files in temporary folders. The usual path
 * is a connection, Prepare on its handle, then a cursor, whose construction already runs the first
 * step; rows are read from the cursor and failures arrive as SQLiteException. The tests pin down
 * the codes and messages of those exceptions, value round trips, collations, how long a connection
 * lives with open statements, and waiting on another process's lock.
 */
#include "SQLiteDB.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "DatabaseTestUtil.h"

using namespace SQLiteDB;

namespace {

// Building the cursor runs the statement, so a failing step throws from here. Only that first step
// is taken: further rows are not read.
void Exec(SQLiteConnection& connection, const char* sql) {
  SQLiteCursor cursor(Prepare(connection.Handle().Get(), sql));
}

// Negates the byte order of the common prefix; when that is equal, the longer string sorts first.
// For "a" against "ab" in UTF-16 the lengths are 2 and 4 bytes, so the result is 4 - 2 = 2 and "a"
// comes after "ab".
int ReverseCompare(void*, int n1, const void* a, int n2, const void* b) {
  const int n = std::min(n1, n2);
  const int order = std::memcmp(a, b, static_cast<size_t>(n));
  if (order != 0) return -order;
  return n2 - n1;
}

}  // namespace

TEST(SQLiteDBTest, OpeningInAMissingFolderThrowsCodeFourteen) {
  TempFolder folder;
  const auto path = ToU16(folder.File("missing/sub/x.db").string());
  try {
    // SQLite creates a missing file but not missing folders, so the open fails with
    // SQLITE_CANTOPEN, which is 14.
    SQLiteConnection connection(path.c_str());
    FAIL() << "no exception";
  } catch (const SQLiteException& e) {
    EXPECT_EQ(14, e.Code());
    EXPECT_STREQ("Unable to open the database file", e.what());
  }
}

// Extended codes keep the primary code in their low byte: 2067 is 8 * 256 + 19, so it maps to 19.
// Code 27 is expected to count as unknown and become -1.
TEST(SQLiteDBTest, ResultTableMapsLowByteAndUnknownCodes) {
  struct Case {
    int code;
    int mapped;
    const char* text;
  } cases[] = {
      {0, 0, "Successful result"},
      {19, 19, "Abort due to constraint violation"},
      {2067, 19, "Abort due to constraint violation"},  // SQLITE_CONSTRAINT_UNIQUE
      {26, 26, "File opened that is not a database file"},
      {27, -1, "Undefined Error"},
      {100, 100, "sqlite_step() has another row ready"},
      {101, 101, "sqlite_step() has finished executing"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SQLiteException e(SQLiteRef<SQLiteHandleBase>(), cases[i].code);
    EXPECT_EQ(cases[i].mapped, e.Code()) << "case " << i;
    EXPECT_STREQ(cases[i].text, e.what()) << "case " << i;
  }
}

TEST(SQLiteDBTest, PrepareErrorsCarryCodeAndConnectionMessage) {
  TempFolder folder;
  SQLiteConnection connection(ToU16(folder.File("a.db").string()).c_str());
  try {
    Prepare(connection.Handle().Get(), "SELECT * FROM nowhere");
    FAIL() << "no exception";
  } catch (const SQLiteException& e) {
    EXPECT_EQ(1, e.Code());
    ASSERT_TRUE(e.Handle());
    EXPECT_NE(std::string::npos, e.Handle()->ErrorMessage().find("no such table"));
    EXPECT_EQ(0, e.Handle()->ExtendedErrorCode());
  }
  // A collation nobody registered fails to prepare; SQLite's own NOCASE works.
  try {
    Prepare(connection.Handle().Get(), "SELECT 'a' < 'B' COLLATE NOWHERE");
    FAIL() << "no exception";
  } catch (const SQLiteException& e) {
    EXPECT_EQ(1, e.Code());
  }
  // Plain byte order would give 0, since 'a' is 0x61 and 'B' is 0x42; the 1 shows that case was
  // folded.
  SQLiteCursor nocase(Prepare(connection.Handle().Get(), "SELECT 'a' < 'B' COLLATE NOCASE"));
  EXPECT_EQ(1, nocase.ColumnInt(0));
}

TEST(SQLiteDBTest, StepErrorsCarryAnAliasOfTheStatementConnection) {
  TempFolder folder;
  SQLiteConnection connection(ToU16(folder.File("a.db").string()).c_str());
  Exec(connection, "CREATE TABLE t(x TEXT UNIQUE)");
  Exec(connection, "INSERT INTO t VALUES ('a')");
  try {
    Exec(connection, "INSERT INTO t VALUES ('a')");
    FAIL() << "no exception";
  } catch (const SQLiteException& e) {
    EXPECT_EQ(19, e.Code());
    ASSERT_TRUE(e.Handle());
    // The failing statement's cursor is already gone here, yet the handle must still yield the
    // connection's message.
    EXPECT_NE(nullptr, dynamic_cast<SQLiteAliasHandle*>(e.Handle().Get()));
    EXPECT_EQ(-1, e.Handle()->ExtendedErrorCode());  // a constraint code, not an I/O code
    EXPECT_NE(std::string::npos, e.Handle()->ErrorMessage().find("UNIQUE"));
  }
}

TEST(SQLiteDBTest, CursorOverNoRowsIsEmptyAndStaysEmpty) {
  TempFolder folder;
  SQLiteConnection connection(ToU16(folder.File("a.db").string()).c_str());
  Exec(connection, "CREATE TABLE t(x)");
  SQLiteCursor cursor(Prepare(connection.Handle().Get(), "SELECT x FROM t"));
  EXPECT_TRUE(cursor.IsEnd());
  EXPECT_FALSE(cursor.Step());
  // SQL with only a comment compiles to no statement at all, and the cursor must treat that as
  // having no rows.
  SQLiteCursor blank(Prepare(connection.Handle().Get(), "  -- nothing"));
  EXPECT_TRUE(blank.IsEnd());
}

TEST(SQLiteDBTest, BindsAndColumnsRoundTrip) {
  TempFolder folder;
  SQLiteConnection connection(ToU16(folder.File("a.db").string()).c_str());
  Exec(connection, "CREATE TABLE t(i, j, s, b, n)");
  auto insert = Prepare(connection.Handle().Get(), "INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  const std::u16string text = u"G\u00e9n\u00e9rique \U0001F3B5";
  // The leading zero byte would cut the blob short if it were handled as a C string.
  const std::uint8_t key[] = {0x00, 0xFF, 0x10};
  BindInt(insert->Get(), 1, -7);
  BindInt64(insert->Get(), 2, 0x123456789ALL);
  BindText16(insert->Get(), 3, text.c_str());
  BindBlob(insert->Get(), 4, key, sizeof key);
  BindNull(insert->Get(), 5);
  SQLiteCursor run(insert);
  EXPECT_TRUE(run.IsEnd());
  EXPECT_THROW(BindInt(insert->Get(), 9, 1), SQLiteException);  // index out of range

  SQLiteCursor row(Prepare(connection.Handle().Get(), "SELECT i, j, s, b, n FROM t"));
  ASSERT_FALSE(row.IsEnd());
  EXPECT_EQ(-7, row.ColumnInt(0));
  EXPECT_EQ(0x123456789ALL, row.ColumnInt64(1));
  EXPECT_EQ(text, row.ColumnText16(2));
  EXPECT_EQ(std::vector<std::uint8_t>(key, key + 3), row.ColumnBlob(3));
  EXPECT_EQ(std::u16string(), row.ColumnText16(4));
  // SQLite's type codes: 1 integer, 3 text, 4 blob, 5 null. The columns have no declared type, so
  // values keep the type they were bound with. The null read as empty text above, so only its type
  // tells it apart.
  const int types[] = {1, 1, 3, 4, 5};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(types[c], ColumnType(row, c)) << "column " << c;
  EXPECT_FALSE(row.Step());
}

TEST(SQLiteDBTest, RegisteredCollationIsInstalledWhenAStatementNamesIt) {
  TempFolder folder;
  // The registry outlives the connection, so the entry is erased at the end to keep it from other
  // tests.
  auto entry = CollationRegistry().emplace(u"REVERSED", CollationEntry{SQLITE_UTF16, nullptr, ReverseCompare});
  {
    SQLiteConnection connection(ToU16(folder.File("a.db").string()).c_str());
    SQLiteCursor cursor(Prepare(connection.Handle().Get(), "SELECT 'a' < 'b' COLLATE REVERSED"));
    // With the order reversed 'a' is not less than 'b'; the default order would give 1.
    EXPECT_EQ(0, cursor.ColumnInt(0));
  }
  CollationRegistry().erase(entry);
}

TEST(SQLiteDBTest, LastReleaseClosesTheFileEvenWhileAStatementLives) {
  TempFolder folder;
  const auto file = folder.File("a.db");
  const auto wal = folder.File("a.db-wal");
  SQLiteStatementRef survivor;
  {
    SQLiteConnection connection(ToU16(file.string()).c_str());
    Exec(connection, "PRAGMA journal_mode = WAL");
    Exec(connection, "CREATE TABLE t(x)");
    Exec(connection, "INSERT INTO t VALUES (1)");
    survivor = Prepare(connection.Handle().Get(), "SELECT x FROM t");
    ASSERT_TRUE(std::filesystem::exists(wal));
  }
  // The connection waits for its last statement, which still works meanwhile.
  SQLiteCursor cursor(survivor);
  EXPECT_EQ(1, cursor.ColumnInt(0));
  EXPECT_TRUE(std::filesystem::exists(wal));
  // The cursor and survivor both hold the statement, so both must let go before the connection can
  // close.
  cursor = SQLiteCursor(SQLiteStatementRef());
  survivor.Reset();
  // A clean close checkpoints and removes the write-ahead log.
  EXPECT_FALSE(std::filesystem::exists(wal));
}

// A second program that holds the write lock for a moment (as a reader or a backup tool may)
// makes a write wait, not fail with "database is locked".
TEST(SQLiteDBTest, AWriteWaitsForAnotherProgramsLockInsteadOfFailing) {
  if (!HaveSqliteTool()) GTEST_SKIP() << "sqlite3 tool missing";
  TempFolder folder;
  const auto file = folder.File("a.db");
  const auto held = folder.File("held");
  SQLiteConnection connection(ToU16(file.string()).c_str());
  Exec(connection, "PRAGMA journal_mode = WAL");
  Exec(connection, "CREATE TABLE t(x)");
  // The tool takes the write lock, says so, keeps it for half a second, then commits its row.
  const std::string tool = "sqlite3 -batch '" + file.string() + "' 'BEGIN IMMEDIATE;' 'INSERT INTO t VALUES (1);' " +
                           "'.shell touch \"" + held.string() + "\"; sleep 0.5' 'COMMIT;' >/dev/null 2>&1 &";
  // The trailing & puts the tool in the background, so 0 means only that the shell started it; the
  // marker file shows when the lock is held.
  ASSERT_EQ(0, std::system(tool.c_str()));
  // Polls for about ten seconds at most, 1000 times 10 ms.
  for (int i = 0; i < 1000 && !std::filesystem::exists(held); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(held));
  // The tool normally still holds the lock at this point, so the insert has to wait for its
  // COMMIT.
  EXPECT_NO_THROW(Exec(connection, "INSERT INTO t VALUES (2)"));
  EXPECT_EQ("1\n2\n", RunSqliteTool(file, "SELECT x FROM t ORDER BY x"));
}
