/*
 * Checks ZovConfiguration on a test environment with a home folder and settings of its own:
 * defaults, language choice, folder lookups, account ids and the saving of changes. A test stores
 * values or calls setters, then compares the getters, the stored values and the folders on disk. A
 * changed home folder stays pending until CommitChanges writes it and reports it through the
 * dispatcher, where CapturingHandler keeps the event. Stored values are read back as text with the
 * registry type in front, "1 " for a string and "4 " for a number.
 */
#include "ZovConfiguration.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "AppBaseTestEnv.h"
#include "XpTextConv.h"
#include "ZofRegistry.h"
#include "ZovEventDispatcher.h"

namespace {

// GoogleTest builds a new fixture object for each test, so env_ is ready before the test body runs
// and outlives the configurations declared in it.
class ConfigurationTest : public ::testing::Test {
 protected:
  std::string Home() const { return env_.Home(); }
  std::string Text(const XpPath& path) const { return path.GetString().ToUtf8(); }
  AppBaseTestEnv env_;
};

// Counts the events and copies the last one, so that a test can look at it after the dispatch has
// returned, however long args itself lives.
class CapturingHandler : public IZovEventHandler {
 public:
  std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs* args) override {
    if (code != ZovEventId::ConfigurationChanged) return 0;
    ++count;
    // static_cast checks nothing, so the event code has to be tested first: it is what tells that
    // args has this type.
    last = *static_cast<const ZovConfigurationChangedEventArgs*>(args);
    return 0;
  }
  int count = 0;
  ZovConfigurationChangedEventArgs last;
};

TEST_F(ConfigurationTest, WithoutASettingsKeyTheDefaultsHoldAndBootVerIsWritten) {
  ZovConfiguration configuration;
  EXPECT_EQ(configuration.Load(), XP_S_OK);
  EXPECT_EQ(Text(configuration.GetApplicationHomePath()), Home() + "/Documents/Tarq");
  EXPECT_EQ(Text(configuration.GetPhotoHomePath()), Home() + "/Pictures");
  EXPECT_EQ(Text(configuration.GetMusicHomePath()), Home() + "/Music");
  EXPECT_EQ(Text(configuration.GetVideoHomePath()), Home() + "/Videos");
  EXPECT_FALSE(configuration.IsWirelessCopyEnabled());
  // With no stored version the version counts as changed. Load then stores the current one, which
  // is what the second configuration below finds.
  EXPECT_TRUE(configuration.IsVersionChangedSinceLastStart());
  EXPECT_EQ(configuration.GetLanguageIndex(), 1);
  EXPECT_EQ(configuration.GetLcid(), 1033);
  EXPECT_EQ(env_.ReadUserValue("Settings", "BootVer"), "1 " + configuration.GetVersion().ToUtf8());
  EXPECT_TRUE(std::filesystem::is_directory(Home() + "/Documents/Tarq/QSAVEDATA"));
  // The next start of the same version is no first start.
  ZovConfiguration again;
  again.Load();
  EXPECT_FALSE(again.IsVersionChangedSinceLastStart());
}

// The number is read from the leading digits: "1041x" gives 1041, while "abc" and the empty text
// give the default 1033. A number without a language of its own, such as 1047, is kept as the lcid
// but takes index 1 and "en".
TEST_F(ConfigurationTest, LangIdPicksLanguageIndexAndManualCode) {
  struct Case {
    const char16_t* langId;
    std::int32_t index;
    std::int32_t lcid;
    const char* code;
  } cases[] = {
      {u"1044", 15, 1044, "no"}, {u"1046", 17, 1046, "pb"}, {u"1047", 1, 1047, "en"},
      {u"abc", 1, 1033, "en"},   {u"", 1, 1033, "en"},      {u"1041x", 0, 1041, "jp"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    env_.SetMachineString(u"LangID", cases[i].langId);
    // Only %s is replaced, by the manual's own code ("jp" for 1041); %d must come through
    // untouched.
    env_.SetMachineString(u"ManualUrl", u"https://manual.test/%s/%d");
    ZovConfiguration configuration;
    configuration.Load();
    EXPECT_EQ(configuration.GetLanguageIndex(), cases[i].index) << "case " << i;
    EXPECT_EQ(configuration.GetLcid(), cases[i].lcid) << "case " << i;
    EXPECT_EQ(configuration.GetManualUrl().ToUtf8(), std::string("https://manual.test/") + cases[i].code + "/%d")
        << "case " << i;
  }
}

TEST_F(ConfigurationTest, FolderLookupsFollowTheAccountId) {
  // Load is not called here, so this also shows that the default home folders are in place from
  // construction.
  ZovConfiguration configuration;
  // Without an account id the lookups that need one give an empty text, not the folder above the
  // account folders.
  EXPECT_EQ(configuration.GetFolderForKind(10).ToUtf8(), "");
  EXPECT_EQ(configuration.ResolveConsolePath(10, XpString(u"/a")).ToUtf8(), "");
  EXPECT_TRUE(configuration.GetTarqVideoFolder().GetString().IsEmpty());
  ASSERT_EQ(configuration.SetAccountId(XpString(u"acc1")), XP_S_OK);
  const std::string app = Home() + "/Documents/Tarq/";
  // Kinds 1 to 3 are the media homes and carry no account part. The other known kinds end in the
  // account id, and the unknown kinds 0 and 4 give an empty text.
  struct Case {
    std::uint32_t handle;
    std::string folder;
  } kinds[] = {{1, Home() + "/Music"},
               {2, Home() + "/Pictures"},
               {3, Home() + "/Videos"},
               {6, app + "SYSTEM/acc1"},
               {10, app + "APP/acc1"},
               {13, app + "QGAME/acc1"},
               {14, app + "QSAVEDATA/acc1"},
               {16, app + "HVGAME/acc1"},
               {18, app + "QVM/acc1"},
               {4, ""},
               {0, ""}};
  for (const Case& c : kinds) EXPECT_EQ(configuration.GetFolderForKind(c.handle).ToUtf8(), c.folder) << c.handle;
  // Unlike a kind, an unknown type such as 0x12345678 falls back to the video folder, yet
  // 0x20000000 gives an empty text.
  struct TypeCase {
    std::uint32_t type;
    std::string folder;
  } types[] = {{0x10000100, Home() + "/Music"},
               {0x10000200, Home() + "/Pictures"},
               {0x10000400, Home() + "/Videos"},
               {0x20040000, app + "QSAVEDATA/acc1"},
               {0x10010000, app + "APP/acc1"},
               {0x10200000, app + "QVM/acc1"},
               {0x20000000, ""},
               {0x10004000, Home() + "/Videos"},
               {0x12345678, Home() + "/Videos"}};
  for (const TypeCase& c : types)
    EXPECT_EQ(configuration.GetFolderForObjectType(c.type).ToUtf8(), c.folder) << std::hex << c.type;
  // This folder lies below the video home, not the application home, but still ends in the account
  // id.
  EXPECT_EQ(Text(configuration.GetTarqVideoFolder()), Home() + "/Videos/Tarq/acc1");
  // SetAccountId alone has made the account folders and stored the save data path; no Load or
  // CommitChanges came before.
  EXPECT_TRUE(std::filesystem::is_directory(app + "HVGAME/acc1"));
  EXPECT_EQ(env_.ReadUserValue("Settings", "LastAccessSavedataPath"), "1 " + app + "QSAVEDATA/acc1");
}

TEST_F(ConfigurationTest, ConsolePathsResolveBelowTheirRootOnly) {
  ZovConfiguration configuration;
  configuration.AssignPhotoHomePath(XpPath(XpString(u"/photos"), XP_PATH_KIND_DIRECTORY));
  // Leading, doubled and trailing slashes drop out, and an empty path is the root itself. A part
  // that is exactly "." or ".." refuses the whole path, even in "a/..", which would not leave the
  // root; "a..b" is an ordinary name. Handle 99 has no root, so nothing resolves below it.
  struct Case {
    std::uint32_t handle;
    const char16_t* consolePath;
    const char* expected;
  } cases[] = {
      {2, u"/DCIM/100", "/photos/DCIM/100"},
      {2, u"DCIM/100/", "/photos/DCIM/100"},
      {2, u"", "/photos"},
      {2, u"//x", "/photos/x"},
      {2, u"/../etc", ""},
      {2, u"/a/./b", ""},
      {2, u"a/..", ""},
      {2, u"/a..b/c", "/photos/a..b/c"},
      {99, u"/a", ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(configuration.ResolveConsolePath(cases[i].handle, XpString(cases[i].consolePath)).ToUtf8(),
              cases[i].expected)
        << "case " << i;
  // With "/" as the root, trimming the last slash would leave an empty text, which callers would
  // take for a refusal.
  configuration.AssignPhotoHomePath(XpPath(XpString(u"/"), XP_PATH_KIND_DIRECTORY));
  EXPECT_EQ(configuration.ResolveConsolePath(2, XpString()).ToUtf8(), "/");
}

// The id becomes a single folder name, so "." and ".." and anything holding a slash or a NUL are
// refused, and the id set before stays in force.
TEST_F(ConfigurationTest, UnsafeAccountIdsAreRefusedAndChangeNothing) {
  ZovConfiguration configuration;
  ASSERT_EQ(configuration.SetAccountId(XpString(u"good")), XP_S_OK);
  // Passed with its length of 3, because reading up to the NUL would give the acceptable id "a".
  const char16_t nul[] = {u'a', u'\0', u'b'};
  for (const XpString& id : {XpString(u"."), XpString(u".."), XpString(u"a/b"), XpString(u"/"), XpString(nul, 3)}) {
    EXPECT_EQ(configuration.SetAccountId(id), XP_E_INVALIDARG);
    EXPECT_EQ(configuration.GetAccountId().ToUtf8(), "good");
  }
  // This folder would exist if "a/b" had been used as a nested path or the id with the NUL had
  // been cut to "a".
  EXPECT_FALSE(std::filesystem::exists(Home() + "/Documents/Tarq/APP/a"));
  // The empty id is accepted and means no account, so the account folders become empty again.
  EXPECT_EQ(configuration.SetAccountId(XpString()), XP_S_OK);
  EXPECT_TRUE(configuration.GetAccountAppFolder().GetString().IsEmpty());
}

TEST_F(ConfigurationTest, SettersIgnoreTheSamePlaceAndCommitWritesAndReports) {
  ZovEventDispatcher dispatcher;
  CapturingHandler handler;
  dispatcher.AddHandler(&handler);
  ZovConfiguration configuration(&dispatcher);
  configuration.Load();
  const XpPath before = configuration.GetPhotoHomePath();
  // The default folder with a slash added is the same place, so no change is recorded for it.
  configuration.SetPhotoHomePath(XpPath(XpStringFromUtf8StdString(Home() + "/Pictures/"), XP_PATH_KIND_DIRECTORY));
  // Differs from the default only in the case of one letter, which counts as another folder.
  configuration.SetMusicHomePath(XpPath(XpStringFromUtf8StdString(Home() + "/music"), XP_PATH_KIND_DIRECTORY));
  configuration.SetApplicationHomePath(XpPath(XpStringFromUtf8StdString(Home() + "/Backups"), XP_PATH_KIND_DIRECTORY));
  configuration.SetWirelessCopyEnabled(true);
  EXPECT_EQ(configuration.CommitChanges(true), XP_S_OK);
  ASSERT_EQ(handler.count, 1);
  EXPECT_FALSE(handler.last.HasPhotoHomePathChange());
  ASSERT_TRUE(handler.last.HasMusicHomePathChange());
  EXPECT_EQ(Text(handler.last.GetMusicHomePathChange().oldPath), Home() + "/Music");
  EXPECT_EQ(Text(handler.last.GetMusicHomePathChange().newPath), Home() + "/music");
  EXPECT_TRUE(handler.last.HasApplicationHomePathChange());
  EXPECT_EQ(handler.last.wirelessCopyChange, 1);
  EXPECT_EQ(env_.ReadUserValue("Settings", "MusicHomePath"), "1 " + Home() + "/music");
  // An unchanged home is not written, so the default stays out of the stored settings.
  EXPECT_EQ(env_.ReadUserValue("Settings", "PhotoHomePath"), "");
  EXPECT_EQ(env_.ReadUserValue("Settings", "EnabledWirelessCopy"), "4 1");
  EXPECT_TRUE(std::filesystem::is_directory(Home() + "/Backups/QSAVEDATA"));
  // No account id is set in this test, so the folder ends without an account part.
  EXPECT_EQ(Text(configuration.GetQvmFolder()), Home() + "/Backups/QVM");
  EXPECT_EQ(Text(before), Text(configuration.GetPhotoHomePath()));
  // Nothing changed: still reported, wireless copy unchanged.
  EXPECT_EQ(configuration.CommitChanges(true), XP_S_OK);
  EXPECT_EQ(handler.count, 2);
  EXPECT_FALSE(handler.last.HasAnyHomePathChange());
  // The value 2 stands for no change; the first commit, which switched wireless copy on, gave 1.
  EXPECT_EQ(handler.last.wirelessCopyChange, 2);
  // The handler is declared after the dispatcher and so is destroyed before it; removing it here
  // keeps the dispatcher from holding a pointer to a dead object.
  dispatcher.RemoveHandler(&handler);
}

// The stored save data path lies in the old application home and would be stale after a move, so
// the commit removes it from the settings and from the object.
TEST_F(ConfigurationTest, ChangingTheApplicationHomeDeletesTheLastSavedataPath) {
  ZovConfiguration configuration;
  configuration.Load();
  configuration.SetAccountId(XpString(u"acc"));
  ASSERT_NE(env_.ReadUserValue("Settings", "LastAccessSavedataPath"), "");
  configuration.SetApplicationHomePath(XpPath(XpStringFromUtf8StdString(Home() + "/Other"), XP_PATH_KIND_DIRECTORY));
  configuration.CommitChanges(false);
  EXPECT_EQ(env_.ReadUserValue("Settings", "LastAccessSavedataPath"), "");
  EXPECT_TRUE(configuration.GetLastAccessSavedataPath().IsEmpty());
}

TEST_F(ConfigurationTest, ACommitThatCannotOpenTheSettingsKeyFailsKeepsChangesPendingAndStillReports) {
  ZovEventDispatcher dispatcher;
  CapturingHandler handler;
  dispatcher.AddHandler(&handler);
  ZovConfiguration configuration(&dispatcher);
  // No Load comes first: it would store BootVer, and a hive file already in place would stop the
  // folder below from being made.
  configuration.SetVideoHomePath(XpPath(XpString(u"/films"), XP_PATH_KIND_DIRECTORY));
  // A folder where the hive file must go: the user hive cannot be opened.
  std::filesystem::create_directories(env_.UserHive());
  EXPECT_EQ(configuration.CommitChanges(true), XP_E_FAIL);
  EXPECT_EQ(handler.count, 1);
  // The event is sent even though the write failed, but it leaves out the video folder because
  // that change was not stored.
  EXPECT_FALSE(handler.last.HasVideoHomePathChange());
  // The folder is empty, so remove deletes it and frees the path for the hive file.
  std::filesystem::remove(env_.UserHive());
  EXPECT_EQ(configuration.CommitChanges(true), XP_S_OK);
  // The setter is not called again; the change left pending by the failed commit is written now.
  EXPECT_TRUE(handler.last.HasVideoHomePathChange());
  EXPECT_EQ(env_.ReadUserValue("Settings", "VideoHomePath"), "1 /films");
  dispatcher.RemoveHandler(&handler);
}

TEST_F(ConfigurationTest, StoredSettingsAreLoadedAndEmptyOnesKeepTheDefaults) {
  {
    // The key is released at the end of this block, before Load opens the same settings.
    XpSharedPtr<ZofRegistry> key = ZofOpenUserKeyReadWrite(XpString(u"Quillon"), XpString(u"Settings"));
    ASSERT_TRUE(key);
    // The value comes first and the name second, so this stores an empty ApplicationHomePath.
    key->WriteString(XpString(), XpString(u"ApplicationHomePath"));
    key->WriteString(XpString(u"/srv/photos"), XpString(u"PhotoHomePath"));
    key->WriteDword(9382, XpString(u"Debug"));
    key->WriteBool(true, XpString(u"EnabledWirelessCopy"));
  }
  ZovConfiguration configuration;
  configuration.Load();
  EXPECT_EQ(Text(configuration.GetApplicationHomePath()), Home() + "/Documents/Tarq");
  EXPECT_EQ(Text(configuration.GetPhotoHomePath()), "/srv/photos");
  EXPECT_TRUE(configuration.IsDebugMode());
  EXPECT_TRUE(configuration.IsWirelessCopyEnabled());
  EXPECT_TRUE(configuration.HasWirelessCopySetting());
  configuration.SaveWirelessCopySetting(true);
  EXPECT_FALSE(configuration.HasWirelessCopySetting());
}

}  // namespace
