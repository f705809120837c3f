/*
 * Checks the registry wrapper and the product's key helpers against real hive files in a temporary
 * folder. The fixture redirects the user and machine hives there through two XDG variables. Tests
 * then go through the wrapper and use the underlying store directly to prepare values or to see
 * what was written. The device path test at the end needs no hive and runs without the fixture.
 */
#include "XpRegistry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "RegistryStore.h"
#include "ZofRegistry.h"

namespace {

// Points both hives at a fresh temporary folder for one test.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/qln-xpregistry-XXXXXX";
    folder_ = mkdtemp(pattern);
    // Both variables must be set before a key is opened, or the test would work on the real hives
    // of whoever runs it.
    setenv("XDG_CONFIG_HOME", (folder_ + "/home").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (folder_ + "/etc").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CONFIG_DIRS");
    std::filesystem::remove_all(folder_);
  }
  std::string UserHive() const { return folder_ + "/home/Vorn/Quillon/registry.db"; }
  // The machine hive, as an administrator would prepare it.
  std::shared_ptr<qln::RegistryStore> MakeMachineHive() {
    // With false the store is opened for writing and the file is created if needed, unlike the
    // true used for mere inspection.
    return qln::RegistryStore::OpenFile(folder_ + "/etc/Vorn/Quillon/registry.db", false);
  }
  bool UserKeyExists(std::u16string_view path) {
    auto store = qln::RegistryStore::OpenFile(UserHive(), true);
    // A hive that cannot be opened counts as a missing key.
    return store && store->OpenKey(qln::RegistryStore::kRootKey, path) != qln::RegistryStore::kNoKey;
  }

  std::string folder_;
};

TEST_F(RegistryTest, OpenCreatesOnlyWithWriteAccessAndRefusesWindowsOnlyKeys) {
  auto machine = MakeMachineHive();
  ASSERT_TRUE(machine);
  // Present in the hive, yet still no key of ours.
  ASSERT_NE(machine->CreateKey(qln::RegistryStore::kRootKey, u"SYSTEM\\CurrentControlSet\\Enum\\USB"),
            qln::RegistryStore::kNoKey);
  struct Case {
    const char16_t* path;
    uint32_t root;
    uint32_t access;
    XpResult expected;
  };
  // The rows run in order and share one user hive: row 2 creates the Settings key that rows 3 and
  // 4 open. Root 1 is the machine hive, which refuses write access; 0 and 7 both reach the user
  // hive. Access 1 reads, 3 also writes and creates, 0 is refused. Slashes, backslashes and letter
  // case are interchangeable. Refused branches match by whole components, so MicrosoftOther is
  // allowed.
  const Case cases[] = {
      {u"Software/Vorn/Quillon/Missing", 0, 1, XP_E_FAIL},
      {u"Software/Vorn/Quillon/Settings", 0, 0, XP_E_FAIL},
      {u"Software/Vorn/Quillon/Settings", 0, 3, XP_S_OK},
      {u"Software/Vorn/Quillon/Settings", 0, 1, XP_S_OK},
      {u"software\\VORN\\quillon\\settings", 7, 1, XP_S_OK},
      {u"Software/Vorn/Quillon/Settings", 1, 1, XP_E_FAIL},
      {u"Software/Vorn/Quillon", 1, 3, XP_E_FAIL},
      {u"", 1, 1, XP_S_OK},
      {u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\AutoplayHandlers", 0, 3, XP_E_FAIL},
      {u"SYSTEM\\CurrentControlSet\\Enum\\USB", 1, 1, XP_E_FAIL},
      {u"system", 0, 3, XP_E_FAIL},
      {u"Software/MicrosoftOther", 0, 3, XP_S_OK},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    XpRegistry key;
    EXPECT_EQ(key.Open(cases[i].path, cases[i].root, cases[i].access), cases[i].expected) << "case " << i;
    EXPECT_EQ(key.IsOpen(), cases[i].expected == XP_S_OK) << "case " << i;
  }
  EXPECT_TRUE(UserKeyExists(u"Software\\Vorn\\Quillon\\Settings"));
  // Neither a read-only open nor a refused branch may leave a key behind.
  EXPECT_FALSE(UserKeyExists(u"Software\\Vorn\\Quillon\\Missing"));
  EXPECT_FALSE(UserKeyExists(u"Software\\Microsoft"));
  EXPECT_FALSE(UserKeyExists(u"system"));
}

TEST_F(RegistryTest, FailedOpenLeavesNoKeyOpen) {
  XpRegistry key;
  ASSERT_EQ(key.Open(u"Software/Vorn/Quillon", 0, 3), XP_S_OK);
  // The failed call must also drop the key opened before it; otherwise the write below would land
  // in that old key.
  EXPECT_EQ(key.Open(u"Software/Vorn/Quillon/Missing", 0, 1), XP_E_FAIL);
  EXPECT_FALSE(key.IsOpen());
  EXPECT_EQ(key.Close(), XP_E_FAIL);
  EXPECT_EQ(key.WriteDword(1, u"x"), XP_E_FAIL);
}

TEST_F(RegistryTest, TypedReadsTakeOnlyTheirOwnTypesAndFallBackToTheDefault) {
  XpRegistry key;
  ASSERT_EQ(key.Open(u"Software/Vorn/Quillon/Types", 0, 3), XP_S_OK);
  ASSERT_EQ(key.WriteDword(0xFFFFFFFF, u"dword"), XP_S_OK);
  ASSERT_EQ(key.WriteQword(-5, u"qword"), XP_S_OK);
  ASSERT_EQ(key.WriteString(u"text", u"sz"), XP_S_OK);
  ASSERT_EQ(key.WriteString(u"", u"emptySz"), XP_S_OK);
  ASSERT_EQ(key.WriteBool(true, u"bool"), XP_S_OK);
  {
    // Goes around the wrapper to store data its typed writers are not used for here: an expandable
    // string, a five-byte dword and a dword with no bytes.
    auto store = qln::RegistryStore::OpenFile(UserHive(), false);
    auto id = store->OpenKey(qln::RegistryStore::kRootKey, u"Software\\Vorn\\Quillon\\Types");
    ASSERT_TRUE(store->SetValue(id, u"expandSz", {qln::kRegExpandSz, {'a', 0, 0, 0}}));
    ASSERT_TRUE(store->SetValue(id, u"wideDword", {qln::kRegDword, {1, 0, 0, 0, 0}}));
    ASSERT_TRUE(store->SetValue(id, u"noBytes", {qln::kRegDword, {}}));
  }
  struct Case {
    const char16_t* name;
    const char16_t* string;
    uint32_t dword;
    int64_t qword;
    bool boolean;
    bool has;
  };
  // Defaults used below: string "def", dword 77, qword 99.
  const Case cases[] = {
      {u"dword", u"def", 0xFFFFFFFF, -1, true, true},
      {u"qword", u"def", 77, -5, false, true},
      {u"sz", u"text", 77, 99, false, true},
      {u"emptySz", u"", 77, 99, false, true},
      {u"bool", u"def", 1, 1, true, true},
      {u"expandSz", u"def", 77, 99, false, true},
      {u"wideDword", u"def", 77, 99, false, true},
      {u"noBytes", u"def", 77, 99, false, false},
      {u"missing", u"def", 77, 99, false, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(key.ReadString(c.name, u"def"), XpString(c.string)) << "case " << i;
    EXPECT_EQ(key.ReadDword(c.name, 77), c.dword) << "case " << i;
    EXPECT_EQ(key.ReadQword(c.name, 99), c.qword) << "case " << i;
    EXPECT_EQ(key.ReadBool(c.name), c.boolean) << "case " << i;
    EXPECT_EQ(key.HasValue(c.name), c.has) << "case " << i;
  }
}

TEST_F(RegistryTest, EmptyStringIsStoredAsOneNul) {
  XpRegistry key;
  ASSERT_EQ(key.Open(u"Software/Vorn/Quillon", 0, 3), XP_S_OK);
  ASSERT_EQ(key.WriteString(u"", u"empty"), XP_S_OK);
  auto store = qln::RegistryStore::OpenFile(UserHive(), true);
  auto value = store->QueryValue(store->OpenKey(qln::RegistryStore::kRootKey, u"Software\\Vorn\\Quillon"), u"empty");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, qln::kRegSz);
  // One UTF-16 NUL is two bytes. With no bytes at all, HasValue would report the value as missing.
  EXPECT_EQ(value->data, (std::vector<uint8_t>{0, 0}));
}

TEST_F(RegistryTest, SlashInValueNameBecomesBackslashExceptWhenDeleting) {
  XpRegistry key;
  ASSERT_EQ(key.Open(u"Software/Vorn/Quillon", 0, 3), XP_S_OK);
  ASSERT_EQ(key.WriteDword(5, u"A/B"), XP_S_OK);
  EXPECT_EQ(key.EnumerateValues(), std::vector<XpString>{XpString(u"A\\B")});
  EXPECT_EQ(key.ReadDword(u"A\\B", 0), 5u);
  EXPECT_EQ(key.ReadDword(u"a/b", 0), 5u);
  // Writing and reading turn the slash into a backslash, but deleting takes the name as given. The
  // stored name is A\B, so A/B finds nothing, while a\b matches regardless of case.
  EXPECT_EQ(key.DeleteValue(u"A/B"), XP_E_FAIL);
  EXPECT_EQ(key.DeleteValue(u"a\\b"), XP_S_OK);
  EXPECT_TRUE(key.EnumerateValues().empty());
}

TEST_F(RegistryTest, SubKeysAreListedAndOnlyLeavesDeleted) {
  XpRegistry key;
  ASSERT_EQ(key.Open(u"Software/Vorn/Quillon/Devices", 0, 3), XP_S_OK);
  XpRegistry child;
  // Opening b/inner for writing also creates b on the way.
  ASSERT_EQ(child.Open(u"Software/Vorn/Quillon/Devices/b/inner", 0, 3), XP_S_OK);
  ASSERT_EQ(child.Open(u"Software/Vorn/Quillon/Devices/A", 0, 3), XP_S_OK);
  // The list is sorted: b was created first but comes second.
  EXPECT_EQ(key.EnumerateSubKeys(), (std::vector<XpString>{XpString(u"A"), XpString(u"b")}));
  // Refused because b still holds inner.
  EXPECT_EQ(key.DeleteSubKey(u"b"), XP_E_FAIL);
  EXPECT_EQ(key.DeleteSubKey(u"a"), XP_S_OK);
  // child still refers to the deleted key; its write must fail and not bring the key back.
  EXPECT_EQ(child.WriteDword(1, u"gone"), XP_E_FAIL);
  EXPECT_EQ(key.EnumerateSubKeys(), std::vector<XpString>{XpString(u"b")});
  XpRegistry readOnly;
  ASSERT_EQ(readOnly.Open(u"Software/Vorn/Quillon/Devices", 0, 1), XP_S_OK);
  // inner is a leaf and could be deleted with write access, so the failure comes from the
  // read-only open.
  EXPECT_EQ(readOnly.DeleteSubKey(u"b\\inner"), XP_E_FAIL);
  EXPECT_EQ(readOnly.WriteDword(1, u"x"), XP_E_FAIL);
}

TEST_F(RegistryTest, ProductKeyPathsAndOpeners) {
  EXPECT_EQ(ZofBuildRegistryPath(u"Quillon", u""), XpString(u"Software\\Vorn\\Quillon"));
  EXPECT_EQ(ZofBuildRegistryPath(u"Quillon", u"Settings"), XpString(u"Software\\Vorn\\Quillon\\Settings"));

  // The read-only opener returns nothing for a missing key and must not create it; the read-write
  // opener below does.
  EXPECT_FALSE(ZofOpenUserKeyReadOnly(u"Quillon", u"TempPath"));
  EXPECT_FALSE(UserKeyExists(u"Software\\Vorn\\Quillon\\TempPath"));
  auto writable = ZofOpenUserKeyReadWrite(u"Quillon", u"TempPath");
  ASSERT_TRUE(writable);
  EXPECT_EQ(writable->WriteString(u"/tmp/x", u"000"), XP_S_OK);
  auto readable = ZofOpenUserKeyReadOnly(u"Quillon", u"TempPath");
  ASSERT_TRUE(readable);
  EXPECT_EQ(readable->ReadString(u"000", u""), XpString(u"/tmp/x"));
  EXPECT_EQ(readable->WriteString(u"/tmp/y", u"000"), XP_E_FAIL);

  // Empty because the machine hive does not exist yet. Once the key is created below, the same
  // call succeeds.
  EXPECT_FALSE(ZofOpenMachineKeyReadOnly(u"Quillon", u""));
  auto machine = MakeMachineHive();
  auto id = machine->CreateKey(qln::RegistryStore::kRootKey, u"Software\\Vorn\\Quillon");
  // The text 1041 as UTF-16 little endian: each digit followed by a zero byte, then a two-byte
  // terminator.
  ASSERT_TRUE(machine->SetValue(id, u"LangID", {qln::kRegSz, {'1', 0, '0', 0, '4', 0, '1', 0, 0, 0}}));
  auto machineKey = ZofOpenMachineKeyReadOnly(u"Quillon", u"");
  ASSERT_TRUE(machineKey);
  EXPECT_EQ(machineKey->ReadString(u"LangID", u""), XpString(u"1041"));
  EXPECT_EQ(machineKey->WriteString(u"1033", u"LangID"), XP_E_FAIL);

  EXPECT_FALSE(ZofOpenAutoplayHandlersKey(u""));
  EXPECT_FALSE(ZofOpenAutoplayHandlersKey(u"VornQuillonHandler"));
  EXPECT_FALSE(UserKeyExists(u"Software\\Microsoft"));
}

TEST(ZofRegistryDeviceTest, DeviceParametersPathComesFromTheUsbIdsOfTheDevicePath) {
  struct Case {
    const char16_t* devicePath;
    const char16_t* keyPath;
  };
  // The parts are separated by "#": the second holds the USB ids and the third the serial, and
  // both are copied with their letter case kept. Without a serial part, or for a Linux device
  // path, the result is empty.
  const Case cases[] = {
      {u"\\\\?\\usb#vid_1234&pid_5678#abc123#{6ac27878-a6fa-4155-ba85-f98f491d4f33}",
       u"SYSTEM\\CurrentControlSet\\Enum\\USB\\vid_1234&pid_5678\\abc123\\Device Parameters"},
      {u"\\\\?\\USB#VID_054C&PID_0ABC#0123456789AB#{guid}",
       u"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_054C&PID_0ABC\\0123456789AB\\Device Parameters"},
      {u"\\\\?\\usb#vid_1234&pid_5678&mi_00", u""},
      {u"\\\\?\\usb#vid_1234&pid_5678", u""},
      {u"/dev/bus/usb/001/004", u""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ZofDeviceParametersKeyPath(cases[i].devicePath), XpString(cases[i].keyPath)) << "case " << i;
    // Empty even for the first two rows, where a key path was built: it lies in the SYSTEM branch,
    // which Open refuses.
    EXPECT_EQ(ZofReadDeviceAutoPlayInterface(cases[i].devicePath), XpString(u"")) << "case " << i;
  }
}

}  // namespace
