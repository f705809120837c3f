/*
 * Runs one MTP operation on a USB console from command to response, in one of three shapes:
 * without data, with data from the console into a sink, or with data from a source to the console.
 * Arguments, and in the two data shapes the callback's abort, are checked before anything is sent.
 * The device's transaction lock is then held until the response has been copied out, because that
 * response is fetched from the device as its last one and another transaction in between could
 * replace it. Small helpers shared by the shapes start the operation, wait for the answer and copy
 * it.
 */
#include "ZovWpdCommands.h"

#include <limits>

#include "ZovMtpDevice.h"

namespace {

// Put into responseCode here when the callback has asked to abort; it does not come from the
// console.
constexpr std::uint32_t kCanceledResponse = 0xA020;
constexpr XpResult kReadFailed = 0xE305;

// The console's sink as the engine's stream: the total comes before the first byte.
class SinkAdapter : public IXpStream {
 public:
  explicit SinkAdapter(IZovStream* sink) : sink_(sink) {}
  std::int64_t GetSize() override { return static_cast<std::int64_t>(sink_->GetSize()); }
  // A total of 0 leaves the sink untouched, neither sized nor positioned. Errors are kept in
  // failure_ so that the read can return the sink's own code instead of kReadFailed.
  XpResult Begin(std::uint64_t total) {
    total_ = total;
    if (total == 0) return XP_S_OK;
    if (XpResult r = sink_->SetSize(total)) return failure_ = r;
    if (XpResult r = sink_->Seek(0, 0)) return failure_ = r;
    return XP_S_OK;
  }
  XpResult Write(const void* buffer, std::uint64_t count, std::uint64_t* countWritten) override {
    // The sink takes a 32-bit count, so a larger one is refused rather than cut: 0x100000001 would
    // otherwise arrive as 1 byte.
    if (count > std::numeric_limits<std::uint32_t>::max()) return failure_ = XP_E_INVALIDARG;
    if (XpResult r = sink_->Write(buffer, static_cast<std::uint32_t>(count))) return failure_ = r;
    if (countWritten) *countWritten = count;
    return XP_S_OK;
  }
  XpResult Failure() const { return failure_; }
  std::uint64_t Total() const { return total_; }

 private:
  IZovStream* sink_;
  XpResult failure_ = XP_S_OK;
  std::uint64_t total_ = 0;
};

// The caller must hold the transaction lock. Any non-zero result means the operation did not
// start; transactionId is filled once a send was tried, even a failed one, but not when no
// container could be made.
XpResult StartOperation(MtpUsbDeviceImpl& device, std::uint32_t code, const std::vector<std::uint32_t>& params,
                        bool dataOut, std::uint32_t* transactionId) {
  XpSharedPtr<MtpContainer> command;
  if (XpResult r = device.NewContainer(&command, MTP_CONTAINER_COMMAND)) return r;
  command->SetCode(static_cast<std::uint16_t>(code));
  command->SetDataOutPhase(dataOut);
  for (std::uint32_t value : params) command->AddParam(value);
  const XpResult result = device.SendCommand(*command);
  *transactionId = command->GetTransactionId();
  return result;
}

// Takes the response the engine keeps as the operation's outcome.
void TakeResponse(MtpUsbDeviceImpl& device, ZovWpdResponseBlock* block, std::uint32_t* responseCode) {
  // Without a response both outputs keep what they held, so the caller's MTP_RESPONSE_UNDEFINED
  // stands.
  XpSharedPtr<MtpContainer> response = device.GetLastResponse();
  if (!response) return;
  *responseCode = response->GetCode();
  if (!block) return;
  // The block has five slots, so count is capped at 5. Each slot is zeroed before it is asked for,
  // so no value of an earlier operation lingers: after a response with 2 parameters, count is 2.
  block->count = std::min<std::uint32_t>(response->GetParamCount(), 5);
  for (std::uint32_t i = 0; i < 5; ++i) {
    block->params[i] = 0;
    response->GetParam(i, &block->params[i]);
  }
}

// The response wait's outcome: an answer from the console (whatever its code) is success.
XpResult FinishWithResponse(MtpUsbDeviceImpl& device, std::uint32_t transactionId, ZovWpdResponseBlock* block,
                            std::uint32_t* responseCode, XpResult failure) {
  const XpResult waited = device.WaitResponse(transactionId);
  // MTP_E_RESPONSE still means that the console answered, so its code is copied out and the call
  // succeeds. Other errors become the failure code chosen by the caller.
  if (waited != XP_S_OK && waited != MTP_E_RESPONSE) return failure;
  TakeResponse(device, block, responseCode);
  return XP_S_OK;
}

}  // namespace

XpResult ZovWpdExecuteWithoutData(MtpUsbDeviceImpl& device, ZovWpdResponseBlock* block, std::uint32_t code,
                                  const std::vector<std::uint32_t>& params, std::uint32_t* responseCode,
                                  IZovMtpDeviceServices*) {
  std::uint32_t response = MTP_RESPONSE_UNDEFINED;
  XpResult result = MTP_E_INVALIDARG;
  if (params.size() <= MTP_MAX_PARAMS) {
    std::lock_guard<std::mutex> lock(device.TransactionLock());
    std::uint32_t transactionId = 0;
    // Whatever kept the command from starting is reported as MTP_E_SEND_COMMAND. With 6 parameters
    // this block is skipped and the result stays MTP_E_INVALIDARG.
    result = StartOperation(device, code, params, false, &transactionId) ? MTP_E_SEND_COMMAND : XP_S_OK;
    if (result == XP_S_OK) result = FinishWithResponse(device, transactionId, block, &response, MTP_E_SEND_COMMAND);
  }
  if (responseCode) *responseCode = response;
  return result;
}

XpResult ZovWpdExecuteWithDataToRead(MtpUsbDeviceImpl& device, ZovWpdResponseBlock* block, std::uint32_t code,
                                     const std::vector<std::uint32_t>& params, IZovStream* sink,
                                     std::uint32_t* responseCode, IZovMtpCommandCallback* callback,
                                     IZovMtpDeviceServices* services) {
  std::uint32_t response = MTP_RESPONSE_UNDEFINED;
  XpResult result = XP_S_OK;
  if (!sink || !sink->CanWrite() || !sink->CanSeek()) {
    result = XP_E_INVALIDARG;
  } else if (params.size() > MTP_MAX_PARAMS) {
    result = MTP_E_INVALIDARG;
  } else if (callback && callback->IsAborted()) {
    response = kCanceledResponse;
    result = MTP_E_ABORTED;
  } else {
    std::lock_guard<std::mutex> lock(device.TransactionLock());
    std::uint32_t transactionId = 0;
    if (StartOperation(device, code, params, false, &transactionId)) {
      result = kReadFailed;
    } else {
      SinkAdapter adapter(sink);
      MtpFuncCallback funcCallback(callback, services);
      // The handler refers to the local adapter, so it is removed right after the receive, before
      // the adapter goes out of scope.
      device.SetDataTotalHandler([&adapter](std::uint64_t total) { return adapter.Begin(total); });
      const XpResult received = device.ReceiveData(static_cast<std::uint16_t>(code), &adapter, &funcCallback, 0);
      device.SetDataTotalHandler(nullptr);
      // The result stays XP_S_OK here, and no further wait follows because the response has
      // already been taken.
      if (received == MTP_E_RESPONSE || received == MTP_E_WRONG_CONTAINER) {
        // A response in place of the data phase is the operation's answer.
        TakeResponse(device, block, &response);
      } else if (received == XP_S_OK) {
        result = FinishWithResponse(device, transactionId, block, &response, kReadFailed);
        // Finish is called just for a sink that Begin has sized, and once the response is in,
        // whatever code that response carries.
        if (result == XP_S_OK && adapter.Total() > 0) sink->Finish();
      } else if (adapter.Failure()) {
        result = adapter.Failure();
      } else if (received == MTP_E_ABORTED && callback && callback->IsAborted()) {
        response = kCanceledResponse;
        result = MTP_E_ABORTED;
      } else {
        result = kReadFailed;
      }
    }
  }
  if (responseCode) *responseCode = response;
  return result;
}

XpResult ZovWpdExecuteWithDataToWrite(MtpUsbDeviceImpl& device, ZovWpdResponseBlock* block, std::uint32_t code,
                                      const std::vector<std::uint32_t>& params, IZovStreamReader* source,
                                      std::uint32_t* responseCode, IZovMtpCommandCallback* callback,
                                      IZovMtpDeviceServices* services) {
  std::uint32_t response = MTP_RESPONSE_UNDEFINED;
  XpResult result = XP_S_OK;
  if (!source || params.size() > MTP_MAX_PARAMS) {
    result = MTP_E_INVALIDARG;
  } else if (callback && callback->IsAborted()) {
    response = kCanceledResponse;
    result = MTP_E_ABORTED;
  } else {
    std::lock_guard<std::mutex> lock(device.TransactionLock());
    std::uint32_t transactionId = 0;
    // The true announces a data-out phase, which SendData below then has to deliver under the same
    // transaction id.
    if (StartOperation(device, code, params, true, &transactionId)) {
      result = MTP_E_SEND_COMMAND;
    } else {
      // An empty source still gets its (empty) data phase, so the console answers.
      StreamReader reader(source);
      MtpFuncCallback funcCallback(callback, services);
      const XpResult sent = device.SendData(static_cast<std::uint16_t>(code), transactionId, &reader, &funcCallback);
      if (sent == XP_S_OK) {
        result = FinishWithResponse(device, transactionId, block, &response, MTP_E_SEND_COMMAND);
      } else if (sent == MTP_E_ABORTED && callback && callback->IsAborted()) {
        response = kCanceledResponse;
        result = MTP_E_ABORTED;
      } else if (sent == MTPUSB_E_SOURCE_ENDED || (sent & 0xFF00) == 0x8100) {
        result = sent;
      } else {
        result = MTP_E_SEND_COMMAND;
      }
    }
  }
  if (responseCode) *responseCode = response;
  return result;
}
