/*
 * Runs the transactions of an initiator over whatever wire a concrete device supplies through Send
 * and Receive. A standard operation builds its command with NewCommand and hands it to a Transact
 * helper, which sends the command, moves the data if there are any and waits for the response; a
 * step runs only if the one before it succeeded. Datasets pass through memory buffers, and the
 * reader and writer below turn them into struct fields and back. The steps share the transaction
 * counter, the phase bits and one response container, so a response must be read before the next
 * transaction reuses it.
 */
#include "MtpDevice.h"

#include <optional>

namespace {

// Reads the dataset fields in order, stopping at the first error.
class DatasetReader {
 public:
  // The cursor points into the vector's own storage, so the vector must outlive the reader and
  // must not be resized while it reads.
  explicit DatasetReader(const std::vector<std::uint8_t>& data) : cursor_{data.data(), data.size()} {}
  template <typename T>
  DatasetReader& operator()(T* value) {
    // A chain needs no checks between fields: after a failure the remaining calls do nothing, and
    // their targets keep the values they had.
    if (result_) return *this;
    // The pointee's type alone decides how many bytes are consumed, so changing a field's type in
    // a dataset struct shifts every field read after it.
    if constexpr (std::is_same_v<T, std::uint16_t>) result_ = MtpReadU16(cursor_, value);
    else if constexpr (std::is_same_v<T, std::uint32_t>) result_ = MtpReadU32(cursor_, value);
    else if constexpr (std::is_same_v<T, std::uint64_t>) result_ = MtpReadU64(cursor_, value);
    else if constexpr (std::is_same_v<T, XpString>) result_ = MtpReadString(cursor_, value);
    else if constexpr (std::is_same_v<T, std::vector<std::uint16_t>>) result_ = MtpReadArray16(cursor_, value);
    else result_ = MtpReadArray32(cursor_, value);
    return *this;
  }
  XpResult Result() const { return result_; }

 private:
  MtpReadCursor cursor_;
  XpResult result_ = XP_S_OK;
};

// Counterpart of DatasetReader with the same sticky error. The field's type picks the wire form:
// 16-bit and 32-bit integers have their own branch, and whatever else is passed goes to
// MtpWriteString.
class DatasetWriter {
 public:
  DatasetWriter(std::uint8_t* buffer, std::uint32_t capacity) : cursor_{buffer, capacity}, capacity_(capacity) {}
  template <typename T>
  DatasetWriter& operator()(const T& value) {
    if (result_) return *this;
    if constexpr (std::is_same_v<T, std::uint16_t>) result_ = MtpWriteU16(cursor_, value);
    else if constexpr (std::is_same_v<T, std::uint32_t>) result_ = MtpWriteU32(cursor_, value);
    else result_ = MtpWriteString(cursor_, value);
    return *this;
  }
  XpResult Result() const { return result_; }
  // Derived from what the cursor has left: with a capacity of 4096 and 4000 bytes remaining, 96
  // were written.
  std::uint32_t Written() const { return capacity_ - static_cast<std::uint32_t>(cursor_.remaining); }

 private:
  MtpWriteCursor cursor_;
  std::uint32_t capacity_;
  XpResult result_ = XP_S_OK;
};

}  // namespace

bool MtpIsLongTransferOperation(std::uint16_t code) {
  // 0x1009 and 0x100D are the codes GetObject and SendObject use. GetPartialObject's 0x101B is not
  // in the list, so it keeps the normal time-out.
  return code == 0x1009 || code == 0x100D || code == 0x952C || code == 0x952F;
}

// GetObjectPropValue picks its decoder by this result, so a type added here is decoded only once
// that switch has a case for it too.
std::uint16_t MtpPropertyDataType(std::uint32_t propertyCode) {
  switch (propertyCode) {
    case 0xDC01:
    case 0xDC0B: return 0x0006;
    case 0xDC02:
    case 0xDC03:
    case 0xDC05:
    case 0xDC0D:
    case 0xDC0E: return 0x0004;
    case 0xDC04: return 0x0008;
    case 0xDC07:
    case 0xDC08:
    case 0xDC09:
    case 0xDC0A:
    case 0xDC42:
    case 0xDC44:
    case 0xDC45:
    case 0xDC46: return 0xFFFF;
    case 0xDC0C:
    case 0xDC43: return 0x4004;
    case 0xDC41: return 0x000A;
    default: return 0;
  }
}

SetReadTimeoutLong::SetReadTimeoutLong(MtpAbstractDevice* device) : device_(device) {
  device_->SetReadTimeout(MTP_TIMEOUT_LONG);
}
// Sets the normal value, not the one found at construction, so these guards do not nest: an inner
// one would end the long time-out of the outer one. The device must outlive the guard.
SetReadTimeoutLong::~SetReadTimeoutLong() { device_->SetReadTimeout(MTP_TIMEOUT_NORMAL); }
SetWriteTimeoutLong::SetWriteTimeoutLong(MtpAbstractDevice* device) : device_(device) {
  device_->SetWriteTimeout(MTP_TIMEOUT_LONG);
}
SetWriteTimeoutLong::~SetWriteTimeoutLong() { device_->SetWriteTimeout(MTP_TIMEOUT_NORMAL); }

// GetDeviceId answers from this field, so the given id counts until GetDeviceInfo replaces the
// whole dataset.
MtpAbstractDevice::MtpAbstractDevice(const XpString& deviceId) { deviceInfo_.serialNumber = deviceId; }

// Assigns rather than adds, so starting or ending a phase also wipes the cancelled, aborted and
// short flags. They can be read only while Send or Receive is still running.
void MtpAbstractDevice::SetPhase(std::uint32_t bits) {
  XpSingleLock lock(deviceLock_);
  phase_ = bits;
}

// Keeps the phase beside the flag: data in (4) plus aborted (32) gives 36, from which a device's
// Cancel can tell both that the transfer was aborted and in which phase.
void MtpAbstractDevice::AddFlags(std::uint32_t bits) {
  XpSingleLock lock(deviceLock_);
  phase_ |= bits;
}

// True when at least one of the given bits is set, not only when all are.
bool MtpAbstractDevice::HasFlag(std::uint32_t bits) {
  XpSingleLock lock(deviceLock_);
  return (phase_ & bits) != 0;
}

std::uint32_t MtpAbstractDevice::GetPhase() {
  XpSingleLock lock(deviceLock_);
  return phase_;
}

// Progress is reported before the questions are asked, so a callback may decide inside OnProgress.
// Both stops return the same code and only the flag tells them apart; suspension is asked first
// and wins if both hold. The IP device sends its cancel packet only when the aborted flag is set.
XpResult MtpAbstractDevice::CheckCallback(IMtpFuncCallback* callback, std::uint64_t done, std::uint64_t total) {
  if (!callback) return XP_S_OK;
  callback->OnProgress(this, done, total);
  if (callback->IsSuspended()) {
    AddFlags(MTP_FLAG_ABORTED);
    return MTP_E_ABORTED;
  }
  if (callback->IsCancelled()) {
    AddFlags(MTP_FLAG_CANCELLED);
    return MTP_E_ABORTED;
  }
  return XP_S_OK;
}

XpResult MtpAbstractDevice::SendCommand(MtpContainer& command) {
  // Numbers start at 1. The number is stored in the command because the later steps read it back
  // from there to label the data and match the response.
  command.SetTransactionId(++transactionCounter_);
  if (command.GetType() != MTP_CONTAINER_COMMAND) return MTP_E_WRONG_CONTAINER;
  SetPhase(MTP_PHASE_COMMAND);
  const XpResult result = Send(command, nullptr);
  SetPhase(0);
  return result;
}

XpResult MtpAbstractDevice::SendData(std::uint16_t code, std::uint32_t transactionId, IXpStream* source,
                                     IMtpFuncCallback* callback) {
  // Being an optional local, the guard exists only for long operations and restores the time-out
  // on every return, the early one included.
  std::optional<SetWriteTimeoutLong> longTimeout;
  if (MtpIsLongTransferOperation(code)) longTimeout.emplace(this);
  XpSharedPtr<MtpContainer> data;
  if (XpResult r = NewContainer(&data, MTP_CONTAINER_DATA)) return r;
  data->SetCode(code);
  data->SetTransactionId(transactionId);
  data->AttachStream(source);
  SetPhase(MTP_PHASE_DATA_OUT);
  const XpResult result = Send(*data, callback);
  SetPhase(0);
  return result;
}

XpResult MtpAbstractDevice::ReceiveData(std::uint16_t code, IXpStream* sink, IMtpFuncCallback* callback,
                                        std::uint64_t expected) {
  std::optional<SetReadTimeoutLong> longTimeout;
  if (MtpIsLongTransferOperation(code)) longTimeout.emplace(this);
  XpSharedPtr<MtpContainer> data;
  if (XpResult r = NewContainer(&data, MTP_CONTAINER_DATA)) return r;
  data->SetCode(code);
  // Attached before Receive, because the payload is written to the sink while Receive runs, not
  // afterwards.
  data->AttachStream(sink);
  SetPhase(MTP_PHASE_DATA_IN);
  XpResult result = Receive(*data, callback, expected);
  SetPhase(0);
  if (result == XP_S_OK && data->GetType() == MTP_CONTAINER_RESPONSE) {
    // The console answered without a data phase: its response is the transaction's response.
    KeepAsLastResponse(*data);
    // Even an OK response is an error here, since the caller asked for data. The failure also
    // keeps TransactDataIn from waiting for a second response that would not come.
    return data->GetCode() == MTP_RESPONSE_OK ? MTP_E_WRONG_CONTAINER : MTP_E_RESPONSE;
  }
  if (result == XP_S_OK && data->GetType() != MTP_CONTAINER_DATA) result = MTP_E_WRONG_CONTAINER;
  return result;
}

XpResult MtpAbstractDevice::WaitResponse(std::uint32_t transactionId) {
  XpSharedPtr<MtpContainer> response = GetResponseContainer();
  response->Reset();
  // Skips whatever does not answer this transaction: while waiting for number 7, a response
  // numbered 6 is read and passed over. Only a match or a failing Receive ends the loop.
  for (;;) {
    SetPhase(MTP_PHASE_RESPONSE);
    const XpResult result = Receive(*response, nullptr, 0);
    SetPhase(0);
    if (result) return result;
    if (response->GetType() == MTP_CONTAINER_RESPONSE && response->GetTransactionId() == transactionId) break;
  }
  // On a refusal the console's code and parameters stay readable through GetLastResponse.
  return response->GetCode() == MTP_RESPONSE_OK ? XP_S_OK : MTP_E_RESPONSE;
}

XpResult MtpAbstractDevice::Transact(MtpContainer& command) {
  command.SetDataOutPhase(false);
  XpResult result = SendCommand(command);
  if (result == XP_S_OK) result = WaitResponse(command.GetTransactionId());
  return result;
}

XpResult MtpAbstractDevice::TransactDataIn(MtpContainer& command, IXpStream* sink, IMtpFuncCallback* callback,
                                           std::uint64_t expected) {
  command.SetDataOutPhase(false);
  XpResult result = SendCommand(command);
  if (result == XP_S_OK) result = ReceiveData(command.GetCode(), sink, callback, expected);
  if (result == XP_S_OK) result = WaitResponse(command.GetTransactionId());
  // Asked last and overrides success: a transfer that completed with an OK response still reports
  // MTP_E_ABORTED if the callback was cancelled meanwhile.
  if (callback && callback->IsCancelled()) result = MTP_E_ABORTED;
  return result;
}

XpResult MtpAbstractDevice::TransactDataOut(MtpContainer& command, IXpStream* source, IMtpFuncCallback* callback) {
  command.SetDataOutPhase(true);
  XpResult result = SendCommand(command);
  // Must follow SendCommand, which assigns the transaction id passed here.
  if (result == XP_S_OK) result = SendData(command.GetCode(), command.GetTransactionId(), source, callback);
  if (result == XP_S_OK) result = WaitResponse(command.GetTransactionId());
  if (callback && callback->IsCancelled()) result = MTP_E_ABORTED;
  return result;
}

XpResult MtpAbstractDevice::NewCommand(XpSharedPtr<MtpContainer>* command, std::uint16_t code,
                                       std::initializer_list<std::uint32_t> params) {
  if (XpResult r = NewContainer(command, MTP_CONTAINER_COMMAND)) return r;
  (*command)->SetCode(code);
  for (std::uint32_t value : params) (*command)->AddParam(value);
  return XP_S_OK;
}

XpResult MtpAbstractDevice::TransactDatasetIn(MtpContainer& command, std::vector<std::uint8_t>* data) {
  // The sink writes straight into this storage, so it gets its full size first and is cut down to
  // the received length afterwards, on failure too. A 120-byte dataset leaves 120 bytes, so a
  // reader cannot run on into the zero filling.
  data->assign(MTP_DATASET_SINK_SIZE, 0);
  XpMemStreamWriter sink(data->data(), data->size());
  const XpResult result = TransactDataIn(command, &sink, nullptr, 0);
  data->resize(static_cast<std::size_t>(sink.GetPosition()));
  return result;
}

XpResult MtpAbstractDevice::OpenSession() {
  XpSharedPtr<MtpContainer> command;
  // The first session is number 1, and each later attempt, such as one after a reconnect, takes
  // the next number.
  if (XpResult r = NewCommand(&command, 0x1002, {++sessionCounter_})) return r;
  return Transact(*command);
}

XpResult MtpAbstractDevice::CloseSession() {
  XpSharedPtr<MtpContainer> command;
  if (XpResult r = NewCommand(&command, 0x1003, {})) return r;
  return Transact(*command);
}

XpResult MtpAbstractDevice::GetObjectInfo(std::uint32_t handle, MtpObjectInfo* info) {
  if (!info) return MTP_E_INVALIDARG;
  XpSharedPtr<MtpContainer> command;
  if (XpResult r = NewCommand(&command, 0x1008, {handle})) return r;
  std::vector<std::uint8_t> data;
  const XpResult result = TransactDatasetIn(*command, &data);
  DatasetReader read(data);
  // The order of this chain is the wire layout and must match WriteObjectInfo. The fixed fields
  // take 52 bytes, so the file name starts at offset 52.
  read (&info->storageId) (&info->objectFormat) (&info->protectionStatus) (&info->compressedSize) (&info->thumbFormat) (
      &info->thumbCompressedSize) (&info->thumbWidth) (&info->thumbHeight) (&info->imageWidth) (&info->imageHeight) (
      &info->imageBitDepth) (&info->parentObject) (&info->associationType) (&info->associationDescription) (
      &info->sequenceNumber) (&info->fileName) (&info->captureDate) (&info->modificationDate)(&info->keywords);
  // The transaction's error takes precedence over a parsing error. Fields are stored directly in
  // the caller's struct, so after a failure it may be partly filled.
  return result ? result : read.Result();
}

XpResult MtpAbstractDevice::GetObject(IXpStream* sink, std::uint32_t handle, IMtpFuncCallback* callback,
                                      std::uint64_t expected) {
  XpSharedPtr<MtpContainer> command;
  if (XpResult r = NewCommand(&command, 0x1009, {handle})) return r;
  return TransactDataIn(*command, sink, callback, expected);
}

XpResult MtpAbstractDevice::GetPartialObject(IXpStream* sink, std::uint32_t handle, std::uint32_t offset,
                                             std::uint32_t maxCount, IMtpFuncCallback* callback) {
  XpSharedPtr<MtpContainer> command;
  if (XpResult r = NewCommand(&command, 0x101B, {handle, offset, maxCount})) return r;
  // Expects 0 rather than maxCount, because the range may run past the object's end; the IP device
  // would report the shorter answer as an aborted transfer.
  return TransactDataIn(*command, sink, callback, 0);
}

XpResult MtpAbstractDevice::GetObjectHandles(std::uint32_t storageId, std::uint32_t, std::uint32_t parent,
                                             std::vector<std::uint32_t>* handles) {
  // The format is never put on the wire: 0 asks for all formats.
  XpSharedPtr<MtpContainer> command;
  if (XpResult r = NewCommand(&command, 0x1007, {storageId, 0, parent})) return r;
  std::vector<std::uint8_t> data;
  if (XpResult r = TransactDatasetIn(*command, &data)) return r;
  DatasetReader read(data);
  read(handles);
  return read.Result();
}

XpResult MtpAbstractDevice::GetObjectPropValue(std::uint32_t handle, std::uint32_t propertyCode,
                                               MtpObjectPropValue* value) {
  if (!value) return MTP_E_INVALIDARG;
  XpSharedPtr<MtpContainer> command;
  if (XpResult r = NewCommand(&command, 0x9803, {handle, propertyCode})) return r;
  std::vector<std::uint8_t> data;
  if (XpResult r = TransactDatasetIn(*command, &data)) return r;
  value->propertyCode = propertyCode;
  value->dataType = MtpPropertyDataType(propertyCode);
  DatasetReader read(data);
  switch (value->dataType) {
    case 0xFFFF: read(&value->textValue); break;
    case 0x0008: read(&value->integerValue); break;
    case 0x0004: {
      // Read through a local of the wire's width: passing the 64-bit integerValue itself would
      // select the eight-byte read.
      std::uint16_t v = 0;
      read(&v);
      value->integerValue = v;
      break;
    }
    case 0x0006: {
      std::uint32_t v = 0;
      read(&v);
      value->integerValue = v;
      break;
    }
    // Reached only after the transaction has finished, so an undecodable property leaves no unread
    // response behind.
    default: return MTP_E_INVALIDARG;
  }
  return read.Result();
}

XpResult MtpAbstractDevice::WriteObjectInfo(const MtpObjectInfo* info, std::uint8_t* buffer, std::uint32_t capacity,
                                            std::uint32_t* written) {
  if (!info || !buffer || !written) return MTP_E_INVALIDARG;
  DatasetWriter write(buffer, capacity);
  write(info->storageId)(info->objectFormat)(info->protectionStatus)(info->compressedSize)(info->thumbFormat)(
      info->thumbCompressedSize)(info->thumbWidth)(info->thumbHeight)(info->imageWidth)(info->imageHeight)(
      info->imageBitDepth)(info->parentObject)(info->associationType)(info->associationDescription)(
      info->sequenceNumber)(info->fileName)(info->captureDate)(info->modificationDate)(info->keywords);
  // On failure the buffer may hold the first fields, but the caller's length is left untouched.
  if (write.Result()) return write.Result();
  *written = write.Written();
  return XP_S_OK;
}

XpResult MtpAbstractDevice::SendObjectInfo(std::uint32_t storageId, std::uint32_t parent, const MtpObjectInfo& info,
                                           std::uint32_t responseParams[5]) {
  XpSharedPtr<MtpContainer> command;
  if (XpResult r = NewCommand(&command, 0x100C, {storageId, parent})) return r;
  std::vector<std::uint8_t> buffer(GetConnectionKind() == MTP_CONNECTION_IP ? 0x8000 : 4096);
  std::uint32_t written = 0;
  // Serialized before anything is sent, so a dataset that does not fit costs no exchange with the
  // console.
  if (XpResult r = WriteObjectInfo(&info, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &written)) return r;
  XpMemStreamReader source(buffer.data(), written);
  const XpResult result = TransactDataOut(*command, &source, nullptr);
  if (result) return result;
  XpSharedPtr<MtpContainer> response = GetLastResponse();
  // Each slot is zeroed first because GetParam's result is not checked. The caller's array has
  // five places, so MTP_MAX_PARAMS must not exceed 5.
  for (std::uint32_t i = 0; i < MTP_MAX_PARAMS; ++i) {
    responseParams[i] = 0;
    response->GetParam(i, &responseParams[i]);
  }
  return XP_S_OK;
}

XpResult MtpAbstractDevice::SendObject(IXpStream* source, IMtpFuncCallback* callback) {
  XpSharedPtr<MtpContainer> command;
  // The command names no object: in MTP the data belong to the object announced by the preceding
  // SendObjectInfo.
  if (XpResult r = NewCommand(&command, 0x100D, {})) return r;
  return TransactDataOut(*command, source, callback);
}

XpResult MtpAbstractDevice::GetDeviceInfo() {
  XpSharedPtr<MtpContainer> command;
  if (XpResult r = NewCommand(&command, 0x1001, {})) return r;
  std::vector<std::uint8_t> data;
  if (XpResult r = TransactDatasetIn(*command, &data)) return r;
  // The five arrays between functionalMode and manufacturer are read only to move the cursor past
  // them.
  std::vector<std::uint16_t> ignored;
  MtpDeviceInfoDataset info;
  DatasetReader read(data);
  read (&info.standardVersion) (&info.vendorExtensionId) (&info.vendorExtensionVersion) (
      &info.vendorExtensionDescription) (&info.functionalMode) (&ignored) (&ignored) (&ignored) (&ignored) (&ignored) (
      &info.manufacturer) (&info.model) (&info.deviceVersion)(&info.serialNumber);
  if (read.Result()) return read.Result();
  // Copied only after the whole dataset parsed, so a truncated one leaves the old information and
  // device id in place.
  deviceInfo_ = info;
  return XP_S_OK;
}
