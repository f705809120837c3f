#include "ZovDBAccessorImpl.h"

#include <string_view>

#include "ZovDBElementFactory.h"
#include "ZovDBSchema.h"
#include "ZovDBStatementRoutines.h"
#include "ZovDBVirtualViewId.h"

namespace {

// A connection being opened, before it replaces the accessor's own.
class PendingConnection : public IZovDBSQLiteConnection {
 public:
  explicit PendingConnection(SQLiteDB::SQLiteConnection& connection) : connection_(connection) {}
  SQLiteDB::SQLiteStatementRef GetCachedStatement(const char* sql) override {
    return SQLiteDB::Prepare(connection_.Handle().Get(), sql);
  }
  ZovDBRowCursor ExecuteSql(const char* sql) override { return ZovDBRowCursor(GetCachedStatement(sql)); }
  std::int64_t GetLastInsertRowId() override { return sqlite3_last_insert_rowid(connection_.Get()); }

 private:
  SQLiteDB::SQLiteConnection& connection_;
};

}  // namespace

ZovDBAccessorImpl::ZovDBAccessorImpl(ZofObjectHandleStocker& handles, IZofConfiguration& configuration)
    : handles_(handles), configuration_(configuration) {}

ZovDBAccessorImpl::~ZovDBAccessorImpl() {
  ResetHandles(XpString());
  Close();
}

// Every statement is kept once prepared: a scan runs the same few dozen for every file, and
// preparing them anew cost more than running them. A cursor resets its statement when it ends,
// so a kept statement never holds a read transaction open. Statements built from search or view
// text vary, hence the bound.
constexpr std::size_t kKeptStatementLimit = 96;

SQLiteDB::SQLiteStatementRef ZovDBAccessorImpl::GetCachedStatement(const char* sql) {
  if (!connection_) throw SQLiteDB::SQLiteException(SQLiteDB::SQLiteRef<SQLiteDB::SQLiteHandleBase>(), SQLITE_MISUSE);
  SQLiteDB::SQLiteHandleBase* handle = connection_->Handle().Get();
  auto found = cache_.find(std::string_view(sql));
  if (found != cache_.end()) {
    // Held elsewhere means an outer cursor may still be stepping it: never reset it under that
    // cursor, hand out a statement of its own instead.
    if (found->second->RefCount() > 1) return SQLiteDB::Prepare(handle, sql);
    sqlite3_stmt* statement = found->second->Get();
    // The reset answers with the error of the statement's last failed step, which was reported
    // then; the statement is reset all the same.
    sqlite3_reset(statement);
    SQLiteDB::CheckResult(statement, sqlite3_clear_bindings(statement));
    return found->second;
  }
  auto statement = SQLiteDB::Prepare(handle, sql);
  if (cache_.size() >= kKeptStatementLimit) {
    for (auto it = cache_.begin(); it != cache_.end();) {
      it = it->second->RefCount() > 1 ? std::next(it) : cache_.erase(it);
    }
  }
  if (cache_.size() < kKeptStatementLimit) cache_.emplace(sql, statement);
  return statement;
}

ZovDBRowCursor ZovDBAccessorImpl::ExecuteSql(const char* sql) {
  if (!connection_) throw SQLiteDB::SQLiteException(SQLiteDB::SQLiteRef<SQLiteDB::SQLiteHandleBase>(), SQLITE_MISUSE);
  return ZovDBRowCursor(SQLiteDB::Prepare(connection_->Handle().Get(), sql));
}

std::int64_t ZovDBAccessorImpl::GetLastInsertRowId() {
  return connection_ ? sqlite3_last_insert_rowid(connection_->Get()) : 0;
}

XpResult ZovDBAccessorImpl::Open(const XpPath& path, std::uint32_t languageId, bool* created) {
  return OpenConnection(path, languageId, created, false);
}

XpResult ZovDBAccessorImpl::OpenWithoutLanguageCheck(const XpPath& path, std::uint32_t languageId, bool* created) {
  return OpenConnection(path, languageId, created, true);
}

XpResult ZovDBAccessorImpl::OpenConnection(const XpPath& path, std::uint32_t languageId, bool* created,
                                           bool skipLanguageCheck) {
  bool ignored = false;
  if (!created) created = &ignored;
  *created = false;
  if (path.GetKind() == XP_PATH_KIND_DIRECTORY) return 0xD004;
  try {
    const XpString& text = path.GetString();
    XpSharedPtr<SQLiteDB::SQLiteConnection> connection(
        new SQLiteDB::SQLiteConnection(std::u16string(text.View()).c_str()));
    XpResult result;
    {
      PendingConnection pending(*connection);
      result = ZovDBInitializeConnection(pending, languageId, created, skipLanguageCheck);
    }
    if (result != XP_S_OK) return result;
    // The old connection goes only now that the new one is ready, its statements first.
    cache_.clear();
    connection_ = connection;
    return XP_S_OK;
  } catch (const SQLiteDB::SQLiteException&) {
    return 0xD001;
  }
}

void ZovDBAccessorImpl::Close() {
  // Cached statements would keep the file open after the connection is released.
  cache_.clear();
  connection_.Reset();
}

void ZovDBAccessorImpl::ResetHandles(const XpString& deviceId) {
  ZovDBClearVirtualObjects();
  ZovDBResetVirtualViewIds();
  handles_.Reset(deviceId, ZovObjectHandleKindObject);
}

XpResult ZovDBAccessorImpl::Transaction(const char* sql, XpResult failure) {
  if (!connection_) return 0xD003;
  try {
    ZovDBRowCursor run(GetCachedStatement(sql));
    return XP_S_OK;
  } catch (const SQLiteDB::SQLiteException&) {
    return failure;
  }
}

XpResult ZovDBAccessorImpl::BeginTransaction() { return Transaction("BEGIN;", 0xD00C); }
XpResult ZovDBAccessorImpl::CommitTransaction() { return Transaction("COMMIT;", 0xD00D); }
XpResult ZovDBAccessorImpl::RollbackTransaction() { return Transaction("ROLLBACK;", 0xD00E); }

XpSharedPtr<IZofDBElement> ZovDBAccessorImpl::ElementOfObjectId(std::int64_t objectId) {
  return XpSharedPtr<IZofDBElement>::DynamicCast(ZovDBCreateElement(*this, objectId, handles_));
}
