/*
 * Keeps a registry-like tree of keys and typed values in an SQLite file, one file per hive. A path
 * is walked from a base key id one component at a time, and names are matched by a case-folded
 * copy stored beside their spelling. The public key and value operations take the store's mutex,
 * because the connection is opened without SQLite's own; those that write also run in a
 * transaction that has to be committed. Registry bytes and SQLite column types are converted by
 * one pair of functions that must mirror each other. ForHive shares open stores within the
 * process.
 */
#include "RegistryStore.h"

#include <locale.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "XpUtf.h"

namespace qln {
namespace {

// How long one operation waits for another process's write before it gives up.
constexpr int kBusyTimeoutMs = 10000;

// Row 1 is the root, the one key inserted without a parent; OR IGNORE lets the script run again on
// an existing file. AUTOINCREMENT keeps the id of a deleted key from being given to a new one, so
// a stale id cannot reach a different key. The data column has no declared type, so SQLite stores
// what is bound without converting it.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER REFERENCES keys(id),"
    " name TEXT NOT NULL,"
    " folded TEXT NOT NULL,"
    " UNIQUE(parent, folded));"
    "INSERT OR IGNORE INTO keys(id, parent, name, folded) VALUES(1, NULL, '', '');"
    "CREATE TABLE IF NOT EXISTS key_values("
    " key INTEGER NOT NULL REFERENCES keys(id),"
    " name TEXT NOT NULL,"
    " folded TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data,"
    " PRIMARY KEY(key, folded));";

// Strict UTF-16 to UTF-8: false for a lone surrogate, which UTF-8 cannot carry.
bool ToUtf8(std::u16string_view text, std::string* out) {
  if (!XpIsWellFormedUtf16(text)) return false;
  *out = XpUtf16ToUtf8Bytes(text);
  return true;
}

// Malformed sequences (text written by other tools) become U+FFFD.
std::u16string FromUtf8(const unsigned char* s, size_t n) {
  return XpUtf8ToUtf16(std::string_view(reinterpret_cast<const char*>(s), n));
}

// Folded names are stored in the file and compared by other processes, so folding uses a fixed
// locale and not the user's. It is created once and may be null if the system lacks it; FoldCase
// handles that.
locale_t FoldLocale() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    // A statement that cannot be prepared stays null. SQLite's bind calls then merely return an
    // error and Step gives SQLITE_ERROR, so callers need to check just the result of Step.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() { return stmt_; }
  void Bind(int index, std::int64_t v) { sqlite3_bind_int64(stmt_, index, v); }
  void Bind(int index, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so s may go before the statement is stepped.
    sqlite3_bind_text(stmt_, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// One write transaction; rolls back unless committed. BEGIN IMMEDIATE takes the write lock at
// once, so two writers queue on the busy timeout instead of failing on a lock upgrade.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite3* db) : db_(db) {
    began_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~WriteTransaction() {
    if (began_ && !committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool began() const { return began_; }
  bool Commit() {
    // A COMMIT that fails leaves committed_ false, and the destructor then rolls back.
    committed_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    return committed_;
  }

 private:
  sqlite3* db_;
  bool began_ = false;
  bool committed_ = false;
};

// Accepts data that ReadValue can rebuild byte for byte from text: whole UTF-16 units, well
// formed, with exactly one NUL, at the end. 41 00 00 00 passes as "A"; 41 00 lacks the terminator
// and is refused, so BindValue stores it as a blob.
bool IsPlainText(const RegistryValue& value, std::string* utf8) {
  const auto& d = value.data;
  if (d.size() < 2 || d.size() % 2 != 0) return false;
  std::u16string units(d.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(d[2 * i] | (d[2 * i + 1] << 8));
  }
  if (units.back() != 0) return false;
  units.pop_back();
  if (units.find(u'\0') != std::u16string::npos) return false;
  return ToUtf8(units, utf8);
}

// Values are kept in the column type that reads naturally in the sqlite3 tool: text as TEXT,
// DWORD and QWORD as INTEGER, everything else (and odd sizes) as BLOB.
void BindValue(Statement& stmt, int index, const RegistryValue& value) {
  std::string text;
  if ((value.type == kRegSz || value.type == kRegExpandSz) && IsPlainText(value, &text)) {
    stmt.Bind(index, text);
  } else if (value.type == kRegDword && value.data.size() == 4) {
    std::uint32_t v = 0;
    // The bytes are little-endian, so the loop starts at the highest: 01 02 00 00 becomes 0x0201,
    // stored as 513.
    for (int i = 3; i >= 0; --i) v = (v << 8) | value.data[i];
    stmt.Bind(index, static_cast<std::int64_t>(v));
  } else if (value.type == kRegQword && value.data.size() == 8) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | value.data[i];
    // A QWORD of 2^63 or more is stored as a negative number; ReadValue casts it back to the same
    // 64 bits.
    stmt.Bind(index, static_cast<std::int64_t>(v));
  } else if (value.data.empty()) {
    // Binding a blob through a null pointer, which an empty vector may give, would store NULL
    // instead of an empty blob.
    sqlite3_bind_zeroblob(stmt.get(), index, 0);
  } else {
    sqlite3_bind_blob(stmt.get(), index, value.data.data(), static_cast<int>(value.data.size()), SQLITE_TRANSIENT);
  }
}

// Goes by the column type found in the row, since another tool may have stored the value
// differently from BindValue. NULL gives empty data.
RegistryValue ReadValue(sqlite3_stmt* stmt, int typeColumn, int dataColumn) {
  RegistryValue value;
  value.type = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, typeColumn));
  switch (sqlite3_column_type(stmt, dataColumn)) {
    case SQLITE_TEXT: {
      const unsigned char* s = sqlite3_column_text(stmt, dataColumn);
      std::u16string units = FromUtf8(s, static_cast<size_t>(sqlite3_column_bytes(stmt, dataColumn)));
      // Puts back the terminator that IsPlainText removed before storing.
      units.push_back(u'\0');
      for (char16_t u : units) {
        value.data.push_back(static_cast<std::uint8_t>(u & 0xFF));
        value.data.push_back(static_cast<std::uint8_t>(u >> 8));
      }
      break;
    }
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: {
      auto v = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, dataColumn));
      // A number under a type other than QWORD gives its low four bytes, lowest first: 513 becomes
      // 01 02 00 00.
      int size = value.type == kRegQword ? 8 : 4;
      for (int i = 0; i < size; ++i) value.data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      break;
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, dataColumn));
      value.data.assign(p, p + sqlite3_column_bytes(stmt, dataColumn));
      break;
    }
    default: break;
  }
  return value;
}

// The names a query of one key id yields, in its order.
std::vector<std::u16string> Names(sqlite3* db, const char* sql, std::int64_t key) {
  std::vector<std::u16string> names;
  Statement stmt(db, sql);
  stmt.Bind(1, key);
  while (stmt.Step() == SQLITE_ROW) {
    names.push_back(
        FromUtf8(sqlite3_column_text(stmt.get(), 0), static_cast<size_t>(sqlite3_column_bytes(stmt.get(), 0))));
  }
  return names;
}

bool FoldedUtf8(std::u16string_view name, std::string* folded) { return ToUtf8(RegistryStore::FoldCase(name), folded); }

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (passwd* pw = getpwuid(getuid())) return pw->pw_dir ? pw->pw_dir : "";
  return "";
}

// Creates the folder and its missing parents from the top down: "/a/b" makes "/a", then "/a/b".
// Searching from pos + 1 skips the leading slash. New folders are open to their owner alone
// (0700); existing ones keep their mode.
bool MakeFolders(const std::string& folder) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = folder.find('/', pos + 1);
    partial = folder.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

constexpr const char* kHiveFile = "/Vorn/Quillon/registry.db";

// Also needed when opening succeeded: SQLite reads the file late, so something that is no database
// may first fail here, and a read-only open does not create the tables. LIMIT 0 reads no values;
// preparing the query is enough to prove that the columns exist.
bool IsHive(sqlite3* db) {
  Statement root(db, "SELECT COUNT(*) FROM keys WHERE id = 1");
  if (!root.ok() || root.Step() != SQLITE_ROW || sqlite3_column_int(root.get(), 0) != 1) return false;
  Statement values(db, "SELECT key, name, folded, type, data FROM key_values LIMIT 0");
  return values.ok();
}

}  // namespace

// Folds unit by unit and leaves surrogates alone, so characters outside the basic plane keep their
// case and the length stays the same. 'A' becomes 'a', and U+00C4 becomes U+00E4. The result is
// what the folded columns hold, so a changed rule would no longer find names already stored.
std::u16string RegistryStore::FoldCase(std::u16string_view text) {
  std::u16string out(text);
  locale_t locale = FoldLocale();
  for (char16_t& c : out) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Without the locale, just ASCII letters are folded.
    wint_t lower = locale ? towlower_l(c, locale) : (c < 0x80 ? towlower(c) : c);
    // Folding must stay within one UTF-16 unit to keep lengths unchanged.
    if (lower <= 0xFFFF && !(lower >= 0xD800 && lower <= 0xDFFF)) c = static_cast<char16_t>(lower);
  }
  return out;
}

// Takes over the connection; the destructor closes it.
RegistryStore::RegistryStore(sqlite3* db, std::string path, bool readOnly)
    : db_(db), path_(std::move(path)), readOnly_(readOnly) {}

RegistryStore::~RegistryStore() { sqlite3_close_v2(db_); }

std::shared_ptr<RegistryStore> RegistryStore::OpenFile(const std::string& path, bool readOnly, std::string* error) {
  auto fail = [&](sqlite3* db, const std::string& why) -> std::shared_ptr<RegistryStore> {
    if (error) *error = why;
    sqlite3_close_v2(db);
    return nullptr;
  };
  if (!readOnly) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) {
      return fail(nullptr, "cannot create the folder of " + path + ": " + std::strerror(errno));
    }
  }
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves it to callers to keep threads apart on this connection, which is
  // what mutex_ is for. A read-only open does not create a missing file.
  int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. It carries the message and still
    // has to be closed, which fail does after the text was copied.
    return fail(db, db ? sqlite3_errmsg(db) : "out of memory");
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // SQLite enforces foreign keys per connection and normally not by default. SetValue relies on
  // this to be refused for a key id that does not exist.
  sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
  if (!readOnly) {
    // Write-ahead logging lets readers in other processes go on while one process writes.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    WriteTransaction tx(db);
    if (!tx.began()) return fail(db, sqlite3_errmsg(db));
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK || !tx.Commit()) {
      return fail(db, sqlite3_errmsg(db));
    }
  }
  if (!IsHive(db)) return fail(db, path + " is not a registry hive");
  return std::shared_ptr<RegistryStore>(new RegistryStore(db, path, readOnly));
}

// The user's hive path is returned whether or not the file exists, since opening can create it.
// The machine's hive is the first readable one along XDG_CONFIG_DIRS, and the result is empty when
// there is none. Relative folders are ignored in both variables.
std::string RegistryStore::HivePath(Hive hive) {
  if (hive == Hive::kCurrentUser) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base = config && config[0] == '/' ? config : HomeFolder() + "/.config";
    return base + kHiveFile;
  }
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::string list = dirs && *dirs ? dirs : "/etc/xdg";
  size_t start = 0;
  // With "/a:/b" the rounds take 0 to 2 and 3 to 5; start then becomes 6, past the size of 5, and
  // the loop ends.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + kHiveFile;
      if (access(candidate.c_str(), R_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return "";
}

// The path is worked out on each call, so a changed environment leads to another store while the
// earlier one stays cached. The lock is held while opening, so two threads do not open the same
// hive twice. A failed open leaves the slot null and is tried again on the next call. The
// machine's hive is opened read-only.
std::shared_ptr<RegistryStore> RegistryStore::ForHive(Hive hive) {
  static std::mutex mutex;
  static std::map<std::pair<Hive, std::string>, std::shared_ptr<RegistryStore>> stores;
  std::string path = HivePath(hive);
  if (path.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = stores[{hive, path}];
  if (!slot) slot = OpenFile(path, hive == Hive::kLocalMachine);
  return slot;
}

// Like KeyExists and Walk, this leaves locking to its caller, which must hold mutex_.
RegistryStore::KeyId RegistryStore::FindChild(KeyId parent, const std::string& folded) {
  Statement stmt(db_, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
  stmt.Bind(1, parent);
  stmt.Bind(2, folded);
  return stmt.Step() == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : kNoKey;
}

bool RegistryStore::KeyExists(KeyId key) {
  Statement stmt(db_, "SELECT 1 FROM keys WHERE id = ?1");
  stmt.Bind(1, key);
  return stmt.Step() == SQLITE_ROW;
}

// Returns the key at the end of path, or base itself for an empty path. kNoKey with *failed false
// means that a key is missing; *failed true means a malformed name or a failed insert. With create
// set, the caller must hold a write transaction, so that a path created halfway can be undone.
RegistryStore::KeyId RegistryStore::Walk(KeyId base, std::u16string_view path, bool create, bool* failed) {
  *failed = false;
  if (!KeyExists(base)) return kNoKey;
  // One trailing separator is tolerated; empty components (a leading or doubled '\') are not.
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  KeyId current = base;
  size_t start = 0;
  // The <= matters for "A\\" with two separators: one is stripped, "A" ends at 1, and start
  // becomes 2, equal to the size. One more round then finds the empty name and refuses it. "A\B"
  // ends normally, with start 4 past a size of 3.
  while (!path.empty() && start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string_view name = path.substr(start, end - start);
    std::string utf8, folded;
    if (name.empty() || name.size() > kMaxKeyNameLength || !ToUtf8(name, &utf8) || !FoldedUtf8(name, &folded)) {
      *failed = true;
      return kNoKey;
    }
    KeyId child = FindChild(current, folded);
    if (child == kNoKey) {
      if (!create) return kNoKey;
      Statement insert(db_, "INSERT INTO keys(parent, name, folded) VALUES(?1, ?2, ?3)");
      insert.Bind(1, current);
      insert.Bind(2, utf8);
      insert.Bind(3, folded);
      if (insert.Step() != SQLITE_DONE) {
        *failed = true;
        return kNoKey;
      }
      // The row id belongs to this connection, and mutex_ keeps another thread's insert from
      // coming in between.
      child = sqlite3_last_insert_rowid(db_);
    }
    current = child;
    start = end + 1;
  }
  return current;
}

// A missing key and a malformed path both give kNoKey here.
RegistryStore::KeyId RegistryStore::OpenKey(KeyId base, std::u16string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool failed = false;
  return Walk(base, path, false, &failed);
}

// Creates the missing keys along path, or returns the existing key if none is missing. The id is
// handed out after the commit has succeeded; on the earlier returns the transaction undoes what
// Walk had inserted.
RegistryStore::KeyId RegistryStore::CreateKey(KeyId base, std::u16string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (readOnly_) return kNoKey;
  WriteTransaction tx(db_);
  if (!tx.began()) return kNoKey;
  bool failed = false;
  KeyId key = Walk(base, path, true, &failed);
  if (failed || key == kNoKey || !tx.Commit()) return kNoKey;
  return key;
}

bool RegistryStore::DeleteKey(KeyId base, std::u16string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (readOnly_ || path.empty()) return false;
  WriteTransaction tx(db_);
  if (!tx.began()) return false;
  bool failed = false;
  KeyId key = Walk(base, path, false, &failed);
  // The root is refused here as well as by the test for an empty path, because a lone separator
  // also resolves to the base key.
  if (key == kNoKey || key == kRootKey) return false;
  Statement children(db_, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
  children.Bind(1, key);
  // SQLITE_DONE at the first step means that there is no subkey. A row, but also an error, refuses
  // the deletion.
  if (children.Step() != SQLITE_DONE) return false;
  Statement values(db_, "DELETE FROM key_values WHERE key = ?1");
  values.Bind(1, key);
  Statement self(db_, "DELETE FROM keys WHERE id = ?1");
  self.Bind(1, key);
  // The values go first: they refer to the key, and with foreign keys enforced it could not be
  // deleted before them.
  if (values.Step() != SQLITE_DONE || self.Step() != SQLITE_DONE) return false;
  return tx.Commit();
}

// The name is matched in folded form, so its case does not matter. A missing value, a malformed
// name and a failed query all give nullopt.
std::optional<RegistryValue> RegistryStore::QueryValue(KeyId key, std::u16string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string folded;
  if (!FoldedUtf8(name, &folded)) return std::nullopt;
  Statement stmt(db_, "SELECT type, data FROM key_values WHERE key = ?1 AND folded = ?2");
  stmt.Bind(1, key);
  stmt.Bind(2, folded);
  if (stmt.Step() != SQLITE_ROW) return std::nullopt;
  return ReadValue(stmt.get(), 0, 1);
}

bool RegistryStore::SetValue(KeyId key, std::u16string_view name, const RegistryValue& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string utf8, folded;
  // The size limit is the largest int, as BindValue casts sizes to int for SQLite. Name lengths
  // count UTF-16 units, not characters.
  if (readOnly_ || name.size() > kMaxValueNameLength || !ToUtf8(name, &utf8) || !FoldedUtf8(name, &folded) ||
      value.data.size() > 0x7FFFFFFF) {
    return false;
  }
  WriteTransaction tx(db_);
  if (!tx.began()) return false;
  // An existing value keeps its place in the enumeration order and its name's spelling.
  Statement stmt(db_,
                 "INSERT INTO key_values(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                 " ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
  stmt.Bind(1, key);
  stmt.Bind(2, utf8);
  stmt.Bind(3, folded);
  stmt.Bind(4, static_cast<std::int64_t>(value.type));
  BindValue(stmt, 5, value);
  if (stmt.Step() != SQLITE_DONE) return false;
  return tx.Commit();
}

bool RegistryStore::DeleteValue(KeyId key, std::u16string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string folded;
  if (readOnly_ || !FoldedUtf8(name, &folded)) return false;
  WriteTransaction tx(db_);
  if (!tx.began()) return false;
  Statement stmt(db_, "DELETE FROM key_values WHERE key = ?1 AND folded = ?2");
  stmt.Bind(1, key);
  stmt.Bind(2, folded);
  // No row deleted means that the value did not exist, which is reported as a failure.
  if (stmt.Step() != SQLITE_DONE || sqlite3_changes(db_) != 1) return false;
  return tx.Commit();
}

std::vector<std::u16string> RegistryStore::EnumerateValues(KeyId key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A new row normally gets a row id above the largest one, so this is the order in which the
  // values were first set.
  return Names(db_, "SELECT name FROM key_values WHERE key = ?1 ORDER BY rowid", key);
}

std::vector<std::u16string> RegistryStore::EnumerateSubKeys(KeyId key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Subkeys come sorted by the bytes of their folded UTF-8 names, unlike values, which keep their
  // order of creation.
  return Names(db_, "SELECT name FROM keys WHERE parent = ?1 ORDER BY folded, id", key);
}

}  // namespace qln
