// Drives libQLNMetaGen.so the way the main program does: dlopen by full path, dlsym by name.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "MetaGenTestSupport.h"
#include "QLNMetaGen.h"
#include "WqkFile.h"

using namespace metagen_test;

namespace {

// Loads a fresh handle to the library for each test and binds the exports by name, so a test goes
// through the same C entry points as a host program. GoogleTest calls TearDown even when SetUp
// stops at a failed ASSERT, which is why the pointers start as null and are checked there.
class MetaGenExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path = std::string(QLN_BIN_DIR) + "/libQLNMetaGen.so";
    // RTLD_NOW resolves undefined functions at load time, so a missing dependency fails here with
    // a dlerror text and not in the middle of a test. RTLD_LOCAL keeps the library's symbols out
    // of the global lookup scope.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    initialize_ = Bind<QlnMetaGenInitialize>("Initialize");
    uninitialize_ = Bind<QlnMetaGenUninitialize>("Uninitialize");
    getMetadata_ = Bind<QlnMetaGenGetMetadata>("GetMetadata");
    releaseMetadata_ = Bind<QlnMetaGenReleaseMetadata>("ReleaseMetadata");
    getSortKey_ = Bind<QlnMetaGenGetSortKey>("GetSortKey");
    releaseSortKey_ = Bind<QlnMetaGenReleaseSortKey>("ReleaseSortKey");
    getSaveDataInformer_ = Bind<QlnMetaGenGetSaveDataInformer>("GetSaveDataInformer");
    cancel_ = Bind<QlnMetaGenCancel>("Cancel");
  }
  void TearDown() override {
    // Uninitialize has to run before dlclose, because the bound pointers lead into the mapped
    // library. It also runs for tests that never initialised or have already uninitialised.
    if (uninitialize_ != nullptr) uninitialize_();
    if (library_ != nullptr) dlclose(library_);
  }
  template <typename F>
  F Bind(const char* name) {
    void* symbol = dlsym(library_, name);
    // EXPECT lets the function go on and return null, so SetUp reports every missing name in one
    // run; ASSERT could not be used in a function that returns a value.
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<F>(symbol);
  }
  std::vector<uint8_t> SortKey(const std::string& text, uint8_t numeric) {
    uint8_t* key = nullptr;
    int length = -1;
    EXPECT_EQ(getSortKey_(text.data(), static_cast<int>(text.size()), &key, &length, numeric), 0) << text;
    // The bytes are copied before the key goes back to the library, so two keys can be compared
    // after both buffers are released.
    std::vector<uint8_t> bytes(key, key + length);
    releaseSortKey_(key);
    return bytes;
  }

  void* library_ = nullptr;
  QlnMetaGenInitialize initialize_ = nullptr;
  QlnMetaGenUninitialize uninitialize_ = nullptr;
  QlnMetaGenGetMetadata getMetadata_ = nullptr;
  QlnMetaGenReleaseMetadata releaseMetadata_ = nullptr;
  QlnMetaGenGetSortKey getSortKey_ = nullptr;
  QlnMetaGenReleaseSortKey releaseSortKey_ = nullptr;
  QlnMetaGenGetSaveDataInformer getSaveDataInformer_ = nullptr;
  QlnMetaGenCancel cancel_ = nullptr;
  TempFolder folder_;
};

void WriteParamFile(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& texts,
                    uint32_t parentalLevel) {
  WqkFile* handle = nullptr;
  ASSERT_EQ(WqkCreate(&handle), 0u);
  // Owns the value buffers until after WqkWriteFile, so the pointers handed to WqkAddEntry stay
  // valid up to the write.
  std::vector<std::vector<char>> values;
  values.reserve(texts.size() + 1);
  for (const auto& [key, text] : texts) {
    // Rounds the text plus its NUL up to a multiple of four: "FM" needs 3 bytes and gets 4,
    // "Detail" needs 7 and gets 8, "ZRNS00001" needs 10 and gets 12.
    uint32_t capacity = (static_cast<uint32_t>(text.size()) + 1 + 3) / 4 * 4;
    // The zero fill supplies both the terminator and the padding, as the memcpy copies only the
    // text itself.
    values.emplace_back(capacity, '\0');
    std::memcpy(values.back().data(), text.data(), text.size());
    // Two sizes are passed: the used length with its NUL and the padded capacity, so 3 and 4 for
    // "FM".
    ASSERT_EQ(WqkAddEntry(handle, key.c_str(), values.back().data(), WQK_TYPE_TEXT,
                          static_cast<uint32_t>(text.size()) + 1, capacity),
              0u)
        << key;
  }
  values.emplace_back(4, '\0');
  std::memcpy(values.back().data(), &parentalLevel, 4);
  ASSERT_EQ(WqkAddEntry(handle, "PARENTAL_LEVEL", values.back().data(), WQK_TYPE_INT32, 4, 4), 0u);
  std::string path = folder + "/PARAM.SFO";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WqkWriteFile(handle, fd), 0u);
  close(fd);
  WqkClose(handle);
}

}  // namespace

TEST_F(MetaGenExportsTest, OnlyTheEightExportsAreVisible) {
  // This is the mangled C++ name of MetadataFreeResult(): 18 is the length of the name and v
  // stands for an empty parameter list. Finding it would mean that internal functions leak out of
  // the library.
  EXPECT_EQ(dlsym(library_, "_Z18MetadataFreeResultv"), nullptr);
  std::string command = "nm -D --defined-only " + std::string(QLN_BIN_DIR) + "/libQLNMetaGen.so 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    size_t space = text.find_last_of(' ');
    // The name is whatever follows the last space, without the newline. In "T Cancel\n" the space
    // is at 1 and the last letter at 7, so 7 - 1 gives the 6 characters of the name.
    if (space != std::string::npos) names.insert(text.substr(space + 1, text.find_last_not_of("\n") - space));
  }
  // A failing command that printed no names skips the test. If names did arrive they are compared
  // whatever the exit status, and a successful run without names fails below.
  if (pclose(pipe) != 0 && names.empty()) GTEST_SKIP() << "nm is not installed";
  // Comparing whole sets catches an extra export as well as a missing one.
  EXPECT_EQ(names, (std::set<std::string>{"Cancel", "GetMetadata", "GetSaveDataInformer", "GetSortKey", "Initialize",
                                          "ReleaseMetadata", "ReleaseSortKey", "Uninitialize"}));
}

TEST_F(MetaGenExportsTest, SortKeysCrossTheBoundaryByteForByte) {
  // Starts as a non-null marker, so the null check below proves that the failing call wrote to it.
  uint8_t* key = reinterpret_cast<uint8_t*>(0x1);
  int length = 0;
  EXPECT_EQ(getSortKey_("abc", 3, &key, &length, 0), -1);  // not initialised yet
  EXPECT_EQ(key, nullptr);
  ASSERT_EQ(initialize_(1), 1);
  // Each character takes five bytes: a leading byte, then a four-byte weight with the high byte
  // first. Here a, b and c share the leading 0x01 and have the weights 0, 1 and 2.
  EXPECT_EQ(SortKey("abc", 0), (std::vector<uint8_t>{0x01, 0, 0, 0, 0, 0x01, 0, 0, 0, 1, 0x01, 0, 0, 0, 2}));
  EXPECT_EQ(SortKey("ABC", 0), SortKey("abc", 0));
  // An empty text still gives a key, the single byte 0xFF, which sorts after the letters' 0x01. A
  // text holding just a UTF-8 byte order mark gives the same key.
  EXPECT_EQ(SortKey("", 0), std::vector<uint8_t>{0xFF});
  EXPECT_EQ(SortKey("\xEF\xBB\xBF", 0), std::vector<uint8_t>{0xFF});
  // A negative length reads nothing, like an empty text; only a failed allocation answers -1.
  ASSERT_EQ(getSortKey_("abc", -5, &key, &length, 1), 0);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(key, key + length), std::vector<uint8_t>{0xFF});
  releaseSortKey_(key);
  // GetSortKey never skips an article.
  EXPECT_NE(SortKey("The Beatles", 0), SortKey("Beatles", 0));
  // With the numeric flag the digits compare as a number, so 9 comes before 10. Without it the
  // characters decide, and '9' sorts after '1'.
  EXPECT_LT(SortKey("Track 9", 1), SortKey("Track 10", 1));
  EXPECT_GT(SortKey("Track 9", 0), SortKey("Track 10", 0));
  releaseSortKey_(nullptr);
}

TEST_F(MetaGenExportsTest, MetadataRequestsAnswerThroughTheBoundary) {
  ASSERT_EQ(initialize_(1), 1);
  // A marker address that is compared but never dereferenced. The null path must leave it in
  // place, whereas the unhandled file below must replace it with null.
  MetadataResult* result = reinterpret_cast<MetadataResult*>(0x1);
  EXPECT_EQ(getMetadata_(nullptr, 1, &result), 3);
  EXPECT_EQ(result, reinterpret_cast<MetadataResult*>(0x1));
  // No promoter takes this file in this build of the library: the engine's unhandled-file answer.
  std::string path = folder_.Make("song.wma", "WMA");
  EXPECT_EQ(getMetadata_(path.c_str(), 1, &result), 1);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(getMetadata_((folder_.path() + "/missing.mp3").c_str(), 1, &result), 1);
  EXPECT_EQ(getMetadata_(folder_.path().c_str(), 3, &result), 1);
  std::string pipe = folder_.path() + "/pipe.mp3";
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
  // The answer 1 therefore also shows that the request returns.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(getMetadata_(pipe.c_str(), 1, &result), 1);
  EXPECT_EQ(releaseMetadata_(nullptr), 0);
  // No request is running at this point; the release that follows must still answer 0.
  cancel_();
  EXPECT_EQ(releaseMetadata_(result), 0);
}

TEST_F(MetaGenExportsTest, SaveDataInformersReadTheParameterFile) {
  ASSERT_EQ(initialize_(0), 1);
  WriteParamFile(folder_.path(),
                 {{"CATEGORY", "FM"},
                  {"SAVEDATA_DETAIL", "Detail"},
                  {"SAVEDATA_DIRECTORY", "ZRNS00001"},
                  {"SAVEDATA_TITLE", "Save \xE3\x81\x82"},
                  {"TITLE", "Game \xF0\x9F\x8E\xB5"}},
                 9);
  // Widening byte by byte is correct only for ASCII, which holds for the /tmp pattern and the
  // characters mkdtemp fills in.
  std::u16string folder(folder_.path().begin(), folder_.path().end());
  ISaveDataInformer* informer = getSaveDataInformer_(folder.c_str());
  ASSERT_NE(informer, nullptr);
  EXPECT_TRUE(informer->IsSaveData());
  // One vector serves all the getters, and each result is compared whole, so a getter must replace
  // the old content and not append to it.
  std::vector<char16_t> text;
  ASSERT_EQ(informer->GetTitle(text), 0);
  // The text comes back as UTF-16 with its NUL counted. The four UTF-8 bytes of U+1F3B5 become a
  // surrogate pair, so this title has 5 + 2 + 1 = 8 units.
  EXPECT_EQ(std::u16string(text.begin(), text.end()), std::u16string(u"Game \U0001F3B5") + u'\0');
  ASSERT_EQ(informer->GetSavedataTitle(text), 0);
  EXPECT_EQ(std::u16string(text.begin(), text.end()), std::u16string(u"Save \u3042") + u'\0');
  ASSERT_EQ(informer->GetSavedataDetail(text), 0);
  EXPECT_EQ(std::u16string(text.begin(), text.end()), std::u16string(u"Detail") + u'\0');
  ASSERT_EQ(informer->GetSavedataDirectory(text), 0);
  EXPECT_EQ(std::u16string(text.begin(), text.end()), std::u16string(u"ZRNS00001") + u'\0');
  uint32_t level = 0;
  ASSERT_EQ(informer->GetParentalLevel(&level), 0);
  EXPECT_EQ(level, 9u);
  EXPECT_EQ(informer->GetUnsupportedField(nullptr), 40);
  // The caller owns the informer and must delete it while the library is still loaded, so before
  // TearDown.
  delete informer;

  // For a folder that does not exist the export still returns an object, which also has to be
  // deleted. The failure shows in IsSaveData and in the getter's code 2, not in a null pointer.
  std::u16string empty = folder + u"/none";
  ISaveDataInformer* missing = getSaveDataInformer_(empty.c_str());
  ASSERT_NE(missing, nullptr);
  EXPECT_FALSE(missing->IsSaveData());
  EXPECT_EQ(missing->GetTitle(text), 2);
  delete missing;
}

// One Uninitialize closes the session for sort keys and informers alike, and a later Initialize
// must open a working one again.
TEST_F(MetaGenExportsTest, UninitializeEndsEverySession) {
  ASSERT_EQ(initialize_(3), 1);
  uninitialize_();
  uint8_t* key = nullptr;
  int length = 0;
  EXPECT_EQ(getSortKey_("abc", 3, &key, &length, 0), -1);
  std::u16string folder(folder_.path().begin(), folder_.path().end());
  EXPECT_EQ(getSaveDataInformer_(folder.c_str()), nullptr);
  ASSERT_EQ(initialize_(1), 1);
  EXPECT_EQ(SortKey("a", 0), (std::vector<uint8_t>{0x01, 0, 0, 0, 0}));
}
