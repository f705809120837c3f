#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

// Thin owner layer over SQLite: counted connection and statement handles, one exception that
// carries the result code with the connection it came from, and a cursor that steps rows.
// Bound to one thread: the counts are plain integers.
namespace SQLiteDB {

template <typename T>
class SQLiteRefCountedObj {
 public:
  explicit SQLiteRefCountedObj(T raw) : raw_(raw) {}
  SQLiteRefCountedObj(const SQLiteRefCountedObj&) = delete;
  SQLiteRefCountedObj& operator=(const SQLiteRefCountedObj&) = delete;
  virtual ~SQLiteRefCountedObj() = default;

  void AddRef() { ++count_; }
  void Release() {
    if (--count_ == 0) delete this;
  }
  std::int32_t RefCount() const { return count_; }
  T Get() const { return raw_; }

 protected:
  T raw_;

 private:
  std::int32_t count_ = 0;
};

// Counted reference to one of the objects above.
template <typename T>
class SQLiteRef {
 public:
  SQLiteRef() = default;
  SQLiteRef(T* object) : object_(object) {  // NOLINT: a new object is adopted
    if (object_) object_->AddRef();
  }
  SQLiteRef(const SQLiteRef& other) : SQLiteRef(other.object_) {}
  template <typename U>
  SQLiteRef(const SQLiteRef<U>& other) : SQLiteRef(other.Get()) {}  // NOLINT
  SQLiteRef(SQLiteRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  ~SQLiteRef() {
    if (object_) object_->Release();
  }
  SQLiteRef& operator=(SQLiteRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  T* Get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void Reset() { SQLiteRef().Swap(*this); }
  void Swap(SQLiteRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  T* object_ = nullptr;
};

class SQLiteHandleBase : public SQLiteRefCountedObj<sqlite3*> {
 public:
  using SQLiteRefCountedObj::SQLiteRefCountedObj;
  // Primary code of the last failure, mapped through the result table (-1 when unknown).
  virtual int ErrorCode() const;
  // 0 for a primary code, the code itself for a known extended I/O code, else -1.
  virtual int ExtendedErrorCode() const;
  virtual const char* ErrorText() const;
  virtual std::string ErrorMessage() const;
  virtual std::u16string ErrorMessage16() const;
};

// Owns the connection.
// How long a statement waits for another connection's lock before it fails as busy, unless the
// waiting thread's breaker ends the wait sooner (ZovDBLockWait.h).
constexpr int kBusyTimeoutMs = 10000;
// The wait of the connections opened from now on; 0 restores kBusyTimeoutMs.
void SetBusyTimeoutForTesting(int milliseconds);

class SQLiteHandle : public SQLiteHandleBase {
 public:
  using SQLiteHandleBase::SQLiteHandleBase;
  ~SQLiteHandle() override;
  // Opens (creating when missing) a database file; throws SQLiteException on failure.
  static SQLiteRef<SQLiteHandle> Open(const char16_t* path);
  // Closes now and returns SQLite's result; the handle is empty afterwards only on success.
  int Close();
};

// The connection of a statement, not owned: lets an error raised while stepping or binding carry
// a handle from which the message can still be read.
class SQLiteAliasHandle : public SQLiteHandleBase {
 public:
  using SQLiteHandleBase::SQLiteHandleBase;
};

class SQLiteStatementHandleBase : public SQLiteRefCountedObj<sqlite3_stmt*> {
 public:
  using SQLiteRefCountedObj::SQLiteRefCountedObj;
};

class SQLiteStatementHandle : public SQLiteStatementHandleBase {
 public:
  using SQLiteStatementHandleBase::SQLiteStatementHandleBase;
  ~SQLiteStatementHandle() override;
};

using SQLiteStatementRef = SQLiteRef<SQLiteStatementHandle>;

class SQLiteException : public std::exception {
 public:
  SQLiteException(SQLiteRef<SQLiteHandleBase> handle, int code) : handle_(std::move(handle)), code_(code) {}
  const char* what() const noexcept override;
  // The code's low byte mapped through the result table; -1 when it is not in the table.
  int Code() const;
  int ResultCode() const { return code_; }
  const SQLiteRef<SQLiteHandleBase>& Handle() const { return handle_; }

 private:
  SQLiteRef<SQLiteHandleBase> handle_;
  int code_;
};

// Result table lookups (low byte of the code).
const char* ResultText(int code);
int MapResultCode(int code);

// An open database: one reference to its handle.
class SQLiteConnection {
 public:
  explicit SQLiteConnection(const char16_t* path);
  sqlite3* Get() const { return handle_->Get(); }
  const SQLiteRef<SQLiteHandle>& Handle() const { return handle_; }

 private:
  SQLiteRef<SQLiteHandle> handle_;
};

// Process-wide registries of extra SQL functions and collations, installed on every connection.
struct FunctionEntry {
  int textEncoding;
  void* userData;
  void (*scalar)(sqlite3_context*, int, sqlite3_value**);
  void (*step)(sqlite3_context*, int, sqlite3_value**);
  void (*final)(sqlite3_context*);
  int argumentCount;
};
struct CollationEntry {
  int textEncoding;
  void* userData;
  int (*compare)(void*, int, const void*, int, const void*);
};
std::multimap<std::u16string, FunctionEntry>& FunctionRegistry();
std::multimap<std::u16string, CollationEntry>& CollationRegistry();
void RegisterExtensions(SQLiteHandleBase* handle);

SQLiteStatementRef Prepare(SQLiteHandleBase* handle, const char* sql);
void CheckResult(sqlite3_stmt* statement, int result);
void BindInt(sqlite3_stmt* statement, int index, std::int32_t value);
void BindInt64(sqlite3_stmt* statement, int index, std::int64_t value);
void BindText16(sqlite3_stmt* statement, int index, const char16_t* text, std::int32_t length = -1);
void BindBlob(sqlite3_stmt* statement, int index, const void* data, std::int64_t size);
void BindNull(sqlite3_stmt* statement, int index);

// A running statement: positioned on a row while not at its end. The statement is reset when the
// cursor ends, so a kept statement holds no read transaction open.
class SQLiteCursor {
 public:
  explicit SQLiteCursor(SQLiteStatementRef statement);
  SQLiteCursor(SQLiteCursor&& other) noexcept;
  SQLiteCursor& operator=(SQLiteCursor&& other) noexcept;
  SQLiteCursor(const SQLiteCursor&) = delete;
  SQLiteCursor& operator=(const SQLiteCursor&) = delete;
  ~SQLiteCursor();
  // Steps to the next row; false (without calling SQLite) once the end was reached.
  bool Step();
  bool IsEnd() const { return end_; }
  sqlite3_stmt* Statement() const { return statement_ ? statement_->Get() : nullptr; }

  int ColumnType(int column) const { return sqlite3_column_type(Statement(), column); }
  std::int32_t ColumnInt(int column) const { return sqlite3_column_int(Statement(), column); }
  std::int64_t ColumnInt64(int column) const { return sqlite3_column_int64(Statement(), column); }
  // NULL reads as the empty text.
  std::u16string ColumnText16(int column) const;
  std::vector<std::uint8_t> ColumnBlob(int column) const;

 private:
  SQLiteStatementRef statement_;
  bool end_ = true;
};

inline int ColumnType(const SQLiteCursor& cursor, int column) { return cursor.ColumnType(column); }
inline std::int32_t ColumnInt(const SQLiteCursor& cursor, int column) { return cursor.ColumnInt(column); }

}  // namespace SQLiteDB

// The database layer's name for the cursor.
using ZovDBRowCursor = SQLiteDB::SQLiteCursor;
