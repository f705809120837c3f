/*
 * Checks the text side of the wireless protocol as pure functions, with no sockets: bytes go in as
 * strings and a frame state, a request kind, a header value or a built reply comes out. The tests
 * follow a request's path, from deciding that it is complete, through its kind and headers, to the
 * reply, and then cover discovery and the generated pins and ids. Most cases sit in tables whose
 * index is printed on failure. Replies end in a NUL that belongs to the message, so expected
 * strings are built with explicit lengths.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "WnProtocol.h"

namespace {

// 32 hex digits in mixed case, so that both cases of the letters are accepted in a device id.
const std::string kId = "0123456789abcdef0123456789ABCDEF";
const std::string kHost = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

// A lone CR isn't an end, and neither is text after the last CR LF when no CR LF has come at all.
// The size limit wins over the terminator: kWnMaxRequestSize letters followed by CR LF are too
// large although the line is finished. The 19 in the NUL case is 18 characters of text plus the
// NUL, which a plain literal would lose.
TEST(WnProtocolTest, RequestsAreCompleteOnlyAtCrLfOrNul) {
  struct Case {
    std::string received;
    WnFrame frame;
  } cases[] = {
      {"", WnFrame::kIncomplete},
      {"C", WnFrame::kIncomplete},
      {"CONNECT * HTTP/1.1\r", WnFrame::kIncomplete},
      {"CONNECT * HTTP/1.1\r\ndevice-id:", WnFrame::kIncomplete},
      {"CONNECT * HTTP/1.1\r\n", WnFrame::kComplete},
      {std::string("CONNECT * HTTP/1.1\0", 19), WnFrame::kComplete},
      {std::string(1, '\0'), WnFrame::kComplete},
      {std::string(kWnMaxRequestSize, 'a') + "\r\n", WnFrame::kTooLarge},
      {std::string(kWnMaxRequestSize + 1, 'a'), WnFrame::kTooLarge},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(WnFrameRequest(cases[i].received), cases[i].frame) << "case " << i;
  }
}

// Blanks before the verb and runs of blanks or tabs between the parts are accepted, but the verb
// is case-sensitive and the target has to be "*". REGISTERRESULT must not be taken for REGISTER,
// whose name it begins with.
TEST(WnProtocolTest, TheFirstMatchingRequestLineDecidesTheKind) {
  struct Case {
    std::string request;
    WnRequestKind kind;
  } cases[] = {
      {"CONNECT * HTTP/1.1\r\n", WnRequestKind::kConnect},
      {"  CONNECT \t*  HTTP/1.1\r\n", WnRequestKind::kConnect},
      {"STANDBY * HTTP/1.1\r\n", WnRequestKind::kStandby},
      {"UPDATE * HTTP/1.1\r\n", WnRequestKind::kUpdate},
      {"SHOWPIN * HTTP/1.1\r\n", WnRequestKind::kShowPin},
      {"REGISTER * HTTP/1.1\r\n", WnRequestKind::kRegister},
      {"REGISTERRESULT * HTTP/1.1\r\n", WnRequestKind::kRegisterResult},
      // "^" matches at any line start, and the later kinds win over CONNECT.
      {"CONNECT * HTTP/1.1\r\nSTANDBY * HTTP/1.1\r\n", WnRequestKind::kStandby},
      {"x\r\nUPDATE * HTTP/1.1\r\n", WnRequestKind::kUpdate},
      {"connect * HTTP/1.1\r\n", WnRequestKind::kUnknown},
      {"CONNECT / HTTP/1.1\r\n", WnRequestKind::kUnknown},
      {"GET / HTTP/1.1\r\n", WnRequestKind::kUnknown},
      {"", WnRequestKind::kUnknown},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(WnClassifyRequest(cases[i].request), cases[i].kind) << "case " << i;
  }
}

// Values come back exactly as sent, which is why the device type keeps its blank in front and its
// blank and tab behind. A value of the wrong shape gives nullopt rather than a shortened string: a
// port of 2 or 6 digits, a pin of 7 or 9, a type that is empty or 17 characters long. The line's
// CR LF is part of the match, so a header cut off at the end of the received bytes isn't read
// early.
TEST(WnProtocolTest, HeadersAreReadWhereverTheyStand) {
  const std::string request = "SHOWPIN * HTTP/1.1\r\nhost-id:" + kHost + "\r\ndevice-id:" + kId +
                              "\r\ndevice-type: tarq \t\r\ndevice-mac-address:0a1b2c3d4e5f\r\n"
                              "device-name:My-Player,(2)\r\ndevice-port:15740\r\ndevice-class:1\r\n"
                              "pin-code:01234567\r\nresult:200\r\n";
  struct Case {
    WnHeader header;
    std::string request;
    std::optional<std::string> value;
  } cases[] = {
      {WnHeader::kHostId, request, kHost},
      {WnHeader::kDeviceId, request, kId},
      {WnHeader::kDeviceType, request, " tarq \t"},
      {WnHeader::kDeviceMacAddress, request, "0a1b2c3d4e5f"},
      {WnHeader::kDeviceName, request, "My-Player,(2)"},
      {WnHeader::kDevicePort, request, "15740"},
      {WnHeader::kDeviceClass, request, "1"},
      {WnHeader::kPinCode, request, "01234567"},
      {WnHeader::kResult, request, "200"},
      {WnHeader::kDeviceId, "device-id:0123\r\n", std::nullopt},
      {WnHeader::kDeviceId, "device-id:" + kId, std::nullopt},  // no CR LF
      {WnHeader::kDevicePort, "device-port:12\r\n", std::nullopt},
      {WnHeader::kDevicePort, "device-port:123456\r\n", std::nullopt},
      {WnHeader::kDeviceType, "device-type:\r\n", std::nullopt},
      {WnHeader::kDeviceType, "device-type:12345678901234567\r\n", std::nullopt},
      {WnHeader::kDeviceName, "device-name:a b\r\n", std::nullopt},
      {WnHeader::kPinCode, "pin-code:1234567\r\n", std::nullopt},
      {WnHeader::kPinCode, "pin-code:123456789\r\n", std::nullopt},
      {WnHeader::kHostId, "host-id:1b4e28ba-2fa1-41d2-883f\r\n", std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(WnFindHeader(cases[i].request, cases[i].header), cases[i].value) << "case " << i;
  }
}

TEST(WnProtocolTest, RepliesHaveTheirExactBytes) {
  // 15 characters of status line, CR LF and the NUL make 18; the length is spelled out because the
  // literal would otherwise end at the NUL.
  EXPECT_EQ(WnBuildReply(200), std::string("HTTP/1.1 200 OK\r\n\0", 18));
  EXPECT_EQ(WnBuildReply(210), std::string("HTTP/1.1 210 OK\r\n\0", 18));
  EXPECT_EQ(WnBuildReply(605), std::string("HTTP/1.1 605 NG\r\n\0", 18));
  EXPECT_EQ(WnBuildReply(500), std::string("HTTP/1.1 500 NG\r\n\0", 18));
  // For 408 and 600 the reply is not a status line but a REGISTERCANCEL request carrying the code:
  // 25 + 2 + 13 + 2 characters and the NUL make 43.
  EXPECT_EQ(WnBuildReply(408), std::string("REGISTERCANCEL * HTTP/1.1\r\nerrorcode:408\r\n\0", 43));
  EXPECT_EQ(WnBuildReply(600), std::string("REGISTERCANCEL * HTTP/1.1\r\nerrorcode:600\r\n\0", 43));
}

// Starts from a search with its five headers, then removes one header at a time and expects the
// whole search to be rejected. The shorter SRCH form needs neither headers nor a line end.
TEST(WnProtocolTest, SearchesNeedAllFiveHeadersOfASrch3) {
  const std::string full = "SRCH3 * HTTP/1.1\r\ndevice-id:" + kId +
                           "\r\ndevice-type:tarq\r\ndevice-mac-address:0a1b2c3d4e5f\r\ndevice-class:7\r\n"
                           "device-wireless-protocol-version:01000000\r\n";
  WnSearch search = WnParseSearch(full);
  ASSERT_EQ(search.kind, WnSearchKind::kSrch3);
  EXPECT_EQ(search.device.DeviceId, kId);
  EXPECT_EQ(search.device.deviceType, "tarq");
  EXPECT_EQ(search.device.macAddress, "0a1b2c3d4e5f");
  EXPECT_EQ(search.device.deviceClass, 7);
  EXPECT_EQ(search.device.wirelessProtocolVersion, "01000000");
  for (const char* header :
       {"device-id:", "device-type:", "device-mac-address:", "device-class:", "device-wireless-protocol-version:"}) {
    std::string missing = full;
    // Cuts from the header's name through its CR LF, so the remaining lines stay well formed. For
    // the type that is 12 + 4 + 2 = 18 characters.
    missing.erase(missing.find(header), missing.find("\r\n", missing.find(header)) + 2 - missing.find(header));
    EXPECT_EQ(WnParseSearch(missing).kind, WnSearchKind::kNone) << header;
  }
  EXPECT_EQ(WnParseSearch("SRCH * HTTP/1.1\r\n").kind, WnSearchKind::kSrch);
  // A bare LF is enough to start a new line here, while the next case shows that the verb must
  // stand at the line's start.
  EXPECT_EQ(WnParseSearch("junk\nSRCH * HTTP/1.1").kind, WnSearchKind::kSrch);
  EXPECT_EQ(WnParseSearch("xSRCH * HTTP/1.1").kind, WnSearchKind::kNone);
  EXPECT_EQ(WnParseSearch(std::string("\0\0\0", 3)).kind, WnSearchKind::kNone);
}

TEST(WnProtocolTest, DiscoveryRepliesHaveEightOrNineLinesAndAFinalNul) {
  // The empty string before the device list is the MAC address; left empty, it drops its line and
  // gives the eight-line form.
  WnHostDescription host{211, kHost, "win", "pc.example", "01900010", 9309, "01000000", "", "Tarq, Tavrin"};
  const std::string eight = WnBuildDiscoveryReply(host);
  EXPECT_EQ(eight, std::string("HTTP/1.1 211 NG\r\nhost-id:" + kHost +
                               "\r\nhost-type:win\r\nhost-name:pc.example\r\nhost-mtp-protocol-version:01900010\r\n"
                               "host-request-port:9309\r\nhost-wireless-protocol-version:01000000\r\n"
                               "host-supported-device:Tarq, Tavrin\r\n") +
                       std::string(1, '\0'));
  // A status of 200 changes NG to OK, and the MAC address adds the ninth line, between the
  // wireless version and the supported devices.
  host.status = 200;
  host.macAddress = "001122334455";
  const std::string nine = WnBuildDiscoveryReply(host);
  EXPECT_EQ(nine.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(nine.find("host-wireless-protocol-version:01000000\r\nhost-mac-address:001122334455\r\n"
                      "host-supported-device:"),
            std::string::npos);
  EXPECT_EQ(nine.back(), '\0');
}

// 200 pins of 8 digits give 1600 digits. The limits are loose so that chance doesn't fail the
// test: more than 195 distinct pins allows four repeats, and a digit has to fall to half its
// expected count to be noticed. The digit check comes before the counting because it keeps the
// index within 0 to 9.
TEST(WnProtocolTest, PinsAreEightDigitsThatVary) {
  std::set<std::string> seen;
  int counts[10] = {};
  for (int i = 0; i < 200; ++i) {
    std::string pin = WnGeneratePinCode();
    ASSERT_EQ(pin.size(), 8u);
    for (char c : pin) {
      ASSERT_TRUE(c >= '0' && c <= '9');
      ++counts[c - '0'];
    }
    seen.insert(pin);
  }
  EXPECT_GT(seen.size(), 195u);
  for (int count : counts) EXPECT_GT(count, 80);  // 160 expected per digit
}

TEST(WnProtocolTest, UuidsAreLowerCaseVersionFour) {
  std::string uuid = WnNewUuid();
  ASSERT_EQ(uuid.size(), 36u);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Hyphens split the 36 characters into groups of 8, 4, 4, 4 and 12.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(uuid[i], '-');
    } else {
      EXPECT_TRUE((uuid[i] >= '0' && uuid[i] <= '9') || (uuid[i] >= 'a' && uuid[i] <= 'f')) << uuid;
    }
  }
  EXPECT_EQ(uuid[14], '4');
  // Version 4 ids carry the variant in the top two bits of this digit, binary 10, which leaves 8,
  // 9, a and b.
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  EXPECT_NE(WnNewUuid(), uuid);
}

}  // namespace
