/*
 * Opens SQLite connections, prepares and binds statements and steps their rows, turning failing
 * result codes into SQLiteException. Opening a SQLiteConnection also installs the registered
 * functions and collations; Prepare then gives a counted statement, the Bind functions fill it,
 * and an SQLiteCursor runs it, its constructor already taking the first step. A connection keeps
 * the busy timeout it was opened with. While another connection's lock is in the way, WaitForLock
 * paces the retries and consults the process-wide test hook and the breaker of the waiting thread.
 */
#include "SQLiteDB.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "ZovDBLockWait.h"

namespace SQLiteDB {
namespace {

// SQLite counts every allocation under one process-wide mutex, for memory statistics and a heap
// limit that nothing here uses; a scan makes some hundred thousand allocations. Switched off while
// the program starts, before any thread or connection exists, as SQLite requires; once SQLite runs
// the call changes nothing.
[[maybe_unused]] const int kAllocationStatisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

std::atomic<int> busyTimeoutMs{kBusyTimeoutMs};

thread_local IZovDBLockWaitBreaker* threadBreaker = nullptr;

std::mutex lockWaitHookLock;
std::function<void()> lockWaitHook;

// SQLite's own busy wait, step for step (its steps, its sum of them counted as the time waited),
// with the waiting thread's breaker asked before every step. timeout: milliseconds.
int WaitForLock(void* timeout, int count) {
  // The hook is copied under the lock and called outside it, so a hook that replaces itself does
  // not deadlock.
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(lockWaitHookLock);
    hook = lockWaitHook;
  }
  if (hook) hook();
  // Returning 0 makes the blocked call fail as busy; returning 1 makes SQLite try the lock again.
  if (threadBreaker && threadBreaker->GiveUpLockWait()) return 0;
  static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kCount = static_cast<int>(std::size(kSteps));
  const auto limit = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(timeout));
  std::int64_t waited = 0;
  // count is how often SQLite has already called for this lock. With count 3 the waits so far are
  // 1 + 2 + 5 = 8 ms and the next step is 10; with count 14 they are 328 + 2 * 100 = 528 and the
  // next is 100.
  for (int i = 0; i < count && i < kCount; ++i) waited += kSteps[i];
  if (count > kCount) waited += static_cast<std::int64_t>(count - kCount) * kSteps[kCount - 1];
  std::int64_t step = kSteps[count < kCount ? count : kCount - 1];
  // The last step is cut to end on the limit: with 10000 ms, 9928 already waited leave a step of
  // 72, and the call after that gives up.
  if (waited + step > limit) step = limit - waited;
  if (step <= 0) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(step));
  return 1;
}

struct ResultRow {
  int code;
  const char* text;
};

constexpr ResultRow kResultTable[] = {
    {0, "Successful result"},
    {1, "SQL error or missing database"},
    {2, "An internal logic error in SQLite"},
    {3, "Access permission denied"},
    {4, "Callback routine requested an abort"},
    {5, "The database file is locked"},
    {6, "A table in the database is locked"},
    {7, "A malloc() failed"},
    {8, "Attempt to write a readonly database"},
    {9, "Operation terminated by sqlite_interrupt()"},
    {10, "Some kind of disk I/O error occurred"},
    {11, "The database disk image is malformed"},
    {12, "(Internal Only) Table or record not found"},
    {13, "Insertion failed because database is full"},
    {14, "Unable to open the database file"},
    {15, "Database lock protocol error"},
    {16, "(Internal Only) Database table is empty"},
    {17, "The database schema changed"},
    {18, "Too much data for one row of a table"},
    {19, "Abort due to constraint violation"},
    {20, "Data type mismatch"},
    {21, "Library used incorrectly"},
    {22, "Uses OS features not supported on host"},
    {23, "Authorization denied"},
    {24, "Auxiliary database format error"},
    {25, "2nd parameter to sqlite3_bind out of range"},
    {26, "File opened that is not a database file"},
    {100, "sqlite_step() has another row ready"},
    {101, "sqlite_step() has finished executing"},
};

const ResultRow* FindResult(int code) {
  for (const auto& row : kResultTable) {
    if (row.code == (code & 0xFF)) return &row;
  }
  return nullptr;
}

// SQLITE_IOERR_READ (266) and the 16 I/O-error codes after it.
bool IsKnownExtendedCode(int code) { return code >= 266 && code <= 4362 && (code - 266) % 256 == 0; }

// The alias handle does not own the connection, so the message can be read only while the
// connection is still open. A null statement gives a handle without a connection, whose ErrorCode
// is -1.
void ThrowFor(sqlite3_stmt* statement, int result) {
  throw SQLiteException(
      SQLiteRef<SQLiteHandleBase>(new SQLiteAliasHandle(statement ? sqlite3_db_handle(statement) : nullptr)), result);
}

// SQLite calls this when a statement names a collation the connection lacks, which covers entries
// registered after it was opened. Without an entry of the same name and encoding nothing is
// installed and the statement fails to compile.
void OnCollationNeeded(void*, sqlite3* connection, int textEncoding, const void* name) {
  const std::u16string key(static_cast<const char16_t*>(name));
  auto range = CollationRegistry().equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.textEncoding == textEncoding) {
      sqlite3_create_collation16(connection, key.c_str(), textEncoding, it->second.userData, it->second.compare);
      return;
    }
  }
}

}  // namespace

const char* ResultText(int code) {
  const ResultRow* row = FindResult(code);
  return row ? row->text : "Undefined Error";
}

int MapResultCode(int code) {
  const ResultRow* row = FindResult(code);
  return row ? row->code : -1;
}

int SQLiteHandleBase::ErrorCode() const { return raw_ ? MapResultCode(sqlite3_errcode(raw_)) : -1; }

// Example: 522 is 266 + 256 and comes back unchanged; 261, an extended busy code, lies outside the
// I/O series and gives -1.
int SQLiteHandleBase::ExtendedErrorCode() const {
  if (!raw_) return -1;
  const int code = sqlite3_extended_errcode(raw_);
  if (code < 256) return 0;
  return IsKnownExtendedCode(code) ? code : -1;
}

const char* SQLiteHandleBase::ErrorText() const { return raw_ ? ResultText(sqlite3_errcode(raw_)) : "Undefined Error"; }

std::string SQLiteHandleBase::ErrorMessage() const { return raw_ ? sqlite3_errmsg(raw_) : ""; }

std::u16string SQLiteHandleBase::ErrorMessage16() const {
  return raw_ ? std::u16string(static_cast<const char16_t*>(sqlite3_errmsg16(raw_))) : std::u16string();
}

SQLiteHandle::~SQLiteHandle() {
  if (!raw_) return;
  // A statement still alive makes the plain close refuse and leave the file open; the deferred
  // close then ends the connection when that statement is finalized.
  if (sqlite3_close(raw_) != SQLITE_OK) sqlite3_close_v2(raw_);
}

// On failure, such as a statement not yet finalized, raw_ stays set so that Close can be repeated
// or the destructor can finish.
int SQLiteHandle::Close() {
  if (!raw_) return SQLITE_OK;
  const int result = sqlite3_close(raw_);
  if (result == SQLITE_OK) raw_ = nullptr;
  return result;
}

SQLiteRef<SQLiteHandle> SQLiteHandle::Open(const char16_t* path) {
  sqlite3* connection = nullptr;
  const int result = sqlite3_open16(path, &connection);
  // The handle takes ownership before the result is checked, because SQLite usually hands out a
  // connection even when opening fails, and it must be closed. The exception's reference keeps it
  // open for reading the message.
  SQLiteRef<SQLiteHandle> handle(new SQLiteHandle(connection));
  if (result != SQLITE_OK) throw SQLiteException(SQLiteRef<SQLiteHandleBase>(handle), result);
  // Another program reading the file holds its locks only briefly: a statement waits for them
  // instead of failing with "database is locked".
  sqlite3_busy_handler(connection, WaitForLock,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(busyTimeoutMs.load())));
  return handle;
}

void SetBusyTimeoutForTesting(int milliseconds) { busyTimeoutMs = milliseconds > 0 ? milliseconds : kBusyTimeoutMs; }

SQLiteStatementHandle::~SQLiteStatementHandle() {
  if (raw_) sqlite3_finalize(raw_);
}

const char* SQLiteException::what() const noexcept { return ResultText(code_); }

int SQLiteException::Code() const { return MapResultCode(code_); }

// One name can have several entries, for instance with different argument counts. The map is
// created on first use, so static initializers elsewhere can fill it; it has no lock.
std::multimap<std::u16string, FunctionEntry>& FunctionRegistry() {
  static std::multimap<std::u16string, FunctionEntry> registry;
  return registry;
}

std::multimap<std::u16string, CollationEntry>& CollationRegistry() {
  static std::multimap<std::u16string, CollationEntry> registry;
  return registry;
}

// The handle must already be held by a SQLiteRef: counts start at 0, so the exception's reference
// would otherwise be the sole one and delete the object when it goes.
void RegisterExtensions(SQLiteHandleBase* handle) {
  sqlite3* connection = handle->Get();
  for (const auto& [name, entry] : FunctionRegistry()) {
    const int result = sqlite3_create_function16(connection, name.c_str(), entry.argumentCount, entry.textEncoding,
                                                 entry.userData, entry.scalar, entry.step, entry.final);
    if (result != SQLITE_OK) throw SQLiteException(SQLiteRef<SQLiteHandleBase>(handle), result);
  }
  for (const auto& [name, entry] : CollationRegistry()) {
    const int result =
        sqlite3_create_collation16(connection, name.c_str(), entry.textEncoding, entry.userData, entry.compare);
    if (result != SQLITE_OK) throw SQLiteException(SQLiteRef<SQLiteHandleBase>(handle), result);
  }
  sqlite3_collation_needed16(connection, nullptr, OnCollationNeeded);
}

SQLiteConnection::SQLiteConnection(const char16_t* path) : handle_(SQLiteHandle::Open(path)) {
  RegisterExtensions(handle_.Get());
}

// Compiles just the first statement in sql, since the tail is not asked for. Blank SQL succeeds
// with a null statement, which SQLiteCursor treats as already ended.
SQLiteStatementRef Prepare(SQLiteHandleBase* handle, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  const int result = sqlite3_prepare_v2(handle->Get(), sql, -1, &statement, nullptr);
  if (result != SQLITE_OK) {
    sqlite3_finalize(statement);
    throw SQLiteException(SQLiteRef<SQLiteHandleBase>(handle), result);
  }
  return SQLiteStatementRef(new SQLiteStatementHandle(statement));
}

void CheckResult(sqlite3_stmt* statement, int result) {
  if (result != SQLITE_OK) ThrowFor(statement, result);
}

void BindInt(sqlite3_stmt* statement, int index, std::int32_t value) {
  CheckResult(statement, sqlite3_bind_int(statement, index, value));
}

void BindInt64(sqlite3_stmt* statement, int index, std::int64_t value) {
  CheckResult(statement, sqlite3_bind_int64(statement, index, value));
}

// length counts UTF-16 units, so 5 becomes 10 bytes; a negative one reads to the terminating zero.
// SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go right after the call.
void BindText16(sqlite3_stmt* statement, int index, const char16_t* text, std::int32_t length) {
  const int bytes = length < 0 ? -1 : length * 2;
  CheckResult(statement, sqlite3_bind_text16(statement, index, text ? text : u"", bytes, SQLITE_TRANSIENT));
}

void BindBlob(sqlite3_stmt* statement, int index, const void* data, std::int64_t size) {
  // A zero-length key is still a BLOB, not NULL.
  static const char kEmpty = 0;
  CheckResult(statement, sqlite3_bind_blob64(statement, index, data ? data : &kEmpty,
                                             static_cast<sqlite3_uint64>(size < 0 ? 0 : size), SQLITE_TRANSIENT));
}

void BindNull(sqlite3_stmt* statement, int index) { CheckResult(statement, sqlite3_bind_null(statement, index)); }

SQLiteCursor::SQLiteCursor(SQLiteStatementRef statement) : statement_(std::move(statement)) {
  // Step returns at once while end_ is set, so it is cleared first. Parameters must be bound
  // before this point because the statement runs here.
  end_ = false;
  if (!Statement()) {
    end_ = true;
    return;
  }
  Step();
}

SQLiteCursor::SQLiteCursor(SQLiteCursor&& other) noexcept : statement_(std::move(other.statement_)), end_(other.end_) {
  other.end_ = true;
}

SQLiteCursor& SQLiteCursor::operator=(SQLiteCursor&& other) noexcept {
  if (this != &other) {
    // The old statement moves into a local whose destructor resets it; overwriting statement_
    // alone would leave a kept statement running.
    SQLiteCursor ended(std::move(*this));
    statement_ = std::move(other.statement_);
    end_ = other.end_;
    other.end_ = true;
  }
  return *this;
}

SQLiteCursor::~SQLiteCursor() {
  if (Statement()) sqlite3_reset(Statement());
}

bool SQLiteCursor::Step() {
  if (end_ || !Statement()) return false;
  const int result = sqlite3_step(Statement());
  if (result == SQLITE_ROW) return true;
  // end_ blocks further calls, because sqlite3_step after SQLITE_DONE would run the statement
  // again from the start.
  if (result == SQLITE_DONE || result == SQLITE_OK) {
    end_ = true;
    return false;
  }
  end_ = true;
  // A step refused (a busy database above all) leaves the statement running until it is reset:
  // kept in a cache, it would make every later commit of the connection fail.
  sqlite3_reset(Statement());
  ThrowFor(Statement(), result);
  return false;
}

std::u16string SQLiteCursor::ColumnText16(int column) const {
  const void* text = sqlite3_column_text16(Statement(), column);
  if (!text) return {};
  // Asked after the text was fetched as UTF-16, so the size is that of the converted form: 10
  // bytes are 5 units. The result is a copy because the next step or reset invalidates SQLite's
  // buffer.
  const int bytes = sqlite3_column_bytes16(Statement(), column);
  return std::u16string(static_cast<const char16_t*>(text), static_cast<size_t>(bytes / 2));
}

std::vector<std::uint8_t> SQLiteCursor::ColumnBlob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(Statement(), column));
  const int bytes = sqlite3_column_bytes(Statement(), column);
  if (!data || bytes <= 0) return {};
  return std::vector<std::uint8_t>(data, data + bytes);
}

}  // namespace SQLiteDB

// Scopes nest by restoring the outer breaker, so they must end in reverse order on the thread that
// made them.
ZovDBLockWaitScope::ZovDBLockWaitScope(IZovDBLockWaitBreaker* breaker) : outer_(SQLiteDB::threadBreaker) {
  SQLiteDB::threadBreaker = breaker;
}

ZovDBLockWaitScope::~ZovDBLockWaitScope() { SQLiteDB::threadBreaker = outer_; }

// An empty function removes the hook. A wait that has already copied the old one may still call it
// after this returns.
void ZovDBSetLockWaitHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(SQLiteDB::lockWaitHookLock);
  SQLiteDB::lockWaitHook = std::move(hook);
}
