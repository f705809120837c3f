/*
 * Tests the informer that reads a save-data folder's PARAM.SFO and answers questions about it with
 * an error number, 0 meaning success. The fixture builds parameter files in memory, writes them
 * into numbered folders below a temporary root and asks the informer for the values, comparing
 * UTF-16 units together with their closing zero. Failing cases also check that output arguments
 * keep their old contents and that file descriptors are given back. Two further tests call the
 * UTF-8 conversion functions directly, and the last one fetches the informer from the shared
 * library through its exports.
 */
#include "LibSysFileWrapper.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "WqkImage.h"

namespace {

using wqk_test::Build;
using wqk_test::Int32;
using wqk_test::Item;

// Widens byte by byte, which is right for ASCII alone: a UTF-8 sequence would become one unit per
// byte. The temporary folder's path must therefore be plain ASCII.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The informer's answers carry their terminator as a counted element, so the expected text gets
// one too: "AB" becomes three units, and a missing or doubled zero makes the comparison fail.
std::vector<char16_t> Units(const std::u16string& text) {
  std::vector<char16_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// The iterator's own descriptor is part of the count. It adds the same one to both sides when two
// counts are compared, so a difference shows what stayed open in between.
size_t OpenDescriptorCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class SaveDataInformerTest : public ::testing::Test {
 protected:
  // A save-data folder holding the given parameter file bytes.
  std::u16string Folder(const std::vector<uint8_t>& parameterFile) {
    // The counter gives a new name for each call within one test; a repeated name would make mkdir
    // fail with EEXIST.
    const std::string folder = m_root.Path() + "/save" + std::to_string(m_folders++);
    // ASSERT macros return without a value and so don't compile in a function that returns one;
    // EXPECT records the failure and goes on.
    EXPECT_EQ(0, mkdir(folder.c_str(), 0755));
    EXPECT_TRUE(wqk_test::WriteFile(folder + "/PARAM.SFO", parameterFile));
    return Wide(folder);
  }
  // The caller owns the informer. Some tests pass a temporary folder string that dies at the end
  // of the statement and ask their questions afterwards, so the informer must not depend on that
  // pointer staying valid.
  std::unique_ptr<ISaveDataInformer> Informer(const std::u16string& folder) {
    return std::unique_ptr<ISaveDataInformer>(MetaGenCreateSaveDataInformer(folder.c_str()));
  }

  wqk_test::TempFolder m_root;
  int m_folders = 0;
};

TEST_F(SaveDataInformerTest, AnswersTheQuestionsOfASaveDataFolder) {
  // An item is a key, a type, the value's bytes and the capacity reserved for them. Lengths are
  // written out because a string made from a plain literal stops at the first zero and would lose
  // the value's own terminator.
  const std::u16string folder = Folder(Build({
      {"CATEGORY", WQK_TYPE_TEXT, std::string("FM\0", 3), 4},
      {"PARENTAL_LEVEL", WQK_TYPE_INT32, Int32(9), 4},
      {"SAVEDATA_DETAIL", WQK_TYPE_TEXT, std::string("Level 3\nCastle\0", 15), 1024},
      {"SAVEDATA_DIRECTORY", WQK_TYPE_TEXT, std::string("ABCD00001\0", 10), 64},
      {"SAVEDATA_TITLE", WQK_TYPE_TEXT, std::string("\xE3\x82\xBB\xE3\x83\xBC\xE3\x83\x96\0", 10), 128},
      {"TITLE", WQK_TYPE_TEXT, std::string("Caf\xC3\xA9 \xF0\x9F\x8E\xAE\0", 11), 128},
  }));
  // A folder path must work with and without a closing slash.
  for (const std::u16string& path : {folder, folder + u"/"}) {
    std::unique_ptr<ISaveDataInformer> informer = Informer(path);
    ASSERT_TRUE(informer);
    EXPECT_TRUE(informer->IsSaveData());
    // The same vector serves all four text questions, so an answer has to replace the earlier
    // contents rather than append to them.
    std::vector<char16_t> text;
    EXPECT_EQ(0, informer->GetTitle(text));
    // U+1F3AE needs a surrogate pair, so the title has 5 + 2 units and the terminator, 8 in all.
    EXPECT_EQ(Units(u"Caf\u00E9 \U0001F3AE"), text);
    EXPECT_EQ(0, informer->GetSavedataTitle(text));
    EXPECT_EQ(Units(u"\u30BB\u30FC\u30D6"), text);
    EXPECT_EQ(0, informer->GetSavedataDetail(text));
    EXPECT_EQ(Units(u"Level 3\nCastle"), text);
    EXPECT_EQ(0, informer->GetSavedataDirectory(text));
    EXPECT_EQ(Units(u"ABCD00001"), text);
    uint32_t level = 0;
    EXPECT_EQ(0, informer->GetParentalLevel(&level));
    EXPECT_EQ(9u, level);
    EXPECT_EQ(40, informer->GetUnsupportedField(nullptr));
  }
}

TEST_F(SaveDataInformerTest, FolderWithoutParameterFileGivesNoSuchFile) {
  const std::string empty = m_root.Path() + "/empty";
  ASSERT_EQ(0, mkdir(empty.c_str(), 0755));
  for (const std::u16string& path :
       {Wide(empty), Wide(empty + "/"), Wide(m_root.Path() + "/missing"), std::u16string()}) {
    // Creation gives an object even when there is nothing to read; the error shows up in the
    // answers.
    std::unique_ptr<ISaveDataInformer> informer = Informer(path);
    EXPECT_FALSE(informer->IsSaveData());
    // The 'x' here and the 7 below are markers: a failed question must leave its output argument
    // as it was.
    std::vector<char16_t> text{u'x'};
    EXPECT_EQ(ENOENT, informer->GetTitle(text));
    EXPECT_EQ(ENOENT, informer->GetSavedataTitle(text));
    EXPECT_EQ(ENOENT, informer->GetSavedataDetail(text));
    EXPECT_EQ(ENOENT, informer->GetSavedataDirectory(text));
    uint32_t level = 7;
    EXPECT_EQ(ENOENT, informer->GetParentalLevel(&level));
    EXPECT_EQ(7u, level);
    EXPECT_EQ(std::vector<char16_t>{u'x'}, text);
  }
}

TEST_F(SaveDataInformerTest, BrokenParameterFilesGiveTheirErrorNumbers) {
  std::vector<uint8_t> badMagic = Build({{"TITLE", WQK_TYPE_TEXT, "x", 4}});
  badMagic[0] = 'P';
  std::vector<uint8_t> tooMany = Build({});
  // The entry count sits at byte 16. 262145 is one above the limit, and the answer must be ENOMEM
  // although the file holds no entries at all.
  wqk_test::Put32(tooMany, 16, 262145);
  std::vector<uint8_t> badOffset = Build({{"TITLE", WQK_TYPE_TEXT, "x", 4}});
  // The first entry follows the 20-byte header, and the value's offset is the field 12 bytes into
  // the entry. The new offset points far beyond the end of this small file.
  wqk_test::Put32(badOffset, 20 + 12, 0x7FFFFFF0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int expected;
  };
  const Case cases[] = {
      {"wrong magic", badMagic, EINVAL},
      {"more than 262,144 entries", tooMany, ENOMEM},
      {"value outside the file", badOffset, EINVAL},
      {"empty file", {}, EINVAL},
  };
  const size_t descriptors = OpenDescriptorCount();
  for (const Case& c : cases) {
    std::unique_ptr<ISaveDataInformer> informer = Informer(Folder(c.bytes));
    std::vector<char16_t> text;
    // This must be the first question, as it reports the file's own error. The oversized count
    // shows the difference: ENOMEM here, then EINVAL from the questions that follow.
    EXPECT_EQ(c.expected, informer->GetTitle(text)) << c.name;
    // The file stays open; the later questions fail on the missing parse.
    EXPECT_EQ(EINVAL, informer->GetSavedataTitle(text)) << c.name;
    uint32_t level = 0;
    EXPECT_EQ(EINVAL, informer->GetParentalLevel(&level)) << c.name;
    EXPECT_FALSE(informer->IsSaveData()) << c.name;
  }
  // Each informer held its file until it was deleted, and no longer.
  EXPECT_EQ(descriptors, OpenDescriptorCount());
}

// A socket cannot be opened even by root, so the open's own errno comes back; a pipe
// must not hold the caller waiting for a writer.
TEST_F(SaveDataInformerTest, ParameterFilesThatAreNoFilesFailWithoutWaiting) {
  struct Case {
    const char* name;
    // Creates the special file at the given path and returns false if that did not work, which
    // stops the test before the informer is asked.
    std::function<bool(const std::string&)> make;
    int expected;
  };
  const Case cases[] = {
      {"pipe", [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }, EINVAL},
      {"socket",
       [](const std::string& path) {
         const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // The structure was zeroed and the copy leaves out its last byte, so the path stays
         // terminated.
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         // A path that doesn't fit has been cut by strncpy. The size test refuses it, since bind
         // would otherwise create the socket under a different name.
         const bool bound = s >= 0 && path.size() < sizeof address.sun_path &&
                            bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         // Closing the socket leaves its entry in the file system, so the path still names a
         // socket when the informer tries to open it.
         if (s >= 0) close(s);
         return bound;
       },
       ENXIO},
  };
  for (const Case& c : cases) {
    const std::string folder = m_root.Path() + "/" + c.name;
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755)) << c.name;
    ASSERT_TRUE(c.make(folder + "/PARAM.SFO")) << c.name;
    std::unique_ptr<ISaveDataInformer> informer = Informer(Wide(folder));
    std::vector<char16_t> text;
    EXPECT_EQ(c.expected, informer->GetTitle(text)) << c.name;
    EXPECT_FALSE(informer->IsSaveData()) << c.name;
  }
}

TEST_F(SaveDataInformerTest, OnlyCategoryFmIsLegacySaveData) {
  struct Case {
    std::vector<Item> items;
    bool expected;
  };
  // "FM" counts with one terminator or none, but two zeros make the value four bytes long and it
  // no longer matches. The last case has the right value under the wrong key.
  const Case cases[] = {
      {{{"CATEGORY", WQK_TYPE_TEXT, std::string("FM\0", 3), 4}}, true},
      {{{"CATEGORY", WQK_TYPE_TEXT, "FM", 4}}, true},
      {{{"CATEGORY", WQK_TYPE_TEXT, std::string("fm\0", 3), 4}}, false},
      {{{"CATEGORY", WQK_TYPE_TEXT, "FMX", 4}}, false},
      {{{"CATEGORY", WQK_TYPE_TEXT, std::string("FM\0\0", 4), 4}}, false},
      {{{"CATEGORY", WQK_TYPE_TEXT, std::string("MS\0", 3), 4}}, false},
      {{{"TITLE", WQK_TYPE_TEXT, std::string("FM\0", 3), 4}}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].expected, Informer(Folder(Build(cases[i].items)))->IsSaveData()) << "case " << i;
}

TEST_F(SaveDataInformerTest, MissingOrOversizedValuesAreInvalid) {
  // A 32-bit value is stored here with eight bytes, so the level is refused rather than cut down,
  // and the marker 0 stays.
  std::unique_ptr<ISaveDataInformer> informer =
      Informer(Folder(Build({{"PARENTAL_LEVEL", WQK_TYPE_INT32, std::string(8, '\1'), 8}})));
  std::vector<char16_t> text;
  EXPECT_EQ(EINVAL, informer->GetSavedataDetail(text));
  uint32_t level = 0;
  EXPECT_EQ(EINVAL, informer->GetParentalLevel(&level));
  EXPECT_EQ(0u, level);
  EXPECT_EQ(EINVAL, informer->GetParentalLevel(nullptr));
}

TEST_F(SaveDataInformerTest, TitleBytesDecodeWithinTheValue) {
  struct Case {
    std::string value;
    std::u16string expected;
  };
  // Literals are split after some escapes because a hex escape takes in every hex digit that
  // follows: "\xAD" and "a" written together would be one oversized escape.
  const Case cases[] = {
      {std::string("Mar\xC3\xAD"
                   "a\0junk",
                   11),
       u"Mar\u00EDa"},
      {"no terminator", u"no terminator"},
      {"ab\xFF"
       "cd",
       u"ab"},
      {"ab\x80"
       "cd",
       u"ab"},
      {"ab\xC1\xBF", u"ab"},
      {"ab\xE3\x82", u"ab"},  // cut off by the value's length
      {"\xF0\x9F\x8E\xAE!", std::u16string(u"\U0001F3AE!")},
      {"a\xED\xA0\x80z", std::u16string(u"a\0z", 3)},      // an encoded surrogate becomes 0
      {"a\xF4\x90\x80\x80z", std::u16string(u"a\0z", 3)},  // beyond U+10FFFF
      {"", u""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The capacity equals the length, so the value ends exactly at the end of the file.
    const uint32_t capacity = static_cast<uint32_t>((cases[i].value.size() + 3) & ~size_t{3});
    std::vector<char16_t> text;
    EXPECT_EQ(0, Informer(Folder(Build({{"TITLE", WQK_TYPE_TEXT, cases[i].value, capacity}})))->GetTitle(text))
        << "case " << i;
    EXPECT_EQ(Units(cases[i].expected), text) << "case " << i;
  }
}

TEST(SysFileUtf8Test, ASequenceThatDecodesToZeroEndsTheText) {
  const std::string crafted =
      "A\xE0\x80\x80"
      "B";
  // E0 80 80 is an overlong form of zero. It ends the text just as a plain zero would, so 'A'
  // alone counts and 'B' is not reached.
  EXPECT_EQ(1u, SysFileUtf8Length(crafted.data(), crafted.size()));
  EXPECT_EQ(1u, SysFileUtf8ToUtf16(0, nullptr, crafted.data(), crafted.size()));
  std::vector<char16_t> out(4, u'#');
  EXPECT_EQ(1u, SysFileUtf8ToUtf16(out.size() * sizeof(char16_t), out.data(), crafted.data(), crafted.size()));
  // The terminator goes straight after 'A', and the units behind it keep their filling.
  EXPECT_EQ(std::u16string(u"A\0##", 4), std::u16string(out.data(), out.size()));
}

TEST(SysFileUtf8Test, ConversionsStopAtTheLengthAndKeepPairsWhole) {
  const std::string text =
      "a\xC3\xA9\xF0\x9F\x8E\xAE"
      "b";
  // Counts characters, not units: a, é, the pair and b make 4, while the conversion below reports
  // 5 because the pair takes two units.
  EXPECT_EQ(4u, SysFileUtf8Length(text.data(), text.size()));
  EXPECT_EQ(3u, SysFileUtf8Length(text.data(), 7));
  EXPECT_EQ(2u, SysFileUtf8Length(text.data(), 6));  // the cut pair is not counted
  EXPECT_EQ(5u, SysFileUtf8ToUtf16(0, nullptr, text.data(), text.size()));

  struct Case {
    size_t room;
    std::u16string expected;
  };
  // Room is in bytes and includes the terminator. With 8 bytes there are four units: a, é and the
  // zero use three, the pair would need two more, so it is dropped whole.
  const Case cases[] = {
      {12, u"a\u00E9\U0001F3AEb"}, {10, u"a\u00E9\U0001F3AE"}, {8, u"a\u00E9"}, {6, u"a\u00E9"}, {2, u""}};
  for (const Case& c : cases) {
    std::vector<char16_t> out(8, u'#');
    // The result is the full need, whatever the room, so a caller can tell that the text was cut.
    EXPECT_EQ(5u, SysFileUtf8ToUtf16(c.room, out.data(), text.data(), text.size())) << c.room;
    EXPECT_EQ(c.expected, std::u16string(out.data())) << c.room;
    for (size_t i = c.room / 2; i < out.size(); ++i) EXPECT_EQ(u'#', out[i]) << c.room;
  }
}

}  // namespace

namespace {

// The informer as the main program gets it: through the exports of the loaded
// library, deleted through its virtual destructor.
TEST_F(SaveDataInformerTest, SharedLibraryHandsOutWorkingInformers) {
  void* library = dlopen(QLN_BIN_DIR "/libQLNMetaGen.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(library) << dlerror();
  auto initialize = reinterpret_cast<int (*)(int)>(dlsym(library, "Initialize"));
  auto uninitialize = reinterpret_cast<void (*)()>(dlsym(library, "Uninitialize"));
  auto getInformer = reinterpret_cast<ISaveDataInformer* (*)(const char16_t*)>(dlsym(library, "GetSaveDataInformer"));
  ASSERT_TRUE(initialize && uninitialize && getInformer);
  // Unlike the informer's questions, this export returns nonzero for success.
  ASSERT_NE(0, initialize(1));

  ISaveDataInformer* informer =
      getInformer(Folder(Build({
                             {"CATEGORY", WQK_TYPE_TEXT, std::string("FM\0", 3), 4},
                             {"TITLE", WQK_TYPE_TEXT, std::string("\xF0\x9F\x8E\xAE Quest\0", 11), 128},
                         }))
                      .c_str());
  ASSERT_TRUE(informer);
  EXPECT_TRUE(informer->IsSaveData());
  std::vector<char16_t> title;
  EXPECT_EQ(0, informer->GetTitle(title));
  EXPECT_EQ(Units(u"\U0001F3AE Quest"), title);
  uint32_t level = 0;
  EXPECT_EQ(EINVAL, informer->GetParentalLevel(&level));
  // The destructor's code lives in the library, so the informer has to go before dlclose.
  delete informer;

  uninitialize();
  dlclose(library);
}

}  // namespace
