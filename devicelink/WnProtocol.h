#pragma once

// The texts of the network discovery and request protocols, apart from the sockets: parsers take
// the bytes received so far and answer complete / incomplete / bad.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A console seen by the discovery responder or registering through the request server.
struct RegisterDevice {
  std::string DeviceId;
  std::string deviceType;
  std::string macAddress;
  std::string deviceName;
  std::int32_t deviceClass = -1;
  std::string wirelessProtocolVersion;
  std::string pinCode;
};

// UDP search datagrams.
enum class WnSearchKind { kNone, kSrch, kSrch3 };

struct WnSearch {
  WnSearchKind kind = WnSearchKind::kNone;
  RegisterDevice device;  // filled for SRCH3 only
};

// kNone for a datagram that is no search or a SRCH3 that lacks one of its five headers.
WnSearch WnParseSearch(std::string_view datagram);

struct WnHostDescription {
  std::int32_t status = 0;
  std::string hostId;
  std::string hostType;
  std::string hostName;
  std::string mtpProtocolVersion;
  std::uint16_t requestPort = 0;
  std::string wirelessProtocolVersion;
  std::string macAddress;  // empty leaves its line out
  std::string supportedDevice;
};

// The reply datagram, its final NUL included.
std::string WnBuildDiscoveryReply(const WnHostDescription& host);

// TCP requests.
enum class WnRequestKind { kConnect, kStandby, kUpdate, kShowPin, kRegister, kRegisterResult, kUnknown };

enum class WnFrame { kIncomplete, kComplete, kTooLarge };

// A request well above the largest the console sends (a SHOWPIN with a 255-character name and
// every header is under 500 bytes).
constexpr std::size_t kWnMaxRequestSize = 4096;

// A request is complete when it ends in CR LF or in a NUL byte.
WnFrame WnFrameRequest(std::string_view received);
WnRequestKind WnClassifyRequest(std::string_view request);

enum class WnHeader {
  kDeviceId,
  kDevicePort,
  kDeviceType,
  kDeviceClass,
  kHostId,
  kDeviceMacAddress,
  kDeviceName,
  kPinCode,
  kResult,
};

// The value of a header anywhere in the request, or none.
std::optional<std::string> WnFindHeader(std::string_view request, WnHeader header);

// "HTTP/1.1 <code> OK|NG" or the REGISTERCANCEL form for 408 and 600, with the final NUL.
std::string WnBuildReply(std::int32_t code);

// Eight decimal digits from the system's random source, each uniform.
std::string WnGeneratePinCode();
// A random version-4 UUID in its lower-case 36-character form.
std::string WnNewUuid();
// A console id as it is compared: its hexadecimal digits without case (registry key names too).
std::string WnLowerAscii(std::string text);
// Two console ids that are one console: equal but for the case of their letters.
bool WnSameConsoleId(std::string_view a, std::string_view b);
