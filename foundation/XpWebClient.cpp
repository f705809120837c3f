/*
 * Reads a resource by URL, over HTTP with libcurl or from a local file, through one set of open,
 * query, seek and read calls. An HTTP open pumps a GET on the calling thread until the final
 * headers are in; Read then pumps body bytes into a buffer and copies them out. Seeking swaps in a
 * fresh transfer, whereas the status and headers kept from Open go on describing the first
 * response. A cancel from another thread wakes the pump through the watched multi handles. The
 * routing tables help decide whether a failure is reported as a missing connection.
 */
#include "XpWebClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "XpDateTime.h"
#include "XpPath.h"
#include "XpTextConv.h"

namespace {

constexpr long kMaxRedirects = 10;
constexpr std::uint64_t kLargestHttpCount = 0x80000000ULL;
constexpr std::int64_t kLargestHttpOffset = 0x80000000LL;
// Blanks are sent encoded, as a browser would.
constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
// Largest single read(2); a larger request simply loops.
constexpr std::size_t kFileReadStep = 1u << 30;

void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// The whole text must be one number after trimming: "42 " gives 42, while "", "+42", "42 bytes"
// and values beyond 64 bits fail. A failure can still have written value, as "42 bytes" does, so
// callers must look at the result first.
bool ParseInt64(std::string_view text, std::int64_t& value) {
  text = TrimBlanks(text);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Success is 200 alone; any unlisted code, a 206 included, becomes XP_E_WEB_HTTP_OTHER.
XpResult StatusResult(long status) {
  switch (status) {
    case 200: return XP_S_OK;
    case 304: return XP_E_WEB_HTTP_304;
    case 400: return XP_E_WEB_HTTP_400;
    case 401: return XP_E_WEB_HTTP_401;
    case 402: return XP_E_WEB_HTTP_402;
    case 403: return XP_E_WEB_HTTP_403;
    case 404: return XP_E_WEB_HTTP_404;
    case 500: return XP_E_WEB_HTTP_500;
    case 501: return XP_E_WEB_HTTP_501;
    case 502: return XP_E_WEB_HTTP_502;
    case 503: return XP_E_WEB_HTTP_503;
    default: return XP_E_WEB_HTTP_OTHER;
  }
}

XpResult CurlFailureToResult(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return XP_E_WEB_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return XP_E_WEB_NAME_NOT_RESOLVED;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return XP_E_WEB_CONNECTION_RESET;
    default: return XP_E_WEB_FAIL;
  }
}

// Scheme of a URL as libcurl's parser takes it apart; empty when it cannot.
std::string UrlScheme(const std::string& url) {
  std::string scheme;
  CURLU* handle = curl_url();
  if (!handle) return scheme;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), kUrlFlags) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
      scheme = part;
      std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    curl_free(part);
  }
  curl_url_cleanup(handle);
  return scheme;
}

// time is written only when the conversion gave a valid date, so the caller's value survives a
// failure. tm counts years from 1900 and months from 0: 124 and 0 become January 2024.
bool FillFromUtc(XpDateTime& time, std::time_t seconds) {
  std::tm parts{};
  if (!gmtime_r(&seconds, &parts)) return false;
  XpDateTime value(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  if (!value.IsValid()) return false;
  time.Assign(value);
  return true;
}

}  // namespace

int XpGetUrlScheme(const XpString& url) {
  EnsureCurlInitialised();
  const std::string scheme = UrlScheme(url.ToUtf8());
  if (scheme == "file") return XP_URL_SCHEME_FILE;
  if (scheme == "http") return XP_URL_SCHEME_HTTP;
  if (scheme == "https") return XP_URL_SCHEME_HTTPS;
  return XP_URL_SCHEME_OTHER;
}

// The flag is set before the wakeups, so a pump roused from curl_multi_poll finds it on its next
// round; a transfer that starts watching later sees it in Pump's first test. m_lock is held over
// the wakeups because Unwatch needs it too, which keeps a multi handle from being cleaned up while
// it is being woken.
void XpWebCancel::Set() {
  m_set.store(true);
  std::lock_guard<std::mutex> guard(m_lock);
  for (void* multi : m_multis) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

void XpWebCancel::Watch(void* multi) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_multis.push_back(multi);
}

void XpWebCancel::Unwatch(void* multi) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_multis.erase(std::remove(m_multis.begin(), m_multis.end(), multi), m_multis.end());
}

XpResult XpWebClient::GetPosition(std::int64_t& position) {
  position = m_position;
  return XP_S_OK;
}

// One GET on its own easy and multi handle, pumped by the reader's thread.
struct XpWebClientHttp::Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  CURLU* url = nullptr;
  curl_slist* requestHeaders = nullptr;
  bool added = false;
  std::shared_ptr<XpWebCancel> cancel;
  bool watched = false;
  bool cancelled = false;
  std::chrono::milliseconds receiveTimeout{30000};
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();

  std::int64_t startOffset = 0;
  bool rangeRequested = false;
  std::uint64_t skip = 0;      // bytes to drop when a server ignored the range
  std::uint64_t consumed = 0;  // bytes handed to Read

  std::string body;
  std::size_t bodyStart = 0;

  bool headersDone = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  // Headers of the block being received; the final block stays.
  long status = 0;
  bool haveStatus = false;
  bool hasLocation = false;
  std::string contentType;
  std::string contentLength;
  std::string lastModified;
  std::string contentRange;

  ~Transfer() {
    // Unwatching comes first, so a cancel on another thread cannot wake a multi handle that is
    // going away. The easy handle leaves the multi before either is cleaned up, and the URL handle
    // and header list go after it because libcurl uses them by pointer. The tests let a half-built
    // transfer be destroyed.
    if (watched) cancel->Unwatch(multi);
    if (multi && easy && added) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (url) curl_url_cleanup(url);
    if (requestHeaders) curl_slist_free_all(requestHeaders);
  }

  std::size_t Buffered() const { return body.size() - bodyStart; }
  // Place in the whole resource, not in this response: a transfer started at 500 with 20 bytes
  // read stands at 520. Bytes that are merely buffered or skipped do not count.
  std::int64_t StreamPosition() const { return startOffset + static_cast<std::int64_t>(consumed); }

  // libcurl takes a return value other than the full size as an error and ends the transfer, so
  // total comes back even for lines that are ignored.
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const std::size_t total = size * count;
    transfer->lastActivity = std::chrono::steady_clock::now();
    transfer->HeaderLine(std::string_view(data, total));
    return total;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    std::size_t total = size * count;
    transfer->lastActivity = std::chrono::steady_clock::now();
    std::string_view chunk(data, total);
    // A skip of 500 swallows a first chunk of 300 whole and 200 bytes of a next chunk of 400,
    // leaving 200 to append. The full total is still returned, since dropped bytes count as
    // handled.
    if (transfer->skip > 0) {
      const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(transfer->skip, chunk.size()));
      transfer->skip -= dropped;
      chunk.remove_prefix(dropped);
    }
    // Once everything buffered has been read, the string is emptied and starts again at 0;
    // otherwise the read part would pile up for the length of the download.
    if (transfer->bodyStart > 0 && transfer->bodyStart == transfer->body.size()) {
      transfer->body.clear();
      transfer->bodyStart = 0;
    }
    transfer->body.append(chunk);
    transfer->headersDone = true;
    return total;
  }

  void HeaderLine(std::string_view line) {
    if (StartsWithNoCase(line, "HTTP/")) {
      status = 0;
      haveStatus = false;
      hasLocation = false;
      contentType.clear();
      contentLength.clear();
      lastModified.clear();
      contentRange.clear();
      const std::size_t blank = line.find(' ');
      if (blank != std::string_view::npos) {
        // "HTTP/1.1 404 Not Found" gives "404". A line without a reason, such as "HTTP/2 200",
        // works too, because a missing second blank leaves the rest whole and ParseInt64 trims the
        // line end. Codes outside 100 to 999 leave haveStatus false.
        std::string_view rest = line.substr(blank + 1);
        rest = rest.substr(0, rest.find(' '));
        std::int64_t code = 0;
        if (ParseInt64(rest, code) && code >= 100 && code <= 999) {
          status = static_cast<long>(code);
          haveStatus = true;
        }
      }
      return;
    }
    if (TrimBlanks(line).empty()) {
      // A blank line ends a block, but a 1xx reply or a redirect that is followed brings another
      // block, so headersDone waits for that one. A 3xx without Location, as a 304 usually is, is
      // final.
      const bool interim = haveStatus && status >= 100 && status < 200;
      const bool followed = haveStatus && status >= 300 && status < 400 && hasLocation;
      if (!interim && !followed) {
        headersDone = true;
        // A 200 to a range request carries the resource from byte 0, so the first startOffset
        // bytes have to be dropped to reach the place that was asked for.
        if (rangeRequested && haveStatus && status == 200) skip = static_cast<std::uint64_t>(startOffset);
      }
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = TrimBlanks(line.substr(0, colon));
    const std::string value(TrimBlanks(line.substr(colon + 1)));
    auto is = [&](std::string_view wanted) { return name.size() == wanted.size() && StartsWithNoCase(name, wanted); };
    if (is("Content-Type")) contentType = value;
    else if (is("Content-Length")) contentLength = value;
    else if (is("Last-Modified")) lastModified = value;
    else if (is("Content-Range")) contentRange = value;
    else if (is("Location")) hasLocation = true;
  }

  // Drives the transfer until the final headers arrived, body bytes are buffered, or it ended.
  // Silence longer than the receive timeout ends it as timed out; a cancel ends it at once.
  void Pump(bool wantBody) {
    using Clock = std::chrono::steady_clock;
    // Time the caller spent away from the transfer is no silence of the server.
    lastActivity = std::max(lastActivity, Clock::now());
    while (!done) {
      if (cancel && cancel->IsSet()) {
        done = true;
        cancelled = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        return;
      }
      // Reading waits for buffered bytes, opening for the headers. Bytes dropped through skip are
      // not buffered, so after an ignored range the pump runs on until the wanted place.
      if (wantBody ? Buffered() > 0 : headersDone) return;
      int running = 0;
      CURLMcode code = curl_multi_perform(multi, &running);
      if (code != CURLM_OK) {
        done = true;
        result = CURLE_RECV_ERROR;
        return;
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          done = true;
          result = message->data.result;
        }
      }
      // Tested again because curl_multi_perform may have run the callbacks; polling first could
      // wait for traffic although the goal is met.
      if (done || (wantBody ? Buffered() > 0 : headersDone)) return;
      const auto now = Clock::now();
      const auto deadline = lastActivity + receiveTimeout;
      if (now >= deadline) {
        done = true;
        result = CURLE_OPERATION_TIMEDOUT;
        return;
      }
      // The cast rounds down, so a remaining 0.4 ms would poll for 0 ms and spin; the extra 1
      // prevents that. A poll lasts 1000 ms at most, but traffic or the wakeup from XpWebCancel
      // ends it earlier.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(left, 1000)), nullptr);
    }
  }
};

XpWebClientHttp::XpWebClientHttp(const XpString& url, const XpString& userAgent)
    : XpWebClient(url), m_userAgent(userAgent) {}

XpWebClientHttp::~XpWebClientHttp() { Close(); }

bool XpWebClientHttp::IsSchemeSupported() {
  const int scheme = XpGetUrlScheme(m_url);
  return scheme == XP_URL_SCHEME_HTTP || scheme == XP_URL_SCHEME_HTTPS;
}

bool XpWebClientHttp::IsOpen() { return m_transfer != nullptr; }

bool XpWebClientHttp::InternetAvailable() const {
  return m_isInternetAvailable ? m_isInternetAvailable() : XpIsInternetAvailable();
}

XpResult XpWebClientHttp::FailureResult(XpResult curlFailure) const {
  return InternetAvailable() ? curlFailure : XP_E_WEB_NO_INTERNET;
}

// Builds a GET, pumps it until its final headers are in and hands it over through out. out stays
// untouched unless XP_S_OK comes back; on other paths the local transfer frees its handles.
// curlFailure is filled only when the transfer itself failed, with the error as it was before
// FailureResult could replace it. The HTTP status is not judged here, so a 404 is also a started
// transfer.
XpResult XpWebClientHttp::StartTransfer(std::int64_t offset, std::unique_ptr<Transfer>& out, XpResult& curlFailure) {
  EnsureCurlInitialised();
  auto transfer = std::make_unique<Transfer>();
  transfer->url = curl_url();
  if (!transfer->url) return XP_E_WEB_BAD_URL;
  const std::string url = m_url.ToUtf8();
  if (curl_url_set(transfer->url, CURLUPART_URL, url.c_str(), kUrlFlags | CURLU_URLENCODE) != CURLUE_OK)
    return XP_E_WEB_BAD_URL;
  const std::string scheme = UrlScheme(url);
  if (scheme != "http" && scheme != "https") return XP_E_WEB_BAD_URL;

  transfer->easy = curl_easy_init();
  transfer->multi = curl_multi_init();
  if (!transfer->easy || !transfer->multi) return FailureResult(XP_E_WEB_CANNOT_OPEN);
  CURL* easy = transfer->easy;
  const std::string agent = m_userAgent.ToUtf8();
  transfer->requestHeaders = curl_slist_append(nullptr, "Cache-Control: no-cache");
  transfer->requestHeaders = curl_slist_append(transfer->requestHeaders, "Pragma: no-cache");
  bool ok = transfer->requestHeaders != nullptr;
  ok = ok && curl_easy_setopt(easy, CURLOPT_CURLU, transfer->url) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  // Redirects are held to the same two schemes, so a server cannot send the client on to a file or
  // ftp URL.
  ok = ok && curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->requestHeaders) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_receiveTimeoutMs)) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  // Without this the header callback would also get a proxy's reply to CONNECT, and its 200 would
  // pass for the final status.
  ok = ok && curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get()) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get()) == CURLE_OK;
  if (ok && !m_caFile.empty()) {
    // A given CA file replaces the default bundle, and clearing CAPATH keeps the default
    // certificate directory from adding further authorities.
    ok = curl_easy_setopt(easy, CURLOPT_CAINFO, m_caFile.c_str()) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  std::string range;
  if (ok && offset > 0) {
    // An offset of 500 asks for "500-", from that byte to the end. libcurl copies option strings,
    // so range and agent may go out of scope.
    range = std::to_string(offset) + "-";
    ok = curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str()) == CURLE_OK;
    transfer->rangeRequested = true;
    transfer->startOffset = offset;
  }
  if (!ok || curl_multi_add_handle(transfer->multi, easy) != CURLM_OK) return FailureResult(XP_E_WEB_CANNOT_OPEN);
  transfer->added = true;
  transfer->receiveTimeout = std::chrono::milliseconds(m_receiveTimeoutMs);
  if (m_cancel) {
    transfer->cancel = m_cancel;
    m_cancel->Watch(transfer->multi);
    transfer->watched = true;
  }

  transfer->Pump(false);
  if (transfer->cancelled) {
    m_lastCurlCode = CURLE_ABORTED_BY_CALLBACK;
    // Callers have to compare with XP_S_OK exactly: a cancelled start returns this separate code
    // and leaves out empty.
    return XP_S_WEB_CANCELLED;
  }
  if (!transfer->headersDone) {
    const CURLcode code = transfer->done ? transfer->result : CURLE_RECV_ERROR;
    m_lastCurlCode = code;
    curlFailure = CurlFailureToResult(code);
    return FailureResult(curlFailure);
  }
  out = std::move(transfer);
  return XP_S_OK;
}

// Succeeds once the final headers are in, whatever the status: a 404 leaves the client open, and
// CheckStatus reports it. The headers are copied out of the transfer because Seek later replaces
// it, and a 206 would give the length of the remaining part, not of the whole.
XpResult XpWebClientHttp::Open() {
  Close();
  m_lastCurlCode = 0;
  std::unique_ptr<Transfer> transfer;
  XpResult curlFailure = XP_S_OK;
  const XpResult result = StartTransfer(0, transfer, curlFailure);
  if (result != XP_S_OK) return result;
  m_status = transfer->status;
  m_haveStatus = transfer->haveStatus;
  m_contentType = transfer->contentType;
  m_contentLength = transfer->contentLength;
  m_lastModified = transfer->lastModified;
  m_transfer = std::move(transfer);
  m_position = 0;
  return XP_S_OK;
}

XpResult XpWebClientHttp::Close() {
  m_transfer.reset();
  m_position = 0;
  m_status = 0;
  m_haveStatus = false;
  m_contentType.clear();
  m_contentLength.clear();
  m_lastModified.clear();
  return XP_S_OK;
}

XpResult XpWebClientHttp::CheckStatus() {
  if (!m_transfer) return XP_E_INVALIDARG;
  if (!m_haveStatus) return XP_E_WEB_NO_STATUS;
  return StatusResult(m_status);
}

XpResult XpWebClientHttp::GetContentType(XpString& type) {
  if (!m_transfer) return XP_E_WEB_NOT_OPEN;
  const XpResult status = CheckStatus();
  if (status != XP_S_OK) return status;
  if (m_contentType.empty()) return XP_E_WEB_NO_TYPE;
  type = XpStringFromUtf8StdString(m_contentType);
  return XP_S_OK;
}

XpResult XpWebClientHttp::GetContentLength(std::int64_t& length) {
  if (!m_transfer) return XP_E_WEB_NOT_OPEN;
  const XpResult status = CheckStatus();
  if (status != XP_S_OK) return status;
  std::int64_t value = 0;
  if (!ParseInt64(m_contentLength, value) || value < 0) return XP_E_WEB_NO_LENGTH;
  length = value;
  return XP_S_OK;
}

XpResult XpWebClientHttp::GetLastModified(XpDateTime& time) {
  if (!m_transfer) return XP_E_WEB_NOT_OPEN;
  const XpResult status = CheckStatus();
  if (status != XP_S_OK) return status;
  if (m_lastModified.empty()) return XP_E_WEB_NO_MODIFIED;
  const std::time_t seconds = curl_getdate(m_lastModified.c_str(), nullptr);
  if (seconds == -1 || !FillFromUtc(time, seconds)) return XP_E_WEB_NO_MODIFIED;
  return XP_S_OK;
}

// Moves by starting a second request and swapping it in only when the answer fits, so a request
// that fails leaves the current transfer and position in place. With a length of 1000, offset 400
// requests "400-", 1000 is the end and needs no request, and 1001 is refused. An offset equal to
// the current stream position needs no request either.
XpResult XpWebClientHttp::Seek(std::int64_t offset) {
  if (!m_transfer) return XP_E_WEB_NOT_OPEN;
  if (offset >= kLargestHttpOffset) return XP_E_INVALIDARG;
  if (offset < 0) return XP_E_WEB_SEEK;
  if (offset == m_transfer->StreamPosition()) {
    m_position = offset;
    return XP_S_OK;
  }
  std::int64_t length = -1;
  if (m_haveStatus && m_status == 200 && ParseInt64(m_contentLength, length) && offset >= length) {
    if (offset > length) return XP_E_WEB_SEEK;
    // A range at the very end is unsatisfiable for a server, yet a valid place to be.
    m_transfer->done = true;
    // Marked done without error and with nothing buffered, the transfer makes the next Read return
    // 0 bytes and XP_S_OK, which is how the end is reported.
    m_transfer->result = CURLE_OK;
    m_transfer->body.clear();
    m_transfer->bodyStart = 0;
    m_transfer->startOffset = offset;
    m_transfer->consumed = 0;
    m_position = offset;
    return XP_S_OK;
  }
  std::unique_ptr<Transfer> transfer;
  XpResult curlFailure = XP_S_OK;
  if (StartTransfer(offset, transfer, curlFailure) != XP_S_OK) return XP_E_WEB_SEEK;
  bool placed = false;
  if (transfer->haveStatus && transfer->status == 206) {
    // "bytes <first>-<last>/<total>" must start where we asked.
    const std::string expected = "bytes " + std::to_string(offset) + "-";
    // The dash closes the number, so an offset of 50 does not match "bytes 500-999/1000".
    placed = StartsWithNoCase(transfer->contentRange, expected);
  } else if (transfer->haveStatus && transfer->status == 200) {
    // For an offset above 0, HeaderLine has set skip, so the first bytes Read gets are those at
    // the offset.
    placed = true;
  }
  if (!placed) return XP_E_WEB_SEEK;
  m_transfer = std::move(transfer);
  m_position = offset;
  return XP_S_OK;
}

// Blocks until count bytes are copied or the transfer ends, so a short count means the body is
// over or broke off. Bytes that came before a failure are returned with XP_S_OK; the next call
// finds nothing buffered and done still set, and reports the error. For a nonzero count, 0 bytes
// with XP_S_OK is the end.
XpResult XpWebClientHttp::Read(void* buffer, std::uint64_t count, std::uint64_t* countRead) {
  if (!buffer || count >= kLargestHttpCount) return XP_E_INVALIDARG;
  if (!m_transfer) return XP_E_WEB_NOT_OPEN;
  Transfer& transfer = *m_transfer;
  auto* out = static_cast<char*>(buffer);
  std::uint64_t got = 0;
  while (got < count) {
    if (transfer.Buffered() == 0) {
      transfer.Pump(true);
      if (transfer.Buffered() == 0) break;
    }
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(count - got, transfer.Buffered()));
    std::memcpy(out + got, transfer.body.data() + transfer.bodyStart, step);
    transfer.bodyStart += step;
    transfer.consumed += step;
    got += step;
  }
  // A body that stops short of its length is a failed read, not an end.
  if (got == 0 && transfer.done && transfer.result != CURLE_OK) {
    if (countRead) *countRead = 0;
    m_lastCurlCode = transfer.result;
    if (transfer.cancelled) return XP_E_ABORT;
    return FailureResult(XP_E_WEB_READ);
  }
  m_lastCurlCode = 0;
  if (countRead) *countRead = got;
  return XP_S_OK;
}

XpWebClientFile::XpWebClientFile(const XpString& url) : XpWebClient(url) {}

XpWebClientFile::~XpWebClientFile() { Close(); }

bool XpWebClientFile::IsSchemeSupported() { return XpGetUrlScheme(m_url) == XP_URL_SCHEME_FILE; }

std::string XpWebClientFile::PathFromUrl(const XpString& url) {
  const std::string text = XpPathToNative(url);
  if (!StartsWithNoCase(text, "file://")) return {};
  std::string path = text.substr(7);
  if (StartsWithNoCase(path, "localhost/")) path.erase(0, 9);
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return {};
  return path;
}

XpResult XpWebClientFile::Open() {
  Close();
  const std::string path = PathFromUrl(m_url);
  if (path.empty()) return XP_E_WEB_CANNOT_OPEN;
  // Non-blocking, so that a named pipe cannot hold the open; only a regular file is a download.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return XP_E_WEB_CANNOT_OPEN;
  struct stat info {};
  const int flags = ::fcntl(fd, F_GETFL);
  // The checks go through the descriptor, so they concern the very file that was opened even if
  // the path changes meanwhile. O_NONBLOCK has served its purpose once the open returned and is
  // cleared for the reads.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return XP_E_WEB_CANNOT_OPEN;
  }
  m_fd = fd;
  m_open = true;
  return XP_S_OK;
}

XpResult XpWebClientFile::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_open = false;
  m_position = 0;
  return XP_S_OK;
}

XpResult XpWebClientFile::GetContentType(XpString& type) {
  if (!m_open) return XP_E_WEB_NOT_OPEN;
  type = XpString();
  return XP_E_NOTIMPL;
}

XpResult XpWebClientFile::GetContentLength(std::int64_t& length) {
  if (!m_open) return XP_E_WEB_NOT_OPEN;
  struct stat info {};
  if (::fstat(m_fd, &info) != 0 || info.st_size < 0) return XP_E_WEB_NO_LENGTH;
  length = info.st_size;
  return XP_S_OK;
}

XpResult XpWebClientFile::GetLastModified(XpDateTime& time) {
  if (!m_open) return XP_E_WEB_NOT_OPEN;
  struct stat info {};
  if (::fstat(m_fd, &info) != 0) return XP_E_WEB_NO_MODIFIED;
  XpDateTime value = XpDateTime::FromTime64(static_cast<std::int64_t>(info.st_mtim.tv_sec));
  if (!value.IsValid()) return XP_E_WEB_NO_MODIFIED;
  time.Assign(value);
  return XP_S_OK;
}

XpResult XpWebClientFile::Seek(std::int64_t offset) {
  if (!m_open) return XP_E_WEB_NOT_OPEN;
  // lseek accepts places past the end of a regular file, so such a Seek succeeds and the following
  // Read gives 0 bytes.
  if (offset < 0 || ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0) return XP_E_WEB_SEEK;
  m_position = offset;
  return XP_S_OK;
}

// Loops because read(2) may return less than asked; 0 marks the end of the file. Unlike the HTTP
// reader, an error after some bytes returns XP_E_WEB_READ at once, with countRead telling how many
// bytes are already in the buffer.
XpResult XpWebClientFile::Read(void* buffer, std::uint64_t count, std::uint64_t* countRead) {
  if (!buffer) return XP_E_INVALIDARG;
  if (!m_open) return XP_E_WEB_NOT_OPEN;
  auto* out = static_cast<char*>(buffer);
  std::uint64_t got = 0;
  XpResult result = XP_S_OK;
  while (got < count) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(count - got, kFileReadStep));
    const ssize_t n = ::read(m_fd, out + got, step);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = XP_E_WEB_READ;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  if (countRead) *countRead = got;
  return result;
}

// Splits each table line at blanks and stops at the first usable default route; the IPv6 text is
// searched only when the IPv4 text had none.
bool XpRouteTablesHaveGateway(std::string_view ipv4Routes, std::string_view ipv6Routes) {
  auto anyLine = [](std::string_view text, auto&& matches) {
    std::istringstream stream{std::string(text)};
    std::string line;
    while (std::getline(stream, line)) {
      std::istringstream fields(line);
      std::vector<std::string> parts;
      for (std::string part; fields >> part;) parts.push_back(part);
      if (matches(parts)) return true;
    }
    return false;
  };
  auto allZero = [](const std::string& hex) { return hex.find_first_not_of('0') == std::string::npos; };
  // A default route that is up and not a reject route reaches beyond the local networks, through
  // a gateway or over a point-to-point link; a route to one network does not.
  auto usable = [](const std::string& hexFlags, const std::string& device) {
    // Flags are hexadecimal: 00000003 is up and passes, while 00200200 has the reject bit and
    // lacks the up bit, so it fails. The loopback device is ruled out by name, as it leads nowhere
    // outside.
    constexpr unsigned long kUp = 0x1, kReject = 0x200;
    unsigned long flags = 0;
    const auto [end, ec] = std::from_chars(hexFlags.data(), hexFlags.data() + hexFlags.size(), flags, 16);
    return ec == std::errc() && end == hexFlags.data() + hexFlags.size() && (flags & kUp) && !(flags & kReject) &&
           device != "lo";
  };
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the first line is a heading.
  const bool v4 = anyLine(ipv4Routes, [&](const std::vector<std::string>& f) {
    if (f.size() < 8 || f[0] == "Iface") return false;
    // Destination and mask both all zero make the default route; eight fields are needed because
    // the mask is the eighth.
    return allZero(f[1]) && allZero(f[7]) && usable(f[3], f[0]);
  });
  if (v4) return true;
  // destination, prefix, source, prefix, next hop, metric, refs, use, flags, device.
  return anyLine(ipv6Routes, [&](const std::vector<std::string>& f) {
    if (f.size() < 10 || f[0].size() != 32) return false;
    return allZero(f[0]) && allZero(f[1]) && usable(f[8], f[9]);
  });
}

bool XpHasGateway() {
  // A file that cannot be opened, as on a host without IPv6, gives empty text and so counts as
  // having no route.
  auto slurp = [](const char* path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  };
  return XpRouteTablesHaveGateway(slurp("/proc/net/route"), slurp("/proc/net/ipv6_route"));
}

// A default route stands for a connection; nothing is sent, so a link whose far side is down still
// counts as connected.
XpResult XpQueryInternetConnection(bool& connected) {
  connected = XpHasGateway();
  return XP_S_OK;
}

bool XpIsInternetAvailable() {
  bool connected = false;
  if (XpQueryInternetConnection(connected) != XP_S_OK) return true;
  return connected;
}
