/*
 * Posts a login form over HTTPS and hands the reply body, a status word and a status number to the
 * caller. GetTicket drives it: it gets the device id from FormatConsoleId, lets RequestTicket do
 * the exchange, and packs the result into one block that FreeTicket releases. Initialize must run
 * first, because the host name contains the process-wide environment word and GetTicket refuses to
 * work while that is empty. During the transfer libcurl's callbacks fill a single Response, which
 * is parsed afterwards. Failures travel as negative results or as exceptions, and GetTicket turns
 * the exceptions into kEFail.
 */
#include "KvTicketRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "XpUtf.h"

namespace KvLib {

namespace {

constexpr long kConnectTimeoutSeconds = 60;
// Response headers are gathered whole up to this size; a real answer has a few hundred bytes.
constexpr size_t kMaxHeaderBytes = 65536;
constexpr uint32_t kErrorInsufficientBuffer = 122;

// One word for the whole process, built on first use and so independent of static initialization
// order. No lock covers it; set it before requests run on other threads.
std::string& EnvironmentWordStorage() {
  static std::string word;
  return word;
}

// The ranges are spelled out so that the locale has no say. The set is the one JavaScript's
// encodeURIComponent leaves alone.
bool IsUnreservedByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
}

// The overload is picked by pointer type. CURL is normally a typedef for void, so without the
// other two overloads their pointers would convert silently and reach curl_easy_cleanup.
struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// Throws BadUrl when the part is absent. libcurl allocates the text, so it is copied and given
// back with curl_free.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) throw Failure(Error::BadUrl);
  std::string text(value);
  curl_free(value);
  return text;
}

// What the transfer callbacks gather.
struct Response {
  std::string headers;  // the final response's header block, CR LF lines as received
  std::string body;
  bool bodyTooLong = false;
  bool headersTooLong = false;
  // Receive time-out: the longest wait for the next bytes of the exchange.
  std::chrono::milliseconds receiveTimeout{0};
  // Starts at construction, so time spent resolving and connecting counts as waiting too.
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  // Totals seen by the previous OnProgress call; a change in either one counts as activity.
  curl_off_t lastReceived = 0, lastSent = 0;
  bool timedOut = false;
};

// libcurl calls this also while nothing moves, which is what lets a silent connection time out.
// With a limit of 30000 ms, the first call more than 30 seconds after the last activity ends the
// transfer. libcurl then reports CURLE_ABORTED_BY_CALLBACK, and timedOut tells RequestTicket the
// cause.
int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* response = static_cast<Response*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (received != response->lastReceived || sent != response->lastSent) {
    response->lastReceived = received;
    response->lastSent = sent;
    response->lastActivity = now;
  } else if (now - response->lastActivity > response->receiveTimeout) {
    response->timedOut = true;
    return 1;  // ends the transfer
  }
  return 0;
}

// libcurl delivers one complete header line per call, so a status line can be recognised by its
// first five bytes.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<Response*>(user);
  const size_t length = size * count;
  response->lastActivity = std::chrono::steady_clock::now();
  // An interim response (100 Continue) comes first; only the final one counts.
  if (length >= 5 && std::memcmp(data, "HTTP/", 5) == 0) response->headers.clear();
  // The subtraction cannot wrap, because this same test keeps the gathered size at or below the
  // limit. Returning less than length makes libcurl fail with CURLE_WRITE_ERROR.
  if (length > kMaxHeaderBytes - response->headers.size()) {
    response->headersTooLong = true;
    return 0;  // stops the transfer
  }
  response->headers.append(data, length);
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<Response*>(user);
  const size_t length = size * count;
  // The limit is the same number that BuildForm sends as maxsize. A piece that would cross it is
  // dropped whole, so body never exceeds it.
  if (length > kMaxTicketBytes - response->body.size()) {
    response->bodyTooLong = true;
    return 0;  // stops the transfer
  }
  response->body.append(data, length);
  return length;
}

// One header line as libcurl takes it: "Name:" alone would remove the header, "Name;" sends it empty.
std::string CurlHeaderLine(const std::string& line) {
  // With an empty language, "Accept-Language:" becomes "Accept-Language;" and the header is still
  // sent.
  if (!line.empty() && line.back() == ':') return line.substr(0, line.size() - 1) + ";";
  return line;
}

bool AllDigits(std::string_view text) {
  // Rejecting empty text matters to ParseStatusLine, whose stoi would throw on it.
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

void SetEnvironmentWord(const std::string& word) { EnvironmentWordStorage() = word; }
const std::string& EnvironmentWord() { return EnvironmentWordStorage(); }

int Initialize() {
  // The word becomes a label of the host name in BuildAuthUrl.
  SetEnvironmentWord("kv");
  return 0;
}

std::string BuildAuthUrl(const TicketEndpoint& endpoint, const std::string& environment) {
  std::string url = "https://" + endpoint.hostLabel + "." + environment + "." + endpoint.domain;
  // Only a port other than the HTTPS default is written; 8443 adds ":8443" after the domain.
  if (endpoint.port != 443) url += ":" + std::to_string(endpoint.port);
  url += "/kv/auth";
  return url;
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three characters per byte is the worst case, so the string never has to grow.
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could give a negative table
    // index. Bytes C3 A4 become "%C3%A4" and "&" becomes "%26", so a value cannot split the form.
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreservedByte(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Joins in the map's own order: a=1 and b=2 with "=" and "&" give "a=1&b=2". The text is built in
// a local, so out keeps its old value when -1 is returned.
int JoinMap(const TextMap& map, std::string_view pairSeparator, std::string_view fieldSeparator, std::string& out) {
  try {
    std::string joined;
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it != map.begin()) joined += fieldSeparator;
      joined += it->first;
      joined += pairSeparator;
      joined += it->second;
    }
    out = std::move(joined);
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}

std::string BuildForm(const std::string& deviceId, const std::string& loginId, const std::string& password,
                      const std::string& serviceEntity, const std::string& serviceId) {
  // Only the login id and password are escaped. The other values go in as they are and must hold
  // no character with a meaning in a form; the device id from GetTicket is all hex digits.
  const TextMap fields = {
      {"deviceid", deviceId},
      {"first", "true"},
      {"loginid", UrlEncode(loginId)},
      {"maxsize", std::to_string(kMaxTicketBytes)},
      {"password", UrlEncode(password)},
      {"serviceentity", serviceEntity},
      {"serviceid", serviceId},
      {"type", "0"},
  };
  std::string form;
  if (JoinMap(fields, "=", "&", form) != 0) throw Failure(Error::FormBuild);
  return form;
}

std::string BuildUserAgent() { return kUserAgent; }

std::string BuildHeaders(long long formLength, const std::string& acceptLanguage) {
  if (formLength < 0) throw Failure(Error::HeaderBuild);
  // A line break or NUL in the value would end the header early and let the rest become headers
  // of its own.
  if (acceptLanguage.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw Failure(Error::HeaderBuild);
  const std::string userAgent = BuildUserAgent();
  if (userAgent.empty()) throw Failure(Error::HeaderBuild);
  const TextMap fields = {
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"Content-length", std::to_string(formLength)},
      {"X-Kv-Version", kProtocolVersion},
      {"Accept-Language", acceptLanguage},
      {"User-Agent", userAgent},
  };
  std::string headers;
  std::u16string wide;
  // The conversion serves as a check: a language value that is not well-formed UTF-8 fails here.
  // The UTF-8 text is what is returned, one header per line, and RequestTicket splits it at the
  // same "\n".
  if (JoinMap(fields, ":", "\n", headers) != 0 || Utf8ToUtf16(headers, wide) != 0) throw Failure(Error::HeaderBuild);
  return headers;
}

// "HTTP/1.1 200 OK" gives 200. The code may be followed by a blank or directly by the line end,
// since the reason text can be absent.
int ParseStatusLine(const std::string& rawHeaders) {
  const size_t firstBlank = rawHeaders.find(' ');
  if (firstBlank == std::string::npos) throw Failure(Error::BadResponse);
  const size_t start = firstBlank + 1;
  const size_t end = rawHeaders.find_first_of(" \r\n", start);
  const std::string word = rawHeaders.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // At most three digits also keeps stoi within range.
  if (!AllDigits(word) || word.size() > 3) throw Failure(Error::BadResponse);
  const int status = std::stoi(word);
  if (status < 100 || status > 505) throw Failure(Error::BadResponse);
  return status;
}

// Each result has its top bit set and is negative as int32_t, which is how GetTicket recognises a
// failure.
int32_t MapHttpStatus(int status) {
  struct Range {
    int first, last;
    uint32_t base;
  };
  static constexpr Range kRanges[] = {
      {100, 102, 0x80048210}, {201, 206, 0x80048220}, {300, 305, 0x80048230},
      {400, 415, 0x80048240}, {500, 505, 0x80048250},
  };
  // The offset counts from the hundred, not from the range's start: 404 gives 0x80048244 and 201
  // gives 0x80048221.
  for (const Range& range : kRanges) {
    if (status >= range.first && status <= range.last)
      return static_cast<int32_t>(range.base + static_cast<uint32_t>(status - range.first / 100 * 100));
  }
  // Reached for codes in the gaps, such as 306 or 416. 200 is not in the table either;
  // RequestTicket handles it before calling.
  throw std::invalid_argument("Unknown http status code.");
}

// Splits at "\n" only, so with CR LF input the "\r" stays at the end of each value. A line without
// the separator, such as the status line, becomes a name with an empty value. After -1, fields may
// already hold some of the lines.
int ParseRawHeaders(const std::string& text, std::string_view separator, TextMap& fields) {
  try {
    size_t start = 0;
    // At the last line end equals the size, so start becomes size + 1 and the loop stops.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.empty()) continue;
      const size_t split = separator.empty() ? std::string::npos : line.find(separator);
      std::string name = line, value;
      if (split != std::string::npos) {
        name = line.substr(0, split);
        value = line.substr(split + separator.size());
        // When the value is all blanks the search returns npos, and min turns that into erasing
        // the whole value.
        value.erase(0, std::min(value.find_first_not_of(" \t"), value.size()));
      }
      fields.emplace(std::move(name), std::move(value));  // the first occurrence wins
    }
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}

TextMap ParseHeaders(const std::string& rawHeaders) {
  TextMap fields;
  if (ParseRawHeaders(rawHeaders, ":", fields) != 0) throw Failure(Error::HeaderParse);
  return fields;
}

// "OK;code=1F" gives "OK" and 31. Without "=" the code stays 1; with no hex digits after it the
// code is 0.
void ParseStatusHeader(const std::string& value, std::string& statusWord, int32_t& statusCode) {
  const size_t semicolon = value.find(';');
  // Without a semicolon only two characters are taken, which also cuts off the "\r" that
  // ParseRawHeaders leaves.
  statusWord = semicolon != std::string::npos ? value.substr(0, semicolon) : value.substr(0, 2);
  statusCode = 1;
  const size_t equals = value.find('=');
  if (equals == std::string::npos) return;
  // Read as a 32-bit long would be: out-of-range values stick at the limits.
  const long long code = std::strtoll(value.c_str() + equals + 1, nullptr, 16);
  // "80000000" is 2147483648 and becomes 2147483647 instead of turning negative.
  statusCode = static_cast<int32_t>(code > INT32_MAX ? INT32_MAX : code < INT32_MIN ? INT32_MIN : code);
}

// On malformed input this returns 1 and leaves out untouched; Utf16ToUtf8 does the same.
int Utf8ToUtf16(std::string_view in, std::u16string& out) {
  if (!XpIsWellFormedUtf8(in)) return 1;
  out = XpUtf8ToUtf16(in);
  return 0;
}

int Utf16ToUtf8(std::u16string_view in, std::string& out) {
  if (!XpIsWellFormedUtf16(in)) return 1;
  out = XpUtf16ToUtf8Bytes(in);
  return 0;
}

// RequestTicket wraps these numbers with HResultFromWin32. It deals with its own callbacks' stops
// first, so a receive time-out arrives here as CURLE_OPERATION_TIMEDOUT and not as an abort.
uint32_t WinInetErrorFromCurl(int curlCode) {
  // WinINet numbers the main program's result table knows (12002 time-out, 12007/12029 no
  // connection, 12031 reset); the rest by nearest meaning.
  switch (curlCode) {
    case CURLE_OK: return 0;
    case CURLE_UNSUPPORTED_PROTOCOL: return 12006;  // ERROR_INTERNET_UNRECOGNIZED_SCHEME
    case CURLE_URL_MALFORMAT: return 12005;         // ERROR_INTERNET_INVALID_URL
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return 12007;  // ERROR_INTERNET_NAME_NOT_RESOLVED
    case CURLE_COULDNT_CONNECT: return 12029;       // ERROR_INTERNET_CANNOT_CONNECT
    case CURLE_OPERATION_TIMEDOUT: return 12002;    // ERROR_INTERNET_TIMEOUT
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return 12152;  // ERROR_HTTP_INVALID_SERVER_RESPONSE
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR: return 12030;  // ERROR_INTERNET_CONNECTION_ABORTED
    case CURLE_RECV_ERROR: return 12031;  // ERROR_INTERNET_CONNECTION_RESET
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return 12045;  // ERROR_INTERNET_INVALID_CA
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED: return 12157;    // ERROR_INTERNET_SECURITY_CHANNEL_ERROR
    case CURLE_SSL_CERTPROBLEM: return 12044;        // ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED
    case CURLE_SSL_INVALIDCERTSTATUS: return 12057;  // ERROR_INTERNET_SEC_CERT_REV_FAILED
    case CURLE_ABORTED_BY_CALLBACK: return 12017;    // ERROR_INTERNET_OPERATION_CANCELLED
    case CURLE_OUT_OF_MEMORY: return 8;              // ERROR_NOT_ENOUGH_MEMORY
    default: return 12004;                           // ERROR_INTERNET_INTERNAL_ERROR
  }
}

// Fills the three outputs only when the server answered 200 with a status word of "OK" or "NG".
// Other outcomes return an error code or throw, so callers need both a result test and a handler.
int32_t RequestTicket(const TicketEndpoint& endpoint, const std::string& loginId, const std::string& password,
                      const std::string& serviceEntity, const std::string& deviceId, const std::string& serviceId,
                      const std::string& acceptLanguage, std::string& ticket, std::string& statusWord,
                      int32_t& statusCode) {
  const std::string url = BuildAuthUrl(endpoint, EnvironmentWord());
  std::u16string wideUrl;
  // Rejects an address that is not well-formed UTF-8; libcurl itself is given the UTF-8 text.
  if (Utf8ToUtf16(url, wideUrl) != 0) throw Failure(Error::UrlConversion);

  CurlPtr<CURLU> parts(curl_url());
  if (!parts) throw std::bad_alloc();
  if (curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) throw Failure(Error::BadUrl);
  const std::string scheme = UrlPart(parts.get(), CURLUPART_SCHEME);
  if (scheme != "https" && scheme != "http") throw Failure(Error::BadUrl);
  const std::string host = UrlPart(parts.get(), CURLUPART_HOST);
  // BuildAuthUrl leaves out port 443, so the flag asks libcurl for the scheme's default. The
  // resolve entry below needs the number.
  const std::string port = UrlPart(parts.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);

  // Form and headers are checked before anything touches the network.
  const std::string form = BuildForm(deviceId, loginId, password, serviceEntity, serviceId);
  const std::string headerBlock = BuildHeaders(static_cast<long long>(form.size()), acceptLanguage);

  CurlPtr<curl_slist> headerList;
  auto appendHeader = [&headerList](const std::string& line) {
    curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    // Appending to a list that is not empty returns the same head. Without the release, reset
    // would free the very list it is about to keep. If the append fails, headerList still owns the
    // old list.
    headerList.release();
    headerList.reset(grown);
  };
  for (size_t start = 0; start <= headerBlock.size();) {
    size_t end = headerBlock.find('\n', start);
    if (end == std::string::npos) end = headerBlock.size();
    appendHeader(CurlHeaderLine(headerBlock.substr(start, end - start)));
    start = end + 1;
  }
  appendHeader("Accept:");  // the request names no accepted types
  appendHeader("Expect:");  // the form goes with the request, never after a 100 Continue

  CurlPtr<curl_slist> resolveList;
  // Pins the connection to a fixed address, while the Host header and certificate check still use
  // the host name. The entry has the form host:port:address, with an IPv6 address in brackets
  // because it contains colons itself.
  if (!endpoint.connectAddress.empty()) {
    const bool ipv6 = endpoint.connectAddress.find(':') != std::string::npos;
    const std::string entry =
        host + ":" + port + ":" + (ipv6 ? "[" + endpoint.connectAddress + "]" : endpoint.connectAddress);
    resolveList.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!resolveList) throw std::bad_alloc();
  }

  // Created after the URL, form and lists, so it is destroyed before them; libcurl keeps pointers
  // to them and not copies of its own.
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) return HResultFromWin32(WinInetErrorFromCurl(CURLE_OUT_OF_MEMORY));
  Response response;
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_CURLU, parts.get());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps libcurl from using signals for time-outs, which would disturb a multi-threaded host
  // process.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host being contacted.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!endpoint.caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, endpoint.caFile.c_str());
  if (resolveList) curl_easy_setopt(handle, CURLOPT_RESOLVE, resolveList.get());
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  response.receiveTimeout = std::chrono::milliseconds(endpoint.receiveTimeoutMs);
  // Progress calls are off by default; without this OnProgress would never run and the receive
  // time-out would have no effect.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &response);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  // libcurl does not copy this text, so form must stay unchanged until the transfer ends.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response);

  const CURLcode code = curl_easy_perform(handle);
  // Has to come before the general mapping, which would report the abort as a cancelled operation.
  if (code == CURLE_ABORTED_BY_CALLBACK && response.timedOut)
    return HResultFromWin32(WinInetErrorFromCurl(CURLE_OPERATION_TIMEDOUT));
  // OnHeader's stop shows up only as CURLE_WRITE_ERROR, so the flag is tested before the code.
  if (response.headersTooLong) return HResultFromWin32(kErrorInsufficientBuffer);
  // A body past the limit stops the transfer once the headers are in; they still tell the status.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && response.bodyTooLong))
    return HResultFromWin32(WinInetErrorFromCurl(code));

  const int status = ParseStatusLine(response.headers);
  // Redirects are not followed, so a 302 arrives here and becomes 0x80048232.
  if (status != 200) return MapHttpStatus(status);

  const TextMap fields = ParseHeaders(response.headers);
  const auto statusField = fields.find("X-Kv-Status");
  std::string word;
  int32_t serviceCode = 1;
  // A missing header is passed as empty text, gives an empty word and ends as BadResponse below.
  ParseStatusHeader(statusField != fields.end() ? statusField->second : std::string(), word, serviceCode);
  if (word == "OK") {
    // An oversized body matters only for "OK"; with "NG" the body is discarded anyway.
    if (response.bodyTooLong) throw std::length_error("Ticket longer than the form's maxsize.");
    ticket = std::move(response.body);
  } else if (word == "NG") {
    ticket.clear();
  } else {
    throw Failure(Error::BadResponse);
  }
  statusWord = word;
  statusCode = serviceCode;
  return kResultOk;
}

int32_t GetTicket(const TicketEndpoint& endpoint, const ConsoleIdSources& sources, const char* loginId,
                  const char* password, const char* acceptLanguage, uint8_t** block, int32_t* ticketLength,
                  char** statusWord, int32_t* statusCode) {
  if (!loginId || !password || !acceptLanguage || !block || !ticketLength || !statusWord || !statusCode)
    return kEPointer;
  if (EnvironmentWord().empty()) return kEFail;
  try {
    char16_t id[256] = {};
    // 256 units leave ample room for 64 digits and the terminator, so any other result means the
    // identifier could not be made.
    if (FormatConsoleId(sizeof(id), id, sources) != 64) return kEFail;
    std::string deviceId;
    if (Utf16ToUtf8(std::u16string_view(id, 64), deviceId) != 0) return kEFail;

    std::string ticket, word;
    int32_t code = 0;
    const int32_t result = RequestTicket(endpoint, loginId, password, kServiceEntity, deviceId, kServiceId,
                                         acceptLanguage, ticket, word, code);
    if (result < 0) return result;

    // Ticket and word share one allocation. The status pointer handed out below points into it,
    // right after the ticket's terminator, so the caller must not free it separately. The caller's
    // outputs are written only once this has succeeded.
    uint8_t* bytes = KvTicketBlock::Create(ticket, word);
    if (!bytes) return kEFail;
    *block = bytes;
    *ticketLength = static_cast<int32_t>(ticket.size());
    *statusWord = reinterpret_cast<char*>(bytes + ticket.size() + 1);
    *statusCode = code;
    return result;
  } catch (...) {
    // Exceptions must not cross the C interface, so a Failure, a lack of memory and an unknown
    // HTTP status all end here.
    return kEFail;
  }
}

// Ends the life of the ticket and its status word together; null is allowed because free ignores
// it.
int32_t FreeTicket(void* block) {
  KvTicketBlock::Release(block);
  return 0;
}

}  // namespace KvLib

uint8_t* KvTicketBlock::Create(std::string_view ticket, std::string_view statusWord) {
  // The two extra zero bytes terminate both parts. A 100-byte ticket with "OK" takes 104 bytes and
  // the word starts at offset 101; an empty ticket with "NG" takes 4 and the word starts at 1.
  auto* bytes = static_cast<uint8_t*>(std::calloc(ticket.size() + statusWord.size() + 2, 1));
  if (!bytes) return nullptr;
  std::memcpy(bytes, ticket.data(), ticket.size());
  std::memcpy(bytes + ticket.size() + 1, statusWord.data(), statusWord.size());
  return bytes;
}

// Must stay free, to match the calloc in Create.
void KvTicketBlock::Release(void* block) { std::free(block); }
