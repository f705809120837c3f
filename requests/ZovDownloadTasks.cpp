#include "ZovDownloadTasks.h"

#include "IZovApplication.h"
#include "XpPath.h"
#include "ZovCommandExecutor.h"
#include "ZovMemoryStream.h"
#include "ZovSizeCommands.h"
#include "ZovStreamAdapters.h"
#include "ZovTaskBufferUtility.h"
#include "ZovTransferTaskHelpers.h"
#include "ZovUsageCounters.h"

namespace {

constexpr std::uint32_t OPERATION_CODE_SEND_HTTP_OBJECT_FROM_URL = 0x9520;
constexpr std::uint32_t OPERATION_CODE_SEND_HTTP_OBJECT_PROP_FROM_URL = 0x9529;
constexpr std::int32_t kUsageSystemUpdateDownloads = 39;
constexpr XpResult kOffsetPastEnd = 0x8A02;

std::function<void(XpWebClientHttp&)>& ClientSetup() {
  static std::function<void(XpWebClientHttp&)> setup;
  return setup;
}

XpResult RunCommand(IZofKeepAliveCallback* keepAlive, const ZovCommandPtr& command) {
  IZovApplication* application = ZovGetApplication();
  if (application == nullptr) return ZOV_E_EXECUTOR_NOT_RUNNING;
  return application->GetCommandExecutor().ExecuteAndWait(keepAlive, command);
}

// Opens the client and reads a length the console can take.
XpResult OpenForLength(XpWebClient* client, std::int64_t* length) {
  if (client == nullptr) return XP_E_INVALIDARG;
  if (!client->IsSchemeSupported()) return XP_E_WEB_CANNOT_OPEN;
  XpResult result = client->Open();
  if (result == XP_S_WEB_CANCELLED) return XP_E_ABORT;
  if (result != XP_S_OK) return result;
  result = client->GetContentLength(*length);
  if (result != XP_S_OK) return result;
  const auto largest = static_cast<std::int64_t>(client->GetMaxReadSize());
  if (*length <= 0 || *length > largest || *length > ZOV_MAX_DOWNLOAD_SIZE) return XP_E_WEB_NO_LENGTH;
  return XP_S_OK;
}

// The download as the data phase's body. Delivers exactly the announced length: a body that
// ends early is a failure (never a short object reported as complete), and bytes past the
// length are never read.
class ZovWebClientStreamReader : public IZovStreamReader {
 public:
  explicit ZovWebClientStreamReader(XpWebClient& client) : client_(client) {
    std::int64_t length = 0;
    std::int64_t position = 0;
    if (client_.GetContentLength(length) == XP_S_OK && client_.GetPosition(position) == XP_S_OK && position <= length) {
      remaining_ = static_cast<std::uint64_t>(length - position);
      known_ = true;
    }
  }
  std::uint64_t GetSize() override { return known_ ? remaining_ : ZOV_STREAM_SIZE_UNKNOWN; }
  XpResult Read(void* buffer, std::uint32_t count, std::uint32_t* countRead) override {
    if (countRead == nullptr) return XP_E_INVALIDARG;
    *countRead = 0;
    if (!known_) return XP_E_WEB_NOT_OPEN;
    const std::uint64_t wanted = count < remaining_ ? count : remaining_;
    if (wanted == 0) return XP_S_OK;
    std::uint64_t got = 0;
    const XpResult result = client_.Read(buffer, wanted, &got);
    if (result != XP_S_OK) return result;
    if (got == 0) return XP_E_WEB_READ;
    remaining_ -= got;
    *countRead = static_cast<std::uint32_t>(got);
    return XP_S_OK;
  }

 private:
  XpWebClient& client_;
  std::uint64_t remaining_ = 0;
  bool known_ = false;
};

// The URL's file name: after the last "/", before the last "?".
XpString UrlFileName(const XpString& url) {
  std::u16string text(url.View());
  const std::size_t slash = text.rfind(u'/');
  if (slash != std::u16string::npos) text = text.substr(slash + 1);
  const std::size_t query = text.rfind(u'?');
  if (query != std::u16string::npos) text = text.substr(0, query);
  return XpString(text.c_str());
}

}  // namespace

void ZovSetDownloadClientSetupForTesting(std::function<void(XpWebClientHttp&)> setup) {
  ClientSetup() = std::move(setup);
}

std::shared_ptr<XpWebClient> ZovMakeDownloadClient(const XpString& url) {
  std::shared_ptr<XpWebClient> client = ZovOpenWebClientForUrl(url);
  auto* http = dynamic_cast<XpWebClientHttp*>(client.get());
  if (http != nullptr && ClientSetup()) ClientSetup()(*http);
  return client;
}

XpResult ZovCommandInitHttpClient::Execute(IZovCommandCallback&) {
  XpResult result = OpenForLength(client_.get(), &contentLength_);
  if (result != XP_S_OK) return result;
  if (startOffset_ > 0) {
    if (startOffset_ >= contentLength_) return kOffsetPastEnd;
    result = client_->Seek(startOffset_);
    if (result != XP_S_OK) return result;
  }
  remainingSize_ = contentLength_ - (startOffset_ > 0 ? startOffset_ : 0);
  return XP_S_OK;
}

XpResult ZovCommandInitHttpClient::Run(const std::shared_ptr<XpWebClient>& client, std::int64_t startOffset,
                                       IZofKeepAliveCallback* keepAlive, std::int64_t* remainingSize) {
  XpSharedPtr<ZovCommandInitHttpClient> command(new ZovCommandInitHttpClient(client, startOffset));
  const XpResult result = RunCommand(keepAlive, command);
  if (result == XP_S_OK && remainingSize != nullptr) *remainingSize = command->GetRemainingSize();
  return result;
}

XpResult ZovTaskEventSendHttpObjectPropFromURL::Execute() {
  XpString url;
  std::uint64_t offset = 0;
  XpResult result = ReadUrlRequest(url, offset);
  if (result != XP_S_OK) return result;
  std::shared_ptr<XpWebClient> client = ZovMakeDownloadClient(url);
  XpSharedPtr<ZovCommandGetHttpObjectProp> command(new ZovCommandGetHttpObjectProp(client.get()));
  result = client ? RunCommand(this, command) : XP_E_INVALIDARG;
  if (result != XP_S_OK) {
    SetResponseCode(ZovErrorToResponseCode(result));
    return result;
  }
  const XpString date = XpDateTimeToCompactText(command->GetLastModified());
  if (date.IsEmpty()) {
    SetResponseCode(RESPONSE_CODE_TARQ_FAILED_DOWNLOAD);
    return 0xE200;
  }
  const std::uint32_t textBytes = 2 * static_cast<std::uint32_t>(date.GetLength()) + 2;
  std::vector<std::uint8_t> record(8 + 1 + textBytes);
  ZovTaskBufferUtility buffer(&record, static_cast<std::uint32_t>(record.size()));
  std::uint8_t header[9];
  const auto length = static_cast<std::uint64_t>(command->GetContentLength());
  for (int i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(length >> (8 * i));
  header[8] = static_cast<std::uint8_t>(textBytes);
  std::vector<std::uint8_t> text;
  for (char16_t unit : date.View()) {
    text.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    text.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  text.push_back(0);
  text.push_back(0);
  if (buffer.Write(header, sizeof header) != XP_S_OK ||
      buffer.Write(text.data(), static_cast<std::uint32_t>(text.size())) != XP_S_OK) {
    SetResponseCode(RESPONSE_CODE_GENERAL_ERROR);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  ZovMemStreamReader reader(record);
  return ZovSendTaskData(*this, OPERATION_CODE_SEND_HTTP_OBJECT_PROP_FROM_URL, reader);
}

XpResult ZovTaskEventSendHttpObjectFromURL::Execute() {
  XpString url;
  std::uint64_t offset = 0;
  XpResult result = ReadUrlRequest(url, offset);
  if (result != XP_S_OK) return result;
  if (offset != 0) {
    SetResponseCode(RESPONSE_CODE_PARAMETER_NOT_SUPPORTED);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  std::shared_ptr<XpWebClient> client = ZovMakeDownloadClient(url);
  std::int64_t remaining = 0;
  result = client ? ZovCommandInitHttpClient::Run(client, 0, this, &remaining) : XP_E_INVALIDARG;
  if (result != XP_S_OK) {
    SetResponseCode(ZovErrorToResponseCode(result));
    return result;
  }
  std::vector<std::uint8_t> header(8);
  for (int i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(remaining) >> (8 * i));
  ZovWebClientStreamReader body(*client);
  ZovAppendHeaderStreamReader reader(body, header);
  result = ZovSendTaskData(*this, OPERATION_CODE_SEND_HTTP_OBJECT_FROM_URL, reader);
  client->Close();
  if (result != XP_S_OK) return result;
  IZovRequestHost* host = GetRequestHost();
  const XpString extension = host != nullptr ? host->GetSystemUpdateExtension() : XpString();
  if (!extension.IsEmpty() && XpPathGetExtension(UrlFileName(url)).CompareNoCase(extension.ToStd().c_str()) == 0) {
    ZovIncrementUsageCounter(kUsageSystemUpdateDownloads);
  }
  return XP_S_OK;
}
