/*
 * Runs ZovCommandKvAccountInfo on a test application's executor against a scripted library binder,
 * and checks the result, status and record that each outcome leaves. A test fills a BinderScript,
 * and Run installs a factory that hands the command a FakeBinder over that script. The fake
 * answers from the script and notes there what it was asked, so the test can still read the calls
 * once the fake is gone. record_ and result_ persist from one Run to the next, so a test that
 * needs a clean start assigns fresh ones first.
 */
#include "ZovAccountCommand.h"

#include <gtest/gtest.h>

#include "FakeDebugSettings.h"
#include "TestApplication.h"

namespace {

// What the fake library answers, and what it was asked.
struct BinderScript {
  XpResult load = XP_S_OK;
  XpResult initialize = XP_S_OK;
  XpResult ticketResult = XP_S_OK;
  std::int32_t status = 0x2001;
  std::string message = "OK";
  std::vector<std::uint8_t> ticket = {1, 2, 3};
  // Seen.
  std::string environment;
  // Starts as true, so reading false later shows that Initialize was called and was passed false.
  bool navigationOnly = true;
  std::string signInId;
  std::string password;
  std::string languages;
  int ticketCalls = 0;
  int unloads = 0;
};

class FakeBinder : public IZovKvLibBinder {
 public:
  explicit FakeBinder(BinderScript& script) : script_(script) {}
  // Counted in the script because the fake no longer exists when a test looks; the script must
  // outlive the binder.
  ~FakeBinder() override { ++script_.unloads; }
  XpResult Load() override { return script_.load; }
  XpResult Initialize(const std::string& environment, bool navigationOnly) override {
    script_.environment = environment;
    script_.navigationOnly = navigationOnly;
    return script_.initialize;
  }
  XpResult GetTicket(const std::string& signInId, const std::string& password, const std::string& languages,
                     ZovKvAccountResult& result, std::vector<std::uint8_t>& ticket) override {
    ++script_.ticketCalls;
    script_.signInId = signInId;
    script_.password = password;
    script_.languages = languages;
    result.status = script_.status;
    result.message = script_.message;
    result.value = 42;
    // A failing GetTicket leaves the caller's vector as it was, while status and message are
    // filled in either way.
    if (script_.ticketResult == XP_S_OK) ticket = script_.ticket;
    return script_.ticketResult;
  }

 private:
  BinderScript& script_;
};

class Record : public IZovKvAccountRecord {
 public:
  void SetSignInId(const std::string& id) override { signInId = id; }
  XpResult ParseTicket(const std::vector<std::uint8_t>& ticket) override {
    parsed = ticket;
    return parseResult;
  }
  // A marker that no test uses as an id; it tells an id that was never set from one set to an
  // empty string.
  std::string signInId = "unset";
  std::vector<std::uint8_t> parsed;
  XpResult parseResult = XP_S_OK;
};

class TurkishApplication : public TestApplication {
 public:
  bool CheckResponderVersion() override { return responder200; }
  bool responder200 = false;
};

// A null argument leaves its attribute out altogether, which differs from an attribute with an
// empty value.
XpSharedPtr<ZofXmlElement> Account(const char16_t* id, const char16_t* password) {
  auto account = ZofXmlElement::Create(u"kvAccount");
  if (id) account->AddAttribute(XpSharedPtr<ZofXmlAttribute>(new ZofXmlAttribute(u"SIGNINID", id)));
  if (password) account->AddAttribute(XpSharedPtr<ZofXmlAttribute>(new ZofXmlAttribute(u"passwd", password)));
  return account;
}

class AccountCommandTest : public ::testing::Test {
 protected:
  // The factory captures a pointer to a script local to the test body, so it must not stay
  // installed for a later test.
  void TearDown() override { ZovSetKvLibBinderFactory(nullptr); }
  // A null script removes the factory, which stands for a library that is not there.
  XpResult Run(const XpSharedPtr<ZofXmlElement>& account, BinderScript* script) {
    if (script) {
      ZovSetKvLibBinderFactory([script] { return std::make_unique<FakeBinder>(*script); });
    } else {
      ZovSetKvLibBinderFactory(nullptr);
    }
    XpSharedPtr<ZovCommandKvAccountInfo> command(new ZovCommandKvAccountInfo(account, record_, result_));
    return app_.GetCommandExecutor().ExecuteAndWait(nullptr, command);
  }

  TurkishApplication app_;
  Record record_;
  ZovKvAccountResult result_;
};

TEST_F(AccountCommandTest, TheBindersOutcomesGiveTheCommandsResultAndStatus) {
  // Success takes three successful calls, status 0x2001 and the message "OK" together. The fifth
  // case fails on "NG" alone and the sixth on status 0x2003 alone, and both keep the library's
  // status. If loading or initializing fails, the status is 0x2002 and not the scripted 0x2001.
  const struct {
    XpResult load, initialize, ticketResult;
    std::int32_t libraryStatus;
    const char* message;
    XpResult result;
    std::int32_t status;
    bool parsed;
  } cases[] = {
      {XP_S_OK, XP_S_OK, XP_S_OK, 0x2001, "OK", XP_S_OK, 0x2001, true},
      {XP_E_FILE_NOT_FOUND, XP_S_OK, XP_S_OK, 0x2001, "OK", XP_E_FILE_NOT_FOUND, 0x2002, false},
      {XP_S_OK, 0x8A04, XP_S_OK, 0x2001, "OK", 0x8A04, 0x2002, false},
      {XP_S_OK, XP_S_OK, XP_E_FAIL, 0x2005, "OK", XP_E_FAIL, 0x2005, false},
      {XP_S_OK, XP_S_OK, XP_S_OK, 0x2001, "NG", XP_E_FAIL, 0x2001, false},
      {XP_S_OK, XP_S_OK, XP_S_OK, 0x2003, "OK", XP_E_FAIL, 0x2003, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    BinderScript script;
    script.load = cases[i].load;
    script.initialize = cases[i].initialize;
    script.ticketResult = cases[i].ticketResult;
    script.status = cases[i].libraryStatus;
    script.message = cases[i].message;
    record_ = Record();
    result_ = ZovKvAccountResult();
    EXPECT_EQ(cases[i].result, Run(Account(u"user@example", u"secret"), &script)) << "case " << i;
    EXPECT_EQ(cases[i].status, result_.status) << "case " << i;
    // The record gets the id even when the library fails to load.
    EXPECT_EQ("user@example", record_.signInId) << "case " << i;
    EXPECT_EQ(cases[i].parsed, !record_.parsed.empty()) << "case " << i;
    EXPECT_EQ(1, script.unloads) << "case " << i;
  }
  BinderScript unreadable;
  // Here the library succeeds and only the record refuses the ticket, so 0xA004 replaces the
  // library's 0x2001.
  record_.parseResult = XP_E_FAIL;
  EXPECT_EQ(XP_E_FAIL, Run(Account(u"a", u"b"), &unreadable));
  EXPECT_EQ(0xA004, result_.status);
}

TEST_F(AccountCommandTest, AMissingLibraryOrAccountAsksNothing) {
  EXPECT_EQ(XP_E_FILE_NOT_FOUND, Run(Account(u"a", u"b"), nullptr));
  EXPECT_EQ(0x2002, result_.status);
  BinderScript script;
  result_ = ZovKvAccountResult();
  record_ = Record();
  // The library is available this time, so XP_E_FAIL comes from the null account alone.
  EXPECT_EQ(XP_E_FAIL, Run(XpSharedPtr<ZofXmlElement>(), &script));
  EXPECT_EQ(0x2002, result_.status);
  EXPECT_EQ(0, script.ticketCalls);
  EXPECT_EQ("unset", record_.signInId);
}

TEST_F(AccountCommandTest, LanguagesEnvironmentAndMissingAttributesReachTheLibrary) {
  BinderScript script;
  EXPECT_EQ(XP_S_OK, Run(Account(nullptr, nullptr), &script));
  EXPECT_EQ("", script.signInId);
  EXPECT_EQ("", script.password);
  EXPECT_EQ("kv", script.environment);
  EXPECT_FALSE(script.navigationOnly);
  EXPECT_EQ("ja, en, fr, es, de, it, nl, pt, ru, ko, zh, ch, fi, sv, da, no, pl", script.languages);

  // This flag adds "tr" at the end of the list of languages.
  app_.responder200 = true;
  FakeDebugSettings setting("KvEnv=staging\nNavOnly=1\n");
  EXPECT_EQ(XP_S_OK, Run(Account(u"id", u"pw"), &script));
  EXPECT_EQ("staging", script.environment);
  EXPECT_TRUE(script.navigationOnly);
  EXPECT_EQ("pw", script.password);
  EXPECT_EQ("ja, en, fr, es, de, it, nl, pt, ru, ko, zh, ch, fi, sv, da, no, pl, tr", script.languages);
}

}  // namespace
