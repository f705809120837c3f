/*
 * Moves MTP containers over a USB interface's bulk and interrupt pipes, writing them as
 * little-endian bytes and parsing them on the way in. Commands go out in one transfer, while data
 * containers are streamed in pieces between buffer_ and the container's stream. Send and Receive
 * share buffer_, so one transaction has to finish before the next starts; ReadEvent has its own
 * buffer and can run beside them. A data phase that fails with the link still up goes through
 * Cancel. Once Close has set closed_, sending, receiving, cancelling and reading events all report
 * a lost connection.
 */
#include "MtpUsbDeviceImpl.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr std::uint32_t kHeaderSize = 12;
constexpr std::uint32_t kUnknownLength = 0xFFFFFFFF;
// An event is a header and at most three parameters.
constexpr std::size_t kEventSize = kHeaderSize + 4 * MTP_MAX_EVENT_PARAMS;
constexpr unsigned kEventWaitMs = 250;
// How long the device may stay busy after a cancel before it is reset.
constexpr int kStatusPolls = 40;
constexpr auto kStatusPollPause = std::chrono::milliseconds(25);
constexpr std::uint16_t kStatusOk = 0x2001;
constexpr std::uint16_t kCancelCode = 0x4001;

void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Fills a container from the bytes of one transfer; the caller has checked the header fits.
void ParseHeader(const std::uint8_t* data, std::size_t length, MtpContainer& container, std::uint32_t maxParams) {
  container.SetLength(GetU32(data));
  container.SetType(GetU16(data + 4));
  container.SetCode(GetU16(data + 6));
  container.SetTransactionId(GetU32(data + 8));
  container.ClearParams();
  if (container.GetType() == MTP_CONTAINER_DATA) return;
  // Both the bytes that arrived and the length the header claims limit the parameters. With 20
  // bytes received and a length of 20, offsets 12 and 16 give two; a claimed length of 400 adds
  // none.
  const std::size_t end = std::min<std::size_t>(length, container.GetLength());
  for (std::size_t offset = kHeaderSize; offset + 4 <= end && (offset - kHeaderSize) / 4 < maxParams; offset += 4) {
    container.AddParam(GetU32(data + offset));
  }
}

XpResult WriteStandardString(MtpWriteCursor& cursor, const XpString& value) {
  const std::u16string_view text = value.View();
  if (text.size() >= 255) return MTP_E_INVALIDARG;
  // Empty text is a lone zero count with no terminator after it. By contrast "DCIM" takes 11
  // bytes: the count 5, four two-byte units and the two-byte NUL.
  if (text.empty()) return MtpWriteU8(cursor, 0);
  if (XpResult r = MtpWriteU8(cursor, static_cast<std::uint8_t>(text.size() + 1))) return r;
  for (char16_t unit : text) {
    if (XpResult r = MtpWriteU16(cursor, static_cast<std::uint16_t>(unit))) return r;
  }
  return MtpWriteU16(cursor, 0);
}

}  // namespace

MtpUsbDeviceImpl::MtpUsbDeviceImpl(const XpString& deviceId, std::shared_ptr<IUsbMtpEndpoints> endpoints)
    : MtpAbstractDevice(deviceId),
      path_(deviceId),
      endpoints_(std::move(endpoints)),
      buffer_(MTPUSB_CHUNK_SIZE),
      response_(new MtpUsbContainer(MTP_CONTAINER_RESPONSE)) {}

XpResult MtpUsbDeviceImpl::NewContainer(XpSharedPtr<MtpContainer>* container, std::uint32_t containerType) {
  if (!container) return MTP_E_INVALIDARG;
  *container = XpSharedPtr<MtpContainer>(new MtpUsbContainer(containerType));
  return XP_S_OK;
}

XpResult MtpUsbDeviceImpl::Initialize() {
  // Held across both steps so that no other holder of this lock runs a transaction between them.
  // The mutex is not recursive: a caller that already holds TransactionLock() must not call
  // Initialize, Connect or Reconnect.
  std::lock_guard<std::mutex> lock(transactionLock_);
  if (XpResult r = OpenSession()) return r;
  return GetDeviceInfo();
}

void MtpUsbDeviceImpl::KeepAsLastResponse(const MtpContainer& response) {
  auto* kept = new MtpUsbContainer(MTP_CONTAINER_RESPONSE);
  kept->SetType(response.GetType());
  kept->SetLength(response.GetLength());
  kept->SetCode(response.GetCode());
  kept->SetTransactionId(response.GetTransactionId());
  for (std::uint32_t i = 0; i < response.GetParamCount(); ++i) {
    std::uint32_t value = 0;
    response.GetParam(i, &value);
    kept->AddParam(value);
  }
  response_ = XpSharedPtr<MtpContainer>(kept);
}

XpResult MtpUsbDeviceImpl::FromUsb(UsbResult result) {
  switch (result) {
    case UsbResult::Ok: return XP_S_OK;
    // A timeout counts as a lost connection, which also makes Send and Receive skip Cancel.
    // ReadEvent handles its own timeout before it calls here, as an idle interrupt pipe is normal.
    case UsbResult::TimedOut:
    case UsbResult::NoDevice:
    case UsbResult::Cancelled: return MTP_E_CONNECTION_LOST;
    case UsbResult::AccessDenied: return MTP_E_ACCESS_DENIED;
    default: return MTP_E_FAIL;
  }
}

XpResult MtpUsbDeviceImpl::BulkOut(const std::uint8_t* data, std::size_t length) {
  return FromUsb(endpoints_->BulkOut(data, length, timeoutMs_));
}

XpResult MtpUsbDeviceImpl::BulkIn(std::uint8_t* data, std::size_t capacity, std::size_t* received) {
  return FromUsb(endpoints_->BulkIn(data, capacity, received, timeoutMs_));
}

XpResult MtpUsbDeviceImpl::Send(MtpContainer& container, IMtpFuncCallback* callback) {
  if (closed_) return MTP_E_CONNECTION_LOST;
  auto* usb = dynamic_cast<MtpUsbContainer*>(&container);
  if (!usb) return MTP_E_INVALIDARG;
  if (usb->GetType() == MTP_CONTAINER_DATA) {
    XpResult result = SendDataPhase(*usb, callback);
    if (result != XP_S_OK && result != MTP_E_CONNECTION_LOST) Cancel(usb->GetTransactionId());
    return result;
  }
  std::uint8_t* out = buffer_.data();
  const std::uint32_t length = kHeaderSize + 4 * usb->GetParamCount();
  PutU32(out, length);
  PutU16(out + 4, static_cast<std::uint16_t>(usb->GetType()));
  PutU16(out + 6, usb->GetCode());
  PutU32(out + 8, usb->GetTransactionId());
  for (std::uint32_t i = 0; i < usb->GetParamCount(); ++i) {
    std::uint32_t value = 0;
    usb->GetParam(i, &value);
    PutU32(out + kHeaderSize + 4 * i, value);
  }
  usb->SetLength(length);
  return BulkOut(out, length);
}

XpResult MtpUsbDeviceImpl::SendDataPhase(MtpUsbContainer& data, IMtpFuncCallback* callback) {
  IXpStream* source = data.GetStream();
  const std::int64_t size = source ? source->GetSize() : 0;
  const std::uint64_t total = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  const std::uint64_t containerLength = total + kHeaderSize;
  // Four GiB or more cannot be said in the length field; the phase then ends with a short packet.
  data.SetLength(containerLength >= kUnknownLength ? kUnknownLength : static_cast<std::uint32_t>(containerLength));
  std::uint8_t* out = buffer_.data();
  PutU32(out, data.GetLength());
  PutU16(out + 4, MTP_CONTAINER_DATA);
  PutU16(out + 6, data.GetCode());
  PutU32(out + 8, data.GetTransactionId());
  // The header shares the first transfer with data. A 300000-byte source goes out as 262144 bytes
  // (12 of header, 262132 of data) and then 37868.
  std::size_t filled = kHeaderSize;
  std::uint64_t sent = 0;
  for (;;) {
    // Read may return less than asked, so the buffer is topped up until it is full or the source
    // is done; a transfer cut short in the middle could look like the end of the container.
    while (filled < buffer_.size() && sent < total) {
      const std::uint64_t wanted = std::min<std::uint64_t>(buffer_.size() - filled, total - sent);
      std::uint64_t got = 0;
      const XpResult read = source->Read(out + filled, wanted, &got);
      if (read != XP_S_OK) {
        AddFlags(MTP_FLAG_ABORTED);
        return read;
      }
      // A source that yields nothing before its announced size would loop for ever.
      if (got == 0 || got > wanted) {
        AddFlags(MTP_FLAG_ABORTED);
        return MTPUSB_E_SOURCE_ENDED;
      }
      filled += static_cast<std::size_t>(got);
      sent += got;
    }
    // The count already includes the bytes waiting in the buffer, so the callback hears of them
    // before they go out and can still stop them.
    if (XpResult r = CheckCallback(callback, sent, total)) return r;
    if (XpResult r = BulkOut(out, filled)) return r;
    filled = 0;
    if (sent >= total) break;
  }
  // A container that ends on a packet boundary is closed with a zero-length packet.
  const std::size_t packet = endpoints_->MaxPacketSize();
  // With 512-byte packets, 500 bytes of data plus the header fill exactly one packet and need the
  // extra transfer; 501 do not. A packet size of zero skips the test and its division.
  if (packet && containerLength % packet == 0) return BulkOut(out, 0);
  return XP_S_OK;
}

XpResult MtpUsbDeviceImpl::Receive(MtpContainer& container, IMtpFuncCallback* callback, std::uint64_t expected) {
  if (closed_) return MTP_E_CONNECTION_LOST;
  auto* usb = dynamic_cast<MtpUsbContainer*>(&container);
  if (!usb) return MTP_E_INVALIDARG;
  std::size_t received = 0;
  // ReceiveDataPhase may already have read this container while it looked for a closing packet, so
  // it must be used before the pipe is read again. It came out of buffer_ and therefore fits back
  // into it.
  if (!pending_.empty()) {
    received = pending_.size();
    std::memcpy(buffer_.data(), pending_.data(), received);
    pending_.clear();
  } else {
    // A stray zero-length packet is skipped once.
    for (int attempt = 0; attempt < 2 && received == 0; ++attempt) {
      if (XpResult r = BulkIn(buffer_.data(), buffer_.size(), &received)) return r;
    }
  }
  if (received < kHeaderSize) {
    AddFlags(MTP_FLAG_ABORTED);
    Cancel(transactionCounter_);
    return MTP_E_BAD_PACKET;
  }
  IXpStream* sink = usb->GetStream();
  ParseHeader(buffer_.data(), received, *usb, MTP_MAX_PARAMS);
  usb->AttachStream(sink);
  // The device may answer with a response where data was expected; that is a success here, and the
  // caller has to look at the container's type.
  if (usb->GetType() != MTP_CONTAINER_DATA) return XP_S_OK;
  XpResult result = ReceiveDataPhase(*usb, received, callback, expected);
  if (result != XP_S_OK && result != MTP_E_CONNECTION_LOST) Cancel(usb->GetTransactionId());
  return result;
}

XpResult MtpUsbDeviceImpl::ReceiveDataPhase(MtpUsbContainer& data, std::size_t firstLength, IMtpFuncCallback* callback,
                                            std::uint64_t expected) {
  IXpStream* sink = data.GetStream();
  const bool unknown = data.GetLength() == kUnknownLength;
  if (!unknown && data.GetLength() < kHeaderSize) {
    AddFlags(MTP_FLAG_ABORTED);
    return MTP_E_BAD_PACKET;
  }
  const std::uint64_t announced = unknown ? 0 : data.GetLength() - kHeaderSize;
  if (dataTotalHandler_) {
    if (XpResult r = dataTotalHandler_(announced)) {
      AddFlags(MTP_FLAG_ABORTED);
      return r;
    }
  }
  std::uint64_t received = 0;
  std::size_t pieceOffset = kHeaderSize;
  std::size_t pieceLength = firstLength;
  // A first transfer that did not fill the buffer ended at a short or zero-length packet, so
  // nothing more of this container follows.
  bool ended = firstLength < buffer_.size();
  for (;;) {
    const std::size_t payload = pieceLength - pieceOffset;
    // Bytes past the announced total never reach the sink.
    if (!unknown && payload > announced - received) {
      AddFlags(MTP_FLAG_ABORTED);
      return MTP_E_BAD_PACKET;
    }
    if (payload > 0 && sink) {
      std::uint64_t written = 0;
      const XpResult r = sink->Write(buffer_.data() + pieceOffset, payload, &written);
      if (r != XP_S_OK || written != payload) {
        AddFlags(MTP_FLAG_ABORTED);
        return MTP_E_ABORTED;
      }
    }
    received += payload;
    if (unknown ? ended : received >= announced) break;
    if (ended) {
      // The device ended the container early.
      AddFlags(MTP_FLAG_SHORT);
      return MTP_E_ABORTED;
    }
    if (XpResult r = CheckCallback(callback, received, announced)) return r;
    // For a length of 300012 the first read brings 262144 bytes and the next asks for the
    // remaining 37868, so nothing beyond the container is requested.
    const std::size_t want =
        unknown ? buffer_.size()
                : static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), announced - received));
    std::size_t got = 0;
    if (XpResult r = BulkIn(buffer_.data(), want, &got)) return r;
    pieceOffset = 0;
    pieceLength = got;
    // A transfer shorter than asked ended at a short packet.
    ended = got < want || got == 0;
  }
  const std::size_t packet = endpoints_->MaxPacketSize();
  // A container of 262144 bytes fills the first read exactly, so its closing packet is still to be
  // read. One of 512 bytes ended its read early, which means the closing packet has already been
  // taken.
  if (!unknown && packet && data.GetLength() % packet == 0 && !ended) {
    // The closing zero-length packet is still to come; a device that left it out sent the
    // response instead, which is kept for the next read.
    std::size_t got = 0;
    if (XpResult r = BulkIn(buffer_.data(), buffer_.size(), &got)) return r;
    if (got > 0) pending_.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(got));
  }
  // The container was complete by its own length, but the caller needed more; an expected of zero
  // turns this test off.
  if (received < expected) {
    AddFlags(MTP_FLAG_SHORT);
    return MTP_E_ABORTED;
  }
  return XP_S_OK;
}

XpResult MtpUsbDeviceImpl::Cancel(std::uint32_t transactionId) {
  if (closed_) return MTP_E_CONNECTION_LOST;
  // A response kept from the abandoned transaction would otherwise be read as the answer to the
  // next one.
  pending_.clear();
  std::uint8_t request[6];
  PutU16(request, kCancelCode);
  PutU32(request + 2, transactionId);
  std::size_t done = 0;
  if (UsbResult r = endpoints_->ClassRequest(false, USB_MTP_CANCEL_REQUEST, 0, request, sizeof request, &done);
      r != UsbResult::Ok) {
    return FromUsb(r);
  }
  for (int poll = 0; poll < kStatusPolls; ++poll) {
    std::uint8_t status[20] = {};
    const UsbResult r = endpoints_->ClassRequest(true, USB_MTP_GET_DEVICE_STATUS, 0, status, sizeof status, &done);
    if (r == UsbResult::NoDevice || r == UsbResult::Cancelled) return FromUsb(r);
    // The code sits in bytes 2 and 3, so at least four bytes must have arrived. Other failures, a
    // timeout included, count as still busy and are polled again.
    if (r == UsbResult::Ok && done >= 4 && GetU16(status + 2) == kStatusOk) return XP_S_OK;
    std::this_thread::sleep_for(kStatusPollPause);
  }
  // The outcome of the reset is ignored: the caller is told the connection is lost either way,
  // after the handler has run on this same thread.
  endpoints_->ClassRequest(false, USB_MTP_DEVICE_RESET, 0, nullptr, 0, &done);
  if (resetHandler_) resetHandler_();
  return MTP_E_CONNECTION_LOST;
}

XpResult MtpUsbDeviceImpl::Close() {
  // Set before the transfers are cancelled, so a thread woken from one is refused at its next
  // call. No lock is taken, since the thread in a transfer may hold TransactionLock() and Close
  // has to get past it.
  closed_ = true;
  endpoints_->CancelTransfers();
  return XP_S_OK;
}

XpResult MtpUsbDeviceImpl::ReadEvent(MtpContainer& event) {
  if (closed_) return MTP_E_CONNECTION_LOST;
  std::uint8_t data[kEventSize + 4];
  std::size_t got = 0;
  const UsbResult r = endpoints_->InterruptIn(data, sizeof data, &got, kEventWaitMs);
  if (r == UsbResult::TimedOut) return MTPUSB_E_NO_EVENT;
  if (r != UsbResult::Ok) return FromUsb(r);
  if (got < kHeaderSize || GetU16(data + 4) != MTP_CONTAINER_EVENT) return MTP_E_BAD_PACKET;
  if (GetU32(data) > kEventSize) return MTP_E_TOO_LARGE;
  ParseHeader(data, got, event, MTP_MAX_EVENT_PARAMS);
  return XP_S_OK;
}

// The order and widths of the writes below are the wire layout. The fixed fields take 52 bytes and
// each empty string one, which makes 56 the smallest dataset. After the first failure the
// remaining writes do nothing; *written is then left alone, though part of the buffer may already
// be filled.
XpResult MtpUsbDeviceImpl::WriteObjectInfo(const MtpObjectInfo* info, std::uint8_t* buffer, std::uint32_t capacity,
                                           std::uint32_t* written) {
  if (!info || !buffer || !written) return MTP_E_INVALIDARG;
  MtpWriteCursor cursor{buffer, capacity};
  XpResult r = XP_S_OK;
  auto u16 = [&](std::uint16_t v) {
    if (!r) r = MtpWriteU16(cursor, v);
  };
  auto u32 = [&](std::uint32_t v) {
    if (!r) r = MtpWriteU32(cursor, v);
  };
  auto text = [&](const XpString& v) {
    if (!r) r = WriteStandardString(cursor, v);
  };
  u32(info->storageId);
  u16(info->objectFormat);
  u16(info->protectionStatus);
  u32(info->compressedSize);
  u16(info->thumbFormat);
  u32(info->thumbCompressedSize);
  u32(info->thumbWidth);
  u32(info->thumbHeight);
  u32(info->imageWidth);
  u32(info->imageHeight);
  u32(info->imageBitDepth);
  u32(info->parentObject);
  u16(info->associationType);
  u32(info->associationDescription);
  u32(info->sequenceNumber);
  text(info->fileName);
  text(info->captureDate);
  text(info->modificationDate);
  text(info->keywords);
  if (r) return r;
  *written = capacity - static_cast<std::uint32_t>(cursor.remaining);
  return XP_S_OK;
}
