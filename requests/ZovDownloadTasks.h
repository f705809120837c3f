#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "XpDateTime.h"
#include "XpResult.h"
#include "XpSharedPtr.h"
#include "XpWebClient.h"
#include "ZovCommand.h"
#include "ZovResponseCodes.h"
#include "ZovTask.h"

// The largest object the PC fetches for the console.
constexpr std::int64_t ZOV_MAX_DOWNLOAD_SIZE = 0x7FFFFFFF;

// The client of a URL the console asks the PC to fetch: http and https, and "file:" URLs of files
// below the application folder (never outside it). Null for every other URL, which the console is
// told as an invalid argument.
std::shared_ptr<XpWebClient> ZovMakeDownloadClient(const XpString& url);
// Tests trust their own CA and shorten the time-outs here (null restores the defaults).
void ZovSetDownloadClientSetupForTesting(std::function<void(XpWebClientHttp&)> setup);

// Opens the web client of a download and positions it; the remaining size is read afterwards.
class ZovCommandInitHttpClient : public ZovCommand {
 public:
  ZovCommandInitHttpClient(std::shared_ptr<XpWebClient> client, std::int64_t startOffset)
      : client_(std::move(client)), startOffset_(startOffset) {}
  std::int32_t GetType() override { return ZovCommandTypeInitHttpClient; }
  XpResult Execute(IZovCommandCallback& callback) override;
  std::int64_t GetContentLength() const { return contentLength_; }
  std::int64_t GetRemainingSize() const { return remainingSize_; }

  static XpResult Run(const std::shared_ptr<XpWebClient>& client, std::int64_t startOffset,
                      IZofKeepAliveCallback* keepAlive, std::int64_t* remainingSize);

 private:
  std::shared_ptr<XpWebClient> client_;
  std::int64_t startOffset_;
  std::int64_t contentLength_ = 0;
  std::int64_t remainingSize_ = 0;
};

class ZovTaskEventSendHttpObjectPropFromURL : public ZovTaskEvent {
 public:
  using ZovTaskEvent::ZovTaskEvent;
  std::uint32_t GetType() override { return 18; }
  XpResult Execute() override;
};

class ZovTaskEventSendHttpObjectFromURL : public ZovTaskEvent {
 public:
  using ZovTaskEvent::ZovTaskEvent;
  std::uint32_t GetType() override { return 19; }
  XpResult Execute() override;
};
