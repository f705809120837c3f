/*
 * Reads and writes the texts of a line-based, HTTP-like discovery and pairing protocol, and makes
 * its random PINs and ids. Callers pass in the bytes they hold, and the parsers copy out what they
 * find, so results don't depend on the input buffer. Parsing rests on static regular expressions,
 * built on first use and then shared. Replies end in a NUL that counts in their size, so senders
 * must send the whole string.
 */
#include "WnProtocol.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include <boost/regex.hpp>

namespace {

// "^" matches at any line start (the default of Boost's Perl syntax).
const boost::regex& SearchLine() {
  static const boost::regex expression("^(SRCH3?) \\* HTTP/1\\.1");
  return expression;
}

// Returns a copy of group 1 of the first match anywhere in the text, so each expression passed in
// needs a capture group.
std::optional<std::string> Capture(std::string_view text, const boost::regex& expression) {
  boost::match_results<std::string_view::const_iterator> match;
  if (!boost::regex_search(text.begin(), text.end(), match, expression)) return std::nullopt;
  return std::string(match[1].first, match[1].second);
}

// The enumerator's value is the index, so this table must keep the order of WnHeader. The digit
// limits matter to callers that convert the text: a port of "80" or "123456" doesn't match and
// counts as absent.
const boost::regex& HeaderExpression(WnHeader header) {
  static const std::array<boost::regex, 9> expressions = {
      boost::regex("device-id:([\\da-fA-F]{32})\\r\\n"),
      boost::regex("device-port:(\\d{3,5})\\r\\n"),
      boost::regex("device-type:([^\\r\\n]{1,16})\\r\\n"),
      boost::regex("device-class:(\\d)\\r\\n"),
      boost::regex("host-id:([A-Za-z\\d]{8}-[A-Za-z\\d]{4}-[A-Za-z\\d]{4}-[A-Za-z\\d]{4}-[A-Za-z\\d]{12})"),
      boost::regex("device-mac-address:([\\da-fA-F]{12})\\r\\n"),
      boost::regex("device-name:([\\w\\-,\\(\\)]{1,255})\\r\\n"),
      boost::regex("pin-code:(\\d{8})\\r\\n"),
      boost::regex("result:(\\d{3})\\r\\n"),
  };
  return expressions[static_cast<std::size_t>(header)];
}

// Fills the whole buffer or throws. getrandom may return fewer bytes than asked for or be
// interrupted by a signal, hence the loop.
void FillRandom(void* buffer, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    ssize_t got = getrandom(bytes, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
}

}  // namespace

WnSearch WnParseSearch(std::string_view datagram) {
  WnSearch search;
  std::optional<std::string> word = Capture(datagram, SearchLine());
  if (!word) return search;
  // A plain SRCH is complete without headers, so its device stays at the defaults.
  if (*word == "SRCH") {
    search.kind = WnSearchKind::kSrch;
    return search;
  }
  static const boost::regex id("device-id:([\\da-fA-F]{32})\\r\\n");
  static const boost::regex type("device-type:([^\\r\\n]{1,16})\\r\\n");
  static const boost::regex mac("device-mac-address:([\\da-fA-F]{12})\\r\\n");
  static const boost::regex deviceClass("device-class:(\\d)\\r\\n");
  static const boost::regex version("device-wireless-protocol-version:(\\d{8})\\r\\n");
  auto idValue = Capture(datagram, id);
  auto typeValue = Capture(datagram, type);
  auto macValue = Capture(datagram, mac);
  auto classValue = Capture(datagram, deviceClass);
  auto versionValue = Capture(datagram, version);
  // The kind is still kNone here, so a SRCH3 lacking a header is reported as no search and none of
  // its values leak out.
  if (!idValue || !typeValue || !macValue || !classValue || !versionValue) return search;
  search.kind = WnSearchKind::kSrch3;
  search.device.DeviceId = *idValue;
  search.device.deviceType = *typeValue;
  search.device.macAddress = *macValue;
  // The pattern admits exactly one digit, so "3" becomes 3 and no range check is needed.
  search.device.deviceClass = (*classValue)[0] - '0';
  search.device.wirelessProtocolVersion = *versionValue;
  return search;
}

std::string WnBuildDiscoveryReply(const WnHostDescription& host) {
  std::string reply = "HTTP/1.1 " + std::to_string(host.status) + (host.status == 200 ? " OK" : " NG") + "\r\n";
  reply += "host-id:" + host.hostId + "\r\n";
  reply += "host-type:" + host.hostType + "\r\n";
  reply += "host-name:" + host.hostName + "\r\n";
  reply += "host-mtp-protocol-version:" + host.mtpProtocolVersion + "\r\n";
  reply += "host-request-port:" + std::to_string(host.requestPort) + "\r\n";
  reply += "host-wireless-protocol-version:" + host.wirelessProtocolVersion + "\r\n";
  if (!host.macAddress.empty()) reply += "host-mac-address:" + host.macAddress + "\r\n";
  reply += "host-supported-device:" + host.supportedDevice + "\r\n";
  reply.push_back('\0');
  return reply;
}

// Size is tested first: 4097 bytes are too large even if they end in NUL, while 4096 may still be
// complete.
WnFrame WnFrameRequest(std::string_view received) {
  if (received.size() > kWnMaxRequestSize) return WnFrame::kTooLarge;
  if (received.empty()) return WnFrame::kIncomplete;
  if (received.back() == '\0') return WnFrame::kComplete;
  if (received.size() >= 2 && received.substr(received.size() - 2) == "\r\n") return WnFrame::kComplete;
  return WnFrame::kIncomplete;
}

// Each word must be followed by whitespace, so REGISTER doesn't match a REGISTERRESULT line. If
// several lines match, table order decides, not their order in the text.
WnRequestKind WnClassifyRequest(std::string_view request) {
  static const std::array<std::pair<WnRequestKind, boost::regex>, 6> kinds = {{
      {WnRequestKind::kStandby, boost::regex("^\\s*STANDBY\\s+\\*\\s+HTTP\\/1\\.1")},
      {WnRequestKind::kUpdate, boost::regex("^\\s*UPDATE\\s+\\*\\s+HTTP\\/1\\.1")},
      {WnRequestKind::kShowPin, boost::regex("^\\s*SHOWPIN\\s+\\*\\s+HTTP\\/1\\.1")},
      {WnRequestKind::kRegister, boost::regex("^\\s*REGISTER\\s+\\*\\s+HTTP\\/1\\.1")},
      {WnRequestKind::kRegisterResult, boost::regex("^\\s*REGISTERRESULT\\s+\\*\\s+HTTP\\/1\\.1")},
      {WnRequestKind::kConnect, boost::regex("^\\s*CONNECT\\s+\\*\\s+HTTP\\/1\\.1")},
  }};
  for (const auto& [kind, expression] : kinds) {
    if (boost::regex_search(request.begin(), request.end(), expression)) return kind;
  }
  return WnRequestKind::kUnknown;
}

std::optional<std::string> WnFindHeader(std::string_view request, WnHeader header) {
  return Capture(request, HeaderExpression(header));
}

// Three forms: 210 gives "HTTP/1.1 210 OK", 503 gives "HTTP/1.1 503 NG", and 408 gives a
// REGISTERCANCEL line with "errorcode:408".
std::string WnBuildReply(std::int32_t code) {
  std::string reply;
  if (code >= 200 && code <= 299) {
    reply = "HTTP/1.1 " + std::to_string(code) + " OK\r\n";
  } else if (code == 600 || code == 408) {
    reply = "REGISTERCANCEL * HTTP/1.1\r\nerrorcode:" + std::to_string(code) + "\r\n";
  } else {
    reply = "HTTP/1.1 " + std::to_string(code) + " NG\r\n";
  }
  reply.push_back('\0');
  return reply;
}

std::string WnGeneratePinCode() {
  std::string pin;
  // Rejected bytes can leave a batch short of eight digits, so batches are drawn until the PIN is
  // full. A byte of 137 gives '7'.
  while (pin.size() < 8) {
    std::array<std::uint8_t, 16> bytes;
    FillRandom(bytes.data(), bytes.size());
    for (std::uint8_t byte : bytes) {
      // 250 is the largest multiple of 10 in a byte: above it a digit would be biased.
      if (byte >= 250 || pin.size() == 8) continue;
      pin.push_back(static_cast<char>('0' + byte % 10));
    }
  }
  return pin;
}

std::string WnNewUuid() {
  std::array<std::uint8_t, 16> bytes;
  FillRandom(bytes.data(), bytes.size());
  // The high four bits become version 4, so 0xAB turns into 0x4B. Below, the top two bits become
  // the variant 10, so 0xFF turns into 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  // 32 hex digits, four hyphens and the closing NUL.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// Changes only A to Z, whatever the locale. The listener keys its maps by this form, so ids must
// pass through here before a lookup.
std::string WnLowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool WnSameConsoleId(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Must fold exactly as WnLowerAscii does, or two ids could be equal here yet have different map
  // keys.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
