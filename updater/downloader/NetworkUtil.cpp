/*
 * Copies the data behind an http, https or file URL into a local file and reports failures as
 * HRESULT codes. CFileDownloader::Download opens a CNetworkUtil, which picks the HTTP or the file
 * source by scheme, and Transfer then pulls blocks from it until a read of 0 bytes. Sources must
 * be opened before they are sized or read, and a failed open leaves them closed. The cancel event
 * is process-wide state behind a mutex and reaches an HTTP client when that client is opened,
 * while the downloader's own cancel flag is checked between reads.
 */
#include "NetworkUtil.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "XpTextConv.h"

namespace {

// 65536 bytes, and both sides depend on it: CNetworkUtil::Read asks the source for this many bytes
// without being told the buffer's size, and Transfer allocates its buffer with the same constant.
// Raising one without the other would overrun the buffer.
constexpr std::uint32_t kReadSize = 0x10000;
constexpr std::uint32_t kDefaultReceiveTimeoutMs = 60000;
constexpr const char16_t* kUserAgent = u"QuillonW/1.0";

std::mutex g_cancelLock;
std::shared_ptr<XpWebCancel> g_cancelEvent;
// Atomic because it is a process-wide setting that HTTP opens load without taking a lock.
std::atomic<std::uint32_t> g_receiveTimeoutMs{kDefaultReceiveTimeoutMs};

// WinINet numbers used below.
constexpr std::uint32_t kInternetOutOfHandles = 12001;
constexpr std::uint32_t kInternetTimeout = 12002;
constexpr std::uint32_t kInternetInvalidUrl = 12005;
constexpr std::uint32_t kInternetUnrecognizedScheme = 12006;
constexpr std::uint32_t kInternetNameNotResolved = 12007;
constexpr std::uint32_t kInternetOperationCancelled = 12017;
constexpr std::uint32_t kInternetCannotConnect = 12029;
constexpr std::uint32_t kInternetConnectionAborted = 12030;
constexpr std::uint32_t kInternetConnectionReset = 12031;
constexpr std::uint32_t kInternetSecCertDateInvalid = 12037;
constexpr std::uint32_t kInternetSecCertCnInvalid = 12038;
constexpr std::uint32_t kInternetInvalidCa = 12045;
constexpr std::uint32_t kInternetSecCertErrors = 12055;
constexpr std::uint32_t kHttpInvalidServerResponse = 12152;
constexpr std::uint32_t kHttpRedirectFailed = 12156;
constexpr std::uint32_t kInternetSecurityChannelError = 12157;
constexpr std::uint32_t kInternetDecodingFailed = 12175;

// One row of the table below. The lookup is linear and takes the first match, so a second row for
// the same libcurl code would have no effect.
struct CurlToWinInet {
  int curl;
  std::uint32_t winInet;
};

// The one table from libcurl failures to the WinINet numbers the error prompt reads.
constexpr CurlToWinInet kCurlToWinInet[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, kInternetUnrecognizedScheme},
    {CURLE_URL_MALFORMAT, kInternetInvalidUrl},
    {CURLE_COULDNT_RESOLVE_PROXY, kInternetNameNotResolved},
    {CURLE_COULDNT_RESOLVE_HOST, kInternetNameNotResolved},
    {CURLE_COULDNT_CONNECT, kInternetCannotConnect},
    {CURLE_WEIRD_SERVER_REPLY, kHttpInvalidServerResponse},
    {CURLE_PARTIAL_FILE, kInternetConnectionAborted},
    {CURLE_OUT_OF_MEMORY, kInternetOutOfHandles},
    {CURLE_OPERATION_TIMEDOUT, kInternetTimeout},
    {CURLE_SSL_CONNECT_ERROR, kInternetSecurityChannelError},
    {CURLE_ABORTED_BY_CALLBACK, kInternetOperationCancelled},
    {CURLE_TOO_MANY_REDIRECTS, kHttpRedirectFailed},
    {CURLE_GOT_NOTHING, kHttpInvalidServerResponse},
    {CURLE_SEND_ERROR, kInternetConnectionAborted},
    {CURLE_RECV_ERROR, kInternetConnectionReset},
    {CURLE_SSL_CERTPROBLEM, kInternetSecCertErrors},
    {CURLE_SSL_CIPHER, kInternetSecurityChannelError},
    {CURLE_PEER_FAILED_VERIFICATION, kInternetInvalidCa},
    {CURLE_BAD_CONTENT_ENCODING, kInternetDecodingFailed},
    {CURLE_SSL_CACERT_BADFILE, kInternetInvalidCa},
    {CURLE_SSL_ISSUER_ERROR, kInternetInvalidCa},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, kInternetSecCertCnInvalid},
    {CURLE_SSL_INVALIDCERTSTATUS, kInternetSecCertDateInvalid},
};

// Percent escapes decoded, as the URL cracker hands a file URL's path over; an escaped NUL stays.
std::string DecodeEscapes(const std::string& text) {
  // Works on UTF-8 bytes, one escape per byte: "%20" gives 2 * 16 + 0 = 32, a space. Output is not
  // scanned again, so "%2541" becomes "%41" and not "A". A '%' without two hex digits after it is
  // copied as it stands.
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      const char c = static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      // A decoded NUL falls through to the plain copy below, which keeps the '%', and the two
      // zeros follow as ordinary characters. A real NUL would cut the path short wherever it is
      // used as a C string.
      if (c != '\0') {
        out += c;
        // Skips the two digits; the loop's own increment skips the '%'.
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

int SchemeOf(const std::u16string& url) { return XpGetUrlScheme(XpString(std::u16string_view(url))); }

}  // namespace

// Replaces the current event. Holders of the earlier one keep it alive through their shared
// pointer, but setting the new event does not reach them.
std::shared_ptr<XpWebCancel> DownloaderCreateCancelEvent() {
  std::lock_guard<std::mutex> guard(g_cancelLock);
  g_cancelEvent = std::make_shared<XpWebCancel>();
  return g_cancelEvent;
}

std::shared_ptr<XpWebCancel> DownloaderGetCancelEvent() {
  std::lock_guard<std::mutex> guard(g_cancelLock);
  return g_cancelEvent;
}

// Drops only the global reference; a client that still holds the event can go on using it.
void DownloaderCloseCancelEvent() {
  std::lock_guard<std::mutex> guard(g_cancelLock);
  g_cancelEvent.reset();
}

HRESULT DownloaderMapWinInetError(std::uint32_t error) {
  // Keeps the distance from 12001: cannot-connect, 12029, becomes DL_E_INTERNET_FIRST + 28. The 0
  // that DownloaderCurlToWinInet returns for an unlisted code is out of range and so ends as
  // DL_E_HTTP_OTHER_ERROR.
  if (error >= 12001 && error <= 12175) return DL_E_INTERNET_FIRST + static_cast<HRESULT>(error - 12001);
  return DL_E_HTTP_OTHER_ERROR;
}

std::uint32_t DownloaderCurlToWinInet(int curlCode) {
  for (const CurlToWinInet& row : kCurlToWinInet) {
    if (row.curl == curlCode) return row.winInet;
  }
  return 0;
}

bool DownloaderGetUrlScheme(const std::u16string& url, std::u16string& scheme) {
  switch (SchemeOf(url)) {
    case XP_URL_SCHEME_FILE: scheme = u"file"; return true;
    case XP_URL_SCHEME_HTTP: scheme = u"http"; return true;
    case XP_URL_SCHEME_HTTPS: scheme = u"https"; return true;
    default: break;
  }
  // Some other scheme: take it from the text when it is well formed.
  const std::size_t colon = url.find(u':');
  if (colon == std::u16string::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char16_t c = url[i];
    const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    const bool other = i > 0 && ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.');
    if (!letter && !other) return false;
  }
  scheme.clear();
  for (std::size_t i = 0; i < colon; ++i)
    scheme += (url[i] >= u'A' && url[i] <= u'Z') ? static_cast<char16_t>(url[i] + 32) : url[i];
  return true;
}

HRESULT CNetworkUtilBase::OpenAndGetSize(const std::u16string* url, std::uint64_t& size) {
  if (!url) return E_POINTER;
  HRESULT result = Open(*url);
  if (result == S_OK) result = GetSize(size);
  // Runs on failure as well, so this call never leaves the source open. S_FALSE from a cancelled
  // HTTP open passes through, with size not set.
  Close();
  return result;
}

// Affects clients opened afterwards, since Open reads the value once for each client.
void CNetworkUtilHTTP::SetReceiveTimeoutForTesting(std::uint32_t milliseconds) { g_receiveTimeoutMs = milliseconds; }

bool CNetworkUtilHTTP::CanHandle(const std::u16string& url) {
  const int scheme = SchemeOf(url);
  return scheme == XP_URL_SCHEME_HTTP || scheme == XP_URL_SCHEME_HTTPS;
}

HRESULT CNetworkUtilHTTP::Open(const std::u16string& url) {
  // An earlier response is dropped first, so even a rejected URL leaves nothing open.
  Close();
  if (!CanHandle(url)) return DL_E_BAD_URL;
  auto client = std::make_unique<XpWebClientHttp>(XpString(std::u16string_view(url)), XpString(kUserAgent));
  client->SetReceiveTimeout(g_receiveTimeoutMs.load());
  // The event is looked up here, once per open. One created later is not handed to this client, so
  // it has to exist before the download starts.
  client->SetCancel(DownloaderGetCancelEvent());
  // Trust what OpenSSL's default paths name, so that SSL_CERT_FILE works as for the signature.
  if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile && *caFile) client->SetCaFile(caFile);
  const XpResult result = client->Open();
  // S_FALSE is not negative, so a test for failure by sign would take a cancelled open for a
  // success. Callers compare with S_OK.
  if (result == XP_S_WEB_CANCELLED) return S_FALSE;
  if (result == XP_E_WEB_BAD_URL) return DL_E_BAD_URL;
  if (result != XP_S_OK) return DownloaderMapWinInetError(DownloaderCurlToWinInet(client->GetLastCurlCode()));
  // The member is set only after a successful open; this is what makes IsOpen mean that there is a
  // response to read.
  m_client = std::move(client);
  return S_OK;
}

// Turns the response's status into an HRESULT. GetSize and GetContentType go through it before
// they look at a header, but Read does not, so a caller that skips both could read the body of an
// error page as data.
HRESULT CNetworkUtilHTTP::CheckStatus() {
  if (!m_client) return E_INVALIDARG;
  switch (m_client->CheckStatus()) {
    case XP_S_OK: return S_OK;
    case XP_E_WEB_NO_STATUS: return DL_E_HTTP_NO_STATUS;
    case XP_E_WEB_HTTP_404: return DL_E_HTTP_404;
    case XP_E_WEB_HTTP_500: return DL_E_HTTP_500;
    default: return DL_E_HTTP_STATUS;
  }
}

HRESULT CNetworkUtilHTTP::GetSize(std::uint64_t& size) {
  const HRESULT status = CheckStatus();
  if (status != S_OK) return status;
  std::int64_t length = 0;
  // DL_E_NO_LENGTH is reported only after the status has passed. Transfer relies on this and takes
  // the code as "good response, length unknown" instead of as a failure.
  if (m_client->GetContentLength(length) != XP_S_OK) return DL_E_NO_LENGTH;
  size = static_cast<std::uint64_t>(length);
  return S_OK;
}

HRESULT CNetworkUtilHTTP::GetContentType(std::u16string& type) {
  const HRESULT status = CheckStatus();
  if (status != S_OK) return status;
  XpString text;
  if (m_client->GetContentType(text) != XP_S_OK) return DL_E_NO_CONTENT_TYPE;
  type = text.ToStd();
  return S_OK;
}

HRESULT CNetworkUtilHTTP::Read(void* buffer, std::uint32_t count, std::uint32_t& countRead) {
  // Cleared before any check, so a failed read never leaves the count of an earlier block behind.
  countRead = 0;
  if (!buffer) return E_POINTER;
  if (!m_client) return E_INVALIDARG;
  std::uint64_t got = 0;
  const XpResult result = m_client->Read(buffer, count, &got);
  // An abort is kept apart from other read errors, so that a cancel during a wait reaches the user
  // as a cancel.
  if (result == XP_E_ABORT) return DL_E_CANCELLED;
  if (result != XP_S_OK) return DL_E_HTTP_READ;
  countRead = static_cast<std::uint32_t>(got);
  return S_OK;
}

HRESULT CNetworkUtilHTTP::Close() {
  m_client.reset();
  return S_OK;
}

bool CNetworkUtilFILE::CanHandle(const std::u16string& url) { return SchemeOf(url) == XP_URL_SCHEME_FILE; }

HRESULT CNetworkUtilFILE::Open(const std::u16string& url) {
  Close();
  if (!CanHandle(url)) return DL_E_BAD_URL;
  // Escapes are decoded while the text is still UTF-8, and only the result is converted back.
  // "%C3%A9" thus becomes two bytes that form one character; decoding after the conversion would
  // make two characters of them.
  const std::string decoded = DecodeEscapes(XpUtf16ToUtf8(url.c_str()));
  auto client = std::make_unique<XpWebClientFile>(XpStringFromUtf8StdString(decoded));
  if (client->Open() != XP_S_OK) return DL_E_FILE_OPEN;
  m_client = std::move(client);
  return S_OK;
}

HRESULT CNetworkUtilFILE::GetSize(std::uint64_t& size) {
  if (!m_client) return E_INVALIDARG;
  std::int64_t length = 0;
  if (m_client->GetContentLength(length) != XP_S_OK) return DL_E_FILE_READ;
  size = static_cast<std::uint64_t>(length);
  return S_OK;
}

HRESULT CNetworkUtilFILE::GetContentType(std::u16string& /*type*/) { return DL_E_NO_CONTENT_TYPE; }

HRESULT CNetworkUtilFILE::Read(void* buffer, std::uint32_t count, std::uint32_t& countRead) {
  countRead = 0;
  if (!buffer) return E_POINTER;
  if (!m_client) return E_INVALIDARG;
  std::uint64_t got = 0;
  if (m_client->Read(buffer, count, &got) != XP_S_OK) return DL_E_FILE_READ;
  countRead = static_cast<std::uint32_t>(got);
  return S_OK;
}

HRESULT CNetworkUtilFILE::Close() {
  m_client.reset();
  return S_OK;
}

HRESULT CNetworkUtil::SelectSource(const std::u16string& url) {
  // The same URL keeps its source, open or not, so a second Open continues with the existing
  // response. For a new URL the old source and name go first, and a scheme that no source handles
  // leaves neither behind.
  if (url == m_url && m_source) return S_OK;
  m_source.reset();
  m_url.clear();
  std::unique_ptr<CNetworkUtilBase> http = std::make_unique<CNetworkUtilHTTP>(m_asynchronous);
  std::unique_ptr<CNetworkUtilBase> file = std::make_unique<CNetworkUtilFILE>(m_asynchronous);
  if (http->CanHandle(url)) m_source = std::move(http);
  else if (file->CanHandle(url)) m_source = std::move(file);
  else return DL_E_BAD_URL;
  m_url = url;
  return S_OK;
}

HRESULT CNetworkUtil::Open(const std::u16string* url) {
  if (!url) return E_POINTER;
  const HRESULT selected = SelectSource(*url);
  if (selected != S_OK) return selected;
  // An open source is left as it is: its read position stays, and no second request is sent.
  if (m_source->IsOpen()) return S_OK;
  return m_source->Open(*url);
}

HRESULT CNetworkUtil::GetSize(std::uint64_t& size) { return m_source ? m_source->GetSize(size) : E_INVALIDARG; }

HRESULT CNetworkUtil::Read(void* buffer, std::uint32_t& countRead) {
  return m_source ? m_source->Read(buffer, kReadSize, countRead) : E_INVALIDARG;
}

HRESULT CNetworkUtil::GetMaxSize(std::uint64_t& size) { return m_source ? m_source->GetMaxSize(size) : E_INVALIDARG; }

HRESULT CNetworkUtil::Close() { return m_source ? m_source->Close() : E_INVALIDARG; }

CFileDownloader::~CFileDownloader() { CloseTarget(); }

// Keeps the raw pointer, so the counter must outlive the download. Without this call a download
// runs and shows no progress. SetCancelFlag follows the same rule for its flag.
HRESULT CFileDownloader::SetProgress(std::atomic<std::int32_t>* position, std::int32_t span) {
  if (!position) return E_POINTER;
  m_position = position;
  m_span = span;
  return S_OK;
}

HRESULT CFileDownloader::SetCancelFlag(const std::atomic<bool>* cancel) {
  if (!cancel) return E_POINTER;
  m_cancel = cancel;
  return S_OK;
}

void CFileDownloader::CloseTarget() {
  if (m_target >= 0) ::close(m_target);
  m_target = -1;
}

HRESULT CFileDownloader::Download(const std::u16string* url, const std::u16string* path) {
  // Both pointers are checked before any state changes; after that, the byte count starts again
  // from 0 for each download.
  if (!url || !path) return E_POINTER;
  CloseTarget();
  m_bytesDone = 0;
  CNetworkUtil source(m_asynchronous);
  HRESULT result = source.Open(url);
  if (result != S_OK) {
    // A cancelled open has no response to size; it ends here as a cancel.
    return result == S_FALSE ? DL_E_CANCELLED : result;
  }
  result = Transfer(source, *path);
  source.Close();
  return result;
}

// Fetches the body of an opened source into the path. Status, length and limit are checked before
// the file is touched, so an HTTP error or an announced length above the limit creates nothing and
// truncates nothing. Once the target is open, failures remove it, even if a file of that name was
// there before.
HRESULT CFileDownloader::Transfer(CNetworkUtil& source, const std::u16string& path) {
  std::uint64_t size = 0;
  bool sizeKnown = true;
  // Also serves as the status check for HTTP: a 404 ends here, before its error page could be
  // saved as the file.
  HRESULT result = source.GetSize(size);
  if (result == DL_E_NO_LENGTH) sizeKnown = false;
  else if (result != S_OK) return result;
  std::uint64_t max = 0;
  result = source.GetMaxSize(max);
  if (result != S_OK) return result;
  if (sizeKnown && size > 0 && size > max) return DL_E_TOO_LARGE;

  const std::size_t slash = path.rfind(u'/');
  // A slash at index 0 means a file directly under the root, which needs no folder. Only the last
  // folder is created; if its parent is missing too, mkdir fails and the open below reports it.
  if (slash != std::u16string::npos && slash > 0) {
    const CImitateString folder(path.substr(0, slash));
    if (!DownloaderIsDirectory(folder)) ::mkdir(XpUtf16ToUtf8(folder.c_str()).c_str(), 0700);
  }
  const std::string target = XpUtf16ToUtf8(path.c_str());
  // An existing file is emptied, and a symbolic link as the last part of the path makes the open
  // fail. Mode 0600 applies only when the file is created here.
  m_target = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (m_target < 0) return DL_E_CREATE_TARGET;

  // Common exit for errors once the target is open: closes it, removes the file and hands the code
  // back, so that callers can return its result directly.
  auto fail = [&](HRESULT code) {
    if (ftruncate(m_target, 0) != 0) {
      // The file goes anyway.
    }
    CloseTarget();
    ::unlink(target.c_str());
    return code;
  };
  try {
    // Gives the file its final length first, so a length the file system refuses fails before any
    // data is read. The write position stays at 0. A short body would leave zeros at the end,
    // which is why the total is compared with the length after the loop.
    if (sizeKnown && size > 0 && ftruncate(m_target, static_cast<off_t>(size)) != 0) return fail(DL_E_SIZE_TARGET);
    const std::int32_t base = m_position ? m_position->load() : 0;
    std::vector<unsigned char> buffer(kReadSize, 0);
    std::uint64_t done = 0;
    bool endOfData = false;
    while (!endOfData) {
      if (m_cancel && m_cancel->load()) return fail(DL_E_CANCELLED);
      // Covers bodies without a length. One block may go past the limit before it is noticed, but
      // the end shows only as a further read of 0 bytes, so the final total is always tested here
      // before success.
      if (done > max) return fail(DL_E_TOO_LARGE);
      std::uint32_t got = 0;
      result = source.Read(buffer.data(), got);
      if (result != S_OK) {
        // A read ended by the cancel event is the same cancel.
        return fail((m_cancel && m_cancel->load()) ? DL_E_CANCELLED : result);
      }
      std::uint32_t written = 0;
      // write may take less than asked: of 65536 bytes it might accept 40000, and the next pass
      // then offers the remaining 25536. A call interrupted by a signal is repeated.
      while (written < got) {
        const ssize_t n = ::write(m_target, buffer.data() + written, got - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(DL_E_WRITE_TARGET);
        written += static_cast<std::uint32_t>(n);
      }
      done += got;
      m_bytesDone = done;
      if (sizeKnown && size > 0 && m_position) {
        // Computed in 64 bits from the total, so rounding does not add up. With span 100 and
        // 200000 bytes, the steps after each block are 32, 65, 98 and 100.
        const std::int64_t step =
            static_cast<std::int64_t>(m_span) * static_cast<std::int64_t>(done) / static_cast<std::int64_t>(size);
        m_position->store(static_cast<std::int32_t>(base + step));
      }
      if (got == 0) endOfData = true;
    }
    // A body that ends before its announced length is no complete installer.
    if (sizeKnown && size > 0 && done != size) return fail(DL_E_HTTP_READ);
    // Brings the position to its end when the length was unknown or 0, where the loop never moved
    // it.
    if (m_position) m_position->store(base + m_span);
    if (::fsync(m_target) != 0 || ::close(m_target) != 0) {
      m_target = -1;
      ::unlink(target.c_str());
      return DL_E_WRITE_TARGET;
    }
    m_target = -1;
    return S_OK;
  } catch (...) {
    // Allocating the buffer can throw while the target is open. Going through fail closes and
    // removes the file, and the caller gets a code instead of an exception.
    return fail(DL_E_UNEXPECTED);
  }
}
