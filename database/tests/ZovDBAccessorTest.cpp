/*
 * Tests the life of a database connection: creating and reopening files, refused opens,
 * transactions, use from other threads and a process killed while writing. The OpenTest cases work
 * through the fixture's accessor and often look at the file from outside with the sqlite3 tool.
 * The later tests build a ZovDBAccessorImpl themselves, because they need the element factory and
 * the statement cache beneath the accessor. All of them run on real files, since write-ahead
 * logging, locking and recovery are part of what is checked.
 */
#include "ZovDBAccessorZovDB.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "DatabaseTestFixture.h"
#include "IZofDBAccessor.h"
#include "TestElements.h"
#include "ZovDBConnectionKeeper.h"
#include "ZovDBObjectNotFoundException.h"
#include "ZovDBSchema.h"
#include "ZovDBVirtualViewId.h"

namespace {

class OpenTest : public AccessorTest {};

// Drops carriage returns, so that a schema text with CR LF line ends compares equal to one with LF
// alone. SQLite keeps the text of CREATE statements as written, line ends included.
std::string Normalized(std::string text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

}  // namespace

TEST_F(OpenTest, NewFileGetsVersionLanguageWriteAheadLogAndFirstId260) {
  ASSERT_TRUE(HaveSqliteTool()) << "the sqlite3 tool is needed";
  // 0x780C96F8 is 2014091000 in decimal, the number the tool prints for user_version below.
  EXPECT_EQ(0x780C96F8, ZovDBSchemaVersion);
  EXPECT_EQ(IdOf(AddRootFolder(u"/m/a")), 260);
  accessor_->Close();
  EXPECT_EQ("2014091000\n", Sql("PRAGMA user_version"));
  EXPECT_EQ("1033\n", Sql("SELECT langID FROM settings"));
  EXPECT_EQ("wal\n", Sql("PRAGMA journal_mode"));
  // SQLite stores the largest id used so far in this table, so after the one insert above it reads
  // 260 and the next object would get 261.
  EXPECT_EQ("objects|260\n", Sql("SELECT * FROM sqlite_sequence"));
}

TEST_F(OpenTest, StoredSchemaMatchesTheSchemaTextWhenDumpedByTheSqliteTool) {
  ASSERT_TRUE(HaveSqliteTool()) << "the sqlite3 tool is needed";
  accessor_->Close();
  const auto reference = folder_.File("reference.db");
  const std::string script = std::string(QLN_SOURCE_DIR) + "/database/tests/data/schema.sql";
  // The reference is built by SQLite from the schema script, so both sides of the comparison are
  // dumps made by the same tool. An empty answer means that the script ran without an error
  // message.
  ASSERT_EQ("", RunSqliteTool(reference, ".read '" + script + "'"));
  const std::string expected = Normalized(RunSqliteTool(reference, ".schema"));
  EXPECT_NE(std::string::npos, expected.find("CREATE TRIGGER trg_on_music_deleted"));
  EXPECT_EQ(expected, Normalized(Sql(".schema")));
}

TEST_F(OpenTest, ReopenChecksVersionAndLanguage) {
  ASSERT_TRUE(HaveSqliteTool()) << "the sqlite3 tool is needed";
  const XpPath path = DbPath();
  accessor_->Close();
  // Starts as true, so the check below shows that opening an existing file really writes false.
  bool created = true;
  EXPECT_EQ(XP_S_OK, accessor_->Open(path, 1033, &created));
  EXPECT_FALSE(created);
  accessor_->Close();

  // The file was made with language 1033. No other connection is open at this point, so the
  // refusal leaves the accessor closed; the next test shows the case where one is open.
  EXPECT_EQ(DbLanguageMismatch, accessor_->Open(path, 1041, &created));
  EXPECT_FALSE(accessor_->IsOpen());
  EXPECT_EQ(XP_S_OK, accessor_->OpenWithoutLanguageCheck(path, 1041, &created));
  accessor_->Close();

  // Without the settings row there is no language to compare, which the checked open reports as an
  // SQL error. The open without the check does not depend on that row.
  Sql("DELETE FROM settings");
  EXPECT_EQ(DbSqlError, accessor_->Open(path, 1033, &created));
  EXPECT_EQ(XP_S_OK, accessor_->OpenWithoutLanguageCheck(path, 1033, &created));
  accessor_->Close();

  // The schema version is compared by both ways of opening; leaving out the language check does
  // not leave out this one.
  Sql("PRAGMA user_version = 5");
  EXPECT_EQ(DbSchemaVersionMismatch, accessor_->Open(path, 1033, &created));
  EXPECT_EQ(DbSchemaVersionMismatch, accessor_->OpenWithoutLanguageCheck(path, 1033, &created));
}

TEST_F(OpenTest, FailedOpensKeepThePreviousConnection) {
  const auto other = folder_.File("other.db");
  {
    // The inner scope ends this accessor before the cases use its file. It stores language 1041,
    // so the last case, which asks for 1033, finds a valid database in the wrong language.
    ZovDBAccessorZovDB second(configuration_, handles_);
    bool created = false;
    ASSERT_EQ(XP_S_OK, second.Open(XpPath(XpStringFromUtf8StdString(other.string()), 0), 1041, &created));
  }
  struct Case {
    XpPath path;
    std::uint32_t language;
    XpResult expected;
  } cases[] = {
      {XpPath(XpStringFromUtf8StdString(folder_.Path().string()), XP_PATH_KIND_DIRECTORY), 1033, DbInvalidArgument},
      {XpPath(XpStringFromUtf8StdString(folder_.File("no/such/dir/x.db").string()), 0), 1033, DbCreateSchemaFailed},
      {XpPath(XpStringFromUtf8StdString(other.string()), 0), 1033, DbLanguageMismatch},
  };
  // This object exists in the first database alone. Reading its flags after each failed open shows
  // that the accessor still serves the old connection, not merely that some connection is open.
  const std::uint32_t before = AddRootFolder(u"/m/kept");
  for (size_t i = 0; i < std::size(cases); ++i) {
    bool created = true;
    EXPECT_EQ(cases[i].expected, accessor_->Open(cases[i].path, cases[i].language, &created)) << "case " << i;
    EXPECT_FALSE(created) << "case " << i;
    std::uint32_t flags = 1;
    EXPECT_EQ(XP_S_OK, accessor_->GetFlags(before, &flags)) << "case " << i;
  }
  // A file that is not a database is refused as well.
  const auto junk = folder_.File("junk.db");
  FILE* f = std::fopen(junk.c_str(), "wb");
  std::fputs("this is not a database file, but it is long enough to have a header of its own......", f);
  std::fclose(f);
  bool created = false;
  EXPECT_EQ(DbCreateSchemaFailed, accessor_->Open(XpPath(XpStringFromUtf8StdString(junk.string()), 0), 1033, &created));
  EXPECT_TRUE(accessor_->IsOpen());
}

TEST_F(OpenTest, TransactionsCommitRollBackAndReportTheirFailures) {
  ASSERT_EQ(XP_S_OK, accessor_->BeginTransaction());
  const std::uint32_t dropped = AddRootFolder(u"/m/dropped");
  ASSERT_EQ(XP_S_OK, accessor_->RollbackTransaction());
  std::uint32_t flags;
  EXPECT_EQ(DbObjectNotFound, accessor_->GetFlags(dropped, &flags));

  ASSERT_EQ(XP_S_OK, accessor_->BeginTransaction());
  // SQLite does not nest BEGIN. The refused call leaves the first transaction open, as the insert
  // and the commit that follow show.
  EXPECT_EQ(DbBeginFailed, accessor_->BeginTransaction());
  const std::uint32_t kept = AddRootFolder(u"/m/kept");
  ASSERT_EQ(XP_S_OK, accessor_->CommitTransaction());
  EXPECT_EQ(XP_S_OK, accessor_->GetFlags(kept, &flags));
  // The commit above ended the transaction, so neither a second commit nor a rollback has anything
  // to end.
  EXPECT_EQ(DbCommitFailed, accessor_->CommitTransaction());
  EXPECT_EQ(DbRollbackFailed, accessor_->RollbackTransaction());

  accessor_->Close();
  EXPECT_FALSE(accessor_->IsOpen());
  EXPECT_EQ(DbNotOpen, accessor_->BeginTransaction());
  EXPECT_EQ(DbNotOpen, accessor_->GetFlags(kept, &flags));
}

TEST_F(OpenTest, AFolderInsertThatFailsInsideATransactionLeavesNoneOfItsRows) {
  ASSERT_TRUE(HaveSqliteTool()) << "the sqlite3 tool is needed";
  const std::uint32_t root = AddRootFolder(u"/m/root");
  // Made and deleted again to get a handle whose object is gone, which serves as the missing
  // parent further down.
  const std::uint32_t gone = AddSubFolder(root, u"/m/root/gone");
  ASSERT_EQ(XP_S_OK, accessor_->DeleteObject(gone));
  ASSERT_EQ("1\n1\n", Sql("SELECT count(*) FROM objects; SELECT count(*) FROM sources"));
  ASSERT_EQ(XP_S_OK, accessor_->BeginTransaction());
  // Written before the two failures, in the same transaction. It must survive the commit, which
  // shows that a failed insert undoes its own rows and not the caller's.
  const std::uint32_t kept = AddSubFolder(root, u"/m/root/kept");
  std::uint32_t handle = 0;
  // The path is taken: the source row fails after the object row was written.
  EXPECT_EQ(DbInvalidArgument, accessor_->AddFolder(u"root", Key("f"), Key("f"),
                                                    XpPath(u"/m/root", XP_PATH_KIND_DIRECTORY), Date(), &handle));
  // The parent is gone: the relation fails after the object and source rows were written.
  EXPECT_EQ(DbInvalidArgument,
            accessor_->AddObjectUnderParent(gone, u"x", Key("x"), Key("x"),
                                            XpPath(u"/m/root/x", XP_PATH_KIND_DIRECTORY), Date(), &handle));
  ASSERT_EQ(XP_S_OK, accessor_->CommitTransaction());
  EXPECT_EQ("1\n", Sql("SELECT count(*) FROM sources WHERE path = '/m/root/kept'"));
  EXPECT_EQ("0\n", Sql("SELECT count(*) FROM sources WHERE path = '/m/root/x'"));
  std::uint32_t flags;
  EXPECT_EQ(XP_S_OK, accessor_->GetFlags(kept, &flags));
  // The root and the kept folder: two objects and two sources. A third object would be a leftover
  // of a failed insert.
  EXPECT_EQ("2\n2\n", Sql("SELECT count(*) FROM objects; SELECT count(*) FROM sources"));
}

TEST_F(OpenTest, OtherThreadsAreRefusedExceptForTheUnsupportedSlots) {
  std::uint32_t handle = AddRootFolder(u"/m/a");
  std::thread other([&] {
    try {
      accessor_->DeleteObject(handle);
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ("InvalidOperationException", e.what());
    }
    EXPECT_THROW(accessor_->Close(), std::logic_error);
    // These two answer that they are not implemented before any thread check, so they do not throw
    // here. MoveObject checks the thread first: it throws on this thread and gives the same answer
    // on the owner's thread below.
    EXPECT_EQ(XP_E_NOTIMPL, accessor_->RegisterFixedPathHandle(6, XpPath(u"/x", 1)));
    EXPECT_EQ(XP_E_NOTIMPL, accessor_->RenameObject(handle, u"x"));
    EXPECT_THROW(accessor_->MoveObject(handle, 1), std::logic_error);
  });
  other.join();
  EXPECT_EQ(XP_E_NOTIMPL, accessor_->MoveObject(handle, 1));
  std::uint32_t flags;
  EXPECT_EQ(XP_S_OK, accessor_->GetFlags(handle, &flags));
}

TEST_F(OpenTest, KeeperReleasedOnAnotherThreadDoesNotThrowAndOnTheOwnerClosesTheDatabase) {
  // The keeper reaches the accessor through this function, which captures the fixture. It is
  // cleared at the end of the test, since a later call would use a fixture that no longer exists.
  ZovDBConnectionKeeper::SetAccessorProvider([this] { return accessor_.get(); });
  auto keeper = XpMakeShared<ZovDBConnectionKeeper>();
  std::thread other([&] { keeper.Reset(); });  // would end the program if the refusal escaped
  other.join();
  EXPECT_TRUE(accessor_->IsOpen());
  auto second = XpMakeShared<ZovDBConnectionKeeper>();
  second.Reset();
  EXPECT_FALSE(accessor_->IsOpen());
  ZovDBConnectionKeeper::SetAccessorProvider({});
}

TEST_F(OpenTest, AProcessKilledMidTransactionLeavesAConsistentDatabase) {
  // Closed before the fork, because an SQLite connection must not be carried into a child process.
  // Parent and child each open the file for themselves.
  accessor_->Close();
  const XpPath path = DbPath();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ZofObjectHandleStocker handles;
    ZovDBAccessorZovDB writer(configuration_, handles);
    bool created;
    // The child leaves through _exit, so it runs neither the fixture's cleanup nor the rest of the
    // tests. Any such exit also makes WIFSIGNALED false in the parent, which tells a failed child
    // from a killed one.
    if (writer.Open(path, 1033, &created) != XP_S_OK) _exit(2);
    std::uint32_t handle;
    writer.BeginTransaction();
    for (int i = 0; i < 200; ++i) {
      writer.AddFolder(u"d", Key("d"), Key("d"), XpPath(XpString::Formatted(u"/c/%d", i), 1), Date(), &handle);
    }
    writer.CommitTransaction();
    writer.BeginTransaction();
    for (int i = 200; i < 5000; ++i) {
      writer.AddFolder(u"d", Key("d"), Key("d"), XpPath(XpString::Formatted(u"/c/%d", i), 1), Date(), &handle);
    }
    raise(SIGKILL);  // before the second commit
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  bool created = true;
  // This open reads the log the killed process left behind. The first 200 folders were committed
  // and count; the 4800 written after them have no commit and are ignored.
  ASSERT_EQ(XP_S_OK, accessor_->Open(path, 1033, &created));
  std::int32_t count = 0;
  EXPECT_EQ(XP_S_OK, accessor_->CountObjectsByType(ZovDBTypeFolder, &count));
  EXPECT_EQ(200, count);
}

TEST(ZovDBElementFactoryTest, BuildsRegisteredClassesAndRefusesReservedAndUnknownObjects) {
  TempFolder folder;
  TestConfiguration configuration;
  ZofObjectHandleStocker handles;
  ZovDBAccessorImpl impl(handles, configuration);
  bool created;
  ASSERT_EQ(XP_S_OK, impl.Open(XpPath(XpStringFromUtf8StdString(folder.File("QLN.db").string()), 0), 1033, &created));
  // The factory builds objects through the registered classes, so this must come before the first
  // element is created.
  RegisterTestElements();
  std::uint32_t folderHandle;
  ASSERT_EQ(XP_S_OK, impl.AddFolder(u"a", Key("a"), Key("a"), XpPath(u"/m/a", 1), Date(), &folderHandle));
  const std::int64_t folderId = handles.GetObjectIdForHandle(folderHandle);

  // 77 is simply handed through as the parent's handle and read back below; no object with that
  // handle has been made.
  auto element = ZovDBCreateElementWithParent(impl, folderId, handles, 77);
  ASSERT_TRUE(element);
  EXPECT_EQ(folderHandle, element->GetHandle());
  EXPECT_EQ(ZovDBTypeFolder, element->GetObjectType());
  EXPECT_EQ(77u, XpSharedPtr<IZofDBElement>::DynamicCast(element)->GetParentHandle());

  // 259 is refused as an argument, as it lies just below the first id a database gives out. 900 is
  // a possible id without a row, so it gets the other exception, which carries the id.
  EXPECT_THROW(ZovDBCreateElement(impl, 259, handles), std::invalid_argument);
  try {
    ZovDBCreateElement(impl, 900, handles);
    FAIL() << "no exception";
  } catch (const ZovDBObjectNotFoundException& e) {
    EXPECT_EQ(900, e.GetObjectId());
  }
  struct TypeCase {
    std::uint32_t type;
    const char* text;
  } types[] = {{ZovDBTypeAccount, "NotImplementedException"},
               {0x10000201, "NotImplementedException"},
               {ZovDBTypeAlbumArtist, "InvalidOperationException"},
               {0x12345678, "InvalidOperationException"}};
  for (size_t i = 0; i < std::size(types); ++i) {
    auto insert = impl.GetCachedStatement("INSERT INTO objects (objectType) VALUES (?1)");
    SQLiteDB::BindInt(insert->Get(), 1, static_cast<std::int32_t>(types[i].type));
    // The cursor runs the statement's first step when it is built, and for an INSERT that step
    // does the whole work. The object is needed although nothing reads it.
    ZovDBRowCursor run(insert);
    try {
      ZovDBCreateElement(impl, impl.GetLastInsertRowId(), handles);
      ADD_FAILURE() << "case " << i;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(types[i].text, e.what()) << "case " << i;
    }
  }

  // A virtual view is found by its negative id until the handles are reset.
  const std::int64_t viewId = ZovDBGetVirtualViewId(u"AllMusicView");
  auto view = XpSharedPtr<IZofDBObject>(new TestFolder(impl, folderId, handles));
  ZovDBRegisterVirtualObjectFactory(handles.GetHandleForObjectId(viewId), [view] { return view; });
  EXPECT_EQ(view.Get(), ZovDBCreateElement(impl, viewId, handles).Get());
  EXPECT_THROW(ZovDBRegisterVirtualObject(XpSharedPtr<IZofDBObject>()), std::logic_error);
  impl.ResetHandles(u"console");
  XpSharedPtr<IZofDBObject> gone;
  EXPECT_FALSE(ZovDBFindVirtualObject(handles.GetHandleForObjectId(viewId), gone));
}

TEST(ZovDBStatementCacheTest, KeepsStatementsAndNeverResetsOneStillStepped) {
  TempFolder folder;
  TestConfiguration configuration;
  ZofObjectHandleStocker handles;
  ZovDBAccessorImpl impl(handles, configuration);
  bool created;
  const auto file = folder.File("QLN.db");
  ASSERT_EQ(XP_S_OK, impl.Open(XpPath(XpStringFromUtf8StdString(file.string()), 0), 1033, &created));
  for (int i = 0; i < 3; ++i) {
    std::uint32_t h;
    ASSERT_EQ(XP_S_OK,
              impl.AddFolder(u"a", Key("a"), Key("a"), XpPath(XpString::Formatted(u"/m/%d", i), 1), Date(), &h));
  }
  const char* sql = "SELECT objectID FROM objects WHERE objectID >= ?1 ORDER BY objectID";

  sqlite3_stmt* first;
  {
    // The statement goes back to the cache at the end of the block. The next block asks for the
    // same text and must get the same sqlite3_stmt, compared by its address.
    auto statement = impl.GetCachedStatement(sql);
    first = statement->Get();
    SQLiteDB::BindInt64(first, 1, 261);
    ZovDBRowCursor done(statement);
  }
  {
    auto again = impl.GetCachedStatement(sql);
    EXPECT_EQ(first, again->Get());
    ZovDBRowCursor unbound(again);  // bindings cleared: NULL matches nothing
    EXPECT_TRUE(unbound.IsEnd());
  }
  {
    auto outer = impl.GetCachedStatement(sql);
    SQLiteDB::BindInt64(outer->Get(), 1, 0);
    ZovDBRowCursor outerRows(outer);
    std::vector<std::int64_t> seen;
    for (; !outerRows.IsEnd(); outerRows.Step()) {
      seen.push_back(outerRows.ColumnInt64(0));
      auto inner = impl.GetCachedStatement(sql);  // same text while the outer one is stepping
      EXPECT_NE(outer->Get(), inner->Get());
      // Binds and steps the inner statement in the middle of the outer loop. If both were one
      // statement, the reset would rewind the outer rows, and the loop would not see 260, 261 and
      // 262 once each.
      SQLiteDB::BindInt64(inner->Get(), 1, 262);
      ZovDBRowCursor innerRows(inner);
    }
    EXPECT_EQ((std::vector<std::int64_t>{260, 261, 262}), seen);
  }
  {  // a step that failed is not reported again by the statement's next use
    const char* failing = "SELECT abs(?1)";
    {
      auto statement = impl.GetCachedStatement(failing);
      SQLiteDB::BindInt64(statement->Get(), 1, INT64_MIN);  // integer overflow while stepping
      EXPECT_THROW(ZovDBRowCursor run(statement), SQLiteDB::SQLiteException);
    }
    auto again = impl.GetCachedStatement(failing);
    SQLiteDB::BindInt64(again->Get(), 1, -5);
    EXPECT_EQ(5, ZovDBRowCursor(again).ColumnInt64(0));
  }
  // Closing while the cache holds statements still closes the file.
  impl.Close();
  // SQLite removes the log file when the last connection to the database closes. A statement not
  // finalized would keep the connection from closing, and the file would stay.
  EXPECT_FALSE(std::filesystem::exists(folder.File("QLN.db-wal")));
}

TEST(ZovDBStatementCacheTest, AKeptStatementLeftOnARowHoldsNoReadTransaction) {
  TempFolder folder;
  TestConfiguration configuration;
  ZofObjectHandleStocker handles;
  ZovDBAccessorImpl impl(handles, configuration);
  ZovDBAccessorImpl other(handles, configuration);
  const XpPath file(XpStringFromUtf8StdString(folder.File("QLN.db").string()), 0);
  bool created;
  ASSERT_EQ(XP_S_OK, impl.Open(file, 1033, &created));
  std::uint32_t h;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(XP_S_OK,
              impl.AddFolder(u"a", Key("a"), Key("a"), XpPath(XpString::Formatted(u"/m/%d", i), 1), Date(), &h));
  }
  const char* count = "SELECT count(*) FROM objects";
  const std::int64_t before = ZovDBRowCursor(impl.GetCachedStatement(count)).ColumnInt64(0);
  std::int64_t id = 0;
  // Reads the first of three rows only; the kept statement must not keep its snapshot.
  ASSERT_TRUE(ZovDBQueryFirst(
      impl, "SELECT objectID FROM objects ORDER BY objectID", [](sqlite3_stmt*) {}, &id));
  EXPECT_EQ(260, id);
  sqlite3* db = sqlite3_db_handle(impl.GetCachedStatement(count)->Get());
  // Walks over all prepared statements of the connection, including those the cache keeps. Busy
  // means stepped but neither finished nor reset, the state in which a statement holds its read
  // transaction.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
    EXPECT_FALSE(sqlite3_stmt_busy(s)) << sqlite3_sql(s);
  }
  ASSERT_EQ(XP_S_OK, other.Open(file, 1033, &created));
  ASSERT_EQ(XP_S_OK, other.AddFolder(u"b", Key("b"), Key("b"), XpPath(u"/m/other", 1), Date(), &h));
  // There were 3 folders before, and the other connection added one, so 4 is expected. With the
  // old snapshot still held, this count would stay at 3.
  EXPECT_EQ(before + 1, ZovDBRowCursor(impl.GetCachedStatement(count)).ColumnInt64(0));
}
