/*
 * Checks single tasks without a processor: how results map to response codes, how Run settles the
 * final result from Execute, an abort, a pause and the report, and what the device helpers send
 * and parse. A scripted task returns the result a case names, while a fake console records calls
 * and supplies data and responses. Run is called on the test thread, so results can be read
 * without polling. Apart from the case without a device, SetDevice has to come before Run or a
 * helper.
 */
#include "ZovTask.h"

#include <gtest/gtest.h>

#include "FakeConsole.h"
#include "IZofDBAccessor.h"

namespace {

// A request task whose Execute does what the test says.
class ScriptedTask : public ZovTaskEvent {
 public:
  // The request id is fixed at 42, which is why expected reports begin with that number.
  ScriptedTask(std::uint32_t type, XpResult result, bool pause = false)
      : ZovTaskEvent(0xC105, 42), type_(type), result_(result), pause_(pause) {}
  std::uint32_t GetType() override { return type_; }
  XpResult Execute() override {
    // The mark is set during Execute, so Run meets it when it settles the result.
    if (pause_) MarkPaused();
    return result_;
  }
  using ZovTask::MarkPaused;

 private:
  std::uint32_t type_;
  XpResult result_;
  bool pause_;
};

TEST(ZovTaskTest, ErrorToResponseCodeFollowsTheTable) {
  // The whole value has to match. 0xE203 gives 0xA020, but 0x1E203, with the same low 16 bits,
  // falls to 0x2002.
  const std::pair<XpResult, std::uint16_t> cases[] = {
      {0, 0x2001},
      {0x8A0E, 0x2006},
      {0x8A0F, 0x2002},
      {0x8A10, 0xA008},
      {0x8A17, 0xA008},
      {0x8A19, 0xA008},
      {0x8A18, 0xA017},
      {0x8A09, 0xA018},
      {0x8A0D, 0xA018},
      {0x8101, 0x2002},
      {0xE301, 0x2002},
      {0x10000, 0x2002},
      {0x8000, 0x2002},
      {0x8401, 0x2002},
      {0xE304, 0x2007},
      {0xE305, 0x2007},
      {0x8109, 0x200C},
      {0x8111, 0x200D},
      {0x811A, 0x2013},
      {0x8A02, 0x201D},
      {0xE30E, 0xA002},
      {0xE106, 0xA003},
      {0xE104, 0xA004},
      {0xE308, 0xA005},
      {DbObjectNotFound, 0xA00A},
      {0x8106, 0xA00A},
      {0x8A04, 0xA00D},
      {0x8A07, 0xA010},
      {0x8108, 0xA012},
      {DbSqlError, 0xA01B},
      {DbNoThumbnailExtractor, 0x2002},
      {0xE404, 0xA01C},
      {0x8114, 0xA01F},
      {0x8115, 0x2002},
      {0xE108, 0xA01F},
      {0xE203, 0xA020},
      {0x810C, 0xA027},
      {0xE205, 0xA02C},
      {0xE408, 0xA02D},
      {0x1E203, 0x2002},
  };
  for (const auto& [result, response] : cases) {
    EXPECT_EQ(ZovErrorToResponseCode(result), response) << std::hex << result;
  }
}

// abortBefore aborts the task ahead of Run, pause sets the mark inside Execute, and reportResult
// is what the console returns for the report. Empty expectedReports means that nothing may be
// sent.
struct RunCase {
  const char* name;
  std::uint32_t type;
  XpResult executeResult;
  bool abortBefore;
  bool pause;
  XpResult reportResult;
  XpResult expectedResult;
  std::vector<std::vector<std::uint32_t>> expectedReports;
};

TEST(ZovTaskTest, RunEndsWithTheRightResultAndReport) {
  // An abort overrides a successful Execute, and a paused mark turns 0xE203 into 0xE205. A lost
  // connection gives 0xE204 whether it shows in Execute (0xE314) or in the report (0xE313), while
  // a report failing with 0xE306 leaves the result of Execute in place.
  const RunCase cases[] = {
      {"success reports OK", 12, 0, false, false, 0, 0, {{42, 0x2001}}},
      {"aborted before running reports cancelled", 12, 0, true, false, 0, 0xE203, {{42, 0xA020}}},
      {"cancelled while paused reads as paused", 12, 0xE203, false, true, 0, 0xE205, {{42, 0xA02C}}},
      {"terminate sends no report", 30, 0, false, false, 0, 0, {}},
      {"connection lost in Execute sends no report", 12, 0xE314, false, false, 0, 0xE204, {}},
      {"connection lost in the report", 12, 0, false, false, 0xE313, 0xE204, {{42, 0x2001}}},
      {"another report failure changes nothing",
       12,
       DbCreateSchemaFailed,
       false,
       false,
       0xE306,
       DbCreateSchemaFailed,
       {{42, 0x2001}}},
  };
  for (const RunCase& c : cases) {
    // A new console for each case keeps reports from adding up across cases.
    auto* console = new FakeConsole();
    console->reportResult = c.reportResult;
    ScriptedTask task(c.type, c.executeResult, c.pause);
    task.SetDevice(XpSharedPtr<IZovMtpDevice>(console));
    if (c.abortBefore) task.Abort();
    EXPECT_EQ(task.Run(nullptr), c.expectedResult) << c.name;
    EXPECT_EQ(task.GetResult(), c.expectedResult) << c.name;
    EXPECT_EQ(console->Reports(), c.expectedReports) << c.name;
  }
}

TEST(ZovTaskTest, DeviceChecksSendNothing) {
  ScriptedTask noDevice(12, 0);
  // A missing device and a disconnected one give different results, so a caller can tell them
  // apart.
  EXPECT_EQ(noDevice.Run(nullptr), ZOV_E_TASK_NO_DEVICE);
  auto* console = new FakeConsole();
  console->connected = false;
  ScriptedTask gone(12, 0);
  gone.SetDevice(XpSharedPtr<IZovMtpDevice>(console));
  EXPECT_EQ(gone.Run(nullptr), ZOV_E_TASK_NOT_CONNECTED);
  EXPECT_TRUE(console->Calls().empty());
  gone.WaitForCompletion();  // set even without a run
}

TEST(ZovTaskTest, KeepAliveCarriesTheRequestIdOnlyWhileConnected) {
  auto* console = new FakeConsole();
  ScriptedTask task(12, 0);
  task.SetDevice(XpSharedPtr<IZovMtpDevice>(console));
  task.KeepAlive();
  console->connected = false;
  // The second call comes after the link has dropped and must be skipped silently, which leaves
  // one recorded call.
  task.KeepAlive();
  const auto calls = console->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, 0x9538u);
  EXPECT_EQ(calls[0].params, std::vector<std::uint32_t>{42});
}

TEST(ZovTaskTest, ReadUrlRequestParsesOffsetAndUrlAndRefusesShortData) {
  auto* console = new FakeConsole();
  ScriptedTask task(18, 0);
  task.SetDevice(XpSharedPtr<IZovMtpDevice>(console));
  // Eight bytes of little-endian offset (5), four bytes of length (4), then the text. The length
  // counts the closing zero, so four bytes yield the three characters "a/b".
  console->dataIn = {5, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 'a', '/', 'b', 0};
  XpString url;
  std::uint64_t offset = 0;
  ASSERT_EQ(task.ReadUrlRequest(url, offset), 0u);
  EXPECT_EQ(offset, 5u);
  EXPECT_EQ(url.ToUtf8(), "a/b");
  // Ten bytes hold the whole offset but just two of the four length bytes, so parsing has to stop
  // before it reads the length.
  console->dataIn.resize(10);
  EXPECT_EQ(task.ReadUrlRequest(url, offset), 0xE307u);
  EXPECT_EQ(task.GetResponseCode(), 0xA004u);
  // The data is still too short, yet the result changes to 0xE306: the console's response is
  // judged before the data.
  console->response = 0xA002;
  EXPECT_EQ(task.ReadUrlRequest(url, offset), 0xE306u);
}

TEST(ZovTaskTest, HandOverIdIsLowercaseHex) {
  auto* console = new FakeConsole();
  ScriptedTask task(32, 0);
  task.SetDevice(XpSharedPtr<IZovMtpDevice>(console));
  // Sixteen bytes from 0xA0 to 0xAF become 32 digits in the order they arrive, two for each byte.
  for (int i = 0; i < 16; ++i) console->dataIn.push_back(static_cast<std::uint8_t>(0xA0 + i));
  XpString id;
  ASSERT_EQ(task.ReadHandOverInfo(id), 0u);
  EXPECT_EQ(id.ToUtf8(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
}

}  // namespace
