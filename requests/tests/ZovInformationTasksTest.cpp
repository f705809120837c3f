/*
 * Checks the XML documents exchanged with the console and the tasks that carry them, then the
 * tasks that connect to it. Parsing and serializing are tested on their own. The task tests run
 * single operations against a fake console that plays back dataIn and records the code, parameters
 * and data of each call; the host object carries state from one task to the next. The connection
 * tests run a task processor with a fake slot and an event dispatcher, and wait for it to go idle
 * before they look at what was recorded.
 */
#include "ZovInformationTasks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FakeConsole.h"
#include "RequestTestUtil.h"
#include "XpTextConv.h"
#include "ZovConnectionTasks.h"
#include "ZovEventDispatcher.h"
#include "ZovSerializer.h"
#include "ZovTarqInfo.h"
#include "ZovTaskBufferUtility.h"
#include "ZovTaskProcessor.h"

namespace {

// Wraps text as a data phase: a 32-bit length that counts the closing NUL, the text, then the NUL.
std::vector<std::uint8_t> Framed(const std::string& text) {
  std::vector<std::uint8_t> data;
  ZovMakeDataPhaseText(text, &data);
  return data;
}

TEST(ZovTarqInfoTest, ParseXmlReadsVersionAndClusterSize) {
  struct Case {
    const char* xml;
    bool parsed;
    const char* version;
    std::int32_t clusterSize;
  };
  // A comVersion of 180 becomes 01800010 and wins over protocolVersion, which is used when
  // comVersion is empty. The cluster size is given in units of 1024 bytes, and text after the
  // digits is ignored, so "16kB" gives 16384. Zero, negative or too large values fall back to
  // 32768. The limit is what a signed 32-bit result can hold: 2097151 * 1024 is 2147482624 and
  // fits, while 2097152 * 1024 is 2147483648 and does not.
  const Case cases[] = {
      {"<TARQInformation comVersion=\"180\" protocolVersion=\"01700010\"/>", true, "01800010", 32768},
      {"<TARQInformation comVersion=\"\" protocolVersion=\"01500010\"/>", true, "01500010", 32768},
      {"<TARQInformation/>", true, "", 32768},
      {"<tarqinformation clusterSize=\"16\"/>", true, "", 16384},
      {"<TARQInformation clusterSize=\"16kB\"/>", true, "", 16384},
      {"<TARQInformation clusterSize=\"0\"/>", true, "", 32768},
      {"<TARQInformation clusterSize=\"-4\"/>", true, "", 32768},
      {"<TARQInformation clusterSize=\"2097152\"/>", true, "", 32768},
      {"<TARQInformation clusterSize=\"99999999999999999999\"/>", true, "", 32768},
      {"<TARQInformation clusterSize=\"2097151\"/>", true, "", 2097151 * 1024},
      {"<other comVersion=\"180\"/>", false, "", 32768},
      {"not xml", false, "", 32768},
  };
  for (const Case& c : cases) {
    // A fresh object for each row, because the rows without a value check the defaults, which an
    // earlier parse would have overwritten.
    ZovTarqInfo info;
    EXPECT_EQ(info.ParseXml(XpStringFromUtf8StdString(c.xml)), c.parsed) << c.xml;
    EXPECT_EQ(info.GetVersion().ToUtf8(), c.version) << c.xml;
    EXPECT_EQ(info.GetClusterSize(), c.clusterSize) << c.xml;
  }
}

TEST(ZovSerializerTest, SettingInfoIsEscapedAndValid) {
  ZovKvAccountRecord account;
  // The ampersand and the quote would break the attribute if they were written as they are; they
  // must come out as &amp; and &quot;.
  account.signInId = "a&b\"c@example.com";
  account.accountId = "12";
  account.countryCode = "jp";
  account.langCode = "ja";
  ZovSerializer serializer;
  serializer.WriteSettingInfo(account);
  EXPECT_EQ(serializer.GetText(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settingInfo>\n<accounts>\n<kvAccount userName=\"\" "
            "signInId=\"a&amp;b&quot;c@example.com\" accountId=\"12\" countryCode=\"jp\" langCode=\"ja\" "
            "birthday=\"0\" onlineUser=\"1\" />\n</accounts>\n</settingInfo>\n");
  EXPECT_TRUE(XmllintAccepts(serializer.GetText()));
  XpSharedPtr<ZofXmlElement> root;
  // Reading the text back with the program's own parser shows that writer and reader agree on the
  // structure, which the check for well-formed XML alone cannot show.
  ASSERT_TRUE(ZovSettingInfoParse(XpStringFromUtf8StdString(serializer.GetText()), &root));
  ASSERT_TRUE(ZovSettingInfoFindAccount(root, XpString(u"kvAccount")));
}

TEST(ZovSerializerTest, EscapingDropsCharactersXmlForbids) {
  // The control character 1 and the code points U+FFFE and U+FFFF have no place in XML 1.0 and are
  // dropped. Tab, line feed and carriage return are allowed and stay, the euro sign keeps its
  // three UTF-8 bytes, and only the "<" is escaped.
  const std::string raw = std::string("a\x01") + "\t\n\r" + "\xEF\xBF\xBE" + "\xEF\xBF\xBF" + "\xE2\x82\xAC<";
  EXPECT_EQ(ZovXmlEscape(raw), "a\t\n\r\xE2\x82\xAC&lt;");
}

TEST(ZovSerializerTest, ThumbnailDocumentUsesThePointWhateverTheLocale) {
  ZovSerializer serializer;
  serializer.WriteThumbnailMetadata(1, 17u, 320u, 240u, 9u, 1.5, 2);
  // A decimal comma in aspectRatio would still be well-formed XML, so the exact comparison has to
  // catch it; xmllint would not.
  EXPECT_EQ(serializer.GetText(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<objectMetadata>\n\t<thumbnail index=\"1\" codecType=\"17\" "
            "width=\"320\" height=\"240\" type=\"0\" aspectRatio=\"1.500000\" fromType=\"2\" >\n\t</thumbnail>\n"
            "</objectMetadata>\n");
  EXPECT_TRUE(XmllintAccepts(serializer.GetText()));
}

TEST(ZovInformationTasksTest, CapabilityPhaseIsItsByteLengthWithoutNul) {
  // The shared pointer owns the console. The raw pointer is kept only to read the recorded calls,
  // and it relies on the task holding its device until the test ends.
  auto* console = new FakeConsole();
  ZovTaskOperSendInitiatorCapability task;
  task.SetDevice(XpSharedPtr<IZovMtpDevice>(console));
  ASSERT_EQ(task.Run(nullptr), 0u);
  const auto calls = console->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, 0x953Cu);
  EXPECT_TRUE(calls[0].params.empty());
  const auto& data = calls[0].data;
  // The length field is 0x0639, which is 1593, and with its own four bytes the phase has 1597.
  // Unlike the framed texts, no NUL is sent or counted.
  ASSERT_EQ(data.size(), 1597u);
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + 4), (std::vector<std::uint8_t>{0x39, 0x06, 0, 0}));
  EXPECT_EQ(data.back(), '\n');
  const std::string document(data.begin() + 4, data.end());
  EXPECT_EQ(document.find('\0'), std::string::npos);
  EXPECT_TRUE(XmllintAccepts(document));
}

TEST(ZovInformationTasksTest, InitiatorInfoForEachConsoleVersion) {
  struct Case {
    const char* version;
    const char* expectedAttributes;
  };
  const std::string name = "name=\"pc&amp;co\" applicationType=\"4\" ";
  // The console's version decides the answer. 01000010 gets an unknown platform and 01900010,
  // while 01400010 and 01500010 get their own version back. The newer 01950010 is answered with
  // 01900010, the highest version offered here.
  const Case cases[] = {
      {"01000010", "platformType=\"Unknown\" platformSubtype=\"0.0\" version=\"" QLN_VERSION_TEXT
                   "\" protocolVersion=\"01900010\" "},
      {"01400010", "platformType=\"PC\" platformSubtype=\"Win\" osVersion=\"6.3\" version=\"" QLN_VERSION_TEXT
                   "\" protocolVersion=\"01400010\" "},
      {"01500010", "platformType=\"PC\" platformSubtype=\"Win\" osVersion=\"6.3\" version=\"" QLN_VERSION_TEXT
                   "\" protocolVersion=\"01500010\" "},
      {"01950010", "platformType=\"PC\" platformSubtype=\"Win\" osVersion=\"6.3\" version=\"" QLN_VERSION_TEXT
                   "\" protocolVersion=\"01900010\" "},
  };
  for (const Case& c : cases) {
    auto* console = new FakeConsole();
    XpSharedPtr<IZovMtpDevice> device(console);
    FakeHost host;
    // The ampersand in the computer name checks that the name is escaped on its way into the
    // document.
    host.computerName = XpString(u"pc&co");
    std::string info = std::string("<TARQInformation protocolVersion=\"") + c.version + "\"/>";
    // The data must be in place before the read task runs. That task leaves the console's
    // information in the host, and the send task takes the version from there, so the two cannot
    // swap places.
    console->dataIn = Framed(info);
    ZovTaskOperGetTarqInfo read(&host);
    read.SetDevice(device);
    ASSERT_EQ(read.Run(nullptr), 0u) << c.version;
    ZovTaskOperSendInitiatorInfo send(&host);
    send.SetDevice(device);
    ASSERT_EQ(send.Run(nullptr), 0u) << c.version;
    const auto calls = console->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].code, 0x9511u);
    EXPECT_EQ(calls[1].code, 0x951Cu);
    const std::string document = Document(calls[1].data);
    EXPECT_EQ(document, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<initiatorInfo ") +
                            c.expectedAttributes + name + "/>\n")
        << c.version;
    EXPECT_TRUE(XmllintAccepts(document)) << c.version;
    // The two tasks together add one entry, not one each.
    ASSERT_EQ(host.updaterVersions.size(), 1u);
  }
}

TEST(ZovInformationTasksTest, UnreadableConsoleDocumentsFail) {
  auto* console = new FakeConsole();
  XpSharedPtr<IZovMtpDevice> device(console);
  FakeHost host;
  ZovTaskOperGetTarqInfo read(&host);
  read.SetDevice(device);
  // The document is framed correctly but has the wrong root element, so the read fails and the
  // host must be left without any information.
  console->dataIn = Framed("<other/>");
  EXPECT_EQ(read.Run(nullptr), ZOV_E_TASK_NOT_CONNECTED);
  EXPECT_FALSE(host.GetTarqInfo());

  ZovTaskOperSendInitiatorInfo send(&host);
  send.SetDevice(device);
  // With nothing stored in the host there is no version to answer with, so sending fails too.
  EXPECT_EQ(send.Run(nullptr), ZOV_E_TASK_NOT_CONNECTED);

  // The capability document is held to a looser rule than the information document: an empty text
  // is a failure, but any other text is accepted without being parsed. The count of 1 at the end
  // shows that the empty one never reached the host.
  ZovTaskOperGetDeviceCapability empty(&host);
  empty.SetDevice(device);
  console->dataIn = {0, 0, 0, 0};
  EXPECT_EQ(empty.Run(nullptr), ZOV_E_TASK_NOT_CONNECTED);
  ZovTaskOperGetDeviceCapability anyText(&host);
  anyText.SetDevice(device);
  console->dataIn = Framed("no xml at all");
  EXPECT_EQ(anyText.Run(nullptr), 0u);
  EXPECT_EQ(host.fullCapabilities, 1);
}

TEST(ZovInformationTasksTest, HostStatusSendsOneParameterAndNoData) {
  for (std::uint32_t status : {0u, 3u, 4u}) {
    auto* console = new FakeConsole();
    ZovTaskOperSendHostStatus task(status);
    task.SetDevice(XpSharedPtr<IZovMtpDevice>(console));
    ASSERT_EQ(task.Run(nullptr), 0u);
    const auto calls = console->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, 0x952Au);
    EXPECT_EQ(calls[0].params, std::vector<std::uint32_t>{status});
    EXPECT_TRUE(calls[0].data.empty());
  }
}

// Cancels the communication-starting event when asked to.
class StartingHandler : public IZovEventHandler {
 public:
  // The event code tells which type args really has, so it is checked before the cast. The
  // arguments arrive as const, and the cancel flag inside them is the handler's way of answering
  // the sender.
  std::int32_t HandleEvent(ZovEventId code, const ZovEventArgs* args) override {
    if (code == ZovEventId::CommunicationStarting && cancel) {
      const_cast<ZovEventArgsCommunicationStarting*>(static_cast<const ZovEventArgsCommunicationStarting*>(args))
          ->cancel = true;
    }
    if (code == ZovEventId::CommunicationEnded) ++ended;
    return 0;
  }
  bool cancel = false;
  int ended = 0;
};

TEST(ZovConnectionTasksTest, ConnectOutcomes) {
  struct Case {
    const char* name;
    const char16_t* id;
    bool known;
    bool anyWithHostStatus;
    bool cancel;
    XpResult slotResult;
    XpResult expected;
    bool hostStatusSent;
  };
  // The slot's own result is expected to come through unchanged. The last row is the exception:
  // the slot would have returned 0, but the cancelled event ends the task with 0xE203 first. The
  // id and known columns are not used when anyWithHostStatus is set.
  const Case cases[] = {
      {"named known console", u"c1", true, false, false, 0, 0, false},
      {"named console looked up first", u"c1", false, false, false, 0xE312, 0xE312, false},
      {"another console current", u"c2", true, false, false, 0xE30B, 0xE30B, false},
      {"any console, with host status", u"", false, true, false, 0, 0, true},
      {"any console already current", u"", false, true, false, 0xE30A, 0xE30A, false},
      {"no console present", u"", false, false, false, 0xE30C, 0xE30C, false},
      {"event 6 cancelled", u"c1", true, false, true, 0, 0xE203, false},
  };
  for (const Case& c : cases) {
    FakeSlot slot;
    FakeHost host;
    ZovEventDispatcher dispatcher;
    StartingHandler handler;
    handler.cancel = c.cancel;
    dispatcher.AddHandler(&handler);
    host.dispatcher = &dispatcher;
    auto* console = new FakeConsole();
    slot.device = XpSharedPtr<IZovMtpDevice>(console);
    slot.connectResult = c.slotResult;
    ZovTaskProcessor processor(&slot, &host, 1);
    ASSERT_EQ(processor.Start(), 0u);
    XpSharedPtr<IZovTask> task(c.anyWithHostStatus ? ZovTaskConnectDevice::InitForAnyDevice(&processor, true)
                                                   : new ZovTaskConnectDevice(&processor, XpString(c.id), c.known));
    EXPECT_EQ(processor.RunAndWait(task), c.expected) << c.name;
    // RunAndWait covers the connect task alone. Draining and stopping the processor makes sure
    // that anything queued behind it has been recorded before the calls are read.
    processor.WaitUntilIdle();
    processor.Stop();
    bool sent = false;
    // The parameter is read only after the code has matched, since other calls may have no
    // parameters.
    for (const auto& call : console->Calls()) sent = sent || (call.code == 0x952A && call.params[0] == 3);
    EXPECT_EQ(sent, c.hostStatusSent) << c.name;
    // A cancelled connect must not reach the slot, while a connect that fails must have tried it.
    EXPECT_EQ(slot.connectIds.empty(), c.cancel) << c.name;
    // The dispatcher was given a plain pointer, so the handler is taken out before it goes out of
    // scope.
    dispatcher.RemoveHandler(&handler);
  }
}

TEST(ZovConnectionTasksTest, ReconnectEndsThenConnectsTheSameConsole) {
  FakeSlot slot;
  FakeHost host;
  ZovEventDispatcher dispatcher;
  StartingHandler handler;
  dispatcher.AddHandler(&handler);
  host.dispatcher = &dispatcher;
  slot.device = XpSharedPtr<IZovMtpDevice>(new FakeConsole());
  ZovTaskProcessor processor(&slot, &host, 1);
  ASSERT_EQ(processor.Start(), 0u);
  ASSERT_TRUE(processor.Reconnect());
  // Reconnect returns before the work is done, so the test polls for up to 300 * 10 ms, about
  // three seconds. The guard has its own block so that the lock is free during the sleep and the
  // processor can record the connect. If nothing arrives, the size check below fails instead of
  // the test hanging.
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard<std::mutex> guard(slot.lock);
      if (!slot.connectIds.empty()) break;
    }
    XpSleep(10);
  }
  // The id can show up while the connect task is still running, so the processor has to finish
  // before the results are read.
  processor.WaitUntilIdle();
  processor.Stop();
  EXPECT_EQ(handler.ended, 1);
  ASSERT_EQ(slot.connectIds.size(), 1u);
  EXPECT_EQ(slot.connectIds[0].ToUtf8(), "console-1");
  dispatcher.RemoveHandler(&handler);
}

}  // namespace
