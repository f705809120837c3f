#include "ZovDBAccessorImpl.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "ZovDBAnswerCache.h"
#include "ZovDBElementFactory.h"
#include "ZovDBKeptListing.h"
#include "ZovDBMusicViews.h"
#include "ZovDBSchema.h"
#include "ZovDBSearchStatements.h"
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

namespace {

int StopWhenAsked(void* stop) { return (*static_cast<const std::function<bool()>*>(stop))() ? 1 : 0; }

}  // namespace

void ZovDBAccessorImpl::WarmKeptAnswers(const std::function<bool()>& stop) {
  // Inside a transaction the next statement first writes the counts kept for it: a stop that cut
  // such a write would leave them applied twice or lose the transaction.
  if (!connection_ || !sqlite3_get_autocommit(connection_->Get()) || stop()) return;
  // Checked every few thousand steps of SQLite, so a request never waits long behind a read.
  sqlite3* const handle = connection_->Get();
  sqlite3_progress_handler(handle, 4096, &StopWhenAsked, const_cast<std::function<bool()>*>(&stop));
  struct Unhook {
    sqlite3* handle;
    ~Unhook() { sqlite3_progress_handler(handle, 0, nullptr, nullptr); }
  } unhook{handle};
  try {
    ZovDBWarmSearchKeys(*this, stop);
    ZovDBKeptListing::Warm(*this, stop);
  } catch (const std::exception&) {
    // Stopped, or the database failed: what was half read is read again when asked for.
  }
}

void ZovDBAccessorImpl::GiveBackMemory() {
  if (!connection_ || !sqlite3_get_autocommit(connection_->Get())) return;
  sqlite3_db_release_memory(connection_->Get());
  SetCacheUse(ZovDBCacheUse::Work);
}

void ZovDBAccessorImpl::SetCacheUse(ZovDBCacheUse use) {
  cacheUse_ = use;
  // A long registration transaction keeps its own until it ends.
  if (connection_ && !smallCache_) ApplyCacheUse();
}

void ZovDBAccessorImpl::ApplyCacheUse() {
  if (cacheUse_ == ZovDBCacheUse::Views) {
    sqlite3_exec(connection_->Get(), ZovDBViewsCachePragma, nullptr, nullptr, nullptr);
    return;
  }
  // Counted as SQLite counts a negative size: bytes of pages with their headers, in KiB.
  const std::int64_t held = GetHeldMemory().pageCache / 1024;
  const std::string pragma = "PRAGMA cache_size = -" + std::to_string(std::max(held, ZovDBWorkCacheKib));
  sqlite3_exec(connection_->Get(), pragma.c_str(), nullptr, nullptr, nullptr);
}

ZovDBHeldMemory ZovDBAccessorImpl::GetHeldMemory() const {
  ZovDBHeldMemory held;
  if (!connection_) return held;
  const auto status = [this](int what) {
    int now = 0, highest = 0;
    sqlite3_db_status(connection_->Get(), what, &now, &highest, 0);
    return static_cast<std::int64_t>(now);
  };
  held.pageCache = status(SQLITE_DBSTATUS_CACHE_USED);
  held.schema = status(SQLITE_DBSTATUS_SCHEMA_USED);
  held.statements = status(SQLITE_DBSTATUS_STMT_USED);
  return held;
}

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
    if (found->second->RefCount() > 1) {
      auto own = SQLiteDB::Prepare(handle, sql);
      BeforeStatement(sql, own->Get());
      return own;
    }
    // Held here too: what runs before the statement must not take it from under the caller.
    SQLiteDB::SQLiteStatementRef kept = found->second;
    sqlite3_stmt* statement = kept->Get();
    // The reset answers with the error of the statement's last failed step, which was reported
    // then; the statement is reset all the same.
    sqlite3_reset(statement);
    SQLiteDB::CheckResult(statement, sqlite3_clear_bindings(statement));
    BeforeStatement(sql, statement);
    return kept;
  }
  auto statement = SQLiteDB::Prepare(handle, sql);
  if (cache_.size() >= kKeptStatementLimit) {
    for (auto it = cache_.begin(); it != cache_.end();) {
      it = it->second->RefCount() > 1 ? std::next(it) : cache_.erase(it);
    }
  }
  if (cache_.size() < kKeptStatementLimit) cache_.emplace(sql, statement);
  BeforeStatement(sql, statement->Get());
  return statement;
}

ZovDBRowCursor ZovDBAccessorImpl::ExecuteSql(const char* sql) {
  if (!connection_) throw SQLiteDB::SQLiteException(SQLiteDB::SQLiteRef<SQLiteDB::SQLiteHandleBase>(), SQLITE_MISUSE);
  auto statement = SQLiteDB::Prepare(connection_->Handle().Get(), sql);
  BeforeStatement(sql, statement->Get());
  return ZovDBRowCursor(statement);
}

// Counts of a long registration transaction. The relation insert trigger costs two updates of
// objects, a trigger frame and a statement journal per relation, more than the insert itself. Once
// a transaction has inserted enough relations, the connection's triggers are switched off
// (SQLITE_DBCONFIG_ENABLE_TRIGGER, which leaves the file's schema alone), the registration writes
// keep the counts they add here, and these are applied, one update per object, before any other
// statement runs: before every read (so every read sees exact counts), before every update,
// savepoint and commit (so a commit stores them), and before anything else, which also switches
// the triggers on again: deletes find right counts and run their triggers. A rollback drops them
// instead: they count rows it undoes, and an update failing before it would keep the transaction
// open. Groups found or added are kept for the same stretch, dropped at every transaction
// statement and at anything that may delete or change them.
namespace {

constexpr int kRelationsBeforeDeferring = 64;

enum class StatementKind { Read, FlagUpdate, Update, Savepoint, Transaction, Other };

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool StartsWithWord(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (Upper(text[i]) != word[i]) return false;
  }
  return text.size() == word.size() || !std::isalnum(static_cast<unsigned char>(text[word.size()]));
}

std::string_view Trimmed(const char* sql) {
  std::string_view text(sql);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  return text;
}

bool IsTransactionStatement(std::string_view text) {
  return StartsWithWord(text, "SAVEPOINT") || StartsWithWord(text, "RELEASE") || StartsWithWord(text, "BEGIN") ||
         StartsWithWord(text, "COMMIT") || StartsWithWord(text, "END") || StartsWithWord(text, "ROLLBACK");
}

// COMMIT, END or ROLLBACK of the transaction, not ROLLBACK TO a savepoint.
bool EndsTransaction(std::string_view text) {
  if (StartsWithWord(text, "COMMIT") || StartsWithWord(text, "END")) return true;
  if (!StartsWithWord(text, "ROLLBACK")) return false;
  for (std::string_view rest = text.substr(8); !rest.empty();) {
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    if (StartsWithWord(rest, "TO")) return false;
    while (!rest.empty() && !std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  }
  return true;
}

StatementKind KindOf(std::string_view text, sqlite3_stmt* statement) {
  if (StartsWithWord(text, "SELECT") || StartsWithWord(text, "VALUES")) return StatementKind::Read;
  if (StartsWithWord(text, "WITH") || StartsWithWord(text, "PRAGMA") || StartsWithWord(text, "EXPLAIN")) {
    return sqlite3_stmt_readonly(statement) ? StatementKind::Read : StatementKind::Other;
  }
  if (StartsWithWord(text, "SAVEPOINT") || StartsWithWord(text, "RELEASE")) return StatementKind::Savepoint;
  if (StartsWithWord(text, "BEGIN") || StartsWithWord(text, "COMMIT") || StartsWithWord(text, "END") ||
      StartsWithWord(text, "ROLLBACK")) {
    return StatementKind::Transaction;
  }
  // No table has an update trigger; OR REPLACE may delete rows.
  if (StartsWithWord(text, "UPDATE")) {
    std::string_view rest = text.substr(6);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    if (StartsWithWord(rest, "OR")) return StatementKind::Other;
    return text.rfind("UPDATE objects SET flags ", 0) == 0 ? StatementKind::FlagUpdate : StatementKind::Update;
  }
  return StatementKind::Other;
}

std::string KeyBytes(const XpMemoryFile& key) {
  const std::int64_t size = const_cast<XpMemoryFile&>(key).GetSize();
  if (!key.GetBuffer() || size <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(key.GetBuffer()), static_cast<std::size_t>(size));
}

}  // namespace

void ZovDBAccessorImpl::BeforeStatement(const char* sql, sqlite3_stmt* statement) {
  if (applyingCounts_ || (!triggersOff_ && pendingCounts_.empty() && keptGroups_.empty() && keptAlbums_.empty() &&
                          freshGroups_.empty() && !smallCache_ && relationsInTransaction_ == 0)) {
    return;
  }
  const std::string_view text = Trimmed(sql);
  const bool ends = EndsTransaction(text);
  // Also a transaction SQLite ended on an error.
  if (ends || sqlite3_get_autocommit(connection_->Get())) {
    relationsInTransaction_ = 0;
    if (smallCache_) SetSmallCache(false);
  }
  if (registrationDepth_ > 0 && !IsTransactionStatement(text)) return;
  const StatementKind kind = KindOf(text, statement);
  if (StartsWithWord(text, "ROLLBACK")) {
    // They were applied before every savepoint statement, so every count kept belongs to a row
    // written since the innermost savepoint: a rollback to any savepoint undoes them all.
    pendingCounts_.clear();
  } else if (ends) {
    try {
      ApplyPendingCounts();
    } catch (...) {
      // Committed without them its counts would be wrong; left open, the transaction would take in
      // whatever is written next.
      pendingCounts_.clear();
      keptGroups_.clear();
      keptAlbums_.clear();
      freshGroups_.clear();
      sqlite3_exec(connection_->Get(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  } else {
    ApplyPendingCounts();
  }
  if (kind == StatementKind::Read || kind == StatementKind::FlagUpdate || kind == StatementKind::Savepoint) return;
  keptGroups_.clear();
  keptAlbums_.clear();
  freshGroups_.clear();
  if (kind == StatementKind::Other && triggersOff_) SetTriggers(true);
}

void ZovDBAccessorImpl::ApplyPendingCounts() {
  if (pendingCounts_.empty() || applyingCounts_) return;
  // Kept counts belong to the transaction that wrote their rows; SQLite rolled it back on an error.
  if (sqlite3_get_autocommit(connection_->Get())) {
    pendingCounts_.clear();
    return;
  }
  applyingCounts_ = true;
  try {
    // A statement of its own: taking one from the kept ones could drop those a caller holds.
    if (!countUpdate_) {
      countUpdate_ = SQLiteDB::Prepare(connection_->Handle().Get(),
                                       "UPDATE objects SET childCount = childCount + ?1, referenceCount = "
                                       "referenceCount + ?2 WHERE objectID = ?3");
    }
    const SQLiteDB::SQLiteStatementRef s = countUpdate_;
    // Each applied count is dropped at once: a failure leaves the rest for the next attempt.
    while (!pendingCounts_.empty()) {
      const auto next = pendingCounts_.begin();
      sqlite3_reset(s->Get());  // also after a failed step
      SQLiteDB::BindInt64(s->Get(), 1, next->second.first);
      SQLiteDB::BindInt64(s->Get(), 2, next->second.second);
      SQLiteDB::BindInt64(s->Get(), 3, next->first);
      ZovDBRowCursor run(s);
      pendingCounts_.erase(next);
    }
  } catch (...) {
    applyingCounts_ = false;
    throw;
  }
  applyingCounts_ = false;
}

void ZovDBAccessorImpl::SetTriggers(bool on) {
  int now = on ? 0 : 1;
  const int result = sqlite3_db_config(connection_->Get(), SQLITE_DBCONFIG_ENABLE_TRIGGER, on ? 1 : 0, &now);
  triggersOff_ = result == SQLITE_OK && now == 0;
  relationsByTrigger_ = 0;
}

void ZovDBAccessorImpl::SetSmallCache(bool small) {
  // A long registration transaction (a scan) writes new rows and reads few back: its cache is
  // sized for that alone. Until the transaction ends.
  if (!small) {
    smallCache_ = false;
    ApplyCacheUse();
    return;
  }
  smallCache_ = sqlite3_exec(connection_->Get(), ZovDBPassCachePragma, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void ZovDBAccessorImpl::BeforeRelationInsert() {
  if (sqlite3_get_autocommit(connection_->Get())) {
    // Outside a transaction nothing kept could be applied before its commit.
    pendingCounts_.clear();
    keptGroups_.clear();
    keptAlbums_.clear();
    freshGroups_.clear();
    if (triggersOff_) SetTriggers(true);
    return;
  }
  if (!triggersOff_ && registrationDepth_ > 0 && ++relationsByTrigger_ > kRelationsBeforeDeferring) {
    SetTriggers(false);
  }
  if (!smallCache_ && registrationDepth_ > 0 && ++relationsInTransaction_ > kRelationsBeforeDeferring) {
    SetSmallCache(true);
  }
}

void ZovDBAccessorImpl::AfterRelationInsert(std::int64_t parent, std::int64_t child, int rows) {
  if (!triggersOff_ || rows <= 0) return;
  pendingCounts_[parent].first += rows;
  pendingCounts_[child].second += rows;
}

std::int64_t ZovDBAccessorImpl::KeptGroup(std::int64_t owner, const XpMemoryFile& sortKey, bool album) const {
  const auto& kept = album ? keptAlbums_ : keptGroups_;
  // Without a transaction the one that added them may have been rolled back.
  if (kept.empty() || sqlite3_get_autocommit(connection_->Get())) return 0;
  const auto found = kept.find(GroupKey(owner, KeyBytes(sortKey)));
  return found != kept.end() ? found->second : 0;
}

void ZovDBAccessorImpl::KeepGroup(std::int64_t owner, const XpMemoryFile& sortKey, bool album, std::int64_t id) {
  // An empty key matches no stored group; outside a transaction another connection may change them.
  std::string key = KeyBytes(sortKey);
  if (key.empty() || sqlite3_get_autocommit(connection_->Get())) return;
  (album ? keptAlbums_ : keptGroups_)[GroupKey(owner, std::move(key))] = id;
}

void ZovDBAccessorImpl::MarkFreshGroup(std::int64_t id) {
  if (!sqlite3_get_autocommit(connection_->Get())) freshGroups_.insert(id);
}

bool ZovDBAccessorImpl::IsFreshGroup(std::int64_t id) const {
  return !freshGroups_.empty() && !sqlite3_get_autocommit(connection_->Get()) && freshGroups_.count(id) != 0;
}

void ZovDBAccessorImpl::ForgetWriteState() {
  countUpdate_ = SQLiteDB::SQLiteStatementRef();
  smallCache_ = false;
  // A new connection starts with the work's cache.
  cacheUse_ = ZovDBCacheUse::Work;
  relationsInTransaction_ = 0;
  pendingCounts_.clear();
  keptGroups_.clear();
  keptAlbums_.clear();
  freshGroups_.clear();
  triggersOff_ = false;
  relationsByTrigger_ = 0;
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
  if (path.GetKind() == XP_PATH_KIND_DIRECTORY) return DbInvalidArgument;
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
    ForgetWriteState();
    connection_ = connection;
    return XP_S_OK;
  } catch (const SQLiteDB::SQLiteException&) {
    return DbCreateSchemaFailed;
  }
}

void ZovDBAccessorImpl::Close() {
  // Cached statements would keep the file open after the connection is released.
  cache_.clear();
  ForgetWriteState();
  connection_.Reset();
}

void ZovDBAccessorImpl::ResetHandles(const XpString& deviceId) {
  ZovDBClearVirtualObjects();
  ZovDBResetVirtualViewIds();
  handles_.Reset(deviceId, ZovObjectHandleKindObject);
  ++handleResets_;
}

bool ZovDBAccessorImpl::GetDataStamp(ZovDBDataStamp* stamp) {
  if (!connection_) return false;
  try {
    *stamp = ZovDBCurrentDataStamp(*this);
  } catch (const SQLiteDB::SQLiteException&) {
    return false;
  }
  stamp->handleResets = handleResets_;
  return true;
}

XpResult ZovDBAccessorImpl::Transaction(const char* sql, XpResult failure) {
  if (!connection_) return DbNotOpen;
  try {
    ZovDBRowCursor run(GetCachedStatement(sql));
    return XP_S_OK;
  } catch (const SQLiteDB::SQLiteException&) {
    return failure;
  }
}

XpResult ZovDBAccessorImpl::BeginTransaction() { return Transaction("BEGIN;", DbBeginFailed); }
XpResult ZovDBAccessorImpl::CommitTransaction() { return Transaction("COMMIT;", DbCommitFailed); }
XpResult ZovDBAccessorImpl::RollbackTransaction() { return Transaction("ROLLBACK;", DbRollbackFailed); }

XpSharedPtr<IZofDBElement> ZovDBAccessorImpl::ElementOfObjectId(std::int64_t objectId) {
  return XpSharedPtr<IZofDBElement>::DynamicCast(ZovDBCreateElement(*this, objectId, handles_));
}
