/*
 * Exercises RegistryStore through its public calls and, where the stored form matters, through the
 * sqlite3 command-line tool reading the same file. Fixture tests start with a fresh hive in a
 * temporary folder, while the hive lookup test sets up its own folder and environment. Some tests
 * open a second store on the same path, so they see what reached the file. Tool output is compared
 * as exact text, final newline included.
 */
#include "RegistryStore.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using qln::RegistryStore;
using qln::RegistryValue;

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/qln-registry-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Collects what a shell command writes to standard output. A pipe that cannot be opened gives an
// empty string and the exit status is ignored, so a failing command shows only as unexpected text.
std::string RunTool(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

// Builds a REG_SZ value, low byte of each unit first, plus a two-byte terminator: u"x" becomes 78
// 00 00 00, and empty text is 00 00 rather than no bytes.
RegistryValue Text(std::u16string_view text) {
  RegistryValue v{qln::kRegSz, {}};
  for (char16_t c : text) {
    v.data.push_back(static_cast<uint8_t>(c & 0xFF));
    v.data.push_back(static_cast<uint8_t>(c >> 8));
  }
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

class RegistryStoreTest : public ::testing::Test {
 protected:
  // The folders a and b do not exist yet, so this open has to create them as well. If it fails,
  // gtest skips the test body.
  void SetUp() override {
    std::string error;
    store_ = RegistryStore::OpenFile(DbPath(), false, &error);
    ASSERT_TRUE(store_) << error;
  }
  std::string DbPath() const { return folder_.path() + "/a/b/registry.db"; }

  // Members are destroyed in reverse order, so the store closes before its folder is removed. Keep
  // this one declared first.
  TempFolder folder_;
  std::shared_ptr<RegistryStore> store_;
};

TEST_F(RegistryStoreTest, KeyNamesCompareIgnoringCaseAndKeepTheirSpelling) {
  auto key = store_->CreateKey(RegistryStore::kRootKey, u"Software\\Vorn\\Quillon\\\u00C4rger");
  ASSERT_NE(key, RegistryStore::kNoKey);
  // U+00C4 and U+00E4 differ only in case, so folding ASCII letters alone would fail here.
  EXPECT_EQ(store_->OpenKey(RegistryStore::kRootKey, u"SOFTWARE\\vorn\\QUILLON\\\u00E4RGER"), key);
  EXPECT_EQ(store_->CreateKey(RegistryStore::kRootKey, u"software\\VORN\\quillon\\\u00E4rger"), key);
  auto vorn = store_->OpenKey(RegistryStore::kRootKey, u"Software\\Vorn");
  EXPECT_EQ(store_->EnumerateSubKeys(vorn), std::vector<std::u16string>{u"Quillon"});

  ASSERT_TRUE(store_->SetValue(key, u"Name", Text(u"one")));
  ASSERT_TRUE(store_->SetValue(key, u"NAME", Text(u"two")));
  EXPECT_EQ(store_->QueryValue(key, u"name")->data, Text(u"two").data);
  // The second write replaced the bytes but kept the spelling of the first.
  EXPECT_EQ(store_->EnumerateValues(key), std::vector<std::u16string>{u"Name"});
}

// Bytes with a natural SQLite form are stored as text or integer; the rest stay blobs, which the
// query prints in hex. A dword reads as unsigned, but the qword 0x8000000000000001 shows as
// negative because SQLite integers are signed 64-bit. An inner NUL, a lone surrogate or a two-byte
// dword forces the blob form, so the exact bytes come back.
TEST_F(RegistryStoreTest, ValuesKeepTheirTypeAndBytesAndReadNaturallyInTheSqliteTool) {
  struct Case {
    const char16_t* name;
    RegistryValue value;
    const char* shownByTool;
  };
  const Case cases[] = {
      {u"text", Text(u"Gr\u00FC\u00DFe \U0001F600"), "Gr\u00FC\u00DFe \U0001F600"},
      {u"empty", Text(u""), ""},
      {u"dword", {qln::kRegDword, {0xFF, 0xFF, 0xFF, 0xFF}}, "4294967295"},
      {u"qword", {qln::kRegQword, {1, 0, 0, 0, 0, 0, 0, 0x80}}, "-9223372036854775807"},
      {u"binary", {qln::kRegBinary, {0, 1, 2}}, "000102"},
      {u"nobytes", {qln::kRegBinary, {}}, ""},
      {u"textWithNul", {qln::kRegSz, {'a', 0, 0, 0, 'b', 0, 0, 0}}, "6100000062000000"},
      {u"loneSurrogate", {qln::kRegSz, {0x00, 0xD8, 0, 0}}, "00D80000"},
      {u"shortDword", {qln::kRegDword, {7, 0}}, "0700"},
  };
  auto key = store_->CreateKey(RegistryStore::kRootKey, u"Values");
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(store_->SetValue(key, cases[i].name, cases[i].value)) << "case " << i;
  }
  // The id obtained from store_ also works in this second store, because ids live in the file.
  auto reopened = RegistryStore::OpenFile(DbPath(), true);
  ASSERT_TRUE(reopened);
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto read = reopened->QueryValue(key, cases[i].name);
    ASSERT_TRUE(read) << "case " << i;
    EXPECT_EQ(read->type, cases[i].value.type) << "case " << i;
    EXPECT_EQ(read->data, cases[i].value.data) << "case " << i;
    // The case names are ASCII, so narrowing each unit to a char loses nothing.
    std::string name(cases[i].name, cases[i].name + std::char_traits<char16_t>::length(cases[i].name));
    std::string shown = RunTool("sqlite3 " + DbPath() +
                                " \"SELECT CASE typeof(data) WHEN 'blob' THEN hex(data) ELSE data END"
                                " FROM key_values WHERE name = '" +
                                name + "'\"");
    EXPECT_EQ(shown, std::string(cases[i].shownByTool) + "\n") << "case " << i;
  }
  // The written order is not alphabetical, so a listing sorted by name would fail.
  std::vector<std::u16string> order;
  for (const auto& c : cases) order.push_back(c.name);
  EXPECT_EQ(reopened->EnumerateValues(key), order);
}

TEST_F(RegistryStoreTest, NamesThatLookLikeSqlAreJustNames) {
  const std::u16string names[] = {u"x'); DROP TABLE keys; --", u"\" OR 1=1 --", u"%", u"_", u"?1"};
  auto parent = store_->CreateKey(RegistryStore::kRootKey, u"P");
  for (size_t i = 0; i < std::size(names); ++i) {
    auto key = store_->CreateKey(parent, names[i]);
    ASSERT_NE(key, RegistryStore::kNoKey) << "case " << i;
    ASSERT_TRUE(store_->SetValue(key, names[i], Text(names[i]))) << "case " << i;
    EXPECT_EQ(store_->QueryValue(key, names[i])->data, Text(names[i]).data) << "case " << i;
    EXPECT_FALSE(store_->QueryValue(key, u"other")) << "case " << i;
  }
  EXPECT_EQ(store_->EnumerateSubKeys(parent).size(), std::size(names));
  EXPECT_TRUE(store_->DeleteKey(parent, names[0]));
  // The rows left are the root, P and five children less the deleted one: 1 + 1 + 5 - 1 = 6.
  EXPECT_EQ(RunTool("sqlite3 " + DbPath() + " 'SELECT COUNT(*) FROM keys; PRAGMA integrity_check'"), "6\nok\n");
}

TEST_F(RegistryStoreTest, MalformedKeyPathsAreRefused) {
  // An empty component at the front or in the middle, a name one unit over the limit, and a
  // surrogate without its partner.
  const std::u16string paths[] = {u"\\Leading", u"Double\\\\Separator", std::u16string(256, u'k'),
                                  std::u16string(u"Lone\xD800")};
  for (size_t i = 0; i < std::size(paths); ++i) {
    EXPECT_EQ(store_->CreateKey(RegistryStore::kRootKey, paths[i]), RegistryStore::kNoKey) << "case " << i;
  }
  // "Double" precedes the bad component in its path, so an empty root shows that a refused path
  // leaves no partial keys.
  EXPECT_TRUE(store_->EnumerateSubKeys(RegistryStore::kRootKey).empty());
  EXPECT_NE(store_->CreateKey(RegistryStore::kRootKey, u"Trailing\\"), RegistryStore::kNoKey);
  EXPECT_NE(store_->CreateKey(RegistryStore::kRootKey, std::u16string(255, u'k')), RegistryStore::kNoKey);
}

TEST_F(RegistryStoreTest, DeletedKeyIdIsDeadForeverAndKeysWithSubkeysStay) {
  auto parent = store_->CreateKey(RegistryStore::kRootKey, u"P");
  auto child = store_->CreateKey(parent, u"C");
  ASSERT_TRUE(store_->SetValue(child, u"v", Text(u"x")));
  EXPECT_FALSE(store_->DeleteKey(RegistryStore::kRootKey, u"P"));
  EXPECT_TRUE(store_->DeleteKey(RegistryStore::kRootKey, u"p\\c"));
  EXPECT_FALSE(store_->DeleteKey(parent, u"C"));

  EXPECT_FALSE(store_->QueryValue(child, u"v"));
  EXPECT_FALSE(store_->SetValue(child, u"v", Text(u"y")));
  EXPECT_EQ(store_->CreateKey(child, u"Below"), RegistryStore::kNoKey);
  // Were the old id handed out again, a holder of child would silently reach this new key.
  auto again = store_->CreateKey(parent, u"C");
  EXPECT_NE(again, child);
  EXPECT_FALSE(store_->QueryValue(again, u"v"));
  // The value row went with its key, and the refused write to the dead id added none.
  EXPECT_EQ(RunTool("sqlite3 " + DbPath() + " 'SELECT COUNT(*) FROM key_values'"), "0\n");
}

TEST_F(RegistryStoreTest, ReadOnlyStoreRefusesEveryWrite) {
  auto key = store_->CreateKey(RegistryStore::kRootKey, u"K");
  ASSERT_TRUE(store_->SetValue(key, u"v", Text(u"x")));
  // store_ stays open and the key exists, so the refusals below come from the read-only mode
  // alone.
  auto readOnly = RegistryStore::OpenFile(DbPath(), true);
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(readOnly->CreateKey(RegistryStore::kRootKey, u"New"), RegistryStore::kNoKey);
  EXPECT_FALSE(readOnly->SetValue(key, u"v", Text(u"y")));
  EXPECT_FALSE(readOnly->DeleteValue(key, u"v"));
  EXPECT_FALSE(readOnly->DeleteKey(RegistryStore::kRootKey, u"K"));
  EXPECT_EQ(readOnly->QueryValue(key, u"V")->data, Text(u"x").data);
}

TEST_F(RegistryStoreTest, ReadOnlyHiveOpensWhereItsSharedMemoryFileCannotBeMade) {
  auto key = store_->CreateKey(RegistryStore::kRootKey, u"K");
  ASSERT_TRUE(store_->SetValue(key, u"v", Text(u"x")));
  // Closing the only connection lets SQLite remove its own -shm file, which frees that name for
  // the directory.
  store_.reset();
  // Stands in for a folder the user cannot write to (the tests may run as root): SQLite then
  // reads the write-ahead hive without its shared-memory file.
  std::filesystem::create_directory(DbPath() + "-shm");
  auto readOnly = RegistryStore::OpenFile(DbPath(), true);
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(readOnly->QueryValue(readOnly->OpenKey(RegistryStore::kRootKey, u"k"), u"V")->data, Text(u"x").data);
}

TEST_F(RegistryStoreTest, FilesThatAreNotHivesAreRefused) {
  std::string plain = folder_.path() + "/plain.db";
  std::ofstream(plain) << "not a database at all, just some text";
  std::string other = folder_.path() + "/other.db";
  // This is a valid SQLite database, so its refusal depends on the tables and not on the file
  // format.
  RunTool("sqlite3 " + other + " 'CREATE TABLE t(x)'");
  std::string error;
  EXPECT_FALSE(RegistryStore::OpenFile(plain, false, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(RegistryStore::OpenFile(other, true, &error));
  EXPECT_FALSE(RegistryStore::OpenFile(folder_.path() + "/missing.db", true, &error));
}

TEST_F(RegistryStoreTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kValuesPerProcess = 200;
  // An SQLite connection must not be carried across fork, so the parent closes its own and each
  // child opens another.
  store_.reset();
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      auto store = RegistryStore::OpenFile(DbPath(), false);
      if (!store) _exit(2);
      for (int i = 0; i < kValuesPerProcess; ++i) {
        // Both processes also create the same shared key and their own nested key each time.
        std::u16string shared = u"Shared";
        std::u16string own = p == 0 ? u"Shared\\First" : u"Shared\\Second";
        auto sharedKey = store->CreateKey(RegistryStore::kRootKey, shared);
        auto ownKey = store->CreateKey(RegistryStore::kRootKey, own);
        // The process number keeps the names apart, "0-0" to "0-199" and "1-0" to "1-199", so a
        // lost write lowers the final count.
        std::string name = std::to_string(p) + "-" + std::to_string(i);
        if (sharedKey == RegistryStore::kNoKey || ownKey == RegistryStore::kNoKey ||
            !store->SetValue(sharedKey, std::u16string(name.begin(), name.end()),
                             {qln::kRegDword, {static_cast<uint8_t>(i), 0, 0, 0}}) ||
            !store->SetValue(ownKey, u"count", {qln::kRegDword, {static_cast<uint8_t>(i), 0, 0, 0}})) {
          _exit(1);
        }
      }
      // Returning instead would run the fixture's destructor in the child and delete the folder
      // while the other process still writes.
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  // Counts only values directly under Shared, 2 * 200 = 400; the "count" values belong to First
  // and Second.
  EXPECT_EQ(RunTool("sqlite3 " + DbPath() +
                    " \"SELECT COUNT(*) FROM key_values v JOIN keys k ON v.key = k.id"
                    " WHERE k.name = 'Shared'\""),
            std::to_string(2 * kValuesPerProcess) + "\n");
  // The root, Shared, First and Second: racing to create Shared still made one row.
  EXPECT_EQ(RunTool("sqlite3 " + DbPath() + " 'SELECT COUNT(*) FROM keys'"), "4\n");
  EXPECT_EQ(RunTool("sqlite3 " + DbPath() + " 'PRAGMA integrity_check'"), "ok\n");
}

TEST(RegistryHiveTest, HivesAreFoundWhereTheEnvironmentSays) {
  TempFolder folder;
  std::string home = folder.path() + "/config";
  std::string first = folder.path() + "/first";
  std::string second = folder.path() + "/second";
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_DIRS", ("relative:" + first + ":" + second).c_str(), 1);

  EXPECT_EQ(RegistryStore::HivePath(RegistryStore::Hive::kLocalMachine), "");
  EXPECT_FALSE(RegistryStore::ForHive(RegistryStore::Hive::kLocalMachine));
  // Creates the hive in the last listed directory only, so the lookup has to pass over the
  // relative entry and first. The earlier failed lookup must not be remembered.
  ASSERT_TRUE(RegistryStore::OpenFile(second + "/Vorn/Quillon/registry.db", false));
  EXPECT_EQ(RegistryStore::HivePath(RegistryStore::Hive::kLocalMachine), second + "/Vorn/Quillon/registry.db");
  auto machine = RegistryStore::ForHive(RegistryStore::Hive::kLocalMachine);
  ASSERT_TRUE(machine);
  EXPECT_TRUE(machine->IsReadOnly());

  auto user = RegistryStore::ForHive(RegistryStore::Hive::kCurrentUser);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->GetFilePath(), home + "/Vorn/Quillon/registry.db");
  EXPECT_FALSE(user->IsReadOnly());
  // While user holds the store, a second lookup returns the same object.
  EXPECT_EQ(RegistryStore::ForHive(RegistryStore::Hive::kCurrentUser), user);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CONFIG_DIRS");
}

}  // namespace
