/*
 * Runs MTP transactions with a console on the network: raw operations, file transfers, object
 * properties and handle lists. The three Execute variants send their command through
 * SendOperation, then use its transaction id to wait for the response, while the object methods
 * rely on the engine's ready-made calls. The engine is looked up again between steps, so a console
 * that leaves midway is noticed at the next lookup. A view made by BoundToLink sees an engine on
 * another link as gone. Small stream adapters join the callers' streams and files to the engine,
 * and local file errors pass through VolumeGoneOr.
 */
#include "ZovMtpDevice.h"

#include <sys/uio.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "MtpIpDeviceImpl.h"
#include "MtpManager.h"
#include "XpFile.h"
#include "XpPath.h"

namespace {

constexpr std::uint32_t kStorageId = 0x10001;
constexpr std::uint16_t kCanceledResponse = 0xA020;

// Converts to UTC before formatting and pads each part with zeros, so 07:05:09 UTC ends as
// T070509Z. An invalid time gives an empty text.
XpString UtcDateText(const XpDateTime& local) {
  const XpDateTime utc = XpDateTime::LocalToUtc(local);
  XpString text;
  if (!utc.IsValid()) return text;
  text.Format(u"%04d%02d%02dT%02d%02d%02d", utc.GetYear(), utc.GetMonth(), utc.GetDay(), utc.GetHour(), utc.GetMinute(),
              utc.GetSecond());
  text.Append(u"Z");
  return text;
}

// Fills a command container but sends nothing. The code is cut to 16 bits, and the caller must
// have held the parameter count to MTP_MAX_PARAMS, since AddParam's result is not looked at here.
XpResult BuildCommand(MtpAbstractDevice& device, std::uint32_t code, const std::vector<std::uint32_t>& params,
                      bool dataOut, XpSharedPtr<MtpContainer>* command) {
  if (XpResult r = device.NewContainer(command, MTP_CONTAINER_COMMAND)) return r;
  (*command)->SetCode(static_cast<std::uint16_t>(code));
  (*command)->SetDataOutPhase(dataOut);
  for (std::uint32_t value : params) (*command)->AddParam(value);
  return XP_S_OK;
}

}  // namespace

std::int64_t StreamReader::GetSize() { return static_cast<std::int64_t>(reader_->GetSize()); }

// The reader underneath takes a 32-bit count, so a larger request is cut to 4294967295 bytes and
// becomes a short read. Callers must go by countRead, which is filled in even when the read fails.
XpResult StreamReader::Read(void* buffer, std::uint64_t count, std::uint64_t* countRead) {
  if (count > std::numeric_limits<std::uint32_t>::max()) count = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t got = 0;
  const XpResult result = reader_->Read(buffer, static_cast<std::uint32_t>(count), &got);
  if (countRead) *countRead = got;
  return result;
}

std::int64_t StreamWriter::GetSize() { return static_cast<std::int64_t>(sink_->GetSize()); }

// Unlike Read, an oversized count is refused, because a write here is all or nothing. Each write
// first seeks to the adapter's own position, so it does not matter where the sink stood before.
// The position moves on only after success, and countWritten is left untouched on failure.
XpResult StreamWriter::Write(const void* buffer, std::uint64_t count, std::uint64_t* countWritten) {
  if (count > std::numeric_limits<std::uint32_t>::max()) return XP_E_INVALIDARG;
  if (XpResult r = sink_->Seek(position_, XP_SEEK_BEGIN)) return r;
  if (XpResult r = sink_->Write(buffer, static_cast<std::uint32_t>(count))) return r;
  position_ += static_cast<std::int64_t>(count);
  if (countWritten) *countWritten = count;
  return XP_S_OK;
}

ZovMtpDevice::ZovMtpDevice(const XpString& deviceId, IZovMtpDeviceServices* services, std::uint64_t link)
    : deviceId_(deviceId), link_(link), services_(services) {}

// Looks the device up by id on each call and keeps no reference of its own. For a bound view, a
// network engine whose link number differs from link_ is reported as no engine, so a request begun
// on one link does not carry on over its successor. An unbound device takes whatever engine is
// current.
XpSharedPtr<MtpAbstractDevice> ZovMtpDevice::CurrentEngine() {
  XpSharedPtr<MtpAbstractDevice> engine = MtpManagerGetCurrentDevice(deviceId_);
  const auto* ip = dynamic_cast<const MtpIpDeviceImpl*>(engine.Get());
  if (bound_ && ip && ip->GetLinkNumber() != link_.load()) return XpSharedPtr<MtpAbstractDevice>();
  return engine;
}

// Link 0 is refused because the methods below pass 0 to MtpIpLinkBinding to mean unbound. The view
// has its own link_, so a later FollowLink on this object does not move it, and it borrows the
// same services pointer, which must outlive it.
XpSharedPtr<IZovMtpDevice> ZovMtpDevice::BoundToLink(std::uint64_t link) {
  if (GetConnectionKind() != 1 || link == 0) return XpSharedPtr<IZovMtpDevice>();
  auto* view = new ZovMtpDevice(deviceId_, services_, link);
  view->bound_ = true;
  return XpSharedPtr<IZovMtpDevice>(view);
}

XpResult ZovMtpDevice::ChooseObjectFormat(const XpString& path, std::uint32_t* format) {
  return ZovChooseObjectFormat(services_, path, format);
}

// The answer holds only for the moment of the call. Methods that check it still test the engine
// they fetch afterwards.
bool ZovMtpDevice::IsConnected() {
  XpSingleLock lock(deviceLock_);
  return static_cast<bool>(CurrentEngine());
}

// commandFailed becomes true only when the engine's SendCommand itself fails. Earlier refusals
// leave it false, which lets the data variants report MTP_E_SEND_COMMAND for a failed send and
// pass on the other errors unchanged. The transaction id is written only once SendCommand has been
// tried.
XpResult ZovMtpDevice::SendOperation(std::uint32_t code, const std::vector<std::uint32_t>& params, bool dataOut,
                                     std::uint32_t* responseCode, IZovMtpCommandCallback* callback,
                                     std::uint32_t* transactionId, bool* commandFailed) {
  *commandFailed = false;
  if (!IsConnected()) return MTP_E_NOT_CONNECTED;
  // More parameters than a container holds is the caller's mistake: nothing goes out.
  if (params.size() > MTP_MAX_PARAMS) return MTP_E_INVALIDARG;
  // An abort seen here stops the operation before a command goes out; the caller gets the canceled
  // response code together with MTP_E_ABORTED.
  if (callback && callback->IsAborted()) {
    *responseCode = kCanceledResponse;
    return MTP_E_ABORTED;
  }
  *responseCode = MTP_RESPONSE_UNDEFINED;
  // The console may have gone since the IsConnected check, so the engine is fetched and tested
  // again.
  XpSharedPtr<MtpAbstractDevice> device = CurrentEngine();
  if (!device) return MTP_E_NOT_CONNECTED;
  XpSharedPtr<MtpContainer> command;
  if (XpResult r = BuildCommand(*device, code, params, dataOut, &command)) return r;
  const XpResult result = device->SendCommand(*command);
  *transactionId = command->GetTransactionId();
  *commandFailed = result != XP_S_OK;
  return result;
}

XpResult ZovMtpDevice::ExecuteDataOut(std::uint32_t code, const std::vector<std::uint32_t>& params,
                                      IZovStreamReader* source, std::uint32_t* responseCode,
                                      IZovMtpCommandCallback* callback) {
  // Declared first so that it lasts until the method returns, covering the command, the data and
  // the response. An unbound device passes 0.
  const MtpIpLinkBinding binding(bound_ ? link_.load() : 0);
  std::uint32_t response = MTP_RESPONSE_UNDEFINED;
  std::uint32_t transactionId = 0;
  bool commandFailed = false;
  XpResult result = SendOperation(code, params, true, &response, callback, &transactionId, &commandFailed);
  // Replaces the engine's own error, so callers can tell a command that failed to go out from a
  // failed data phase.
  if (commandFailed) result = MTP_E_SEND_COMMAND;
  if (result == XP_S_OK) {
    MtpFuncCallback funcCallback(callback, services_);
    XpSharedPtr<MtpAbstractDevice> device = CurrentEngine();
    if (!device) {
      result = MTP_E_NOT_CONNECTED;
    } else {
      StreamReader reader(source);
      const XpResult sent =
          source ? device->SendData(static_cast<std::uint16_t>(code), transactionId, &reader, &funcCallback)
                 : MTP_E_INVALIDARG;
      // The command is already out, so the response is awaited even when sending the data failed;
      // the send error still wins as the result. If the data went out and the console answered
      // with an error, the result is XP_S_OK and only responseCode tells of the refusal, so
      // callers must check both.
      const XpResult waited = device->WaitResponse(transactionId);
      if (waited == XP_S_OK && sent == XP_S_OK) {
        response = MTP_RESPONSE_OK;
      } else if (waited == MTP_E_RESPONSE && sent == XP_S_OK) {
        response = device->GetLastResponse()->GetCode();
      }
      // Data that went out but never got a response (link lost, time-out) is a failure.
      result = sent ? sent : (waited == MTP_E_RESPONSE ? XP_S_OK : waited);
    }
  }
  if (responseCode) *responseCode = response;
  return result;
}

// Unlike ExecuteDataOut, a refusal by the console stays in the result as MTP_E_RESPONSE, with its
// code in responseCode, and a failed send returns the engine's own error. Whenever no response
// arrived for the command, responseCode holds MTP_RESPONSE_UNDEFINED, except after an early abort.
XpResult ZovMtpDevice::Execute(std::uint32_t code, const std::vector<std::uint32_t>& params,
                               std::uint32_t* responseCode, IZovMtpCommandCallback* callback) {
  const MtpIpLinkBinding binding(bound_ ? link_.load() : 0);
  std::uint32_t response = MTP_RESPONSE_UNDEFINED;
  std::uint32_t transactionId = 0;
  bool commandFailed = false;
  XpResult result = SendOperation(code, params, false, &response, callback, &transactionId, &commandFailed);
  if (result == XP_S_OK) {
    XpSharedPtr<MtpAbstractDevice> device = CurrentEngine();
    result = device ? device->WaitResponse(transactionId) : MTP_E_NOT_CONNECTED;
    if (result == XP_S_OK) {
      response = MTP_RESPONSE_OK;
    } else if (result == MTP_E_RESPONSE) {
      response = device->GetLastResponse()->GetCode();
    }
  }
  if (responseCode) *responseCode = response;
  return result;
}

XpResult ZovMtpDevice::ExecuteDataIn(std::uint32_t code, const std::vector<std::uint32_t>& params, IZovStream* sink,
                                     std::uint32_t* responseCode, IZovMtpCommandCallback* callback) {
  const MtpIpLinkBinding binding(bound_ ? link_.load() : 0);
  std::uint32_t response = MTP_RESPONSE_UNDEFINED;
  std::uint32_t transactionId = 0;
  bool commandFailed = false;
  XpResult result = SendOperation(code, params, false, &response, callback, &transactionId, &commandFailed);
  if (commandFailed) result = MTP_E_SEND_COMMAND;
  if (result == XP_S_OK) {
    MtpFuncCallback funcCallback(callback, services_);
    XpSharedPtr<MtpAbstractDevice> device = CurrentEngine();
    if (!device) {
      result = MTP_E_NOT_CONNECTED;
    } else {
      StreamWriter writer(sink);
      // ReceiveData can itself end with MTP_E_RESPONSE. WaitResponse is then skipped and the code
      // is read from the last response, since waiting again would be for a response already taken.
      result =
          sink ? device->ReceiveData(static_cast<std::uint16_t>(code), &writer, &funcCallback, 0) : MTP_E_INVALIDARG;
      if (result == XP_S_OK) {
        result = device->WaitResponse(transactionId);
        if (result == XP_S_OK) response = MTP_RESPONSE_OK;
      }
      // An error response (with or without a data phase) keeps the console's code, as Execute does.
      if (result == MTP_E_RESPONSE) response = device->GetLastResponse()->GetCode();
    }
  }
  if (responseCode) *responseCode = response;
  return result;
}

// Reads the engine's last response, so it must be called after the operation it concerns and
// before another one replaces that response. The list is cleared only once a response container is
// found; on an error it keeps its old content.
XpResult ZovMtpDevice::GetResponseParams(std::vector<std::uint32_t>* params) {
  if (!params) return MTP_E_INVALIDARG;
  XpSharedPtr<MtpAbstractDevice> device = CurrentEngine();
  if (!device) return MTP_E_NO_DEVICE;
  XpSharedPtr<MtpContainer> response = device->GetLastResponse();
  if (!response || response->GetType() != MTP_CONTAINER_RESPONSE) return MTP_E_FAIL;
  params->clear();
  for (std::uint32_t i = 0; i < response->GetParamCount(); ++i) {
    std::uint32_t value = 0;
    response->GetParam(i, &value);
    params->push_back(value);
  }
  return XP_S_OK;
}

// Asks about the volume only after a failure. If the volume holding the path is gone,
// XP_E_UNREACHABLE replaces whatever error came first, even a lost connection. Success, an empty
// path or absent services leave the result as it is.
XpResult ZovMtpDevice::VolumeGoneOr(const XpString& path, XpResult result) {
  if (result && !path.IsEmpty() && services_ && !services_->IsVolumeAvailable(path)) return XP_E_UNREACHABLE;
  return result;
}

namespace {

// Gathers the data phase's packets into large writes: a file written a packet at a time costs a
// system call per packet. Many pieces at once (a transport holding many packets) go out with one
// vectored write, without a copy. The writes stay on the thread that reads the socket: with a
// second thread, three threads (the console's, the reader, the writer) share two processors on
// a busy machine, and a writer kept waiting stops the reader; inline measured faster. Flush
// writes what is held: every byte received reaches the file, and nothing is written after a
// failure.
class GatheringFileSink : public IXpStream, public IMtpPieceSink {
 public:
  // Borrows the file, which must stay open until the last Flush. The full block is reserved at
  // once, so gathering never reallocates it. There is no flush on destruction: the owner must call
  // Flush.
  explicit GatheringFileSink(XpFile& file) : file_(file) { block_.reserve(kGather); }
  // No limit of its own: the file takes what the console sends.
  std::int64_t GetSize() override { return std::numeric_limits<std::int64_t>::max(); }
  // Copies into the block and flushes each time it fills. A write of 1,500,000 bytes into an empty
  // block sends 1,044,480 to the file and holds 455,520. Success therefore means the bytes were
  // taken, not that they are in the file, and a write error may surface only in a later call.
  XpResult Write(const void* buffer, std::uint64_t count, std::uint64_t* countWritten) override {
    if (countWritten) *countWritten = 0;
    if (!buffer) return XP_E_INVALIDARG;
    // The first failure sticks, so later data cannot land after a gap in the file.
    if (failed_ != XP_S_OK) return failed_;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    for (std::uint64_t done = 0; done < count;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, kGather - block_.size()));
      block_.insert(block_.end(), bytes + done, bytes + done + n);
      done += n;
      if (block_.size() == kGather) {
        if (XpResult r = Flush()) return r;
      }
    }
    position_ += static_cast<std::int64_t>(count);
    if (countWritten) *countWritten = count;
    return XP_S_OK;
  }
  // The total decides the path: three pieces of 64 KiB are copied into the block, while four reach
  // 256 KiB and go straight to the file.
  XpResult WritePieces(const iovec* pieces, std::size_t count) override {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += pieces[i].iov_len;
    // A few small pieces are gathered: many small writes cost more than the copy.
    if (total < kWholeWrite) {
      for (std::size_t i = 0; i < count; ++i) {
        if (XpResult r = Write(pieces[i].iov_base, pieces[i].iov_len, nullptr)) return r;
      }
      return failed_;
    }
    // Held bytes came earlier in the stream and must reach the file before these pieces. An
    // earlier failure also comes back from here and stops the write.
    if (XpResult r = Flush()) return r;
    failed_ = file_.WritePieces(pieces, count, nullptr);
    if (failed_ == XP_S_OK) position_ += static_cast<std::int64_t>(total);
    return failed_;
  }
  // Loops because the file may take only part of the block at a time. With nothing held it just
  // returns the state so far.
  XpResult Flush() {
    std::size_t done = 0;
    while (done < block_.size() && failed_ == XP_S_OK) {
      std::uint64_t written = 0;
      failed_ = file_.Write(block_.data() + done, block_.size() - done, &written);
      // A write that succeeds with zero bytes would otherwise keep this loop running forever.
      if (failed_ == XP_S_OK && written == 0) failed_ = XP_E_FAIL;
      done += static_cast<std::size_t>(written);
    }
    // Emptied after a failure too: what is left could not be written anyway, and Write needs room
    // in the block to make progress.
    block_.clear();
    return failed_;
  }

 private:
  // A page short of 1 MiB: whole 1 MiB writes at 1 MiB offsets make the page cache take 1 MiB
  // folios, which on the test machine were three times slower to fill in many runs.
  static constexpr std::size_t kGather = (1 << 20) - 4096;
  // Pieces of at least this much in all are written where they lie.
  static constexpr std::size_t kWholeWrite = 256 << 10;

  XpFile& file_;
  std::vector<std::uint8_t> block_;
  XpResult failed_ = XP_S_OK;
};

}  // namespace

// Opens the file before the transfer starts, so a path that cannot be written costs no
// transaction. When the transfer fails, the file is left with what arrived; nothing here removes
// it.
XpResult ZovMtpDevice::ReceiveObjectToFile(std::uint32_t handle, const XpString& path, IZovMtpCommandCallback* callback,
                                           std::uint64_t expectedSize) {
  const MtpIpLinkBinding binding(bound_ ? link_.load() : 0);
  if (!IsConnected()) return MTP_E_NOT_CONNECTED;
  if (callback && callback->IsAborted()) return MTP_E_ABORTED;
  XpFile file(path);
  if (XpResult r = file.Open(XP_FILE_WRITE, 0)) return VolumeGoneOr(path, r);
  MtpFuncCallback funcCallback(callback, services_);
  XpSharedPtr<MtpAbstractDevice> device = CurrentEngine();
  GatheringFileSink sink(file);
  XpResult result = device ? device->GetObject(&sink, handle, &funcCallback, expectedSize) : MTP_E_NOT_CONNECTED;
  // Flushed even after a failed transfer, and before Close, as the sink still holds the tail. The
  // first error wins: transfer, then flush, then close.
  const XpResult flushed = sink.Flush();
  if (result == XP_S_OK) result = flushed;
  // An error on closing also counts, so a file that did not close properly is not reported as
  // received.
  const XpResult closed = file.Close();
  if (result == XP_S_OK) result = closed;
  return VolumeGoneOr(path, result);
}

// Each non-null output costs a transaction of its own, so callers should pass null for what they
// do not need. A refused property still ends in XP_S_OK, so outputs should hold sensible defaults
// beforehand. Any other error stops the loop, with earlier outputs already written.
XpResult ZovMtpDevice::GetObjectProperties(std::uint32_t handle, XpString* name, std::uint64_t* size,
                                           XpDateTime* created, XpDateTime* modified, bool* isFolder) {
  const MtpIpLinkBinding binding(bound_ ? link_.load() : 0);
  if (!IsConnected()) return MTP_E_NOT_CONNECTED;
  struct Wanted {
    bool wanted;
    std::uint32_t property;
  } const properties[] = {{name != nullptr, 0xDC07},
                          {size != nullptr, 0xDC04},
                          {created != nullptr, 0xDC08},
                          {modified != nullptr, 0xDC09},
                          {isFolder != nullptr, 0xDC02}};
  for (const Wanted& item : properties) {
    if (!item.wanted) continue;
    XpSharedPtr<MtpAbstractDevice> device = CurrentEngine();
    if (!device) return MTP_E_NOT_CONNECTED;
    MtpObjectPropValue value;
    const XpResult result = device->GetObjectPropValue(handle, item.property, &value);
    // A property the console refuses leaves its output as it was.
    if (result == MTP_E_RESPONSE) continue;
    if (result) return result;
    // Names and times arrive as text, size and format as integers. An object counts as a folder
    // when its format is 0x3001, the value SendObjectInfo announces for one.
    switch (item.property) {
      case 0xDC07: *name = value.textValue; break;
      case 0xDC04: *size = value.integerValue; break;
      case 0xDC08: *created = XpDateTime(value.textValue); break;
      case 0xDC09: *modified = XpDateTime(value.textValue); break;
      case 0xDC02: *isFolder = value.integerValue == 0x3001; break;
      default: break;
    }
  }
  return XP_S_OK;
}

// Separates two refusals: 0xE103 for a handle that is unknown or belongs to a view, 0xE105 for an
// object without a path. Only the top byte of the type is compared, so 0x40000012 is a view and
// 0x41000012 is not.
XpResult ZovMtpDevice::GetObjectPath(std::uint32_t objectHandle, XpString* path) {
  if (!services_) return MTP_E_FAIL;
  IZovMtpDeviceServices::Element element;
  bool found = false;
  if (XpResult r = services_->GetElementByHandle(objectHandle, &element, &found)) return r;
  // Views (0x40xxxxxx) stand for no file.
  if (!found || (element.objectType & 0xFF000000u) == 0x40000000u) return 0xE103;
  if (element.path.IsEmpty()) return 0xE105;
  *path = element.path;
  return XP_S_OK;
}

// Sends in two transactions, first the object's description and then its bytes. Path, format, size
// and times are all settled beforehand, so a local problem ends the call before the console hears
// of the object.
XpResult ZovMtpDevice::SendObjectFromFile(std::uint32_t objectHandle, std::uint32_t parentHandle,
                                          std::uint32_t* newHandle, IZovMtpCommandCallback* callback,
                                          std::uint64_t* fileSize) {
  const MtpIpLinkBinding binding(bound_ ? link_.load() : 0);
  if (!IsConnected()) return MTP_E_NOT_CONNECTED;
  if (callback && callback->IsAborted()) return MTP_E_ABORTED;
  XpString path;
  if (XpResult r = GetObjectPath(objectHandle, &path)) return r;
  // Stands as the fallback should an override of ChooseObjectFormat succeed without setting a
  // format.
  std::uint32_t format = 0x3000;
  if (XpResult r = ChooseObjectFormat(path, &format)) return VolumeGoneOr(path, r);
  XpFile file(path);
  if (XpResult r = file.Open(XP_FILE_READ, XP_FILE_SHARE_READ)) return VolumeGoneOr(path, r);
  const std::int64_t size = file.GetSize();
  if (fileSize) *fileSize = static_cast<std::uint64_t>(size);
  XpDateTime created;
  XpDateTime lastWrite;
  file.GetTimes(&created, &lastWrite, nullptr);

  MtpObjectInfo info;
  info.storageId = kStorageId;
  info.objectFormat = static_cast<std::uint16_t>(format);
  // The field has 32 bits, so a file of 4 GiB or more is announced as 0xFFFFFFFF: 5,368,709,120
  // bytes do not fit, while fileSize still gives the caller the true size.
  info.compressedSize = size < 0x100000000LL ? static_cast<std::uint32_t>(size) : 0xFFFFFFFFu;
  info.parentObject = parentHandle;
  info.fileName = XpPathGetFileName(path);
  info.captureDate = UtcDateText(created);
  info.modificationDate = UtcDateText(lastWrite);

  XpResult result = XP_S_OK;
  XpSharedPtr<MtpAbstractDevice> device = CurrentEngine();
  // The response to the object info carries the storage, the parent and then the new handle, hence
  // params[2] below. Zeroed first, so a value that was not filled in reads as 0.
  std::uint32_t params[MTP_MAX_PARAMS] = {};
  result = device ? device->SendObjectInfo(kStorageId, parentHandle, info, params) : MTP_E_NOT_CONNECTED;
  if (result == XP_S_OK) {
    XpFileStreamReader reader;
    result = reader.Attach(&file, 0);
    MtpFuncCallback funcCallback(callback, services_);
    if (result == XP_S_OK) {
      // The bytes must follow the object info in the same session with no other operation between,
      // as MTP ties SendObject to the info just before it.
      device = CurrentEngine();
      result = device ? device->SendObject(&reader, &funcCallback) : MTP_E_NOT_CONNECTED;
    }
    // The handle is handed out only after the bytes went through, so a caller never gets one for a
    // half-sent object.
    if (result == XP_S_OK && newHandle) *newHandle = params[2];
  }
  // The reader attached to the file has left scope by now. The close result is dropped, since the
  // file was only read.
  file.Close();
  return VolumeGoneOr(path, result);
}

// Creates a folder on the console: the info alone is enough, and no SendObject follows. Nothing
// here checks that the handle belongs to a folder, so the caller must know. Size and dates keep
// the defaults of MtpObjectInfo.
XpResult ZovMtpDevice::SendObjectInfo(std::uint32_t objectHandle, std::uint32_t parentHandle,
                                      std::uint32_t* newHandle) {
  const MtpIpLinkBinding binding(bound_ ? link_.load() : 0);
  if (!IsConnected()) return MTP_E_NOT_CONNECTED;
  XpString path;
  if (XpResult r = GetObjectPath(objectHandle, &path)) return r;
  MtpObjectInfo info;
  info.storageId = kStorageId;
  info.objectFormat = 0x3001;
  info.associationType = 1;
  info.parentObject = parentHandle;
  info.fileName = XpPathGetFileName(path);
  XpSharedPtr<MtpAbstractDevice> device = CurrentEngine();
  if (!device) return MTP_E_NOT_CONNECTED;
  std::uint32_t params[MTP_MAX_PARAMS] = {};
  const XpResult result = device->SendObjectInfo(kStorageId, parentHandle, info, params);
  if (result == XP_S_OK && newHandle) *newHandle = params[2];
  return result;
}

// Takes no callback, so a listing cannot be aborted through this method.
XpResult ZovMtpDevice::GetObjectHandles(std::uint32_t parentHandle, std::vector<std::uint32_t>* handles) {
  const MtpIpLinkBinding binding(bound_ ? link_.load() : 0);
  if (!IsConnected()) return MTP_E_NOT_CONNECTED;
  XpSharedPtr<MtpAbstractDevice> device = CurrentEngine();
  if (!device) return MTP_E_NOT_CONNECTED;
  return device->GetObjectHandles(kStorageId, 0x3000, parentHandle, handles);
}

// Reads from offset 0, at most bufferSize bytes, straight into the caller's memory. The number
// received is not handed back, so a caller that needs it must learn the object's size elsewhere.
XpResult ZovMtpDevice::ReceivePartialObjectToMemory(std::uint32_t handle, void* buffer, std::uint32_t bufferSize,
                                                    IZovMtpCommandCallback* callback) {
  const MtpIpLinkBinding binding(bound_ ? link_.load() : 0);
  if (!IsConnected()) return MTP_E_NOT_CONNECTED;
  if (callback && callback->IsAborted()) return MTP_E_ABORTED;
  XpMemStreamWriter writer(buffer, bufferSize);
  MtpFuncCallback funcCallback(callback, services_);
  XpSharedPtr<MtpAbstractDevice> device = CurrentEngine();
  if (!device) return MTP_E_NOT_CONNECTED;
  return device->GetPartialObject(&writer, handle, 0, bufferSize, &funcCallback);
}

// On a bound view CurrentEngine is empty once the console has moved to another link, so a late
// call from an old request does not cut the new link. Without a network engine it does nothing.
void ZovMtpDevice::EndLinkAsFault() {
  XpSharedPtr<MtpAbstractDevice> device = CurrentEngine();
  if (auto* ip = dynamic_cast<MtpIpDeviceImpl*>(device.Get())) ip->EndLinkAsFault();
}

// Compares the whole extension, and the argument must include the dot, as in u".mnl".
bool ZovHasExtension(const XpString& path, const char16_t* extension) {
  return XpPathGetExtension(path).CompareNoCase(extension) == 0;
}

// When it returns false, format is left untouched and the caller goes on to other rules.
bool ZovFormatByExtension(const XpString& path, std::uint32_t* format) {
  if (ZovHasExtension(path, u".mnl")) {
    *format = 0xB400;
    return true;
  }
  if (ZovHasExtension(path, u".m4t")) {
    *format = 0xB402;
    return true;
  }
  return false;
}

// Rules are tried in order: the folder that holds the file, then its extension, then its metadata.
// The first match decides, and format is written only on success.
XpResult ZovChooseObjectFormat(IZovMtpDeviceServices* services, const XpString& path, std::uint32_t* format) {
  if (path.IsEmpty() || !format) return MTP_E_INVALIDARG;
  if (!services) return MTP_E_FAIL;
  struct Folder {
    XpString path;
    std::uint32_t format;
  } const folders[] = {{services->GetAppFolder(), 0xB014},
                       {services->GetQgameFolder(), 0xB007},
                       {services->GetQsavedataFolder(), 0xB00A}};
  // Folders come before extensions, so a .mnl file in the app folder gets 0xB014 and not 0xB400.
  for (const Folder& folder : folders) {
    // A folder that is not set fails the choice instead of being skipped, as a file inside it
    // could otherwise be announced with a general format. Folders earlier in the list have already
    // had their chance to match.
    if (folder.path.IsEmpty()) return MTP_E_FAIL;
    if (XpComparePaths(folder.path, path) == XP_PATH_CONTAINS) {
      *format = folder.format;
      return XP_S_OK;
    }
  }
  if (ZovFormatByExtension(path, format)) return XP_S_OK;
  IZovMtpDeviceServices::FormatMetadata metadata;
  bool found = false;
  if (XpResult r = services->GetMetadataByPath(path, &metadata, &found)) return r;
  if (!found) return 0xE102;
  // Kinds and codecs not listed below keep this value and still succeed: photo codec 27 gives
  // 0x3801, while 22 stays at 0x3000.
  std::uint32_t chosen = 0x3000;
  switch (metadata.kind) {
    case 0x100:
      if (metadata.audioCodec == 12) chosen = 0x3009;
      else if (metadata.audioCodec == 13 || metadata.audioCodec == 15) chosen = 0x3008;
      break;
    case 0x200:
      switch (metadata.photoCodec) {
        case 17:
        case 27: chosen = 0x3801; break;
        case 18: chosen = 0x380A; break;
        case 19: chosen = 0x380B; break;
        case 20: chosen = 0x3804; break;
        case 21: chosen = 0x3806; break;
        default: break;
      }
      break;
    case 0x400:
      // The extension outranks the codec here: a .mnv file with video codec 2 gets 0xB411, not
      // 0xB982.
      if (ZovHasExtension(path, u".mnv")) chosen = 0xB411;
      else if (metadata.videoCodec == 2) chosen = 0xB982;
      else if (metadata.videoCodec == 3) chosen = 0xB984;
      break;
    default: break;
  }
  *format = chosen;
  return XP_S_OK;
}
