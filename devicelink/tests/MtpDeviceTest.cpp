/*
 * Runs the transaction engine of MtpAbstractDevice without a transport and checks its numbering,
 * time-outs, response matching and object info layout. A test queues Reply entries and then calls
 * the engine: Send records the command's code, parameters and transaction id, and Receive takes
 * the front entry and stamps it with that recorded id. Replies must therefore be queued before the
 * call, in the order in which the engine reads them.
 */
#include "MtpDevice.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

// The engine over an in-memory wire: scripted replies, recorded commands and time-outs.
class MemoryDevice : public MtpAbstractDevice {
 public:
  // Answers one Receive call; a non-zero failure wins over the other fields and leaves the
  // container untouched. Tests fill this by position, so reordering the fields changes what
  // {false, {}, 0x2001, 5} means.
  struct Reply {
    bool isData = false;
    std::vector<std::uint8_t> data;
    std::uint16_t code = MTP_RESPONSE_OK;
    std::int32_t transactionOffset = 0;  // added to the last command's id
    XpResult failure = 0;
  };
  MemoryDevice() : MtpAbstractDevice(u"memory") {}

  std::uint32_t GetConnectionKind() override { return MTP_CONNECTION_USB; }
  XpResult NewContainer(XpSharedPtr<MtpContainer>* container, std::uint32_t type) override {
    *container = XpSharedPtr<MtpContainer>(new MtpUsbContainer(type));
    return 0;
  }
  XpResult Initialize() override { return 0; }
  XpResult ReadEvent(MtpContainer&) override { return MTP_E_FAIL; }
  XpResult Connect() override { return 0; }
  XpResult Disconnect() override { return 0; }
  XpResult Reconnect() override { return OpenSession(); }
  void SetReadTimeout(std::uint32_t seconds) override { readTimeouts.push_back(seconds); }
  void SetWriteTimeout(std::uint32_t seconds) override { writeTimeouts.push_back(seconds); }
  XpSharedPtr<MtpContainer> GetResponseContainer() override { return response_; }
  // Only the code and the transaction id are carried over; parameters are not kept.
  void KeepAsLastResponse(const MtpContainer& response) override {
    response_->SetCode(response.GetCode());
    response_->SetTransactionId(response.GetTransactionId());
  }
  XpResult Send(MtpContainer& container, IMtpFuncCallback*) override {
    if (container.GetType() == MTP_CONTAINER_COMMAND) {
      commands.push_back(container.GetCode());
      lastTransaction = container.GetTransactionId();
      // Cleared for each command, so params holds the last command's values while commands grows
      // over the whole test.
      params.clear();
      for (std::uint32_t i = 0; i < container.GetParamCount(); ++i) {
        std::uint32_t value = 0;
        container.GetParam(i, &value);
        params.push_back(value);
      }
      return 0;
    }
    std::uint8_t buffer[256];
    std::uint64_t read = 0;
    // Reads until the stream yields nothing, so data longer than the buffer is still collected
    // whole.
    while (container.GetStream()->Read(buffer, sizeof buffer, &read) == 0 && read > 0) {
      sent.insert(sent.end(), buffer, buffer + read);
    }
    return 0;
  }
  XpResult Receive(MtpContainer& container, IMtpFuncCallback*, std::uint64_t) override {
    // A script that has run out looks like a lost link, so a read too many fails instead of
    // blocking.
    if (replies.empty()) return MTP_E_CONNECTION_LOST;
    Reply reply = replies.front();
    replies.pop_front();
    if (reply.failure) return reply.failure;
    // Summed as signed numbers so that an offset may also be negative; last id 1 with offset 5
    // gives 6.
    container.SetTransactionId(
        static_cast<std::uint32_t>(static_cast<std::int32_t>(lastTransaction) + reply.transactionOffset));
    if (reply.isData) {
      container.SetType(MTP_CONTAINER_DATA);
      // An empty data phase succeeds without touching the stream.
      if (reply.data.empty()) return XP_S_OK;
      std::uint64_t written = 0;
      // A short write counts as a failure, so a sink too small for the scripted bytes shows as an
      // abort.
      return container.GetStream()->Write(reply.data.data(), reply.data.size(), &written) == 0 &&
                     written == reply.data.size()
                 ? XP_S_OK
                 : MTP_E_ABORTED;
    }
    container.SetType(MTP_CONTAINER_RESPONSE);
    container.SetCode(reply.code);
    return 0;
  }
  XpResult Cancel(std::uint32_t) override { return 0; }

  std::deque<Reply> replies;
  std::vector<std::uint16_t> commands;
  std::vector<std::uint32_t> params;
  std::vector<std::uint8_t> sent;
  std::uint32_t lastTransaction = 0;
  std::vector<std::uint32_t> readTimeouts;
  std::vector<std::uint32_t> writeTimeouts;

 private:
  XpSharedPtr<MtpContainer> response_{new MtpUsbContainer(MTP_CONTAINER_RESPONSE)};
};

// Reconnect is mapped to OpenSession here, so the second call must advance both counters:
// transaction 2 with session parameter 2. One default reply, an OK response, answers each call.
TEST(MtpDeviceTest, TransactionsAndSessionsNumberFromOne) {
  MemoryDevice device;
  device.replies = {{}, {}};
  ASSERT_EQ(device.OpenSession(), 0u);
  EXPECT_EQ(device.lastTransaction, 1u);
  EXPECT_EQ(device.params, std::vector<std::uint32_t>{1});
  ASSERT_EQ(device.Reconnect(), 0u);
  EXPECT_EQ(device.lastTransaction, 2u);
  EXPECT_EQ(device.params, std::vector<std::uint32_t>{2});
}

// Each case expects exactly two settings, 55 to raise and 10 to restore, on the write side for a
// send and on the read side for a receive.
TEST(MtpDeviceTest, LongTransfersRaiseTheTimeoutAndAlwaysRestoreIt) {
  struct {
    std::uint16_t code;
    bool dataOut;
    bool fail;
  } cases[] = {{0x1009, false, false}, {0x952F, false, true}, {0x100D, true, false}, {0x952C, true, true}};
  for (const auto& c : cases) {
    MemoryDevice device;
    if (c.fail) {
      device.replies = {{true, {}, 0, 0, MTP_E_CONNECTION_LOST}};
    } else {
      device.replies = {{true, {1, 2}}, {}};
    }
    std::vector<std::uint8_t> sink(16);
    XpMemStreamWriter writer(sink.data(), sink.size());
    std::uint8_t source[2] = {1, 2};
    XpMemStreamReader reader(source, 2);
    const XpResult result =
        c.dataOut ? device.SendData(c.code, 1, &reader, nullptr) : device.ReceiveData(c.code, &writer, nullptr, 0);
    // The scripted failure shows only in the receive's result; the send with 0x952C is expected to
    // return 0 and to restore its time-out all the same.
    EXPECT_EQ(result, c.fail && !c.dataOut ? MTP_E_CONNECTION_LOST : 0u) << c.code;
    const auto& raised = c.dataOut ? device.writeTimeouts : device.readTimeouts;
    EXPECT_EQ(raised, (std::vector<std::uint32_t>{55, 10})) << c.code;
  }
  // 0x1008 is not treated as a long transfer, so the read time-out must not be set even once.
  MemoryDevice device;
  device.replies = {{true, {}}, {}};
  std::vector<std::uint8_t> sink(16);
  XpMemStreamWriter writer(sink.data(), sink.size());
  ASSERT_EQ(device.ReceiveData(0x1008, &writer, nullptr, 0), 0u);
  EXPECT_TRUE(device.readTimeouts.empty());
}

TEST(MtpDeviceTest, ResponsesOfOtherTransactionsAreSkipped) {
  MemoryDevice device;
  // The command has transaction id 1. The first reply bears 1 + 5 = 6 and must be passed over
  // although its code is OK; the second bears 1, and its code 0x2019 becomes MTP_E_RESPONSE.
  device.replies = {{false, {}, 0x2001, 5}, {false, {}, 0x2019, 0}};
  EXPECT_EQ(device.CloseSession(), MTP_E_RESPONSE);
  EXPECT_EQ(device.GetLastResponse()->GetCode(), 0x2019);
}

TEST(MtpDeviceTest, ObjectInfoIsWrittenWithTheConsolesStrings) {
  MemoryDevice device;
  MtpObjectInfo info;
  info.storageId = 0x10001;
  info.objectFormat = 0x3801;
  info.compressedSize = 5;
  info.parentObject = 0x20;
  info.fileName = u"a.b";
  info.captureDate = u"20240101T000000Z";
  std::uint8_t buffer[256];
  std::uint32_t written = 0;
  ASSERT_EQ(device.WriteObjectInfo(&info, buffer, sizeof buffer, &written), 0u);
  // Little-endian: storage 0x10001 is 1, 0, 1, 0 and format 0x3801 is 0x01, 0x38. The last two
  // zeros already belong to the block that the resize extends.
  std::vector<std::uint8_t> expected = {1, 0, 1, 0, 0x01, 0x38, 0, 0, 5, 0, 0, 0, 0, 0};
  expected.resize(expected.size() + 24, 0);  // thumbnail and image fields
  for (int b : {0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
    expected.push_back(static_cast<std::uint8_t>(b));  // parent..sequence
  // A string is a count byte, UTF-16 units and a NUL. The count leaves the NUL out: "a.b" has
  // count 3 and takes 1 + 3 * 2 + 2 = 9 bytes.
  for (int b : {3, int('a'), 0, int('.'), 0, int('b'), 0, 0, 0}) expected.push_back(static_cast<std::uint8_t>(b));
  expected.push_back(16);
  for (char c : std::string("20240101T000000Z")) {
    expected.push_back(static_cast<std::uint8_t>(c));
    expected.push_back(0);
  }
  // An empty string still takes three bytes, a zero count and a NUL, hence 2 + 3 + 3 = 8.
  for (int b : {0, 0, 0, 0, 0, 0, 0, 0}) expected.push_back(static_cast<std::uint8_t>(b));  // NUL, two empty strings
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + written), expected);
  // The fixed fields take 52 bytes and the file name 9, so 60 bytes run out one short of the
  // name's end.
  EXPECT_EQ(device.WriteObjectInfo(&info, buffer, 60, &written), MTP_E_SHORT);
  EXPECT_EQ(device.WriteObjectInfo(nullptr, buffer, 60, &written), MTP_E_INVALIDARG);

  device.replies = {{}};
  std::uint32_t params[5];
  ASSERT_EQ(device.SendObjectInfo(0x10001, 0x20, info, params), 0u);
  // The data phase must match WriteObjectInfo's output byte for byte.
  EXPECT_EQ(device.sent, expected);
  EXPECT_EQ(device.commands.back(), 0x100C);
}

}  // namespace
