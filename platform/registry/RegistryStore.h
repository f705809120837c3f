#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace qln {

// Value types, numbered as the Windows registry numbers them.
enum RegistryValueType : std::uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
  kRegQword = 11,
};

// One value as the Windows registry hands it out: its type and its raw bytes (little-endian
// integers; REG_SZ as UTF-16LE with its terminating NUL).
struct RegistryValue {
  std::uint32_t type = kRegNone;
  std::vector<std::uint8_t> data;
};

// A registry hive kept in one SQLite file. Keys form a tree below an unnamed root; key and value
// names compare ignoring case. Key paths are UTF-16 with '\' between the components.
//
// Keys are addressed by id: an id stays valid until its key is deleted (ids are never reused),
// after which every operation on it fails, like a Windows handle of a deleted key.
// Every write is one SQLite transaction, so several processes may use the file at once; one
// object may be shared between threads (its operations are serialised).
class RegistryStore {
 public:
  using KeyId = std::int64_t;
  static constexpr KeyId kNoKey = 0;
  static constexpr KeyId kRootKey = 1;
  // Windows limits a key name to 255 UTF-16 units and a value name to 16383.
  static constexpr std::size_t kMaxKeyNameLength = 255;
  static constexpr std::size_t kMaxValueNameLength = 16383;

  enum class Hive { kCurrentUser, kLocalMachine };

  // Opens (read-write: creating file, folders and tables when missing) a hive file. Null when the
  // file cannot be opened or is not a hive; `error` then says why.
  static std::shared_ptr<RegistryStore> OpenFile(const std::string& path, bool readOnly, std::string* error = nullptr);
  // The process-wide store of a hive, at the place the environment names now:
  // HKEY_CURRENT_USER = $XDG_CONFIG_HOME/Vorn/Quillon/registry.db (read-write, created),
  // HKEY_LOCAL_MACHINE = the first Vorn/Quillon/registry.db in $XDG_CONFIG_DIRS (read-only).
  // Null when there is none or it cannot be opened.
  static std::shared_ptr<RegistryStore> ForHive(Hive hive);
  static std::string HivePath(Hive hive);

  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  bool IsReadOnly() const { return readOnly_; }
  const std::string& GetFilePath() const { return path_; }

  // The key at a path below a key (an empty path is the key itself); kNoKey when missing.
  KeyId OpenKey(KeyId base, std::u16string_view path);
  // Like OpenKey, creating every missing key on the way in one transaction.
  KeyId CreateKey(KeyId base, std::u16string_view path);
  // Deletes a key that has no subkeys, with its values. False when it is missing or has subkeys.
  bool DeleteKey(KeyId base, std::u16string_view path);

  std::optional<RegistryValue> QueryValue(KeyId key, std::u16string_view name);
  bool SetValue(KeyId key, std::u16string_view name, const RegistryValue& value);
  bool DeleteValue(KeyId key, std::u16string_view name);

  // Names of a key's values in the order they were first written, and of its direct subkeys in
  // name order ignoring case. Empty when the key does not exist.
  std::vector<std::u16string> EnumerateValues(KeyId key);
  std::vector<std::u16string> EnumerateSubKeys(KeyId key);

  // Case folding used for names: per UTF-16 unit, independent of the process locale.
  static std::u16string FoldCase(std::u16string_view text);

 private:
  RegistryStore(sqlite3* db, std::string path, bool readOnly);
  KeyId FindChild(KeyId parent, const std::string& folded);
  bool KeyExists(KeyId key);
  KeyId Walk(KeyId base, std::u16string_view path, bool create, bool* failed);

  sqlite3* db_;
  std::string path_;
  bool readOnly_;
  std::mutex mutex_;
};

}  // namespace qln
