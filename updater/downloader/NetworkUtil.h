#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "DownloaderErrors.h"
#include "DownloaderUtil.h"
#include "XpWebClient.h"

// The process-wide cancel event: set by a confirmed cancel or the end of the session, it ends
// every wait of the HTTP source at once. None until created.
std::shared_ptr<XpWebCancel> DownloaderCreateCancelEvent();
std::shared_ptr<XpWebCancel> DownloaderGetCancelEvent();
void DownloaderCloseCancelEvent();

// Platform error numbers 12001-12175 -> 0x80048B01.., anything else 0x80048101.
HRESULT DownloaderMapWinInetError(std::uint32_t error);
// The WinINet error number that stands for a libcurl failure code; 0 when none does.
std::uint32_t DownloaderCurlToWinInet(int curlCode);
// The URL's scheme in lower case; false when it does not parse.
bool DownloaderGetUrlScheme(const std::u16string& url, std::u16string& scheme);

// A source of bytes named by a URL.
class CNetworkUtilBase {
 public:
  explicit CNetworkUtilBase(bool asynchronous) : m_asynchronous(asynchronous) {}
  virtual ~CNetworkUtilBase() = default;
  CNetworkUtilBase(const CNetworkUtilBase&) = delete;
  CNetworkUtilBase& operator=(const CNetworkUtilBase&) = delete;

  virtual HRESULT Open(const std::u16string& url) = 0;
  virtual HRESULT OpenAndGetSize(const std::u16string* url, std::uint64_t& size);
  virtual HRESULT GetSize(std::uint64_t& size) = 0;
  virtual HRESULT GetContentType(std::u16string& type) = 0;
  // 0 bytes read with success is the end of the data.
  virtual HRESULT Read(void* buffer, std::uint32_t count, std::uint32_t& countRead) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT GetMaxSize(std::uint64_t& size) = 0;
  virtual bool CanHandle(const std::u16string& url) = 0;
  virtual bool IsOpen() = 0;

 protected:
  bool m_asynchronous;
};

// http and https over the foundation's HTTP client: no-cache GET, user agent "QuillonW/1.0",
// 60000 ms to connect and between received bytes, the cancel event ends every wait.
class CNetworkUtilHTTP : public CNetworkUtilBase {
 public:
  explicit CNetworkUtilHTTP(bool asynchronous) : CNetworkUtilBase(asynchronous) {}
  ~CNetworkUtilHTTP() override { Close(); }

  // S_FALSE when the cancel event ended it: then nothing is open.
  HRESULT Open(const std::u16string& url) override;
  HRESULT GetSize(std::uint64_t& size) override;
  HRESULT GetContentType(std::u16string& type) override;
  HRESULT Read(void* buffer, std::uint32_t count, std::uint32_t& countRead) override;
  HRESULT Close() override;
  HRESULT GetMaxSize(std::uint64_t& size) override {
    size = 0x7FFFFFFF;
    return S_OK;
  }
  bool CanHandle(const std::u16string& url) override;
  bool IsOpen() override { return m_client != nullptr; }

  // Tests shorten the wait and name their own CA.
  static void SetReceiveTimeoutForTesting(std::uint32_t milliseconds);

 private:
  HRESULT CheckStatus();

  std::unique_ptr<XpWebClientHttp> m_client;
};

// file:// URLs naming a local regular file.
class CNetworkUtilFILE : public CNetworkUtilBase {
 public:
  explicit CNetworkUtilFILE(bool asynchronous) : CNetworkUtilBase(asynchronous) {}
  ~CNetworkUtilFILE() override { Close(); }

  HRESULT Open(const std::u16string& url) override;
  HRESULT GetSize(std::uint64_t& size) override;
  HRESULT GetContentType(std::u16string& type) override;
  HRESULT Read(void* buffer, std::uint32_t count, std::uint32_t& countRead) override;
  HRESULT Close() override;
  HRESULT GetMaxSize(std::uint64_t& size) override {
    size = 0xFFFFFFFF;
    return S_OK;
  }
  bool CanHandle(const std::u16string& url) override;
  bool IsOpen() override { return m_client != nullptr; }

 private:
  std::unique_ptr<XpWebClientFile> m_client;
};

// Picks and owns the source for a URL's scheme.
class CNetworkUtil {
 public:
  explicit CNetworkUtil(bool asynchronous) : m_asynchronous(asynchronous) {}
  virtual ~CNetworkUtil() = default;
  CNetworkUtil(const CNetworkUtil&) = delete;
  CNetworkUtil& operator=(const CNetworkUtil&) = delete;

  HRESULT Open(const std::u16string* url);
  HRESULT GetSize(std::uint64_t& size);
  // Always asks for 0x10000 bytes.
  HRESULT Read(void* buffer, std::uint32_t& countRead);
  HRESULT GetMaxSize(std::uint64_t& size);
  HRESULT Close();

 private:
  HRESULT SelectSource(const std::u16string& url);

  bool m_asynchronous;
  std::unique_ptr<CNetworkUtilBase> m_source;
  std::u16string m_url;
};

// Copies a URL into a local file in 64 KiB reads. A failed download leaves no file behind.
class CFileDownloader {
 public:
  explicit CFileDownloader(bool asynchronous) : m_asynchronous(asynchronous) {}
  virtual ~CFileDownloader();
  CFileDownloader(const CFileDownloader&) = delete;
  CFileDownloader& operator=(const CFileDownloader&) = delete;

  // The position moves from its value at the start by span over the whole download.
  HRESULT SetProgress(std::atomic<std::int32_t>* position, std::int32_t span);
  // Set by another thread; seen between reads.
  HRESULT SetCancelFlag(const std::atomic<bool>* cancel);
  HRESULT Download(const std::u16string* url, const std::u16string* path);
  std::uint64_t GetBytesDone() const { return m_bytesDone; }

 private:
  HRESULT Transfer(CNetworkUtil& source, const std::u16string& path);
  void CloseTarget();

  bool m_asynchronous;
  std::atomic<std::int32_t>* m_position = nullptr;
  std::int32_t m_span = 0;
  const std::atomic<bool>* m_cancel = nullptr;
  std::uint64_t m_bytesDone = 0;
  int m_target = -1;
};
