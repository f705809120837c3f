#pragma once

// The account-ticket request: one HTTPS POST of a sign-in form to the account service, whose
// answer carries the ticket bytes and a status word.

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>

#include "KvConsoleId.h"

// The block GetTicket hands out: the ticket bytes, 0, the status word, 0, in one zeroed allocation
// that belongs to the caller until FreeTicket.
struct KvTicketBlock {
  static uint8_t* Create(std::string_view ticket, std::string_view statusWord);  // null when out of memory
  static void Release(void* block);
};

namespace KvLib {

constexpr int32_t kResultOk = 0;
constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);
constexpr int32_t kEPointer = static_cast<int32_t>(0x80004003);

// Internal errors of the request; each reaches the caller of GetTicket as E_FAIL.
enum class Error : uint32_t {
  BadResponse = 0x80048001,    // malformed status line, or a status word other than "OK" and "NG"
  BadUrl = 0x80048102,         // the URL cannot be split, or its scheme is neither http nor https
  UrlConversion = 0x80048103,  // the URL is not valid UTF-8
  FormBuild = 0x80048104,
  HeaderBuild = 0x80048105,  // includes an Accept-Language value that would split the header block
  HeaderParse = 0x80048106,
};

class Failure : public std::exception {
 public:
  explicit Failure(Error code) : code_(code) {}
  Error code() const { return code_; }
  const char* what() const noexcept override { return "account ticket request failed"; }

 private:
  Error code_;
};

using TextMap = std::map<std::string, std::string>;  // keyed by the exact bytes of the name

constexpr const char* kUserAgent = "QuillonW/1.0";
constexpr const char* kProtocolVersion = "4.0";
constexpr const char* kServiceEntity = "urn:service-entity:orbinet";
constexpr const char* kServiceId = QLN_KV_SERVICE_ID;
constexpr size_t kMaxTicketBytes = 65536;  // the "maxsize" the form asks the service for

// Where the request goes. The defaults are the account service; tests point port, CA file and
// connect address at a loopback server.
struct TicketEndpoint {
  std::string hostLabel = QLN_KV_HOST_LABEL;
  std::string domain = QLN_KV_DOMAIN;
  int port = 443;
  std::string caFile;          // empty: the system's trust store
  std::string connectAddress;  // empty: resolve the host name
  long receiveTimeoutMs = 30000;
};

// The environment word (the ticket host's middle label); empty until Initialize.
void SetEnvironmentWord(const std::string& word);
const std::string& EnvironmentWord();
int Initialize();

std::string BuildAuthUrl(const TicketEndpoint& endpoint, const std::string& environment);
std::string BuildForm(const std::string& deviceId, const std::string& loginId, const std::string& password,
                      const std::string& serviceEntity, const std::string& serviceId);
std::string BuildHeaders(long long formLength, const std::string& acceptLanguage);
std::string BuildUserAgent();
std::string UrlEncode(std::string_view text);
// 0, or -1 when writing failed.
int JoinMap(const TextMap& map, std::string_view pairSeparator, std::string_view fieldSeparator, std::string& out);

// The status of a raw header block; throws Failure(BadResponse) outside 100..505.
int ParseStatusLine(const std::string& rawHeaders);
// The result of a status other than 200; throws std::invalid_argument for statuses it does not know.
int32_t MapHttpStatus(int status);
// Throws Failure(HeaderParse).
TextMap ParseHeaders(const std::string& rawHeaders);
int ParseRawHeaders(const std::string& text, std::string_view separator, TextMap& fields);
void ParseStatusHeader(const std::string& value, std::string& statusWord, int32_t& statusCode);

// Strict conversions: 0, or non-zero for malformed input.
int Utf8ToUtf16(std::string_view in, std::u16string& out);
int Utf16ToUtf8(std::u16string_view in, std::string& out);

// The WinINet error number that stands for a libcurl result.
uint32_t WinInetErrorFromCurl(int curlCode);
constexpr int32_t HResultFromWin32(uint32_t error) {
  return error == 0 ? 0 : static_cast<int32_t>((error & 0xFFFF) | 0x80070000u);
}

// The exchange. Returns 0 with ticket, status word and code, an HTTP status result
// (0x80048210..0x80048255) or HResultFromWin32 of a transfer failure; throws Failure and other
// exceptions for everything else.
int32_t RequestTicket(const TicketEndpoint& endpoint, const std::string& loginId, const std::string& password,
                      const std::string& serviceEntity, const std::string& deviceId, const std::string& serviceId,
                      const std::string& acceptLanguage, std::string& ticket, std::string& statusWord,
                      int32_t& statusCode);

// GetTicket as exported, against any endpoint and identifier sources. The block holds the ticket,
// a NUL, the status word and a NUL; release it with FreeTicket.
int32_t GetTicket(const TicketEndpoint& endpoint, const ConsoleIdSources& sources, const char* loginId,
                  const char* password, const char* acceptLanguage, uint8_t** block, int32_t* ticketLength,
                  char** statusWord, int32_t* statusCode);
int32_t FreeTicket(void* block);

}  // namespace KvLib
