/*
 * Checks how MTP/IP packets and MTP data are turned into bytes and back, without a connection.
 * Packets are built through container setters and compared byte by byte, or laid out by hand and
 * read in two steps, the 8-byte header first and then the body, since the header decides how the
 * body is understood. Other tests cover the bounds of strings and arrays, the names and trace
 * lines used for logging, and the handover of a stream between containers.
 */
#include "MtpContainer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using ByteVector = std::vector<std::uint8_t>;

ByteVector Write(MtpIpContainer& container) {
  // The buffer is larger than the packets written here and filled with 0xEE, so a byte that is
  // counted but never written shows up in the comparison.
  ByteVector buffer(64, 0xEE);
  std::size_t written = 0;
  EXPECT_EQ(MtpIpWritePacket(container, buffer.data(), buffer.size(), &written), 0u);
  buffer.resize(written);
  return buffer;
}

TEST(MtpContainerTest, WrittenPacketsHaveTheirExactBytes) {
  MtpIpContainer initCommand(MtpIpContainer::FromPacketType{}, MTPIP_INIT_COMMAND_REQUEST);
  // Mixed case in the text must not matter. The bytes come out in the order of the text, unlike
  // the numbers in these packets, which are little-endian.
  initCommand.SetGuid(u"00112233-4455-6677-8899-AaBbCcDdEeFf");
  MtpIpContainer initEvent(MtpIpContainer::FromPacketType{}, MTPIP_INIT_EVENT_REQUEST);
  initEvent.SetConnectionNumber(0x01020304);
  MtpIpContainer request(MTP_CONTAINER_COMMAND);
  request.SetCode(0x9511);
  request.SetTransactionId(0x11223344);
  // Goes out as the 32-bit value 2 after the packet type; without a data-out phase the value is 1.
  request.SetDataOutPhase(true);
  request.AddParam(0xA1A2A3A4);
  request.AddParam(5);
  MtpIpContainer start(MTP_CONTAINER_DATA);
  start.SetTransactionId(7);
  // The two halves differ, so swapping them would show: the low half, 2, must come first.
  start.SetTotalDataLength(0x0000000100000002ull);
  MtpIpContainer cancel(MtpIpContainer::FromPacketType{}, MTPIP_CANCEL);
  cancel.SetTransactionId(9);
  MtpIpContainer response(MTP_CONTAINER_RESPONSE);
  response.SetCode(0x2001);
  response.SetTransactionId(3);
  response.AddParam(0x10001);
  MtpIpContainer event(MTP_CONTAINER_EVENT);
  event.SetCode(0xC104);
  event.SetTransactionId(0);

  struct {
    MtpIpContainer* container;
    ByteVector expected;
  } cases[] = {
      {&initCommand, {24,   0,    0,    0,    1,    0,    0,    0,    0x00, 0x11, 0x22, 0x33,
                      0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
      {&initEvent, {12, 0, 0, 0, 3, 0, 0, 0, 4, 3, 2, 1}},
      {&request,
       {26, 0, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0, 0x11, 0x95, 0x44, 0x33, 0x22, 0x11, 0xA4, 0xA3, 0xA2, 0xA1, 5, 0, 0, 0}},
      {&start, {20, 0, 0, 0, 9, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}},
      {&cancel, {12, 0, 0, 0, 11, 0, 0, 0, 9, 0, 0, 0}},
      {&response, {18, 0, 0, 0, 7, 0, 0, 0, 0x01, 0x20, 3, 0, 0, 0, 0x01, 0x00, 0x01, 0x00}},
      {&event, {14, 0, 0, 0, 8, 0, 0, 0, 0x04, 0xC1, 0, 0, 0, 0}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Write(*cases[i].container), cases[i].expected) << "case " << i;
  }
}

TEST(MtpContainerTest, LengthFieldComesFromTypeAndParametersNotTheStoredLength) {
  MtpIpContainer request(MTP_CONTAINER_COMMAND);
  request.AddParam(1);
  request.AddParam(2);
  request.SetLength(999);
  // 8 bytes of header, 4 of data phase, 2 of code, 4 of transaction id and two parameters of 4
  // make 26. The stored 999 would have put 0xE7 in the first byte.
  EXPECT_EQ(Write(request)[0], 26);
}

TEST(MtpContainerTest, PacketsThatTheInitiatorNeverWritesAreRefused) {
  std::uint8_t buffer[64];
  std::size_t written = 0;
  for (std::uint32_t type : {MTPIP_INIT_COMMAND_ACK, MTPIP_DATA, MTPIP_END_DATA, MTPIP_PROBE_RESPONSE}) {
    MtpIpContainer container(MtpIpContainer::FromPacketType{}, type);
    EXPECT_EQ(MtpIpWritePacket(container, buffer, sizeof buffer, &written), MTP_E_BAD_PACKET) << type;
  }
  MtpIpContainer request(MTP_CONTAINER_COMMAND);
  // A request without parameters takes 18 bytes, so 17 is the largest buffer that must fail.
  EXPECT_EQ(MtpIpWritePacket(request, buffer, 17, &written), MTP_E_SHORT);
}

TEST(MtpContainerTest, ParameterLimitsDependOnTheContainerType) {
  MtpIpContainer response(MTP_CONTAINER_RESPONSE);
  MtpIpContainer event(MTP_CONTAINER_EVENT);
  MtpIpContainer data(MTP_CONTAINER_DATA);
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(response.AddParam(i), 0u);
  // Five parameters is the limit for a response and three for an event, while a data container
  // takes none. The refused sixth leaves the first five as they were, which the reads below
  // confirm.
  EXPECT_EQ(response.AddParam(5), MTP_E_INVALIDARG);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(event.AddParam(i), 0u);
  EXPECT_EQ(event.AddParam(3), MTP_E_INVALIDARG);
  EXPECT_EQ(data.AddParam(1), MTP_E_INVALIDARG);
  std::uint32_t value = 0;
  EXPECT_EQ(response.GetParam(4, &value), 0u);
  EXPECT_EQ(value, 4u);
  EXPECT_EQ(response.GetParam(5, &value), MTP_E_INVALIDARG);
}

TEST(MtpContainerTest, ReceivedParametersPastTheLimitAreDroppedWithoutError) {
  struct {
    std::uint32_t packetType;
    std::uint32_t sent;
    std::uint32_t kept;
  } cases[] = {{MTPIP_OPERATION_RESPONSE, 7, 5}, {MTPIP_EVENT, 4, 3}, {MTPIP_EVENT, 0, 0}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The 14 fixed bytes are the header of 8, the code of 2 and the transaction id of 4. Seven
    // parameters make 42 bytes, so the length still fits in the one byte set below.
    std::vector<std::uint8_t> packet(14 + 4 * cases[i].sent, 0);
    packet[0] = static_cast<std::uint8_t>(packet.size());
    packet[4] = static_cast<std::uint8_t>(cases[i].packetType);
    for (std::uint32_t p = 0; p < cases[i].sent; ++p) packet[14 + 4 * p] = static_cast<std::uint8_t>(p + 1);
    // Starts as a response in every case; reading the header has to switch it to an event, or four
    // parameters would be kept instead of three.
    MtpIpContainer container(MTP_CONTAINER_RESPONSE);
    ASSERT_EQ(MtpIpReadPacketHeader(container, packet.data(), 8), 0u) << i;
    ASSERT_EQ(MtpIpReadPacketBody(container, packet.data() + 8, packet.size() - 8), 0u) << i;
    EXPECT_EQ(container.GetParamCount(), cases[i].kept) << i;
    // The length stays that of the whole packet, 42 in the first case, although only five of its
    // parameters are kept.
    EXPECT_EQ(container.GetLength(), packet.size()) << i;
    std::uint32_t last = 0;
    if (cases[i].kept) {
      container.GetParam(cases[i].kept - 1, &last);
      // Parameters are numbered from 1, so the last one kept equals the count, which shows that
      // the surplus is cut from the end.
      EXPECT_EQ(last, cases[i].kept) << i;
    }
  }
}

TEST(MtpContainerTest, MalformedHeadersAndBodiesAreRefused) {
  const std::uint8_t typeFifteen[8] = {8, 0, 0, 0, 15, 0, 0, 0};
  MtpIpContainer container(MTP_CONTAINER_RESPONSE);
  EXPECT_EQ(MtpIpReadPacketHeader(container, typeFifteen, 8), MTP_E_BAD_PACKET);
  // With only 7 bytes the missing length is reported, not the bad type.
  EXPECT_EQ(MtpIpReadPacketHeader(container, typeFifteen, 7), MTP_E_SHORT);
  const std::uint8_t request[12] = {12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(MtpIpReadPacketHeader(container, request, 8), 0u);
  // Type 1 has a valid header, and only its body is refused: the initiator sends this packet and
  // does not read it.
  EXPECT_EQ(MtpIpReadPacketBody(container, request + 8, 4), MTP_E_INVALIDARG);
  const std::uint8_t shortResponse[10] = {10, 0, 0, 0, 7, 0, 0, 0, 1, 0x20};
  ASSERT_EQ(MtpIpReadPacketHeader(container, shortResponse, 8), 0u);
  // A response body needs at least 6 bytes, for the code and the transaction id, and only the code
  // is here.
  EXPECT_EQ(MtpIpReadPacketBody(container, shortResponse + 8, 2), MTP_E_SHORT);
}

TEST(MtpContainerTest, StringsAreWrittenWithoutTheNulInTheirCount) {
  struct {
    std::size_t length;
    XpResult result;
  } cases[] = {{0, 0}, {1, 0}, {254, 0}, {255, MTP_E_INVALIDARG}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::u16string text(cases[i].length, u'x');
    std::vector<std::uint8_t> buffer(600, 0xEE);
    MtpWriteCursor cursor{buffer.data(), buffer.size()};
    ASSERT_EQ(MtpWriteString(cursor, XpString(std::u16string_view(text))), cases[i].result) << i;
    if (cases[i].result) {
      // A refused string must leave the cursor where it was, with nothing written.
      EXPECT_EQ(cursor.remaining, buffer.size()) << i;
      continue;
    }
    const std::size_t written = buffer.size() - cursor.remaining;
    // One count byte, then two bytes for each character and for the NUL: 254 characters take 511
    // bytes, and an empty string still takes 3.
    EXPECT_EQ(written, 1 + 2 * (cases[i].length + 1)) << i;
    EXPECT_EQ(buffer[0], cases[i].length) << i;
    EXPECT_EQ(buffer[written - 2], 0) << i;
    EXPECT_EQ(buffer[written - 1], 0) << i;
  }
  std::uint8_t small[4];
  MtpWriteCursor tooSmall{small, 4};
  // Two characters need 1 + 2 * 3 = 7 bytes, and there are 4.
  EXPECT_EQ(MtpWriteString(tooSmall, u"ab"), MTP_E_SHORT);
}

TEST(MtpContainerTest, StandardStringsAndArraysAreReadWithinTheirBounds) {
  // Here the count of 3 includes the NUL, which the reader strips; MtpWriteString would write 2
  // for the same text.
  const std::uint8_t text[] = {3, 'h', 0, 'i', 0, 0, 0};
  MtpReadCursor cursor{text, sizeof text};
  XpString value;
  ASSERT_EQ(MtpReadString(cursor, &value), 0u);
  EXPECT_TRUE(value.Equals(u"hi"));
  EXPECT_EQ(cursor.remaining, 0u);
  const std::uint8_t cut[] = {3, 'h', 0, 'i'};
  MtpReadCursor cutCursor{cut, sizeof cut};
  EXPECT_EQ(MtpReadString(cutCursor, &value), MTP_E_SHORT);
  // A huge element count is refused before anything is reserved.
  const std::uint8_t array[] = {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0};
  // The count claims 0xFFFFFFFF elements, but 4 bytes follow, room for just one.
  MtpReadCursor arrayCursor{array, sizeof array};
  std::vector<std::uint32_t> values;
  EXPECT_EQ(MtpReadArray32(arrayCursor, &values), MTP_E_SHORT);
  // A null pointer must be refused even though the cursor claims 4 bytes.
  MtpReadCursor missing{nullptr, 4};
  std::uint32_t number = 0;
  EXPECT_EQ(MtpReadU32(missing, &number), MTP_E_SHORT);
}

TEST(MtpContainerTest, CodeNamesComeFromTheTable) {
  // A code without an entry gets a fixed text and not null, so the result can go straight into a
  // trace line.
  EXPECT_STREQ(MtpCodeName(0x9512), "Unknown Operation Code");
  EXPECT_STREQ(MtpCodeName(0xC125), "EVENT_CODE_SEND_KV_ACCOUNT_INFO");
  EXPECT_STREQ(MtpCodeName(0x1009), "OPERATION_CODE_GET_OBJECT");
  EXPECT_STREQ(MtpCodeName(0xA029), "RESPONSE_CODE_TARQ_KV_ERROR");
}

TEST(MtpContainerTest, TraceLinesDescribeThePacket) {
  MtpIpContainer request(MTP_CONTAINER_COMMAND);
  request.SetCode(0x1002);
  request.SetTransactionId(1);
  request.SetDataOutPhase(false);
  request.AddParam(1);
  request.SetLength(request.GetHeaderLength());
  // False gives SEND and true gives RECV. The size of 22 is the 18 fixed bytes plus one parameter.
  EXPECT_STREQ(request.Describe(false).GetBuffer(),
               "SEND:MTPIP_OPERATION_REQUEST(size:00000016H/22) DataPhaseInfo:00000001 "
               "OperationCode:1002(OPERATION_CODE_OPEN_SESSION) TransactionID:00000001 param[0]:00000001 ");
  MtpIpContainer start(MTP_CONTAINER_DATA);
  // 70000 is 11170 in hex, which the trace pads to 16 digits for the 64-bit length.
  start.SetTotalDataLength(70000);
  EXPECT_STREQ(start.Describe(true).GetBuffer(),
               "RECV:MTPIP_START_DATA(size:00000014H/20) TransactionID:00000000 TotalDataLength:0000000000011170");
}

TEST(MtpContainerTest, TakingOverAContainerMovesItsStream) {
  MtpIpContainer source(MTP_CONTAINER_DATA);
  std::uint8_t bytes[3] = {1, 2, 3};
  XpMemStreamReader stream(bytes, 3);
  source.AttachStream(&stream);
  // Attaching the stream sets the total length from the stream's size.
  EXPECT_EQ(source.GetTotalDataLength(), 3u);
  // MtpContainer has pure virtual methods, so its taking-over constructor is reached through this
  // smallest possible subclass.
  struct Plain : MtpContainer {
    explicit Plain(MtpContainer& other) : MtpContainer(other) {}
    void AttachStream(IXpStream*) override {}
    std::uint32_t GetHeaderLength() const override { return 0; }
    XpStringA Describe(bool) const override { return XpStringA(); }
  } taken(source);
  EXPECT_EQ(taken.GetStream(), &stream);
  // The source gives the stream up, so the two containers never both refer to it.
  EXPECT_EQ(source.GetStream(), nullptr);
}

}  // namespace
