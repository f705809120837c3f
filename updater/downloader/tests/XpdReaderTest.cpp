/*
 * Checks how the update manifest is read, how a section is chosen for a Windows version, how the
 * verdict on an update is reached and where the manifest comes from. The first tests pass text
 * straight to CXpdReader and the version functions. The last two go through DownloaderCheckUpdate,
 * which builds the URL from the settings file, fetches the manifest and stores the installer URL
 * in the UpdateInfo. Those settings are shared state, so both tests remove them again at the end.
 */
#include "XpdReader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "DownloaderTestSupport.h"
#include "NetworkUtil.h"

namespace {

std::string SectionUri(const std::string& manifest, const std::string& os) {
  CXpdReader reader;
  // The bracketed markers keep a failed parse and a missing section apart from a section without
  // the key, which gives an empty string.
  if (!reader.Parse(manifest.data(), manifest.size())) return "<no parse>";
  std::shared_ptr<XpdUpdaterInfo> section;
  if (!reader.FindSection(os, section)) return "<none>";
  return section->GetValue("C2_URI");
}

TEST(XpdReaderTest, SectionsAreChosenForTheWindowsVersion) {
  const std::string manifest =
      "junk before\n[QLNINST2]\n[QLNINST2/win5.1]\nC2_URI=u51\n[QLNINST2/win6.1]trailing\nC2_URI=u61\n"
      "[QLNINST2/win6.0]\nC2_URI=u60\n";
  // The highest section that is not above the asked version wins, whatever the order in the text:
  // 6.3 takes win6.1 although win6.0 comes later, 5.2 falls back to win5.1, and 5.0 lies below
  // them all.
  const struct {
    const char* os;
    const char* uri;
  } cases[] = {{"6.3", "u61"}, {"6.1", "u61"}, {"6.0", "u60"}, {"5.2", "u51"}, {"5.0", "<none>"}};
  for (const auto& c : cases) EXPECT_EQ(SectionUri(manifest, c.os), c.uri) << c.os;
}

TEST(XpdReaderTest, ManifestLinesFollowTheFormatRules) {
  // Of two equal sections the first counts, but of two equal keys in a section the last one does,
  // even when empty. A # cuts off the rest of the line, and a space before = makes it another key.
  // A header without a version fits any system. A last line without a line break still counts as a
  // value, but not as a section header.
  const struct {
    const char* manifest;
    const char* uri;
  } cases[] = {
      {"[QLNINST2]\n[QLNINST2/win6.1]\nC2_URI=first\n[QLNINST2/win6.1]\nC2_URI=second\n", "first"},
      {"[QLNINST2]\n[QLNINST2/win6.1]\nC2_URI=a\nC2_URI=\n", ""},
      {"[QLNINST2]\n[QLNINST2/win6.1]\nC2_URI=http://x/a#b\n", "http://x/a"},
      {"[QLNINST2]\n[QLNINST2/win6.1]\nC2_URI =spaced\n", ""},
      {"[QLNINST2]  \r\n[QLNINST2/win6.1]\r\nC2_URI=crlf \t\r\n", "crlf"},
      {" [QLNINST2]\n[QLNINST2/win6.1]\nC2_URI=x\n", "<no parse>"},
      {"[QLNINST2]\n[QLNINST2/win]\nC2_URI=any\n", "any"},
      {"[QLNINST2]\n[OTHER]\nC2_URI=foreign\n[QLNINST2/win6.1]\nC2_URI=ours\n", "ours"},
      {"[QLNINST2]\n[QLNINST2/win5.1]\nC2_URI=old\n[QLNINST2/win6.1]", "old"},
      {"[QLNINST2]\n[QLNINST2/win5.1]\nC2_URI=old\n[QLNINST2/win6.1]\nC2_URI=new", "new"},
      {"", "<no parse>"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(SectionUri(cases[i].manifest, "6.3"), cases[i].uri) << i;
}

TEST(XpdReaderTest, EvaluationWeighsProtocolAndMinimumVersion) {
  const struct {
    const char* body;
    const char* installed;
    const char* tarq;
    int verdict;
  } cases[] = {
      {"C2_ProtocolVersion=99990990\n", "1.0.0.0", "", 0},
      {"C2_ProtocolVersion=99990990\nC2_ProductVersionMin=9.0\n", "1.0.0.0", "01900010", 2},
      {"C2_ProtocolVersion=01900010\nC2_ProductVersionMin=2.11\n", "2.10.100.1", "01900010", 0},
      {"C2_ProtocolVersion=01900010\nC2_ProductVersionMin=2.10.100.1\n", "2.10.100.1", "01900010", 2},
      {"C2_ProductVersionMin=1.0\n", "2.10.100", "01900010", 0},  // three numbers count as 0.0.0.0
      {"", "1.0.0.0", "01900010", 2},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string manifest = std::string("[QLNINST2]\n[QLNINST2/win6.1]\n") + cases[i].body;
    CXpdReader reader;
    ASSERT_TRUE(reader.Parse(manifest.data(), manifest.size()));
    UpdateInfo info(Wide(cases[i].installed), "", cases[i].tarq, false);
    std::shared_ptr<XpdUpdaterInfo> section;
    EXPECT_EQ(reader.EvaluateUpdate(info.GetInstalledVersion(), "6.3", cases[i].tarq, section), cases[i].verdict) << i;
  }
  CXpdReader none;
  const std::string old = "[QLNINST2]\n[QLNINST2/win7.0]\n";
  ASSERT_TRUE(none.Parse(old.data(), old.size()));
  std::shared_ptr<XpdUpdaterInfo> section;
  // The only section asks for 7.0, above the system's 6.3. Verdict 1 stands for "no section fits",
  // as distinct from the 2 of a section that was found.
  EXPECT_EQ(none.EvaluateUpdate({}, "6.3", "", section), 1);
}

TEST(XpdReaderTest, VersionsParseByTheirLeadingDigits) {
  EXPECT_EQ(XpdParseVersion("6.1"), (XpdVersion{6, 1, 0, 0}));
  // Leading space is skipped, "x10" has no leading digits and counts as 0, the minus sign is kept,
  // and the fifth number is dropped.
  EXPECT_EQ(XpdParseVersion(" 2.x10.-3.4.5"), (XpdVersion{2, 0, -3, 4}));
  // An empty first part makes the whole version zero; the 5 and 6 after it are not taken.
  EXPECT_EQ(XpdParseVersion(".5.6"), (XpdVersion{0, 0, 0, 0}));
  XpdVersion version{};
  // The installed version is read by other rules: the empty part between the two dots is skipped,
  // so four numbers remain. Fewer than four, as in "1.2.3", are an error.
  const std::u16string doubled = u"1..2.3.4";
  EXPECT_EQ(DownloaderReadInstalledVersion(&doubled, version), S_OK);
  EXPECT_EQ(version, (XpdVersion{1, 2, 3, 4}));
  const std::u16string three = u"1.2.3";
  EXPECT_EQ(DownloaderReadInstalledVersion(&three, version), E_FAIL);
  EXPECT_EQ(DownloaderReadInstalledVersion(nullptr, version), E_POINTER);
  EXPECT_EQ(XpdCompareVersions({2, 10, 0, 0}, {2, 9, 9, 9}), 1);
}

TEST(XpdReaderTest, ProtocolTextsCompareAsBytes) {
  // Text order, not number order: "9" comes after "10" because its first byte is greater. Here 0
  // means the first text is greater, 1 that it is smaller and 2 that both are equal, unlike
  // XpdCompareVersions, where 1 means the first is greater.
  EXPECT_EQ(DownloaderCompareProtocolVersions("9", "10"), 0);
  EXPECT_EQ(DownloaderCompareProtocolVersions("01900010", "99990990"), 1);
  EXPECT_EQ(DownloaderCompareProtocolVersions("0190", "01900010"), 1);
  EXPECT_EQ(DownloaderCompareProtocolVersions("01900010", "01900010"), 2);
  // Bytes compare as unsigned values; as a signed char, 0xff would be -1 and sort before "a".
  EXPECT_EQ(DownloaderCompareProtocolVersions("\xff", "a"), 0);
}

TEST(XpdReaderTest, SettingsFileOverridesTheManifestBase) {
  const DownloaderTestWorld& world = DownloaderTestWorld::Get();
  world.RemoveSettings();
  EXPECT_EQ(DownloaderGetManifestUrl(), Wide(std::string(QLN_UPDATE_BASE_URL) + "QLNVersion.xpd"));
  world.SetManifestBase("http://127.0.0.1:9/base");
  // The base has no slash at its end, so one is added before the file name.
  EXPECT_EQ(DownloaderGetManifestUrl(), u"http://127.0.0.1:9/base/QLNVersion.xpd");
  // An empty base leaves a URL that no source accepts.
  world.SetManifestBase("");
  EXPECT_EQ(DownloaderGetManifestUrl(), u"/QLNVersion.xpd");
  UpdateInfo info(u"", "", "", false);
  // The URL "/QLNVersion.xpd" has no scheme, so the check fails before any connection is tried.
  EXPECT_EQ(DownloaderCheckUpdate(info), DL_E_BAD_URL);
  world.RemoveSettings();
}

TEST(XpdReaderTest, CheckFetchesTheManifestAndTakesTheInstallerUrl) {
  const DownloaderTestWorld& world = DownloaderTestWorld::Get();
  world.Serve("check/ok/QLNVersion.xpd", "[QLNINST2]\n[QLNINST2/win6.1]\nC2_URI=http://host/setup.exe\n");
  // Its only section is for win10.0, so the file is fetched and parsed but offers no section to
  // use. The check then ends with E_FAIL, not with a download error.
  world.Serve("check/old/QLNVersion.xpd", "[QLNINST2]\n[QLNINST2/win10.0]\nC2_URI=x\n");
  world.SetManifestBase(world.Url("/files/check/ok/"));
  UpdateInfo info(u"", "", "", false);
  EXPECT_EQ(DownloaderCheckUpdate(info), S_OK);
  EXPECT_EQ(info.GetInstallerUrl(), u"http://host/setup.exe");

  world.SetManifestBase(world.Url("/files/check/old/"));
  EXPECT_EQ(DownloaderCheckUpdate(info), E_FAIL);
  // Nothing is served under this path, so the server's 404 has to come through the check as its
  // own code.
  world.SetManifestBase(world.Url("/files/check/missing/"));
  EXPECT_EQ(DownloaderCheckUpdate(info), DL_E_HTTP_404);
  world.RemoveSettings();
  // The temporary manifest files are gone.
  for (const auto& entry : std::filesystem::directory_iterator(world.temp))
    EXPECT_NE(entry.path().filename().string().rfind("QLN", 0), 0u) << entry.path();
}

}  // namespace
