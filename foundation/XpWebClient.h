#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "XpResult.h"
#include "XpString.h"

class XpDateTime;

// Results of the web client family.
constexpr XpResult XP_E_WEB_FAIL = 0x8A00;
constexpr XpResult XP_E_WEB_BAD_URL = 0x8A01;
constexpr XpResult XP_E_WEB_NOT_OPEN = 0x8A03;
constexpr XpResult XP_E_WEB_NO_INTERNET = 0x8A04;
constexpr XpResult XP_E_WEB_CONNECTION_RESET = 0x8A05;
constexpr XpResult XP_E_WEB_NAME_NOT_RESOLVED = 0x8A06;
constexpr XpResult XP_E_WEB_TIMEOUT = 0x8A07;
constexpr XpResult XP_E_WEB_CANNOT_OPEN = 0x8A08;
constexpr XpResult XP_E_WEB_READ = 0x8A09;
constexpr XpResult XP_E_WEB_NO_LENGTH = 0x8A0A;
constexpr XpResult XP_E_WEB_NO_MODIFIED = 0x8A0B;
constexpr XpResult XP_E_WEB_NO_TYPE = 0x8A0C;
constexpr XpResult XP_E_WEB_NO_STATUS = 0x8A0D;
constexpr XpResult XP_E_WEB_SEEK = 0x8A0E;
constexpr XpResult XP_E_WEB_HTTP_304 = 0x8A0F;
constexpr XpResult XP_E_WEB_HTTP_400 = 0x8A10;
constexpr XpResult XP_E_WEB_HTTP_401 = 0x8A11;
constexpr XpResult XP_E_WEB_HTTP_402 = 0x8A12;
constexpr XpResult XP_E_WEB_HTTP_403 = 0x8A13;
constexpr XpResult XP_E_WEB_HTTP_404 = 0x8A14;
constexpr XpResult XP_E_WEB_HTTP_500 = 0x8A15;
constexpr XpResult XP_E_WEB_HTTP_501 = 0x8A16;
constexpr XpResult XP_E_WEB_HTTP_502 = 0x8A17;
constexpr XpResult XP_E_WEB_HTTP_503 = 0x8A18;
constexpr XpResult XP_E_WEB_HTTP_OTHER = 0x8A19;

// Open ended by a cancel: nothing is open, and it is not a failure.
constexpr XpResult XP_S_WEB_CANCELLED = 1;

// The user agent the console-request layer passes to the HTTP client.
constexpr const char16_t* XP_WEB_USER_AGENT = u"QuillonW/1.0";

// Schemes as XpGetUrlScheme reports them.
constexpr int XP_URL_SCHEME_OTHER = 0;
constexpr int XP_URL_SCHEME_FILE = 1;
constexpr int XP_URL_SCHEME_HTTP = 2;
constexpr int XP_URL_SCHEME_HTTPS = 3;

// 1 file, 2 http, 3 https; 0 for any other scheme or text that is not a URL.
int XpGetUrlScheme(const XpString& url);

// Reads one resource named by a URL. A client object is used by one thread.
class XpWebClient {
 public:
  explicit XpWebClient(const XpString& url) : m_url(url) {}
  virtual ~XpWebClient() = default;
  XpWebClient(const XpWebClient&) = delete;
  XpWebClient& operator=(const XpWebClient&) = delete;

  virtual XpResult Open() = 0;
  virtual bool IsSchemeSupported() = 0;
  virtual bool IsOpen() = 0;
  virtual XpResult Close() = 0;
  virtual XpResult GetContentType(XpString& type) = 0;
  virtual XpResult GetContentLength(std::int64_t& length) = 0;
  virtual XpResult GetLastModified(XpDateTime& time) = 0;
  // Offset from the start of the resource.
  virtual XpResult Seek(std::int64_t offset) = 0;
  // The offset of the last Seek; 0 after Open and Close.
  virtual XpResult GetPosition(std::int64_t& position);
  // Fills up to count bytes; 0 bytes read with result 0 means the end of the body.
  virtual XpResult Read(void* buffer, std::uint64_t count, std::uint64_t* countRead) = 0;
  virtual std::uint64_t GetMaxReadSize() = 0;

  const XpString& GetUrl() const { return m_url; }

 protected:
  XpString m_url;
  std::int64_t m_position = 0;
};

// Ends the waits of every HTTP client that watches it, at once and from any thread. Once set it
// stays set until Reset.
class XpWebCancel {
 public:
  XpWebCancel() = default;
  XpWebCancel(const XpWebCancel&) = delete;
  XpWebCancel& operator=(const XpWebCancel&) = delete;

  void Set();
  void Reset() { m_set.store(false); }
  bool IsSet() const { return m_set.load(); }

 private:
  friend class XpWebClientHttp;
  void Watch(void* multi);
  void Unwatch(void* multi);

  std::atomic<bool> m_set{false};
  std::mutex m_lock;
  std::vector<void*> m_multis;
};

// One HTTP or HTTPS GET through libcurl. Redirects are followed to http and https only,
// certificates are checked against the system trust store, a proxy comes from the environment.
class XpWebClientHttp : public XpWebClient {
 public:
  XpWebClientHttp(const XpString& url, const XpString& userAgent);
  ~XpWebClientHttp() override;

  XpResult Open() override;
  bool IsSchemeSupported() override;
  bool IsOpen() override;
  XpResult Close() override;
  XpResult GetContentType(XpString& type) override;
  XpResult GetContentLength(std::int64_t& length) override;
  XpResult GetLastModified(XpDateTime& time) override;
  XpResult Seek(std::int64_t offset) override;
  XpResult Read(void* buffer, std::uint64_t count, std::uint64_t* countRead) override;
  std::uint64_t GetMaxReadSize() override { return 2147483647; }

  // 0 when the response is 200, else the result of its status.
  XpResult CheckStatus();

  // Trust only the certificates of this PEM file (tests); empty restores the system store.
  void SetCaFile(const std::string& path) { m_caFile = path; }
  // Replaces the connectivity test that tells a missing Internet connection from other failures.
  void SetConnectivityTestForTesting(std::function<bool()> isInternetAvailable) {
    m_isInternetAvailable = std::move(isInternetAvailable);
  }
  // Longest wait for the connection and for each further byte of the response (default 30000).
  void SetReceiveTimeout(std::uint32_t milliseconds) { m_receiveTimeoutMs = milliseconds; }
  // A set signal ends Open with XP_S_WEB_CANCELLED and Read with 0x8002, without waiting.
  void SetCancel(std::shared_ptr<XpWebCancel> cancel) { m_cancel = std::move(cancel); }
  // The libcurl code (CURLcode) of the last failed Open or Read; 0 when the last one did not fail.
  int GetLastCurlCode() const { return m_lastCurlCode; }

 private:
  struct Transfer;
  XpResult StartTransfer(std::int64_t offset, std::unique_ptr<Transfer>& transfer, XpResult& curlFailure);
  XpResult FailureResult(XpResult curlFailure) const;
  bool InternetAvailable() const;

  XpString m_userAgent;
  std::string m_caFile;
  std::function<bool()> m_isInternetAvailable;
  std::uint32_t m_receiveTimeoutMs = 30000;
  std::shared_ptr<XpWebCancel> m_cancel;
  int m_lastCurlCode = 0;
  std::unique_ptr<Transfer> m_transfer;
  // Headers of the response to Open; a later range request does not replace them.
  long m_status = 0;
  bool m_haveStatus = false;
  std::string m_contentType;
  std::string m_contentLength;
  std::string m_lastModified;
};

// A local file named by a "file://" URL.
class XpWebClientFile : public XpWebClient {
 public:
  explicit XpWebClientFile(const XpString& url);
  ~XpWebClientFile() override;

  XpResult Open() override;
  bool IsSchemeSupported() override;
  bool IsOpen() override { return m_open; }
  XpResult Close() override;
  XpResult GetContentType(XpString& type) override;
  XpResult GetContentLength(std::int64_t& length) override;
  XpResult GetLastModified(XpDateTime& time) override;
  XpResult Seek(std::int64_t offset) override;
  // A short count at the end of the file is a success; a failed read is 0x8A09.
  XpResult Read(void* buffer, std::uint64_t count, std::uint64_t* countRead) override;
  std::uint64_t GetMaxReadSize() override { return 9223372036854775807ULL; }

  // The local path the URL names, empty when it names none.
  static std::string PathFromUrl(const XpString& url);

 private:
  int m_fd = -1;
  bool m_open = false;
};

// Connectivity: whether the machine has a usable default route (IPv4 or IPv6).
XpResult XpQueryInternetConnection(bool& connected);
bool XpHasGateway();
// False only when the connectivity test succeeds and reports no connection.
bool XpIsInternetAvailable();
// The gateway rule applied to the texts of /proc/net/route and /proc/net/ipv6_route.
bool XpRouteTablesHaveGateway(std::string_view ipv4Routes, std::string_view ipv6Routes);
