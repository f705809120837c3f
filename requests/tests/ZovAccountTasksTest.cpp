/*
 * Checks two tasks that read account settings from the console: one binds an account to this PC,
 * the other signs in with an id and a password. A test places the settings document as the
 * console's answer to 0x9524, runs the task directly and compares the reported words. The fake
 * services hold the configured account, the scripted results and the counters, so the effects of a
 * run can be checked beside its response.
 */
#include "ZovAccountTasks.h"

#include <gtest/gtest.h>

#include "FakeRequestServices.h"
#include "TreeConsole.h"
#include "XpTempLog.h"
#include "ZovEventArgs.h"
#include "ZovTaskBufferUtility.h"

namespace {

// The attributes are pasted in as they are, so the caller writes the quotes and any escaping.
std::vector<std::uint8_t> Settings(const std::string& attributes) {
  std::vector<std::uint8_t> data;
  ZovMakeDataPhaseText(
      "<?xml version=\"1.0\"?><settingInfo><accounts><kvAccount " + attributes + "/></accounts></settingInfo>", &data);
  return data;
}

class CountingHandler : public IZovEventHandler {
 public:
  std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs*) override {
    codes.push_back(static_cast<int>(code));
    return 0;
  }
  std::vector<int> codes;
};

class LogCollector : public IZofLoggerCallback {
 public:
  void OnLogMessage(std::unique_ptr<XpString> message) override { text += message->ToUtf8() + "\n"; }
  std::string text;
};

class USBConsole : public TreeConsole {
 public:
  std::uint32_t GetConnectionKind() override { return kind; }
  // What GetConnectionKind answers; a test changes it to see a task refuse the connection.
  std::uint32_t kind = 0;
};

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared pointer takes ownership of the console. The raw pointer stays for inspection and
    // is valid as long as device holds on to it.
    device = XpSharedPtr<IZovMtpDevice>(console);
    dispatcher.AddHandler(&handler);
    services.dispatcher = &dispatcher;
  }
  std::uint32_t Settle(std::uint32_t kind, const std::vector<std::uint8_t>& data) {
    console->requestData[0x9524] = data;
    ZovTaskEventGetSettingInfo task(0xC112, 4, kind, &services);
    task.SetDevice(device);
    task.Run(nullptr);
    // The response is the second word of the newest report; Account returns that word with the
    // ones after it.
    return console->Reports().back()[1];
  }
  std::vector<std::uint32_t> Account(const std::vector<std::uint8_t>& data) {
    console->requestData[0x9524] = data;
    ZovTaskEventSendKvAccountInfo task(0xC125, 4, &services);
    task.SetDevice(device);
    task.Run(nullptr);
    auto report = console->Reports().back();
    return std::vector<std::uint32_t>(report.begin() + 1, report.end());
  }
  std::size_t Reads() {
    std::size_t reads = 0;
    // The comparison adds 1 for a matching call and 0 for others.
    for (const auto& call : console->Calls()) reads += call.code == 0x9524;
    return reads;
  }

  TempFolder temp;
  FakeRequestServices services{temp.Path()};
  USBConsole* console = new USBConsole();
  XpSharedPtr<IZovMtpDevice> device;
  ZovEventDispatcher dispatcher;
  CountingHandler handler;
};

TEST_F(AccountTest, SettingsBindTheAccountOnlyToAPlainId) {
  // Kind 2 is refused before the settings are read, as the zero read count shows.
  EXPECT_EQ(Settle(2, Settings("accountId=\"abc\"")), 0x2006u);
  EXPECT_EQ(Reads(), 0u);
  // The rows run from configured account and owner to the expected effects. "ABC" against "abc"
  // counts as the same account: the stored spelling stays and no event is sent. Changing "abc" to
  // "xyz" clears the cache once and sends 37, but with an owner set it is refused with 0xA02B and
  // event 36. Empty, path-like or missing ids leave the account alone.
  struct Case {
    std::string attributes;
    std::string configured;
    std::string owner;
    std::uint32_t response;
    std::string after;
    int clears;
    std::vector<int> events;
  } const cases[] = {
      {"accountId=\"abc\"", "", "", 0x2001, "abc", 0, {37}},
      {"accountId=\"ABC\"", "abc", "", 0x2001, "abc", 0, {}},
      {"accountId=\"xyz\"", "abc", "", 0x2001, "xyz", 1, {37}},
      {"accountId=\"xyz\"", "abc", "owner", 0xA02B, "abc", 0, {36}},
      {"accountId=\"\"", "abc", "", 0xA021, "abc", 0, {}},
      {"accountId=\"..\"", "abc", "", 0xA021, "abc", 0, {}},
      {"accountId=\"a/../../x\"", "abc", "", 0xA021, "abc", 0, {}},
      {"signInId=\"x\"", "abc", "", 0xA021, "abc", 0, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // State is set afresh for each row, so no row depends on the one before.
    services.accountId = cases[i].configured;
    services.handOverOwner = cases[i].owner;
    services.cacheClears = 0;
    handler.codes.clear();
    EXPECT_EQ(Settle(3, Settings(cases[i].attributes)), cases[i].response) << i;
    EXPECT_EQ(services.accountId, cases[i].after) << i;
    EXPECT_EQ(services.cacheClears, cases[i].clears) << i;
    EXPECT_EQ(handler.codes, cases[i].events) << i;
  }
  // The id is acceptable here, but storing it fails, which gives a response of its own.
  services.setAccountResult = 0x8108;
  EXPECT_EQ(Settle(3, Settings("accountId=\"new\"")), 0xA027u);
  // Four bytes with no document behind them.
  EXPECT_EQ(Settle(3, Words({3})), 0xA004u);
  // The console's own refusal is reported unchanged, although valid settings are in place.
  console->response = 0xA001;
  console->result = 0xE306;
  EXPECT_EQ(Settle(3, Settings("accountId=\"abc\"")), 0xA001u);
}

TEST_F(AccountTest, AccountInformationMapsTheServicesAnswerAndNeverLogsThePassword) {
  LogCollector log;
  XpTempLog::Initialize();
  XpTempLog::SetPath(temp.X("temp.log"));
  XpTempLog::SetListener(&log);
  const auto signIn = Settings("signInId=\"me@example.com\" passwd=\"hunter2-secret\"");
  // The counts are running totals, since the services are not reset between rows: three failures
  // and then a success end at 1 and 3, so the order of rows matters. In the first row the status
  // carries 77, which follows 0xA029 as an extra parameter.
  struct Case {
    XpResult result;
    ZovKvAccountStatus status;
    std::vector<std::uint32_t> report;  // response and extra parameters
    std::uint64_t successes;
    std::uint64_t failures;
  } const cases[] = {
      {0x8000, {0x2001, 77, "NG"}, {0xA029, 77}, 0, 1},
      {0x8000, {0xA004, 0, ""}, {0xA004}, 0, 2},
      {0xE404, {}, {0xA01C}, 0, 3},
      {0, {0x2001, 0, "OK"}, {0x2001}, 1, 3},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    services.ticketResult = cases[i].result;
    services.ticketStatus = cases[i].status;
    EXPECT_EQ(Account(signIn), cases[i].report) << i;
    EXPECT_EQ(services.counters[40], cases[i].successes) << i;
    EXPECT_EQ(services.counters[41], cases[i].failures) << i;
  }
  EXPECT_EQ(services.lastSignInId, "me@example.com");
  std::string sent;
  for (const auto& call : console->Calls()) {
    // Keeps the last document sent, without the four length bytes in front and the closing NUL.
    if (call.code == 0x9523) sent = std::string(call.data.begin() + 4, call.data.end() - 1);
  }
  EXPECT_NE(sent.find("<settingInfo>"), std::string::npos);
  EXPECT_EQ(sent.find("hunter2"), std::string::npos);
  // Without this check an empty log would pass the password search below.
  EXPECT_FALSE(log.text.empty());
  EXPECT_EQ(log.text.find("hunter2"), std::string::npos);
  EXPECT_EQ(ReadFileText(temp.Path() + "/temp.log").find("hunter2"), std::string::npos);
  // The collector is a local object, so it is detached before it goes out of scope.
  XpTempLog::SetListener(nullptr);
  XpTempLog::Initialize();

  // An empty password is refused before a ticket is requested, so the request count must not move.
  const int requests = services.ticketRequests;
  EXPECT_EQ(Account(Settings("signInId=\"me\" passwd=\"\"")), std::vector<std::uint32_t>{0xA021});
  EXPECT_EQ(services.ticketRequests, requests);
  const std::size_t reads = Reads();
  // On this kind of connection the task answers without reading the settings.
  console->kind = 1;
  EXPECT_EQ(Account(signIn), std::vector<std::uint32_t>{0x2005});
  EXPECT_EQ(Reads(), reads);
}

}  // namespace
