/*
 * Runs the search, hand-over and copy-confirmation tasks against a fake console and fake services,
 * and checks that event codes build the right tasks. A test stores the console's data under an
 * operation code, sets what the services answer and runs a task; the result is read from the
 * recorded reports, calls and events. These records grow over a test, so the loops compare the
 * number of calls before and after each run. The dispatch test needs neither console nor services.
 */
#include "ZovSearchTasks.h"

#include <gtest/gtest.h>

#include "FakeRequestServices.h"
#include "TreeConsole.h"
#include "ZovCopyConfirmationTask.h"
#include "ZovEventArgs.h"
#include "ZovTaskBufferUtility.h"
#include "ZovTaskProcessor.h"

namespace {

// Builds two words, target and flags, followed by the framed text. A null text leaves a single
// zero word in its place, which differs from a condition that ends after the flags: the first
// reaches the search and gives 0xA02D, the second is too short and gives 0xA004.
std::vector<std::uint8_t> SearchCondition(std::uint32_t target, std::uint32_t flags, const std::string* text) {
  std::vector<std::uint8_t> data = Words({target, flags});
  if (text == nullptr) {
    const auto zero = Words({0});
    data.insert(data.end(), zero.begin(), zero.end());
  } else {
    std::vector<std::uint8_t> framed;
    ZovMakeDataPhaseText(*text, &framed);
    data.insert(data.end(), framed.begin(), framed.end());
  }
  return data;
}

class RecordingHandler : public IZovEventHandler {
 public:
  std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs* args) override {
    codes.push_back(static_cast<int>(code));
    // The cast gives null for other argument types and for null args, so such events are recorded
    // by code alone and leave the last hand-over texts as they were.
    if (auto* handOver = dynamic_cast<const ZovEventArgsHandOver*>(args)) {
      handOverArgs = {handOver->first.ToUtf8(), handOver->second.ToUtf8(), handOver->third.ToUtf8()};
    }
    return 0;
  }
  std::vector<int> codes;
  std::vector<std::string> handOverArgs;
};

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared pointer takes ownership here. The raw console pointer stays usable for as long as
    // device holds the object, which is the whole test.
    device = XpSharedPtr<IZovMtpDevice>(console);
    dispatcher.AddHandler(&handler);
    services.dispatcher = &dispatcher;
  }
  // Gives the second word of the latest report, the response code, or 0 if there is no report at
  // all. The task's own result is separate and is handed out through the pointer only when one is
  // given.
  template <typename Task>
  std::uint32_t Run(XpResult* result = nullptr) {
    Task task(0xC129, 3, &services);
    task.SetDevice(device);
    const XpResult ran = task.Run(nullptr);
    if (result != nullptr) *result = ran;
    const auto reports = console->Reports();
    return reports.empty() ? 0 : reports.back()[1];
  }
  // The calls are copied in the order they were made, so back() is the latest one with this code.
  std::vector<FakeConsole::Call> CallsOf(std::uint32_t code) {
    std::vector<FakeConsole::Call> found;
    for (const auto& call : console->Calls()) {
      if (call.code == code) found.push_back(call);
    }
    return found;
  }

  TempFolder temp;
  FakeRequestServices services{temp.Path()};
  TreeConsole* console = new TreeConsole();
  XpSharedPtr<IZovMtpDevice> device;
  ZovEventDispatcher dispatcher;
  RecordingHandler handler;
};

TEST_F(SearchTest, SearchesAnswerTheHitsOfTheirResultViewOrAClearRefusal) {
  // The handles are those of the result views: target 1 reads its hits from 256 and target 3 from
  // 258. A successful search for target 1 therefore sends request id 3, then 12 hits, then 256.
  services.hitsByHandle[256] = 12;
  services.hitsByHandle[258] = 3;
  const std::string words = "blue  moon";
  // A text with a count of one that holds just its terminator. It is well formed but empty, so it
  // has to end like the missing text, not like the short condition.
  std::vector<std::uint8_t> loneNul = Words({1, 0, 1});
  loneNul.push_back(0);
  struct Case {
    std::uint32_t target;
    std::vector<std::uint8_t> data;
    std::uint32_t consoleResponse;
    XpResult searchResult;
    std::uint32_t response;
    std::vector<std::uint32_t> sent;  // 0x9545 parameters, empty when none
  } const cases[] = {
      {1, SearchCondition(1, 5, &words), 0x2001, 0, 0x2001, {3, 12, 256}},
      {3, SearchCondition(3, 0, &words), 0x2001, 0, 0x2001, {3, 3, 258}},
      {9, SearchCondition(9, 0, &words), 0x2001, 0, 0xA003, {}},
      {1, SearchCondition(1, 0, nullptr), 0x2001, 0xE408, 0xA02D, {}},
      {1, Words({1, 0}), 0x2001, 0, 0xA004, {}},
      {1, loneNul, 0x2001, 0xE408, 0xA02D, {}},
      {1, SearchCondition(1, 0, &words), 0xA002, 0, 0xA002, {}},
      {1, SearchCondition(1, 0, &words), 0xA001, 0, 0xA001, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    console->requestData[0x953D] = cases[i].data;
    console->response = cases[i].consoleResponse;
    // The call's result has to fit the response: a console that refuses also makes the call fail.
    console->result = cases[i].consoleResponse == 0x2001 ? 0 : 0xE306;
    services.searchResult = cases[i].searchResult;
    const std::size_t before = CallsOf(0x9545).size();
    EXPECT_EQ(Run<ZovTaskEventSearch>(), cases[i].response) << i;
    const auto sends = CallsOf(0x9545);
    if (cases[i].sent.empty()) {
      EXPECT_EQ(sends.size(), before) << i;
    } else {
      ASSERT_EQ(sends.size(), before + 1) << i;
      EXPECT_EQ(sends.back().params, cases[i].sent) << i;
    }
  }
  ASSERT_FALSE(services.searches.empty());
  EXPECT_EQ(services.searches[0].text, "blue  moon");
  // The two cases after the lone terminator are refused by the console. The last recorded text is
  // still the empty one, so neither of them started a search.
  EXPECT_EQ(services.searches.back().text, "");
  EXPECT_EQ(services.searches[0].flags, 5u);
  EXPECT_EQ(services.counters.count(10019), 1u);
}

// The conditions are met one at a time: first no network, then a network but an unknown console,
// then both in order. The final run shortens the id by one byte.
TEST_F(SearchTest, HandOverNeedsTheNetworkAndARegisteredConsole) {
  std::vector<std::uint8_t> id;
  for (int i = 0; i < 16; ++i) id.push_back(static_cast<std::uint8_t>(i));
  console->requestData[0x953E] = id;
  EXPECT_EQ(Run<ZovTaskEventHandOver>(), 0x2002u);
  EXPECT_TRUE(CallsOf(0x953E).empty()) << "nothing is read over USB";
  services.wifi = true;
  EXPECT_EQ(Run<ZovTaskEventHandOver>(), 0x2002u);
  EXPECT_TRUE(handler.codes.empty());
  // The console is looked up by its 16 id bytes written as lower-case hex, two digits for each
  // byte, so 10 becomes 0a.
  services.registered.insert("000102030405060708090a0b0c0d0e0f");
  services.accountId = "acct";
  EXPECT_EQ(Run<ZovTaskEventHandOver>(), 0x2001u);
  // The codes are never reset, so a list with just one entry also shows that the refused runs
  // before raised no event.
  EXPECT_EQ(handler.codes, std::vector<int>{35});
  EXPECT_EQ(handler.handOverArgs, (std::vector<std::string>{"console-1", "000102030405060708090a0b0c0d0e0f", "acct"}));
  console->requestData[0x953E] = std::vector<std::uint8_t>(id.begin(), id.begin() + 15);
  EXPECT_EQ(Run<ZovTaskEventHandOver>(), 0xA004u);
}

// Collections 300 and 301 share file 1002, and the request names 300 twice. Counted once each, the
// files give 3,000,000,000 + 2,500,000,000 + 7 = 5,500,000,007 bytes, a total that does not fit in
// 32 bits.
TEST_F(SearchTest, CopyConfirmationCountsEachFileOnce) {
  services.collections[300] = {{1001, 3'000'000'000ull}, {1002, 2'500'000'000ull}};
  services.collections[301] = {{1002, 2'500'000'000ull}, {1003, 7}};
  services.collections[302] = {};
  struct Case {
    std::vector<std::uint8_t> data;
    std::uint32_t response;
    std::vector<std::uint8_t> answer;  // empty: nothing sent
  };
  // The answer starts with the total as 64 bits, low byte first (0x147D35707), and the file count
  // as 32 bits. The loop adds the three handles, also low byte first, in the order they are first
  // met, for 24 bytes in all.
  std::vector<std::uint8_t> both = {0x07, 0x57, 0xD3, 0x47, 0x01, 0, 0, 0, 3, 0, 0, 0};
  for (std::uint32_t handle : {1001u, 1002u, 1003u}) {
    for (int i = 0; i < 4; ++i) both.push_back(static_cast<std::uint8_t>(handle >> (8 * i)));
  }
  // The first word is the number of handles that follow, so 2 with one handle is malformed. An
  // empty collection is no error and gets twelve zero bytes: total 0, count 0. The last case sends
  // those same bytes although its response is 0xA02A, so a failing response does not by itself
  // mean that nothing was sent.
  const Case cases[] = {
      {Words({0}), 0xA004, {}},
      {Words({2, 300}), 0xA004, {}},
      {Words({2, 300, 10}), 0xA003, {}},
      {Words({3, 300, 301, 300}), 0x2001, both},
      {Words({1, 302}), 0x2001, std::vector<std::uint8_t>(12, 0)},
      {Words({2, 302, 999}), 0xA02A, std::vector<std::uint8_t>(12, 0)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    console->requestData[0x9537] = cases[i].data;
    const std::size_t before = CallsOf(0x9535).size();
    ZovTaskEventSendCopyConfirmationInfo task(0xC123, 3, &services);
    task.SetDevice(device);
    task.Run(nullptr);
    EXPECT_EQ(console->Reports().back()[1], cases[i].response) << i;
    const auto sends = CallsOf(0x9535);
    if (cases[i].answer.empty()) {
      EXPECT_EQ(sends.size(), before) << i;
    } else {
      ASSERT_EQ(sends.size(), before + 1) << i;
      EXPECT_EQ(sends.back().data, cases[i].answer) << i;
    }
  }
}

TEST(RequestDispatchTest, ConsoleEventsBuildTheirTasks) {
  const struct {
    std::uint16_t code;
    std::vector<std::uint32_t> parameters;
    std::uint32_t type;
  } cases[] = {{0xC112, {1, 3}, 28}, {0xC122, {1}, 26}, {0xC123, {1}, 24},   {0xC125, {1}, 29},
               {0xC129, {1}, 31},    {0xC12A, {1}, 32}, {0xC12C, {1, 2}, 34}};
  for (const auto& c : cases) {
    const ZovDispatchRow* row = ZovFindDispatchRow(c.code);
    // Both the row and its maker can be null, so the assertion has to stop the test before the
    // call below goes through either.
    ASSERT_TRUE(row != nullptr && row->make != nullptr) << c.code;
    EXPECT_EQ(row->make(c.code, c.parameters)->GetType(), c.type) << c.code;
  }
}

}  // namespace
