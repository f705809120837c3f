/*
 * Runs MTP operations on a console attached by USB, picks the object format for a file to be sent,
 * and passes vendor events on from a background thread. Each command checks the connection and the
 * cancel flag, then goes over engine_ through a ZovWpdExecute helper that is handed the one
 * responseBlock_, from which GetResponseParams copies. The content overrides take the engine's
 * transaction lock and leave the work to ZovMtpDevice. The reader thread starts in the
 * constructor, and MarkDisconnected, which the destructor calls too, closes the engine and ends
 * it.
 */
#include "ZovMtpDeviceWpd.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "XpPath.h"
#include "XpThread.h"

namespace {

// Given as the response code when the callback has cancelled before the command was sent, so no
// console answer exists.
constexpr std::uint32_t kCanceledResponse = 0xA020;
constexpr std::uint16_t kGetPartialObject = 0x101B;
// Both the length asked of the console and the unit of MemorySink's size limit.
constexpr std::uint32_t kPartialObjectBytes = 1024;
constexpr XpResult kPartialObjectFailed = 0xE200;

// The data phase of one operation, kept in memory.
class MemorySink : public IZovStream {
 public:
  bool CanWrite() override { return true; }
  bool CanSeek() override { return true; }
  // Only absolute positions are taken. One past the end is allowed: the next Write grows the data
  // and the gap is filled with zeros.
  XpResult Seek(std::int64_t offset, int origin) override {
    if (origin != 0 || offset < 0) return XP_E_INVALIDARG;
    position_ = static_cast<std::size_t>(offset);
    return XP_S_OK;
  }
  XpResult Close() override { return XP_S_OK; }
  XpResult Finish() override { return XP_S_OK; }
  // Refuses more than 65,536 bytes (64 times 1,024) before memory is taken, so a wrong announced
  // size costs nothing. The position stays where it was.
  XpResult SetSize(std::uint64_t size) override {
    if (size > kPartialObjectBytes * 64) return XP_E_OUTOFMEMORY;
    data.resize(static_cast<std::size_t>(size));
    return XP_S_OK;
  }
  std::uint64_t GetSize() override { return data.size(); }
  // Overwrites in place and grows only as far as needed: with 12 bytes held and the position at
  // 10, writing 4 makes the size 14.
  XpResult Write(const void* bytes, std::uint32_t count) override {
    if (position_ + count > data.size()) data.resize(position_ + count);
    std::memcpy(data.data() + position_, bytes, count);
    position_ += count;
    return XP_S_OK;
  }
  std::vector<std::uint8_t> data;

 private:
  std::size_t position_ = 0;
};

// A codec without a case still gets a format, 0x3000, so the lookup in ZovWpdObjectFormatOf
// succeeds for it. PhotoFormat does the same.
std::uint32_t MusicFormat(std::int32_t codec) {
  switch (codec) {
    case 12: return 0x3009;
    case 13: return 0xB903;
    case 15: return 0x3008;
    default: return 0x3000;
  }
}

std::uint32_t PhotoFormat(std::int32_t codec) {
  switch (codec) {
    case 2:
    case 3: return 0xB982;
    case 17:
    case 27: return 0x3801;
    case 18: return 0x380B;
    case 19: return 0x380D;
    case 20: return 0x3804;
    case 21: return 0x3807;
    default: return 0x3000;
  }
}

}  // namespace

// Both ends belong to the range: 0xC7FF passes, 0xC800 does not.
bool ZovIsVendorEvent(std::uint16_t code) { return code >= 0xC000 && code <= 0xC7FF; }

// Tries three sources in turn, and the first that answers wins: the application folders, the file
// extension, then the database metadata. A file inside the folder of GetQvmFolder is therefore
// 0xB018 whatever its extension. The format is written only on success.
XpResult ZovWpdObjectFormatOf(IZovMtpDeviceServices* services, const XpString& path, std::uint32_t* format) {
  if (path.IsEmpty() || !format) return MTP_E_INVALIDARG;
  if (!services) return MTP_E_FAIL;
  struct Folder {
    XpString path;
    std::uint32_t format;
  } const folders[] = {{services->GetAppFolder(), 0xB014},
                       {services->GetQgameFolder(), 0xB007},
                       {services->GetQsavedataFolder(), 0xB00A},
                       {services->GetHvgameFolder(), 0xB015},
                       {services->GetQvmFolder(), 0xB018}};
  // All five folders must be set before one is compared. A single empty one fails the call, even
  // for a path that lies inside another.
  for (const Folder& folder : folders) {
    if (folder.path.IsEmpty()) return MTP_E_FAIL;
  }
  for (const Folder& folder : folders) {
    if (XpComparePaths(folder.path, path) == XP_PATH_CONTAINS) {
      *format = folder.format;
      return XP_S_OK;
    }
  }
  // Asked before the database, so a file with a known extension needs no element there.
  if (ZovFormatByExtension(path, format)) return XP_S_OK;
  IZovMtpDeviceServices::FormatMetadata metadata;
  bool found = false;
  // A failed query and a missing element end alike; only a found element has a kind to go by.
  if (services->GetMetadataByPath(path, &metadata, &found) || !found) return MTP_E_FAIL;
  switch (metadata.kind) {
    case 0x100: *format = MusicFormat(metadata.audioCodec); break;
    case 0x200: *format = PhotoFormat(metadata.photoCodec); break;
    // The .mnv extension decides before the codec does. Otherwise codecs 2 and 3 give 0xB982, and
    // the rest fall back to 0x3000.
    case 0x400:
      if (ZovHasExtension(path, u".mnv")) *format = 0xB411;
      else *format = metadata.videoCodec == 2 || metadata.videoCodec == 3 ? 0xB982 : 0x3000;
      break;
    case 6: *format = 0xBA11; break;
    default: *format = 0x3000; break;
  }
  return XP_S_OK;
}

ZovMtpDeviceWpd::ZovMtpDeviceWpd(const XpString& deviceId, XpSharedPtr<MtpUsbDeviceImpl> engine,
                                 IZovMtpDeviceServices* services, ZovMtpEventObserverList* observers)
    : ZovMtpDevice(deviceId, services), engine_(std::move(engine)), observers_(observers) {
  if (observers_) {
    // The handler captures the observer list and not this device, so a reset told while the device
    // is going away does not touch it. The list has to outlive the engine.
    engine_->SetResetHandler([observers = observers_] { observers->NotifyDeviceReset(); });
  }
  // Started last, because ReadEvents uses engine_, observers_ and stopReader_ at once. It runs
  // without observers too; events are then read and dropped.
  reader_ = std::thread([this] { ReadEvents(); });
}

ZovMtpDeviceWpd::~ZovMtpDeviceWpd() { MarkDisconnected(); }

// One container is reused for every read, while the parameters are copied to a new vector for each
// event passed on.
void ZovMtpDeviceWpd::ReadEvents() {
  XpSetCurrentThreadName("usb-events");
  MtpUsbContainer event(MTP_CONTAINER_EVENT);
  while (!stopReader_) {
    const XpResult result = engine_->ReadEvent(event);
    // No event, a malformed packet or an oversized one costs only that read. Any other error ends
    // the thread for good; connected_ is not changed here.
    if (result == MTPUSB_E_NO_EVENT || result == MTP_E_BAD_PACKET || result == MTP_E_TOO_LARGE) continue;
    if (result) break;
    if (!observers_ || !ZovIsVendorEvent(event.GetCode())) continue;
    std::vector<std::uint32_t> params;
    for (std::uint32_t i = 0; i < event.GetParamCount(); ++i) {
      std::uint32_t value = 0;
      event.GetParam(i, &value);
      params.push_back(value);
    }
    observers_->DispatchMtpEvent(event.GetCode(), params);
  }
}

// May be called again: the reader is then no longer joinable and only the engine's Close is
// repeated. Both flags are set before Close, so a reader woken by it finds stopReader_ set and new
// operations are refused. The lock is held through the join, so a second caller returns only after
// the first has finished.
void ZovMtpDeviceWpd::MarkDisconnected() {
  XpSingleLock lock(objectLock_);
  connected_ = false;
  stopReader_ = true;
  // Close first: it ends the running transfer and the reader's wait.
  engine_->Close();
  // An observer may call this from the reader thread, which cannot join itself; the loop then ends
  // on stopReader_ once the observer returns.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

bool ZovMtpDeviceWpd::IsConnected() { return connected_.load(); }

// Empty after a disconnect, although engine_ itself is kept for as long as this object lives.
XpSharedPtr<MtpAbstractDevice> ZovMtpDeviceWpd::CurrentEngine() {
  if (!connected_) return XpSharedPtr<MtpAbstractDevice>();
  return XpSharedPtr<MtpAbstractDevice>(engine_);
}

XpResult ZovMtpDeviceWpd::ChooseObjectFormat(const XpString& path, std::uint32_t* format) {
  return ZovWpdObjectFormatOf(Services(), path, format);
}

// The connection is tested first, so a cancelled call on a lost console returns
// MTP_E_NOT_CONNECTED. The response code is written only for a cancel; without a connection the
// caller's value stays.
XpResult ZovMtpDeviceWpd::CheckBeforeOperation(std::uint32_t* responseCode, IZovMtpCommandCallback* callback) {
  if (!IsConnected()) return MTP_E_NOT_CONNECTED;
  if (callback && callback->IsAborted()) {
    if (responseCode) *responseCode = kCanceledResponse;
    return MTP_E_ABORTED;
  }
  return XP_S_OK;
}

XpResult ZovMtpDeviceWpd::ExecuteDataOut(std::uint32_t code, const std::vector<std::uint32_t>& params,
                                         IZovStreamReader* source, std::uint32_t* responseCode,
                                         IZovMtpCommandCallback* callback) {
  if (XpResult r = CheckBeforeOperation(responseCode, callback)) return r;
  // Stays undefined if the transfer fails before a response is stored, so the caller never gets a
  // leftover code.
  std::uint32_t response = MTP_RESPONSE_UNDEFINED;
  const XpResult result =
      ZovWpdExecuteWithDataToWrite(*engine_, &responseBlock_, code, params, source, &response, callback, Services());
  if (responseCode) *responseCode = response;
  return result;
}

// There is no data phase, so the callback is asked only before the command and is not handed to
// the helper.
XpResult ZovMtpDeviceWpd::Execute(std::uint32_t code, const std::vector<std::uint32_t>& params,
                                  std::uint32_t* responseCode, IZovMtpCommandCallback* callback) {
  if (XpResult r = CheckBeforeOperation(responseCode, callback)) return r;
  std::uint32_t response = MTP_RESPONSE_UNDEFINED;
  const XpResult result = ZovWpdExecuteWithoutData(*engine_, &responseBlock_, code, params, &response, Services());
  if (responseCode) *responseCode = response;
  return result;
}

XpResult ZovMtpDeviceWpd::ExecuteDataIn(std::uint32_t code, const std::vector<std::uint32_t>& params, IZovStream* sink,
                                        std::uint32_t* responseCode, IZovMtpCommandCallback* callback) {
  if (XpResult r = CheckBeforeOperation(responseCode, callback)) return r;
  std::uint32_t response = MTP_RESPONSE_UNDEFINED;
  const XpResult result =
      ZovWpdExecuteWithDataToRead(*engine_, &responseBlock_, code, params, sink, &response, callback, Services());
  if (responseCode) *responseCode = response;
  return result;
}

// Copies the block shared by all commands of this device, so the parameters must be fetched before
// the next operation. A count of 0 gives an empty list.
XpResult ZovMtpDeviceWpd::GetResponseParams(std::vector<std::uint32_t>* params) {
  if (!params) return MTP_E_INVALIDARG;
  params->assign(responseBlock_.params, responseBlock_.params + responseBlock_.count);
  return XP_S_OK;
}

XpResult ZovMtpDeviceWpd::ReceiveObjectToFile(std::uint32_t handle, const XpString& path,
                                              IZovMtpCommandCallback* callback, std::uint64_t expectedSize) {
  // Held for the whole object: others that take this lock wait until the file is done. The base
  // method is named explicitly, since a plain call would come back to this override.
  std::lock_guard<std::mutex> lock(engine_->TransactionLock());
  return ZovMtpDevice::ReceiveObjectToFile(handle, path, callback, expectedSize);
}

// Reads into local copies and hands them out only on success, so a failure halfway leaves all the
// caller's values alone. The name and folder flag start from the caller's values and keep them if
// the console gives none; the size starts at 0.
XpResult ZovMtpDeviceWpd::GetObjectProperties(std::uint32_t handle, XpString* name, std::uint64_t* size,
                                              XpDateTime* created, XpDateTime* modified, bool* isFolder) {
  XpString readName = name ? *name : XpString();
  std::uint64_t readSize = 0;
  XpDateTime readCreated;
  XpDateTime readModified;
  bool readFolder = isFolder ? *isFolder : false;
  XpResult result;
  {
    std::lock_guard<std::mutex> lock(engine_->TransactionLock());
    result = ZovMtpDevice::GetObjectProperties(handle, name ? &readName : nullptr, size ? &readSize : nullptr,
                                               created ? &readCreated : nullptr, modified ? &readModified : nullptr,
                                               isFolder ? &readFolder : nullptr);
  }
  if (result == MTP_E_NOT_CONNECTED) return result;
  // Only a lost connection keeps its own code; other failures are folded into one.
  if (result != XP_S_OK) return MTP_E_FAIL;
  if (name) *name = readName;
  if (size) *size = readSize;
  // A date the console gives in no readable form leaves the caller's as it was.
  if (created && readCreated.IsValid()) *created = readCreated;
  if (modified && readModified.IsValid()) *modified = readModified;
  if (isFolder) *isFolder = readFolder;
  return XP_S_OK;
}

XpResult ZovMtpDeviceWpd::SendObjectFromFile(std::uint32_t objectHandle, std::uint32_t parentHandle,
                                             std::uint32_t* newHandle, IZovMtpCommandCallback* callback,
                                             std::uint64_t* fileSize) {
  if (!IsConnected()) return MTP_E_NOT_CONNECTED;
  if (callback && callback->IsAborted()) return MTP_E_ABORTED;
  // Refuses by the database element's type before anything is sent. If the lookup fails or finds
  // no element, the send goes ahead.
  if (IZovMtpDeviceServices* services = Services()) {
    IZovMtpDeviceServices::Element element;
    bool found = false;
    if (services->GetElementByHandle(objectHandle, &element, &found) == XP_S_OK && found &&
        (element.objectType == 0 || element.objectType == 1)) {
      return MTP_E_INVALIDARG;
    }
  }
  std::lock_guard<std::mutex> lock(engine_->TransactionLock());
  return ZovMtpDevice::SendObjectFromFile(objectHandle, parentHandle, newHandle, callback, fileSize);
}

XpResult ZovMtpDeviceWpd::SendObjectInfo(std::uint32_t objectHandle, std::uint32_t parentHandle,
                                         std::uint32_t* newHandle) {
  std::lock_guard<std::mutex> lock(engine_->TransactionLock());
  return ZovMtpDevice::SendObjectInfo(objectHandle, parentHandle, newHandle);
}

XpResult ZovMtpDeviceWpd::GetObjectHandles(std::uint32_t parentHandle, std::vector<std::uint32_t>* handles) {
  std::lock_guard<std::mutex> lock(engine_->TransactionLock());
  return ZovMtpDevice::GetObjectHandles(parentHandle, handles);
}

// Asks for 1,024 bytes from offset 0 into a MemorySink, whatever the buffer's size, and copies
// what fits.
XpResult ZovMtpDeviceWpd::ReceivePartialObjectToMemory(std::uint32_t handle, void* buffer, std::uint32_t bufferSize,
                                                       IZovMtpCommandCallback* callback) {
  if (!buffer || bufferSize == 0) return XP_E_INVALIDARG;
  if (!IsConnected()) return MTP_E_NOT_CONNECTED;
  if (callback && callback->IsAborted()) return MTP_E_ABORTED;
  MemorySink sink;
  std::uint32_t response = MTP_RESPONSE_UNDEFINED;
  const XpResult result =
      ZovWpdExecuteWithDataToRead(*engine_, &responseBlock_, kGetPartialObject, {handle, 0, kPartialObjectBytes}, &sink,
                                  &response, callback, Services());
  // A cancel wins over every other outcome, even a transfer that ended well, so it is tested
  // first.
  if (result == MTP_E_ABORTED || (callback && callback->IsAborted())) return MTP_E_ABORTED;
  if (result == XP_E_OUTOFMEMORY) return result;
  if (result != XP_S_OK || response != 0x2001 || sink.data.empty()) return kPartialObjectFailed;
  // With 300 bytes received and a buffer of 4,096, 300 are copied and the rest of the buffer is
  // left as it was; the count is not reported.
  std::memcpy(buffer, sink.data.data(), std::min<std::size_t>(bufferSize, sink.data.size()));
  return XP_S_OK;
}
