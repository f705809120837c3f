/*
 * Checks how locale names become numeric language ids, which environment variable supplies the
 * name, and how the string table compiler reports bad input. The environment test changes
 * variables of the whole process and puts them back at its end. The compiler is a separate
 * program, started through the shell once per case in a fresh temporary folder and judged by its
 * exit status, its error output and the source it generates.
 */
#include "XpUiLanguage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(XpUiLanguageTest, LocaleNamesMapToTheirLanguageIds) {
  // The country matters only for some languages: "de_AT" gives the same id as "de", while "pt_PT"
  // and "pt_BR" differ. The language part must match as a whole, so "dex_DE" is not German and
  // falls back to 1033, as the empty name does.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"de_DE.UTF-8", 1031},
      {"de", 1031},
      {"de_AT@euro", 1031},
      {"pt_PT.UTF-8", 2070},
      {"pt_BR", 1046},
      {"pt", 1046},
      {"zh_TW.UTF-8", 1028},
      {"zh_HK", 1028},
      {"zh_CN.UTF-8", 2052},
      {"nb_NO.UTF-8", 1044},
      {"no", 1044},
      {"ja_JP.UTF-8", 1041},
      {"en_GB", 2057},
      {"en_US.UTF-8", 1033},
      {"C", 1033},
      {"C.UTF-8", 1033},
      {"POSIX", 1033},
      {"dex_DE", 1033},
      {"", 1033},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(XpLocaleToLanguageId(cases[i].first), cases[i].second) << "case " << i << " " << cases[i].first;
}

TEST(XpUiLanguageTest, TheFirstLocaleVariableSetAndNotEmptyDecides) {
  // A null entry means unset and "" means set but empty; both are passed over. "C" does count as a
  // choice, so the fifth case gives 1033 although the later variables name Japanese and German.
  struct Case {
    const char* all;
    const char* messages;
    const char* lang;
    std::uint16_t language;
  } cases[] = {
      {nullptr, nullptr, nullptr, 1033},
      {nullptr, nullptr, "de_DE.UTF-8", 1031},
      {"", "", "fr_FR.UTF-8", 1036},
      {nullptr, "ja_JP.UTF-8", "de_DE.UTF-8", 1041},
      {"C", "ja_JP.UTF-8", "de_DE.UTF-8", 1033},
      {"ru_RU.UTF-8", nullptr, nullptr, 1049},
  };
  std::array<std::pair<const char*, std::string>, 3> saved = {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", ""}}};
  // An empty saved string could mean unset or empty; these flags keep the two apart for the
  // restore.
  std::array<bool, 3> had{};
  // The values are copied because a later setenv may invalidate the pointer that getenv returned.
  for (std::size_t v = 0; v < saved.size(); ++v)
    if (const char* value = getenv(saved[v].first)) had[v] = true, saved[v].second = value;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const char* values[] = {cases[i].all, cases[i].messages, cases[i].lang};
    for (std::size_t v = 0; v < saved.size(); ++v) {
      if (values[v]) setenv(saved[v].first, values[v], 1);
      else unsetenv(saved[v].first);
    }
    // A non-fatal check, so that a mismatch still reaches the restore loop below.
    EXPECT_EQ(XpUserDefaultUiLanguage(), cases[i].language) << "case " << i;
  }
  for (std::size_t v = 0; v < saved.size(); ++v) {
    if (had[v]) setenv(saved[v].first, saved[v].second.c_str(), 1);
    else unsetenv(saved[v].first);
  }
}

TEST(XpUiLanguageTest, TheStringTableCompilerStopsAtAFaultyLineWithItsPlace) {
  struct Case {
    const char* name;
    const char* content;
    const char* message;  // empty: compiled
  } cases[] = {
      {"en.txt", "# English\n9000\tA \"quote\" \\\\ \\r\\n\xC3\xA9\n\n", ""},
      {"en.txt", "# English\n9000 no tab\n", "en.txt:2: error: expected <id><TAB><text>"},
      {"en.txt", "9000\tan \\x escape\n", "en.txt:1: error: unknown escape \\x"},
      {"en.txt", "9000\ta lone \\\n", "en.txt:1: error: a lone \\"},
      {"en.txt", "9000\ta\n9000\tb\n", "en.txt:2: error: id 9000 appears twice"},
      {"en.txt", "9x\ta\n", "en.txt:1: error: the id \"9x\" is not a number"},
      {"en.txt", "9000\t\xC3(\n", "en.txt:1: error: not UTF-8"},
      {"en.txt", "9000\ta\tb\n", "en.txt:1: error: a control character"},
      {"xx.txt", "9000\ta\n", "xx.txt: error: \"xx\" is not a language"},
      {"de.txt", "9000\ta\n", "error: no en.txt"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qln-tables-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the compiler starts.
    std::ofstream(folder / cases[i].name) << cases[i].content;
    const std::string command = std::string(QLN_STRING_TABLE_COMPILER) + " kTable '" + (folder / "t.cpp").string() +
                                "' '" + (folder / "t.h").string() + "' '" + (folder / cases[i].name).string() +
                                "' 2>'" + (folder / "errors").string() + "'";
    const int status = std::system(command.c_str());
    std::ifstream errorsFile(folder / "errors");
    const std::string errors((std::istreambuf_iterator<char>(errorsFile)), std::istreambuf_iterator<char>());
    // A non-zero status alone would also come from a compiler that could not be started, so the
    // message is checked as well.
    if (*cases[i].message) {
      EXPECT_NE(status, 0) << "case " << i;
      EXPECT_NE(errors.find(cases[i].message), std::string::npos) << "case " << i << ": " << errors;
    } else {
      EXPECT_EQ(status, 0) << "case " << i << ": " << errors;
      std::ifstream source(folder / "t.cpp");
      const std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
      // The generated entry carries the text escaped again for a C++ literal, with the bytes C3 A9
      // turned into the escape for U+00E9.
      EXPECT_NE(text.find("{9000, u\"A \\\"quote\\\" \\\\ \\r\\n\\u00E9\"}"), std::string::npos) << text;
    }
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
