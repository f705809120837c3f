/*
 * Tests that debug settings come from a library loaded by path, and that built-in values apply
 * when that library cannot be used. The fixture writes name=value text, the fake library serves
 * it, and the tests read it back through the getters after Load. The last test turns to the shared
 * instance and its first use from several threads.
 */
#include "ZovDebugSettings.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "FakeDebugSettings.h"

namespace {

class ZovDebugSettingsTest : public ::testing::Test {
 protected:
  void Write(const std::string& text) { values_.Write(text); }

  FakeDebugLibValues values_;
};

TEST_F(ZovDebugSettingsTest, SettingsComeFromTheLibrary) {
  Write("NavOnly=1\nKvEnv=sp-int\nCInfoInterval=-5\nCInfoURI=127.0.0.1/r\nMaxFilesPerSessionForSendPartOfObject=7\n");
  ZovDebugSettings settings(XpString(u"" QLN_DEBUGLIB_FAKE));
  ASSERT_EQ(XP_S_OK, settings.Load());
  EXPECT_TRUE(settings.GetNavOnly());
  EXPECT_EQ("sp-int", settings.GetKvEnvironment().ToUtf8());
  std::int64_t interval = 0;
  ASSERT_TRUE(settings.GetConsoleInfoInterval(&interval));
  EXPECT_EQ(-5, interval);
  std::int32_t files = 0;
  ASSERT_TRUE(settings.GetMaxFilesPerSessionForSendPartOfObject(&files));
  EXPECT_EQ(7, files);
  XpString uri;
  ASSERT_TRUE(settings.GetSetting("CInfoURI", uri));
  EXPECT_EQ("127.0.0.1/r", uri.ToUtf8());
  EXPECT_FALSE(settings.GetSetting("CInfoQA", uri));
}

TEST_F(ZovDebugSettingsTest, WithoutTheLibraryTheBuiltInValuesApply) {
  Write("NavOnly=1\nKvEnv=x\n");
  // The first path names no file, the second library lacks Initialize. Had either been used, the
  // text written above would show up as NavOnly true and KvEnv x.
  const char16_t* libraries[] = {u"/nonexistent/libQLNDebugLib.so", u"" QLN_DEBUGLIB_FAKE_NO_INIT};
  for (const char16_t* library : libraries) {
    // Without the extra parentheses this would parse as the declaration of a function.
    ZovDebugSettings settings((XpString(library)));
    settings.Load();
    EXPECT_FALSE(settings.IsLoaded());
    EXPECT_FALSE(settings.GetNavOnly());
    EXPECT_EQ("kv", settings.GetKvEnvironment().ToUtf8());
    std::int64_t interval = 0;
    EXPECT_FALSE(settings.GetConsoleInfoInterval(&interval));
  }
}

TEST_F(ZovDebugSettingsTest, ThreadsAskingFirstTogetherShareOneInstance) {
  // Sized before the threads start, so each writes its own element without a lock.
  std::vector<ZovDebugSettings*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &ZovDebugSettings::Instance(); });
  for (std::thread& thread : threads) thread.join();
  for (ZovDebugSettings* instance : seen) EXPECT_EQ(seen[0], instance);
  // The test program's folder holds no debug library: nothing is overridden.
  EXPECT_FALSE(seen[0]->IsLoaded());
}

}  // namespace
