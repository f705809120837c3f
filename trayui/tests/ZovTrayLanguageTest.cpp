/*
 * Checks that the tray program's texts appear in the right language. The first test compares the
 * translated string tables with the English one; the next two load one string under different
 * language ids, set directly or taken from the configuration and the locale variables. The last
 * test opens real Qt message boxes and reads their button texts. The loader takes its language
 * from a shared LCID source, so each test that depends on it installs a source through a scoped
 * object before loading a string.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <optional>
#include <string>

#include "AppBaseTestEnv.h"
#include "QtTestApplication.h"
#include "QtTrayToolkit.h"
#include "StringTableChecks.h"
#include "XpTextConv.h"
#include "ZovConfiguration.h"
#include "ZovTrayStrings.h"
#include "ZovTrayUtility.h"

namespace {

std::string Utf8(const XpString& text) { return XpUtf16ToUtf8(text.ToStd().c_str()); }

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not survive the change. The name is kept only as a pointer, so it must outlive the object;
  // string literals do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  // Empty means the variable was not set at all, which differs from set to an empty text; the
  // destructor then unsets it.
  std::optional<std::string> saved_;
};

// The strings follow the LCID the test sets, for the life of the object.
class ScopedLcid {
 public:
  // The destructor installs nullptr and not the earlier source, so two of these objects should not
  // overlap.
  explicit ScopedLcid(std::function<std::int32_t()> source) { ZovSetLcidSource(std::move(source)); }
  explicit ScopedLcid(std::int32_t lcid) : ScopedLcid([lcid] { return lcid; }) {}
  ~ScopedLcid() { ZovSetLcidSource(nullptr); }
};

TEST(TrayLanguageTest, EveryLanguageHasEveryEnglishIdWithItsPlaceholdersLineBreaksAndAccelerator) {
  const XpStringTable& table = ZovTrayStringTables();
  EXPECT_EQ(table.languages.size(), 19u);
  const XpStringTableLanguage* english = XpFindStringLanguage(table, 9);
  // Stops the test here on null, since the next line dereferences the pointer.
  ASSERT_NE(english, nullptr);
  EXPECT_EQ(english->entries.size(), 79u);
  // Names and the words several languages share with English.
  const std::set<std::pair<std::string, std::int32_t>> mayEqualEnglish = {
      {"*", 9016}, {"*", 9064}, {"*", 9058}, {"es", 9063}, {"it", 9063}};
  for (const std::string& fault : string_table_checks::Faults(table, mayEqualEnglish)) ADD_FAILURE() << fault;
}

TEST(TrayLanguageTest, TheConfiguredLcidSelectsItsLanguagesTexts) {
  struct Case {
    std::int32_t lcid;
    const char* registrationFailed;  // 9032
  } cases[] = {
      {1031, "Das Tarq-System konnte nicht registriert werden."},
      {1046, "Não foi possível registrar o sistema Tarq."},
      {2070, "Não foi possível registar o sistema Tarq."},
      {1028, "無法註冊 Tarq 系統。"},
      {2052, "无法注册 Tarq 系统。"},
      {1041, "Tarqシステムを登録できませんでした。"},
      {3082, "Could not register the Tarq system."},
      {1033, "Could not register the Tarq system."},
      {0, "Could not register the Tarq system."},
  };
  // Some rows differ only in the sublanguage: 1046 is 0x416 and 2070 is 0x816, with the same low
  // ten bits but different expected texts. The same holds for 1028 (0x404) and 2052 (0x804), so
  // matching on the primary language alone would fail.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ScopedLcid lcid(cases[i].lcid);
    EXPECT_EQ(Utf8(ZovLoadString(IDS_REGISTRATION_FAILED)), cases[i].registrationFailed) << "case " << i;
    // An id without a string stays without one in every language.
    XpString untouched(u"kept");
    EXPECT_FALSE(ZovLoadString(9009, untouched)) << "case " << i;
    EXPECT_EQ(Utf8(untouched), "kept") << "case " << i;
  }
}

TEST(TrayLanguageTest, WithoutLangIdTheUsersLocaleDecidesAndALangIdWinsOverIt) {
  struct Case {
    const char16_t* langId;  // null: no "LangID" value
    const char* lang;
    const char* registrationFailed;
  } cases[] = {
      {nullptr, "de_DE.UTF-8", "Das Tarq-System konnte nicht registriert werden."},
      {nullptr, "C", "Could not register the Tarq system."},
      {nullptr, "pt_PT.UTF-8", "Não foi possível registar o sistema Tarq."},
      {u"", "de_DE.UTF-8", "Das Tarq-System konnte nicht registriert werden."},
      {u"1041", "de_DE.UTF-8", "Tarqシステムを登録できませんでした。"},
      {u"1033", "de_DE.UTF-8", "Could not register the Tarq system."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    AppBaseTestEnv env;
    // LC_ALL and LC_MESSAGES take precedence over LANG, so both are cleared to let the case's LANG
    // decide whatever the machine running the test has set.
    ScopedEnv all("LC_ALL", nullptr);
    ScopedEnv messages("LC_MESSAGES", nullptr);
    ScopedEnv lang("LANG", cases[i].lang);
    if (cases[i].langId) env.SetMachineString(u"LangID", cases[i].langId);
    ZovConfiguration configuration;
    configuration.Load();
    // The source refers to the configuration, so it is declared after it and removed before the
    // configuration is destroyed.
    ScopedLcid lcid([&configuration] { return configuration.GetUiLcid(); });
    EXPECT_EQ(Utf8(ZovLoadString(IDS_REGISTRATION_FAILED)), cases[i].registrationFailed) << "case " << i;
    // The readers of the stored language keep reading "LangID" alone.
    EXPECT_EQ(configuration.GetLcid(),
              cases[i].langId && *cases[i].langId ? std::stoi(Utf8(XpString(cases[i].langId))) : 1033)
        << "case " << i;
  }
}

TEST(TrayLanguageTest, MessageBoxesInGermanShowGermanButtons) {
  ZovTestApplication();
  ScopedLcid german(1031);
  struct Case {
    std::uint32_t style;
    std::vector<std::pair<int, std::string>> buttons;
  } cases[] = {
      {MB_YESNO | MB_ICONWARNING, {{IDYES, "&Ja"}, {IDNO, "&Nein"}}},
      {MB_RETRYCANCEL, {{IDRETRY, "&Wiederholen"}, {IDCANCEL, "Abbrechen"}}},
      {MB_OK, {{IDOK, "OK"}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::vector<std::pair<int, std::string>> shown;
    // Read once the box is open, then closed with its last button.
    QTimer::singleShot(0, [&shown] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      for (QAbstractButton* button : box->buttons()) {
        // Drops the first six characters of the object name and reads the rest as the button id.
        // If the rest is not a number, toInt gives 0 and the comparison below fails.
        const int id = button->objectName().mid(6).toInt();
        shown.emplace_back(id, button->text().toStdString());
      }
      box->buttons().back()->click();
    });
    const ZovMessageBoxRequest request =
        ZovBuildMessageBox(nullptr, ZovLoadString(IDS_EXIT_QUESTION), ZovLoadString(IDS_APP_NAME), cases[i].style);
    ZovRunQtMessageBox(request);
    // Both lists are sorted by id, so the order in which Qt returns the buttons does not matter.
    // For MB_RETRYCANCEL, IDCANCEL (2) comes before IDRETRY (4), although the case lists them the
    // other way round.
    std::sort(shown.begin(), shown.end());
    std::vector<std::pair<int, std::string>> expected = cases[i].buttons;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected) << "case " << i;
  }
}

}  // namespace
