/*
 * Calls the export functions directly, inside the test process, with fake promoters in place of
 * the real ones. A typical test initialises a session, sets what a promoter emits or returns,
 * requests metadata and then checks the record and what the analyzer still holds. The session, the
 * current result and the ANSI code page are global, so TearDown clears them after each test. The
 * tests cover language choice, the lifetime of records, error codes and sort keys.
 */
#include "MetadataAnalyzer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "MetaGenTestSupport.h"
#include "MetadataResultBuilder.h"
#include "SysIoText.h"

using namespace metagen_test;

namespace {

class MetadataAnalyzerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Releases whatever a test left behind, even one that stopped at a failed ASSERT. This comes
    // first because the release also drops the analyzer's current instance, and Uninitialize
    // removes the analyzer.
    MetaGenExportReleaseMetadata(MetadataGetResult());
    MetaGenExportUninitialize();
    MetadataFreeResult();
    // The code page outlives the session, so without this reset the next test would start with the
    // last language's setting.
    SysIoSetAnsiCodePage(0);
  }
  int InitializeWithFakes(int languageKey) {
    int result = MetaGenExportInitialize(languageKey);
    // Initialize connects the built-in promoters, so the fakes from the fixture's constructor have
    // to be installed again after it.
    promoters_.Install();
    return result;
  }
  FakePromoters promoters_;
  TempFolder folder_;
};

// Keeps the NUL that the record counts in size, so expected strings need an explicit '\0' at the
// end.
std::string Text(const MetadataText& field) {
  return std::string(reinterpret_cast<const char*>(field.data), static_cast<size_t>(field.size));
}

}  // namespace

TEST_F(MetadataAnalyzerTest, LanguageKeysChooseCollatorAndCodePage) {
  // Most keys are kept as the language, but 18 becomes 19, and 19 and 99 fall back to 1. Those two
  // and -1 get code page 1, although -1 itself stays as the language.
  struct Case {
    int key;
    int32_t language;
    int32_t codePage;
  } cases[] = {{0, 0, 932},    {1, 1, 1252},   {8, 8, 1251},   {9, 9, 949}, {10, 10, 950}, {11, 11, 936},
               {16, 16, 1250}, {17, 17, 1252}, {18, 19, 1254}, {19, 1, 1},  {99, 1, 1},    {-1, -1, 1}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(InitializeWithFakes(cases[i].key), 1) << "case " << i;
    EXPECT_EQ(MetaGenGetAnalyzer()->language(), cases[i].language) << "case " << i;
    EXPECT_EQ(SysIoGetAnsiCodePage(), cases[i].codePage) << "case " << i;
    // Needed in each round: a second Initialize in an open session changes nothing, so the next
    // case would still see this language.
    MetaGenExportUninitialize();
    EXPECT_EQ(MetaGenGetAnalyzer(), nullptr);
  }
}

TEST_F(MetadataAnalyzerTest, OnlyTheFirstInitializeCounts) {
  ASSERT_EQ(InitializeWithFakes(5), 1);
  // Answers 1 like the first call but has no effect. Key 0 would have given language 0 and code
  // page 932, while key 5 keeps 5 and 1252.
  EXPECT_EQ(MetaGenExportInitialize(0), 1);
  EXPECT_EQ(MetaGenGetAnalyzer()->language(), 5);
  EXPECT_EQ(SysIoGetAnsiCodePage(), 1252);
}

TEST_F(MetadataAnalyzerTest, ExportsFailCleanlyBeforeInitialize) {
  MetadataResult* result = reinterpret_cast<MetadataResult*>(0x1);
  EXPECT_EQ(MetaGenExportGetMetadata("/a/b.mp3", 1, &result), 1);
  uint8_t* key = reinterpret_cast<uint8_t*>(0x1);
  int length = 5;
  EXPECT_EQ(MetaGenExportGetSortKey("abc", 3, &key, &length, 0), -1);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(MetaGenExportGetSaveDataInformer(u"/tmp"), nullptr);
  EXPECT_EQ(MetaGenExportReleaseMetadata(nullptr), 0);
  // Uninitialize must also be harmless without a session, and TearDown calls it once more.
  MetaGenExportUninitialize();
}

TEST_F(MetadataAnalyzerTest, NullPathAnswersThreeAndLeavesTheResultAlone) {
  ASSERT_EQ(InitializeWithFakes(1), 1);
  // Just an address to compare. It must survive the call, unlike in the failures further down,
  // which set the result to null.
  MetadataResult* result = reinterpret_cast<MetadataResult*>(0x1234);
  EXPECT_EQ(MetaGenExportGetMetadata(nullptr, 1, &result), 3);
  EXPECT_EQ(result, reinterpret_cast<MetadataResult*>(0x1234));
}

TEST_F(MetadataAnalyzerTest, AMusicRequestReturnsTheRecordUntilReleased) {
  ASSERT_EQ(InitializeWithFakes(1), 1);
  std::string path = folder_.Make("song.mp3");
  // Promoter 9 is the one that takes a .mp3 in a music request, so its behaviour decides the
  // outcome.
  Behaviour(9).onRun = [](MetaGenContext* context, MetaGenEmitRow emit, MetaGenFileRecord*) -> uint32_t {
    EXPECT_EQ(context->language, 1);
    EXPECT_EQ(context->kindMask, METAGEN_KIND_MUSIC);
    // A local that is gone when the record is read, so the check on the title also shows that emit
    // copied the text.
    std::string title = "Song";
    int32_t status = 2;
    MetaGenColumn columns[] = {TextColumn("title", title), IntColumn("status", status)};
    uint32_t reply[2] = {};
    return emit(context, "tbl_Music", columns, 2, reply);
  };
  MetadataResult* result = nullptr;
  ASSERT_EQ(MetaGenExportGetMetadata(path.c_str(), 1, &result), 0);
  ASSERT_NE(result, nullptr);
  ASSERT_NE(result->music, nullptr);
  // The length of 5 is passed because building from the literal alone would stop at the NUL.
  EXPECT_EQ(Text(result->title), std::string("Song\0", 5));
  // The promoter emitted 2, yet the record holds 1: the status is not passed through as it came.
  EXPECT_EQ(result->status.value, 1);
  // The instance stays current after the request has returned. Releasing the record is what ends
  // it and empties the engine list.
  EXPECT_NE(MetaGenGetAnalyzer()->currentInstance(), nullptr);
  EXPECT_EQ(MetaGenExportReleaseMetadata(result), 0);
  EXPECT_EQ(MetadataGetResult(), nullptr);
  EXPECT_EQ(MetaGenGetAnalyzer()->currentInstance(), nullptr);
  EXPECT_TRUE(MetaGenGetAnalyzer()->engineList()->engines.empty());
}

TEST_F(MetadataAnalyzerTest, EveryRequestStartsFromAnEmptyRecord) {
  ASSERT_EQ(InitializeWithFakes(1), 1);
  std::string first = folder_.Make("first.mp3");
  std::string second = folder_.Make("second.mp3");
  Behaviour(9).onRun = [](MetaGenContext* context, MetaGenEmitRow emit, MetaGenFileRecord* file) -> uint32_t {
    std::string title = std::strstr(file->path, "first") ? "First" : "Second";
    int32_t track = 7;
    std::vector<MetaGenColumn> columns = {TextColumn("title", title)};
    // The second file never sends a track number, so one that is present in its record could come
    // only from the first file.
    if (title == "First") columns.push_back(IntColumn("track_num", track));
    uint32_t reply[2] = {};
    return emit(context, "tbl_Music", columns.data(), static_cast<uint32_t>(columns.size()), reply);
  };
  // Released without the record, and not released at all: neither lets fields leak into the next file.
  for (int release = 0; release < 2; ++release) {
    MetadataResult* result = nullptr;
    ASSERT_EQ(MetaGenExportGetMetadata(first.c_str(), 1, &result), 0) << release;
    ASSERT_EQ(result->music->track_num.value, 7) << release;
    if (release == 0) MetaGenExportReleaseMetadata(nullptr);
    ASSERT_EQ(MetaGenExportGetMetadata(second.c_str(), 1, &result), 0) << release;
    EXPECT_EQ(Text(result->title), std::string("Second\0", 7)) << release;
    EXPECT_EQ(result->music->track_num.present, 0) << release;
    // One engine, not two, shows that the first request's engine was dropped even in the round
    // that never released it.
    EXPECT_EQ(MetaGenGetAnalyzer()->engineList()->engines.size(), 1u) << release;
    MetaGenExportReleaseMetadata(result);
  }
}

TEST_F(MetadataAnalyzerTest, ConsoleVideosGetTheOptionAndTheIsoDateFormat) {
  ASSERT_EQ(InitializeWithFakes(1), 1);
  std::string path = folder_.Make("clip.mp4");
  // Static, so the lambda can set it without a capture. Each run assigns it afresh, so the first
  // case cannot affect the second.
  static bool optionSeen;
  Behaviour(3).onRun = [](MetaGenContext* context, MetaGenEmitRow emit, MetaGenFileRecord* file) -> uint32_t {
    uint32_t value = 0;
    optionSeen = MetaGenFindOption(file->optionHolder->options, 3, &value) && value == 3;
    int32_t width = 640;
    MetaGenColumn columns[] = {IntColumn("width", width)};
    uint32_t reply[2] = {};
    return emit(context, "tbl_Video", columns, 1, reply);
  };
  // The same file and promoter serve both cases, so only the kind differs: 4 passes option 3 with
  // the value 3 and puts a T between date and time, while 3 does neither.
  struct Case {
    int kind;
    bool option;
    const char* format;
  } cases[] = {{3, false, "%04d-%02d-%02d %02d:%02d:%02d"}, {4, true, "%04d-%02d-%02dT%02d:%02d:%02d"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    MetadataResult* result = nullptr;
    ASSERT_EQ(MetaGenExportGetMetadata(path.c_str(), cases[i].kind, &result), 0) << "case " << i;
    EXPECT_EQ(optionSeen, cases[i].option) << "case " << i;
    // The record carries the format pattern itself, not a formatted date.
    EXPECT_EQ(Text(result->date_format), std::string(cases[i].format) + '\0') << "case " << i;
    EXPECT_EQ(result->video->width.value, 640) << "case " << i;
    MetaGenExportReleaseMetadata(result);
  }
}

TEST_F(MetadataAnalyzerTest, EngineFailuresReduceToOneOrTwoAndFreeEverything) {
  ASSERT_EQ(InitializeWithFakes(1), 1);
  std::string path = folder_.Make("song.mp3");
  static uint32_t failWith;
  Behaviour(9).onRun = [](MetaGenContext* context, MetaGenEmitRow emit, MetaGenFileRecord*) -> uint32_t {
    std::string title = "Partial";
    MetaGenColumn columns[] = {TextColumn("title", title)};
    uint32_t reply[2] = {};
    // A row is emitted before the failure on purpose, so there is a partial record to throw away.
    // Its return value is ignored to let failWith alone decide the code.
    emit(context, "tbl_Music", columns, 1, reply);
    return failWith;
  };
  struct Case {
    std::string path;
    int kind;
    uint32_t code;
    int result;
  } cases[] = {
      {path, 1, METAGEN_E_UNSUPPORTED, 2},
      {path, 1, METAGEN_E_INVALIDDATA, 1},
      {folder_.path() + "/missing.mp3", 1, 0, 1},
      {folder_.path() + "/noextension", 1, 0, 1},
      {path, 2, 0, 1},  // no photo promoter takes a .mp3
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    failWith = cases[i].code;
    // Set again for each case, so a null afterwards proves that this call cleared it.
    MetadataResult* result = reinterpret_cast<MetadataResult*>(0x1);
    EXPECT_EQ(MetaGenExportGetMetadata(cases[i].path.c_str(), cases[i].kind, &result), cases[i].result) << "case " << i;
    EXPECT_EQ(result, nullptr) << "case " << i;
    EXPECT_EQ(MetadataGetResult(), nullptr) << "case " << i;
    EXPECT_EQ(MetaGenGetAnalyzer()->currentInstance(), nullptr) << "case " << i;
    EXPECT_TRUE(MetaGenGetAnalyzer()->engineList()->engines.empty()) << "case " << i;
  }
}

TEST_F(MetadataAnalyzerTest, AKindOutsideTheTableRunsEveryMatchAndKeepsNoRow) {
  ASSERT_EQ(InitializeWithFakes(1), 1);
  std::string path = folder_.Make("clip.mp4");
  // Shared by promoters 3 and 10, both of which match a .mp4 once the kind no longer narrows the
  // choice.
  auto emitRow = [](MetaGenContext* context, MetaGenEmitRow emit, MetaGenFileRecord*) -> uint32_t {
    EXPECT_EQ(context->kindMask, METAGEN_KIND_ALL);
    std::string title = "x";
    MetaGenColumn columns[] = {TextColumn("title", title)};
    uint32_t reply[2] = {};
    return emit(context, "tbl_Video", columns, 1, reply);
  };
  Behaviour(3).onRun = emitRow;
  Behaviour(10).onRun = emitRow;
  MetadataResult* result = reinterpret_cast<MetadataResult*>(0x1);
  Log().calls.clear();
  EXPECT_EQ(MetaGenExportGetMetadata(path.c_str(), 9, &result), 0);
  // Success does not guarantee a record here: the call answers 0 while the pointer is null, so a
  // caller has to check both.
  EXPECT_EQ(result, nullptr);
  // Two promoters with init, run and term each make 2 * 3 = 6 calls; a request that stopped at the
  // first match would log 3.
  EXPECT_EQ(Log().calls.size(), 6u);
}

TEST_F(MetadataAnalyzerTest, SortKeysUseTheAnalyzerLanguage) {
  ASSERT_EQ(InitializeWithFakes(0), 1);
  uint8_t* kana = nullptr;
  uint8_t* latin = nullptr;
  int kanaLength = 0, latinLength = 0;
  ASSERT_EQ(MetaGenExportGetSortKey("\xE3\x81\x82", 3, &kana, &kanaLength, 0), 0);
  ASSERT_EQ(MetaGenExportGetSortKey("a", 1, &latin, &latinLength, 0), 0);
  ASSERT_EQ(kanaLength, 5);
  ASSERT_EQ(latinLength, 5);
  // Each key is five bytes for its one character, and the leading byte alone already decides the
  // order between the scripts.
  EXPECT_LT(kana[0], latin[0]);  // the Japanese collator puts kana first
  MetaGenExportReleaseSortKey(kana);
  MetaGenExportReleaseSortKey(latin);
  MetaGenExportReleaseSortKey(nullptr);
  int length = 0;
  // Without a place to store the key the call must fail with -1, even though the session is open
  // and the text is valid.
  EXPECT_EQ(MetaGenExportGetSortKey("abc", 3, nullptr, &length, 0), -1);
}
