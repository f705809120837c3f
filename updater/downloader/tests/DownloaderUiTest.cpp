/*
 * Checks what the downloader shows the user and what it makes of the answer: which boxes an error
 * raises, which captions and language a box carries, and which text a language id selects. The
 * tests drive free functions that reach the user through an installed IDownloaderUi, so a recorder
 * stands in for the screen and is read back after the call. The installed UI, the connectivity
 * hook and the UI language are shared state, and a test that changes them must leave them
 * restored. The remaining tests cover error classes, window centring and the suspend reply.
 */
#include "DownloaderUi.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "DownloaderStrings.h"
#include "DownloaderTestSupport.h"
#include "ProgressDlg.h"
#include "StringTableChecks.h"

namespace {

class DownloaderUiTest : public ::testing::Test {
 protected:
  // Runs before scoped_ is destroyed. The hook and the language are set through free functions and
  // would outlast the test, so without this reset the 1036 set by the caption test could reach a
  // later one.
  void TearDown() override {
    DownloaderSetConnectivityTestForTesting(nullptr);
    DownloaderSetUiLanguage(1033);
  }
  ScopedUi scoped_;
};

TEST_F(DownloaderUiTest, ErrorPromptPicksItsTextAndAnswer) {
  // Each row scripts the answers and expects the box texts in order, then 1 for retry or 0 for
  // giving up. "No internet" needs a connectivity test that succeeds and reports no connection:
  // row 1 has S_OK with false, while row 2 has E_FAIL with false and still blames the server.
  // Cancel raises a second question, so those rows list two texts. The last row scripts no answer,
  // so its box counts as closed and the result is 0.
  const struct {
    HRESULT code;
    HRESULT connectivity;  // result of the connectivity test
    bool connected;
    std::vector<int> answers;
    std::vector<int> texts;
    int result;
  } cases[] = {
      {DL_E_HTTP_404, S_OK, true, {IDRETRY}, {IDS_NO_SERVER}, 1},
      {DL_E_INTERNET_TIMEOUT, S_OK, false, {IDRETRY}, {IDS_NO_INTERNET}, 1},
      {DL_E_HTTP_500, E_FAIL, false, {IDCANCEL, IDYES}, {IDS_NO_SERVER, IDS_CANCEL_QUESTION}, 0},
      // Cancel, then No to "cancel downloading?", counts as Retry.
      {DL_E_HTTP_404, S_OK, true, {IDCANCEL, IDNO}, {IDS_NO_SERVER, IDS_CANCEL_QUESTION}, 1},
      {DL_E_SIGNATURE, S_OK, true, {IDOK}, {IDS_ERROR}, 0},
      {E_FAIL, S_OK, true, {}, {IDS_ERROR}, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A new recorder for each row keeps boxes and unused answers of one row out of the next.
    RecordingUi ui;
    DownloaderSetUi(&ui);
    const auto& c = cases[i];
    // The row is captured by value because the hook stays installed until TearDown, when the cases
    // array is already gone.
    DownloaderSetConnectivityTestForTesting([c](bool& connected) {
      connected = c.connected;
      return c.connectivity;
    });
    ui.Answer(c.answers);
    EXPECT_EQ(DownloaderPromptError(c.code, nullptr), c.result) << i;
    EXPECT_EQ(ui.TextIds(), c.texts) << i;
    const auto boxes = ui.Boxes();
    ASSERT_FALSE(boxes.empty());
    // 0x35 is the warning icon with Retry and Cancel, 0x30 the same icon with OK alone. Only the
    // first box is compared, as the cancel question may follow it.
    EXPECT_EQ(boxes[0].style, DownloaderIsNetworkError(c.code) ? 0x35u : 0x30u) << i;
    // The local recorder dies at the end of this pass, so the fixture's one must be installed
    // again first.
    DownloaderSetUi(&scoped_.ui);
  }
}

TEST_F(DownloaderUiTest, BoxesCarryTheTableCaptionsInTheUiLanguage) {
  // Keeps a copy of the whole request, since RecordingUi stores only text, style and owner and
  // this test needs caption, language and buttons.
  struct Capture : IDownloaderUi {
    DownloaderMessageBoxRequest last;
    int ShowMessageBox(const DownloaderMessageBoxRequest& request) override {
      last = request;
      return IDYES;
    }
  } capture;
  DownloaderSetUi(&capture);
  DownloaderSetUiLanguage(1036);
  EXPECT_EQ(DownloaderMessageBoxById(nullptr, IDS_OPTIONAL_UPDATE, kStyleQuestion), IDYES);
  EXPECT_EQ(capture.last.caption, u"Quillon");
  EXPECT_EQ(capture.last.language, 1036);
  // Fatal on a wrong count, because the next lines index both buttons. Their order matters too:
  // Yes comes first, then No.
  ASSERT_EQ(capture.last.buttons.size(), 2u);
  EXPECT_EQ(capture.last.buttons[0], std::make_pair(IDYES, std::u16string(u"&Oui")));
  EXPECT_EQ(capture.last.buttons[1], std::make_pair(IDNO, std::u16string(u"&Non")));
  DownloaderSetUi(&scoped_.ui);
}

TEST_F(DownloaderUiTest, LanguagesMapToTheirTablesAndEnglishOtherwise) {
  // A language id holds the primary language in its low ten bits: 1036 is 1024 + 12 and maps to
  // 12, 2057 is 2048 + 9 and maps to 9. 2070 stays whole because European and Brazilian Portuguese
  // (1046) share primary language 22 but have different texts, as the two Retry captions below
  // show.
  EXPECT_EQ(DownloaderMapResourceLanguage(1036), 12);
  EXPECT_EQ(DownloaderMapResourceLanguage(2070), 2070);
  EXPECT_EQ(DownloaderMapResourceLanguage(2057), 9);
  EXPECT_EQ(DownloaderLoadString(IDS_ERROR, 1036), u"Une erreur s'est produite.");
  EXPECT_EQ(DownloaderLoadString(IDS_ERROR, 2057), u"An error has occurred.");
  EXPECT_EQ(DownloaderLoadString(IDS_ERROR, 0), u"An error has occurred.");
  // A language outside the mapping (Hebrew) shows English.
  EXPECT_EQ(DownloaderLoadString(IDS_ERROR, 1037), u"An error has occurred.");
  EXPECT_EQ(DownloaderLoadString(IDS_BUTTON_YES, 1041), u"\u306f\u3044(&Y)");
  EXPECT_EQ(DownloaderLoadString(IDS_ERROR, 1049),
            u"\u041f\u0440\u043e\u0438\u0437\u043e\u0448\u043b\u0430 "
            u"\u043e\u0448\u0438\u0431\u043a\u0430.");
  EXPECT_EQ(DownloaderLoadString(IDS_BUTTON_RETRY, 2070), u"&Repetir");
  EXPECT_EQ(DownloaderLoadString(IDS_BUTTON_RETRY, 1046), u"&Tentar novamente");
  EXPECT_EQ(DownloaderLoadString(IDS_MANDATORY_UPDATE, 1033),
            u"You must update Quillon.\r\nDo you want to update Quillon now?");
  // An id without text yields an empty string, not a substitute text.
  EXPECT_TRUE(DownloaderLoadString(10015).empty());
  // Territory matters as well as language, which separates pt_PT from pt_BR, and an encoding
  // suffix may be present or absent. The "C" locale gives US English.
  EXPECT_EQ(DownloaderLocaleToLanguageId("fr_FR.UTF-8"), 1036);
  EXPECT_EQ(DownloaderLocaleToLanguageId("pt_PT"), 2070);
  EXPECT_EQ(DownloaderLocaleToLanguageId("pt_BR.UTF-8"), 1046);
  EXPECT_EQ(DownloaderLocaleToLanguageId("zh_TW.UTF-8"), 1028);
  EXPECT_EQ(DownloaderLocaleToLanguageId("C.UTF-8"), 1033);
}

TEST_F(DownloaderUiTest, EveryResourceLanguageHasItsOwnTextForEveryIdOfTheTable) {
  // English (1033) is left out because it is the reference the others are compared with. A new
  // language belongs in this list and in the count of the next test.
  const std::uint16_t uiLanguages[] = {1028, 1030, 1031, 1034, 1035, 1036, 1040, 1041, 1042,
                                       1043, 1044, 1045, 1046, 1049, 1053, 1055, 2052, 2070};
  const int ids[] = {IDS_CANCEL_QUESTION,  IDS_CAPTION,          IDS_STATUS,        IDS_ALREADY_INSTALLED,
                     IDS_NO_SERVER,        IDS_NO_INTERNET,      IDS_ERROR,         IDS_INSTALL,
                     IDS_OPTIONAL_UPDATE,  IDS_MANDATORY_UPDATE, IDS_BUTTON_CANCEL, IDS_BUTTON_NO,
                     IDS_BUTTON_OK,        IDS_BUTTON_YES,       IDS_BUTTON_RETRY,  IDS_PERCENT,
                     IDS_INSTALLER_FOREIGN};
  for (const std::uint16_t language : uiLanguages) {
    for (const int id : ids) {
      const std::u16string text = DownloaderLoadString(id, language);
      const std::u16string english = DownloaderLoadString(id, 1033);
      EXPECT_FALSE(text.empty()) << language << " " << id;
      // The two-line questions keep their line break.
      EXPECT_EQ(text.find(u"\r\n") != std::u16string::npos, english.find(u"\r\n") != std::u16string::npos)
          << language << " " << id;
    }
    // Sentences are translated, not English passed through.
    for (const int id : {IDS_CANCEL_QUESTION, IDS_STATUS, IDS_ERROR, IDS_INSTALLER_FOREIGN})
      EXPECT_NE(DownloaderLoadString(id, language), DownloaderLoadString(id, 1033)) << language << " " << id;
    // The buttons that have an access key keep exactly one.
    for (const int id : {IDS_BUTTON_YES, IDS_BUTTON_NO, IDS_BUTTON_RETRY}) {
      const std::u16string caption = DownloaderLoadString(id, language);
      // With no ampersand the button would lose its keyboard access; the count also catches a
      // doubled one.
      EXPECT_EQ(std::count(caption.begin(), caption.end(), u'&'), 1) << language << " " << id;
    }
    EXPECT_EQ(DownloaderLoadString(IDS_CAPTION, language), u"Quillon") << language;
    EXPECT_EQ(DownloaderLoadString(IDS_PERCENT, language), u"%1%%") << language;
  }
}

TEST_F(DownloaderUiTest, EveryLanguageFileHasEveryEnglishIdWithItsPlaceholdersLineBreaksAndAccelerator) {
  const XpStringTable& table = DownloaderStringTables();
  // The 18 languages listed in the test above, plus English.
  EXPECT_EQ(table.languages.size(), 19u);
  // The program's name, "OK" and the percentage stay as they are in several languages.
  const std::set<std::pair<std::string, std::int32_t>> mayEqualEnglish = {
      {"*", IDS_CAPTION}, {"*", IDS_BUTTON_OK}, {"*", IDS_PERCENT}, {"es", IDS_BUTTON_NO}, {"it", IDS_BUTTON_NO}};
  // Each fault is a non-fatal failure, so a single run reports all the gaps in the tables.
  for (const std::string& fault : string_table_checks::Faults(table, mayEqualEnglish)) ADD_FAILURE() << fault;
}

TEST_F(DownloaderUiTest, NetworkClassCoversTheTwoBlocks) {
  // Both ends of each block, which are inclusive: 0x80048100 to 0x800481FF and 0x80048B00 to
  // 0x80048BFF.
  for (std::uint32_t code : {0x80048100u, 0x800481FFu, 0x80048B00u, 0x80048BFFu})
    EXPECT_TRUE(DownloaderIsNetworkError(MakeHresult(code))) << std::hex << code;
  // The near misses: one below the first block, one between the blocks and one just past the
  // second, then two codes far from both.
  for (std::uint32_t code : {0x800480FFu, 0x80048209u, 0x80048C00u, 0x8004600Cu, 0x80004005u})
    EXPECT_FALSE(DownloaderIsNetworkError(MakeHresult(code))) << std::hex << code;
}

TEST_F(DownloaderUiTest, CentringRoundsTowardZero) {
  // Rectangles are left, top, right, bottom. In row 1 the spare width is 200 - 101 = 99, and half
  // of it becomes 49. In row 2 it is 201 - 300 = -99, which must become -49, so the corner is 100
  // - 49 = 51; rounding down would give 50.
  const struct {
    DownloaderRect window, reference;
    DownloaderPoint corner;
  } cases[] = {
      {{0, 0, 100, 50}, {0, 0, 1920, 1040}, {910, 495}},
      {{0, 0, 101, 51}, {0, 0, 200, 100}, {49, 24}},
      {{0, 0, 300, 200}, {100, 100, 301, 201}, {51, 51}},  // larger than the reference: -99/2 is -49
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const DownloaderPoint p = DownloaderCentreWindow(cases[i].window, cases[i].reference);
    EXPECT_EQ(p.x, cases[i].corner.x) << i;
    EXPECT_EQ(p.y, cases[i].corner.y) << i;
  }
}

TEST_F(DownloaderUiTest, SuspendIsRefusedOnlyWhenItMayNotAsk) {
  UpdateInfo info(u"", "", "", false);
  ProgressDlg dialog(&info, nullptr, nullptr);
  // The last argument says whether the user may be asked. With 0 the query is denied, with 1 it is
  // granted, and the other event below is granted even with 0.
  EXPECT_EQ(dialog.OnPowerBroadcast(PBT_APMQUERYSUSPEND, 0), BROADCAST_QUERY_DENY);
  EXPECT_EQ(dialog.OnPowerBroadcast(PBT_APMQUERYSUSPEND, 1), 1u);
  EXPECT_EQ(dialog.OnPowerBroadcast(4, 0), 1u);
}

}  // namespace
