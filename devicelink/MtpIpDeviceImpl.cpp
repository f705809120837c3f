#include "MtpIpDeviceImpl.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>

#include "MtpManager.h"

namespace {

// Packets of a data phase between two looks at the command channel.
constexpr std::size_t kPacketsPerRun = 8;
// Packets whose payloads go out of a file with one transport call; the per-call look at the
// file, the console and the signal mask is paid once per MiB.
constexpr std::size_t kFilePacketsPerRun = 32;
// Payload of one DATA or END_DATA packet that this initiator sends.
constexpr std::uint32_t kDataPayload = MTPIP_COMMAND_BUFFER_SIZE - 12;
// Packets of a data phase sent with one call.
constexpr std::size_t kDataBatchSize = kPacketsPerRun * MTPIP_COMMAND_BUFFER_SIZE;

std::atomic<std::int64_t> connectTimeMs{MTPIP_CONNECT_TIME.count()};

void PutU32(std::uint8_t* at, std::uint32_t value) {
  MtpWriteCursor cursor{at, 4};
  MtpWriteU32(cursor, value);
}

// The 12-byte header of a DATA or END_DATA packet carrying `payload` bytes.
void PutDataHeader(std::uint8_t* at, std::uint32_t transactionId, std::uint64_t payload, bool last) {
  PutU32(at, static_cast<std::uint32_t>(payload + 12));
  PutU32(at + 4, last ? MTPIP_END_DATA : MTPIP_DATA);
  PutU32(at + 8, transactionId);
}

}  // namespace

void MtpIpSetConnectTimeForTesting(std::chrono::milliseconds time) { connectTimeMs.store(time.count()); }

XpResult MtpIpResultToCode(std::uint32_t transportResult) {
  switch (transportResult) {
    case IP_OK: return XP_S_OK;
    case IP_NO_TRANSPORT: return MTP_E_NO_TRANSPORT;
    case IP_CLOSED:
    case IP_TIMED_OUT: return MTP_E_CONNECTION_LOST;
    case IP_UNREACHABLE: return MTP_E_UNREACHABLE;
    case IP_REFUSED: return MTP_E_REFUSED;
    case IP_ACCESS_DENIED: return MTP_E_ACCESS_DENIED;
    case IP_INTERRUPTED: return MTP_E_ABORTED;
    case IP_TOO_LARGE: return MTP_E_TOO_LARGE;
    case IP_NO_RESOURCES: return XP_E_OUTOFMEMORY;
    case IP_NOT_IMPLEMENTED: return XP_E_NOTIMPL;
    case IP_INVALID: return MTP_E_INVALIDARG;
    default: return MTP_E_FAIL;
  }
}

MtpIpDeviceImpl::MtpIpDeviceImpl(std::uint32_t address, std::uint16_t port, const XpString& deviceId,
                                 const XpString& hostGuid)
    : MtpAbstractDevice(deviceId),
      address_(address),
      port_(port),
      response_(new MtpIpContainer(MTP_CONTAINER_RESPONSE)),
      hostGuid_(hostGuid) {}

XpResult MtpIpDeviceImpl::NewContainer(XpSharedPtr<MtpContainer>* container, std::uint32_t containerType) {
  if (!container) return MTP_E_INVALIDARG;
  *container = XpSharedPtr<MtpContainer>(new (std::nothrow) MtpIpContainer(containerType));
  return container->IsNull() ? XP_E_OUTOFMEMORY : XP_S_OK;
}

XpResult MtpIpDeviceImpl::Initialize() {
  commandBuffer_.reset(new (std::nothrow) std::uint8_t[MTPIP_COMMAND_BUFFER_SIZE]);
  eventBuffer_.reset(new (std::nothrow) std::uint8_t[MTPIP_EVENT_BUFFER_SIZE]);
  if (!commandBuffer_ || !eventBuffer_) return XP_E_OUTOFMEMORY;
  return MtpIpResultToCode(IpDeviceRegistryCreate(address_.load()));
}

void MtpIpDeviceImpl::SetAddress(std::uint32_t address, std::uint16_t port) {
  // The transport of the old address would otherwise stay open in the registry.
  if (address != address_.load()) Disconnect();
  address_.store(address);
  port_.store(port);
}

XpResult MtpIpDeviceImpl::Fail(IIpDevice& transport, std::uint32_t channel, std::uint32_t transportResult) {
  // The stream position is lost: the channel is unusable until a reconnect.
  transport.Cancel(channel);
  return transportResult == IP_OK ? MTP_E_BAD_PACKET : MtpIpResultToCode(transportResult);
}

XpResult MtpIpDeviceImpl::ReadPacket(IIpDevice& transport, std::uint32_t channel, MtpIpContainer& container) {
  std::uint8_t* buffer = channel == IP_CHANNEL_COMMAND ? commandBuffer_.get() : eventBuffer_.get();
  const std::size_t capacity = channel == IP_CHANNEL_COMMAND ? MTPIP_COMMAND_BUFFER_SIZE : MTPIP_EVENT_BUFFER_SIZE;
  if (std::uint32_t r = transport.Receive(channel, buffer, capacity, 8)) return Fail(transport, channel, r);
  if (MtpIpReadPacketHeader(container, buffer, 8) != XP_S_OK) return Fail(transport, channel, IP_OK);
  const std::uint32_t length = container.GetLength();
  const std::uint32_t type = container.GetPacketType();
  const bool carriesData = type == MTPIP_DATA || type == MTPIP_END_DATA;
  // A length shorter than the packet's own header never reaches the arithmetic below.
  if (length < (carriesData ? 12u : 8u)) return Fail(transport, channel, IP_OK);
  const std::size_t rest = carriesData ? 4 : length - 8;
  if (rest > capacity - 8) return Fail(transport, channel, IP_TOO_LARGE);
  if (rest > 0) {
    if (std::uint32_t r = transport.Receive(channel, buffer + 8, capacity - 8, rest)) {
      return Fail(transport, channel, r);
    }
  }
  return MtpIpReadPacketBody(container, buffer + 8, rest);
}

XpResult MtpIpDeviceImpl::Handshake(IIpDevice& transport) {
  std::uint8_t packet[24];
  std::size_t written = 0;
  MtpIpContainer request(MtpIpContainer::FromPacketType{}, MTPIP_INIT_COMMAND_REQUEST);
  request.SetGuid(hostGuid_);
  if (XpResult r = MtpIpWritePacket(request, packet, sizeof packet, &written)) return r;
  if (std::uint32_t r = transport.Send(IP_CHANNEL_COMMAND, packet, written)) return MtpIpResultToCode(r);

  MtpIpContainer ack(MtpIpContainer::FromPacketType{}, MTPIP_INIT_COMMAND_ACK);
  if (XpResult r = ReadPacket(transport, IP_CHANNEL_COMMAND, ack)) return r == XP_E_NOTIMPL ? MTP_E_BAD_PACKET : r;
  // Only the short acknowledgement is accepted: the console sends no GUID, name or version.
  if (ack.GetPacketType() != MTPIP_INIT_COMMAND_ACK || ack.GetLength() != 12) return MTP_E_BAD_PACKET;

  MtpIpContainer eventRequest(MtpIpContainer::FromPacketType{}, MTPIP_INIT_EVENT_REQUEST);
  eventRequest.SetConnectionNumber(ack.GetConnectionNumber());
  if (XpResult r = MtpIpWritePacket(eventRequest, packet, sizeof packet, &written)) return r;
  if (std::uint32_t r = transport.Send(IP_CHANNEL_EVENT, packet, written)) return MtpIpResultToCode(r);

  MtpIpContainer eventAck(MtpIpContainer::FromPacketType{}, MTPIP_INIT_EVENT_ACK);
  if (XpResult r = ReadPacket(transport, IP_CHANNEL_EVENT, eventAck)) return r == XP_E_NOTIMPL ? MTP_E_BAD_PACKET : r;
  if (eventAck.GetPacketType() != MTPIP_INIT_EVENT_ACK || eventAck.GetLength() != 8) return MTP_E_BAD_PACKET;
  return XP_S_OK;
}

void MtpIpDeviceImpl::SetLinked(const XpSharedPtr<IIpDevice>& transport) {
  std::lock_guard<std::mutex> hold(linkedLock_);
  linked_ = transport;
  linkedNumber_ = transport ? linkNumber_.load() : 0;
}

namespace {

// The device and link the calling thread's last transaction began on. Per thread: an announcement
// opens the new link's session on its own thread while a request of the old link may still take
// its next step.
thread_local const void* transactionDevice = nullptr;
thread_local std::uint64_t transactionLink = 0;
// The link the calling thread's transactions are bound to (MtpIpLinkBinding); 0 for none.
thread_local std::uint64_t boundLink = 0;

}  // namespace

MtpIpLinkBinding::MtpIpLinkBinding(std::uint64_t link) : previous_(boundLink) { boundLink = link; }

MtpIpLinkBinding::~MtpIpLinkBinding() { boundLink = previous_; }

XpSharedPtr<IIpDevice> MtpIpDeviceImpl::TransactionTransport(bool begins, bool* lost) {
  *lost = false;
  std::lock_guard<std::mutex> hold(linkedLock_);
  if (!linked_) return linked_;
  if (begins) {
    if (boundLink != 0 && boundLink != linkedNumber_) return XpSharedPtr<IIpDevice>();
    transactionDevice = this;
    transactionLink = linkedNumber_;
  } else if (transactionDevice == this && transactionLink != linkedNumber_) {
    *lost = true;
    return XpSharedPtr<IIpDevice>();
  }
  return linked_;
}

XpSharedPtr<IIpDevice> MtpIpDeviceImpl::Linked() { return Linked(nullptr); }

XpSharedPtr<IIpDevice> MtpIpDeviceImpl::Linked(std::uint64_t* number) {
  std::lock_guard<std::mutex> hold(linkedLock_);
  if (number) *number = linkedNumber_;
  return linked_;
}

XpResult MtpIpDeviceImpl::Connect() {
  SetLinked(XpSharedPtr<IIpDevice>());
  XpSharedPtr<IIpDevice> transport = IpDeviceRegistryFind(address_.load());
  if (!transport) return MTP_E_INVALIDARG;
  // A device closed before may be connected again.
  closing_.store(false);
  linkNumber_.fetch_add(1);
  // Nothing of an earlier connection's transactions can arrive on the new one.
  abandonedTransaction_ = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectTimeMs.load());
  transport->SetDeadline(IP_CHANNEL_COMMAND, deadline);
  transport->SetDeadline(IP_CHANNEL_EVENT, deadline);
  const std::uint16_t port = port_.load();
  if (std::uint32_t r = transport->Connect(IP_CHANNEL_COMMAND, port)) return MtpIpResultToCode(r);
  if (std::uint32_t r = transport->Connect(IP_CHANNEL_EVENT, port)) {
    transport->Close(IP_CHANNEL_COMMAND);
    return MtpIpResultToCode(r);
  }
  MtpManagerPassConnectStep(MtpConnectStep::ChannelsConnected);
  const XpResult result = Handshake(*transport);
  if (result) {
    transport->Close(IP_CHANNEL_COMMAND);
    transport->Close(IP_CHANNEL_EVENT);
  } else {
    SetLinked(transport);
  }
  // Events may wait as long as they like; the command channel keeps the deadline for OpenSession.
  transport->SetDeadline(IP_CHANNEL_EVENT, IIpDevice::kNoDeadline);
  return result;
}

XpResult MtpIpDeviceImpl::OpenSession() {
  const std::uint64_t link = linkNumber_.load();
  const XpResult result = MtpAbstractDevice::OpenSession();
  if (result == XP_S_OK) sessionLink_.store(link);
  if (XpSharedPtr<IIpDevice> transport = IpDeviceRegistryFind(address_.load())) {
    transport->SetDeadline(IP_CHANNEL_COMMAND, IIpDevice::kNoDeadline);
  }
  return result;
}

XpResult MtpIpDeviceImpl::Disconnect() {
  SetLinked(XpSharedPtr<IIpDevice>());
  if (XpSharedPtr<IIpDevice> transport = IpDeviceRegistryFind(address_.load())) {
    transport->Close(IP_CHANNEL_COMMAND);
    transport->Close(IP_CHANNEL_EVENT);
  }
  return MtpIpResultToCode(IpDeviceRegistryDestroy(address_.load()));
}

void MtpConnectCancel::Cancel() {
  std::lock_guard<std::mutex> hold(lock_);
  cancelled_ = true;
  if (!transport_) return;
  transport_->Cancel(IP_CHANNEL_COMMAND);
  transport_->Cancel(IP_CHANNEL_EVENT);
}

bool MtpConnectCancel::Cancelled() {
  std::lock_guard<std::mutex> hold(lock_);
  return cancelled_;
}

bool MtpConnectCancel::Watch(const XpSharedPtr<IIpDevice>& transport) {
  std::lock_guard<std::mutex> hold(lock_);
  if (cancelled_) return false;
  transport_ = transport;
  return true;
}

XpResult MtpIpDeviceImpl::Reconnect(MtpConnectCancel* cancel) {
  Disconnect();
  if (XpResult r = MtpIpResultToCode(IpDeviceRegistryCreate(address_.load()))) return r;
  // Watched from before its first connection on, the new transport cannot miss a cancel.
  if (cancel && !cancel->Watch(IpDeviceRegistryFind(address_.load()))) return MTP_E_ABORTED;
  if (XpResult r = Connect()) return r;
  return OpenSession();
}

void MtpIpDeviceImpl::EndLinkAsFault() {
  if (XpSharedPtr<IIpDevice> transport = IpDeviceRegistryFind(address_.load())) {
    transport->Cancel(IP_CHANNEL_EVENT);
    transport->Cancel(IP_CHANNEL_COMMAND);
  }
}

XpResult MtpIpDeviceImpl::Close() {
  closing_.store(true);
  { std::lock_guard<std::mutex> hold(probeLock_); }
  probeChanged_.notify_all();
  XpSharedPtr<IIpDevice> transport = IpDeviceRegistryFind(address_.load());
  if (!transport) return MTP_E_NO_TRANSPORT;
  transport->Cancel(IP_CHANNEL_EVENT);
  transport->Cancel(IP_CHANNEL_COMMAND);
  return XP_S_OK;
}

void MtpIpDeviceImpl::SetReadTimeout(std::uint32_t seconds) {
  if (XpSharedPtr<IIpDevice> transport = IpDeviceRegistryFind(address_.load())) {
    transport->SetReceiveTimeout(IP_CHANNEL_COMMAND, seconds);
  }
}

void MtpIpDeviceImpl::SetWriteTimeout(std::uint32_t seconds) {
  if (XpSharedPtr<IIpDevice> transport = IpDeviceRegistryFind(address_.load())) {
    transport->SetSendTimeout(IP_CHANNEL_COMMAND, seconds);
  }
}

XpSharedPtr<MtpContainer> MtpIpDeviceImpl::GetResponseContainer() { return response_; }

void MtpIpDeviceImpl::KeepAsLastResponse(const MtpContainer& response) {
  if (const auto* ip = dynamic_cast<const MtpIpContainer*>(&response)) {
    response_ = XpSharedPtr<MtpIpContainer>(new MtpIpContainer(*ip));
  }
}

XpResult MtpIpDeviceImpl::EndTransaction(XpResult result, IMtpFuncCallback* callback, std::uint32_t transactionId) {
  if (callback && callback->IsCancelled()) {
    AddFlags(MTP_FLAG_CANCELLED);
    result = MTP_E_ABORTED;
  }
  if (result == MTP_E_ABORTED) {
    abandonedTransaction_ = transactionCounter_;
    Cancel(transactionId);
  }
  return result;
}

XpResult MtpIpDeviceImpl::Send(MtpContainer& container, IMtpFuncCallback* callback) {
  auto* ip = dynamic_cast<MtpIpContainer*>(&container);
  if (!ip) return MTP_E_INVALIDARG;
  bool lost = false;
  const bool begins = ip->GetPacketType() == MTPIP_OPERATION_REQUEST;
  XpSharedPtr<IIpDevice> transport = TransactionTransport(begins, &lost);
  if (!transport) {
    if (lost) return MTP_E_CONNECTION_LOST;
    return begins && boundLink != 0 ? MTP_E_NOT_CONNECTED : MTP_E_NO_TRANSPORT;
  }
  std::size_t written = 0;
  if (XpResult r = MtpIpWritePacket(*ip, commandBuffer_.get(), MTPIP_COMMAND_BUFFER_SIZE, &written)) return r;
  XpResult result = XP_S_OK;
  if (callback) {
    callback->OnProgress(this, 0, written);
    if (callback->IsSuspended()) {
      AddFlags(MTP_FLAG_ABORTED);
      result = MTP_E_ABORTED;
    }
  }
  if (result == XP_S_OK) result = MtpIpResultToCode(transport->Send(IP_CHANNEL_COMMAND, commandBuffer_.get(), written));
  if (result == XP_S_OK && ip->GetPacketType() == MTPIP_START_DATA) result = SendDataPackets(*transport, *ip, callback);
  return EndTransaction(result, callback, ip->GetTransactionId());
}

XpResult MtpIpDeviceImpl::SendDataPackets(IIpDevice& transport, MtpIpContainer& start, IMtpFuncCallback* callback) {
  IXpStream* source = start.GetStream();
  // Progress counts the START_DATA packet in both figures.
  const std::uint64_t total = start.GetTotalDataLength() + 20;
  std::uint64_t sent = 20;
  // Packets are laid out back to back and sent several at a time: the same bytes on the wire,
  // a fraction of the calls. Whatever was laid out goes out before any early end, as it would
  // have one packet at a time.
  if (!dataBuffer_) dataBuffer_.reset(new (std::nothrow) std::uint8_t[kDataBatchSize]);
  std::uint8_t* const batch = dataBuffer_ ? dataBuffer_.get() : commandBuffer_.get();
  const std::size_t capacity = dataBuffer_ ? kDataBatchSize : MTPIP_COMMAND_BUFFER_SIZE;
  std::size_t laidOut = 0;
  const auto flush = [&]() -> XpResult {
    const std::size_t length = laidOut;
    laidOut = 0;
    if (length == 0) return XP_S_OK;
    return MtpIpResultToCode(transport.Send(IP_CHANNEL_COMMAND, batch, length));
  };
  const auto endEarly = [&](XpResult result) {
    const XpResult flushed = flush();
    return flushed != XP_S_OK ? flushed : result;
  };
  // Payloads that lie in a regular file go out with sendfile, the same packets as a Read would
  // give; pipes and devices are read as before.
  bool fromFiles = source != nullptr && transport.SendsFileRanges();
  int regularFile = -1;
  while (sent < total) {
    XpFileRange range;
    if (fromFiles && source->GetFileRange(&range)) {
      struct stat info {};
      if (range.descriptor != regularFile && fstat(range.descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
        regularFile = range.descriptor;
      }
      if (range.descriptor == regularFile) {
        if (XpResult r = flush()) return r;
        if (XpResult r = SendFilePackets(transport, start, range, *source, callback, sent, total)) return r;
        continue;
      }
      fromFiles = false;
    }
    if (laidOut == 0) {
      if (XpResult r = CheckEarlyResponse(transport)) return r;
    }
    if (XpResult r = CheckCallback(callback, sent, total)) return endEarly(r);
    std::uint8_t* const packet = batch + laidOut;
    const std::uint64_t wanted = std::min<std::uint64_t>(kDataPayload, total - sent);
    std::uint64_t got = 0;
    const XpResult read = source ? source->Read(packet + 12, wanted, &got) : XP_E_NOT_OPEN;
    // A source that yields nothing before the announced total is as broken as one that fails.
    if (read != XP_S_OK || got == 0 || got > wanted) {
      AddFlags(MTP_FLAG_ABORTED);
      return endEarly(MTP_E_ABORTED);
    }
    PutDataHeader(packet, start.GetTransactionId(), got, sent + got == total);
    laidOut += static_cast<std::size_t>(got + 12);
    sent += got;
    if (laidOut + MTPIP_COMMAND_BUFFER_SIZE > capacity || sent == total) {
      if (XpResult r = flush()) return r;
    }
  }
  return XP_S_OK;
}

XpResult MtpIpDeviceImpl::CheckEarlyResponse(IIpDevice& transport) {
  std::size_t waiting = 0;
  if (std::uint32_t r = transport.Available(IP_CHANNEL_COMMAND, &waiting)) return MtpIpResultToCode(r);
  if (waiting > 0) {
    // The console answered before the data were complete.
    AddFlags(MTP_FLAG_CANCELLED);
    return MTP_E_ABORTED;
  }
  return XP_S_OK;
}

XpResult MtpIpDeviceImpl::SendFilePackets(IIpDevice& transport, MtpIpContainer& start, const XpFileRange& range,
                                          IXpStream& source, IMtpFuncCallback* callback, std::uint64_t& sent,
                                          std::uint64_t total) {
  // A run is laid out as the copying path lays out its batch: one look at the console, the
  // callback before each packet, a header per packet.
  XpResult result = CheckEarlyResponse(transport);
  if (result != XP_S_OK) return result;
  std::uint8_t headers[kFilePacketsPerRun][12];
  IpFilePiece pieces[kFilePacketsPerRun];
  std::size_t count = 0;
  std::uint64_t planned = sent;
  std::uint64_t taken = 0;
  while (count < kFilePacketsPerRun && planned < total) {
    if ((result = CheckCallback(callback, planned, total)) != XP_S_OK) break;
    const std::uint64_t length =
        std::min({static_cast<std::uint64_t>(kDataPayload), total - planned, range.length - taken});
    // A stream that ends before the announced total is as broken as one that fails.
    if (length == 0) {
      AddFlags(MTP_FLAG_ABORTED);
      result = MTP_E_ABORTED;
      break;
    }
    PutDataHeader(headers[count], start.GetTransactionId(), length, planned + length == total);
    pieces[count].header = headers[count];
    pieces[count].headerLength = sizeof headers[count];
    pieces[count].offset = range.offset + static_cast<std::int64_t>(taken);
    pieces[count].count = static_cast<std::size_t>(length);
    ++count;
    taken += length;
    planned += length;
  }
  // Packets the file no longer holds (it shrank under the send) fail as a short read does;
  // those before them still go out.
  struct stat info {};
  const std::int64_t size = fstat(range.descriptor, &info) == 0 ? info.st_size : 0;
  std::size_t whole = 0;
  while (whole < count && pieces[whole].offset <= size &&
         pieces[whole].count <= static_cast<std::uint64_t>(size - pieces[whole].offset)) {
    ++whole;
  }
  if (whole < count) {
    AddFlags(MTP_FLAG_ABORTED);
    result = MTP_E_ABORTED;
    count = whole;
  }
  if (count == 0) return result;
  const std::uint32_t r = transport.SendFilePieces(IP_CHANNEL_COMMAND, range.descriptor, pieces, count);
  if (r == IP_SOURCE_FAILED) {
    // It shrank or failed between the look and the send: the channel is closed.
    AddFlags(MTP_FLAG_ABORTED);
    return MTP_E_ABORTED;
  }
  if (r != IP_OK) return MtpIpResultToCode(r);
  const std::uint64_t moved = pieces[count - 1].offset - range.offset + pieces[count - 1].count;
  sent += moved;
  const XpResult skipped = source.SkipRead(moved);
  return result != XP_S_OK ? result : skipped;
}

XpResult MtpIpDeviceImpl::Receive(MtpContainer& container, IMtpFuncCallback* callback, std::uint64_t expected) {
  bool lost = false;
  XpSharedPtr<IIpDevice> transport = TransactionTransport(false, &lost);
  if (!transport) return lost ? MTP_E_CONNECTION_LOST : MTP_E_NO_TRANSPORT;
  auto* ip = dynamic_cast<MtpIpContainer*>(&container);
  if (!ip) return MTP_E_INVALIDARG;
  if (HasFlag(MTP_PHASE_RESPONSE) && earlyResponse_) {
    earlyResponse_ = false;
    return XP_S_OK;
  }
  XpResult result = XP_S_OK;
  for (;;) {
    result = ReadPacket(*transport, IP_CHANNEL_COMMAND, *ip);
    if (result != XP_S_OK) break;
    const std::uint32_t type = ip->GetPacketType();
    // What is left of a transaction ended early (its data, its late response) belongs to no later
    // one: it is dropped and the next packet read. Data of any other transaction has no place
    // outside a data phase; dropping it would let a peer hold the wait for as long as it sends.
    if (type == MTPIP_DATA || type == MTPIP_END_DATA) {
      if (abandonedTransaction_ == 0 || ip->GetTransactionId() != abandonedTransaction_) {
        result = Fail(*transport, IP_CHANNEL_COMMAND, IP_OK);
        break;
      }
      result = DropData(*transport, ip->GetLength() - 12);
      if (result != XP_S_OK) break;
      continue;
    }
    if ((type == MTPIP_START_DATA || type == MTPIP_OPERATION_RESPONSE) && abandonedTransaction_ != 0 &&
        ip->GetTransactionId() == abandonedTransaction_ && abandonedTransaction_ != transactionCounter_) {
      continue;
    }
    if (type == MTPIP_START_DATA) result = ReceiveDataPhase(*transport, *ip, callback, expected);
    break;
  }
  return EndTransaction(result, callback, ip->GetTransactionId());
}

XpResult MtpIpDeviceImpl::DropData(IIpDevice& transport, std::uint64_t count) {
  while (count > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, MTPIP_COMMAND_BUFFER_SIZE));
    if (std::uint32_t r =
            transport.Receive(IP_CHANNEL_COMMAND, commandBuffer_.get(), MTPIP_COMMAND_BUFFER_SIZE, piece)) {
      return Fail(transport, IP_CHANNEL_COMMAND, r);
    }
    count -= piece;
  }
  return XP_S_OK;
}

XpResult MtpIpDeviceImpl::ReadDataPacket(IIpDevice& transport, MtpIpContainer& packet) {
  if (!transport.ReceivesInPlace()) return ReadPacket(transport, IP_CHANNEL_COMMAND, packet);
  const std::uint8_t* view = nullptr;
  std::size_t held = 0;
  if (std::uint32_t r = transport.Peek(IP_CHANNEL_COMMAND, 8, &view, &held))
    return Fail(transport, IP_CHANNEL_COMMAND, r);
  if (MtpIpReadPacketHeader(packet, view, 8) != XP_S_OK) return Fail(transport, IP_CHANNEL_COMMAND, IP_OK);
  const std::uint32_t type = packet.GetPacketType();
  // Anything else (a response ending the phase) is read the usual way, from where it starts.
  if (type != MTPIP_DATA && type != MTPIP_END_DATA) return ReadPacket(transport, IP_CHANNEL_COMMAND, packet);
  // Checked before waiting for the rest of the header, which a short packet never brings.
  if (packet.GetLength() < 12) return Fail(transport, IP_CHANNEL_COMMAND, IP_OK);
  if (std::uint32_t r = transport.Peek(IP_CHANNEL_COMMAND, 12, &view, &held)) {
    return Fail(transport, IP_CHANNEL_COMMAND, r);
  }
  const XpResult result = MtpIpReadPacketBody(packet, view + 8, 4);
  transport.Consume(IP_CHANNEL_COMMAND, 12);
  return result;
}

XpResult MtpIpDeviceImpl::EndDataPhase(MtpIpContainer& packet) {
  if (packet.GetPacketType() != MTPIP_OPERATION_RESPONSE) return MTP_E_BAD_PACKET;
  // The console ended the transfer; its response is the transaction's.
  AddFlags(MTP_FLAG_CANCELLED);
  KeepAsLastResponse(packet);
  earlyResponse_ = true;
  return MTP_E_ABORTED;
}

XpResult MtpIpDeviceImpl::ReceiveDataInPieces(IIpDevice& transport, IMtpPieceSink& sink, IMtpFuncCallback* callback,
                                              std::uint64_t announced, std::uint64_t& received) {
  constexpr std::size_t kMaxPieces = 64;
  iovec pieces[kMaxPieces];
  std::size_t count = 0;
  // What the transport showed at the last look, and how much of it is parsed (not yet consumed).
  const std::uint8_t* view = nullptr;
  std::size_t held = 0;
  std::size_t parsed = 0;
  // Payload of the current packet not yet parsed.
  std::uint64_t left = 0;
  MtpIpContainer packet(MTP_CONTAINER_DATA);
  // The pieces go to the sink before the transport may move or overwrite what they point at.
  const auto handOver = [&]() -> XpResult {
    const XpResult wrote = count > 0 ? sink.WritePieces(pieces, count) : XP_S_OK;
    if (parsed > 0) transport.Consume(IP_CHANNEL_COMMAND, parsed);
    count = held = parsed = 0;
    if (wrote == XP_S_OK) return XP_S_OK;
    AddFlags(MTP_FLAG_ABORTED);
    // The rest of the packet is read and dropped so that the next packet starts in step.
    DropData(transport, left);
    return MTP_E_ABORTED;
  };
  // At least `minimum` bytes past those parsed.
  const auto show = [&](std::size_t minimum) -> XpResult {
    if (held - parsed >= minimum) return XP_S_OK;
    if (XpResult r = handOver()) return r;
    if (std::uint32_t r = transport.Peek(IP_CHANNEL_COMMAND, minimum, &view, &held)) {
      return Fail(transport, IP_CHANNEL_COMMAND, r);
    }
    return XP_S_OK;
  };
  for (;;) {
    if (XpResult r = CheckCallback(callback, received, announced)) {
      handOver();
      return r;
    }
    if (XpResult r = show(8)) return r;
    if (MtpIpReadPacketHeader(packet, view + parsed, 8) != XP_S_OK) {
      if (XpResult r = handOver()) return r;
      return Fail(transport, IP_CHANNEL_COMMAND, IP_OK);
    }
    const std::uint32_t type = packet.GetPacketType();
    if (type != MTPIP_DATA && type != MTPIP_END_DATA) {
      if (XpResult r = handOver()) return r;
      // Read the usual way, from where it starts.
      if (XpResult r = ReadPacket(transport, IP_CHANNEL_COMMAND, packet)) return r;
      return EndDataPhase(packet);
    }
    // Checked before waiting for the rest of the header, which a short packet never brings.
    const bool fits = packet.GetLength() >= 12 && packet.GetLength() - 12 <= announced - received;
    if (!fits) {
      if (XpResult r = handOver()) return r;
      return Fail(transport, IP_CHANNEL_COMMAND, IP_OK);
    }
    if (XpResult r = show(12)) return r;
    const XpResult body = MtpIpReadPacketBody(packet, view + parsed + 8, 4);
    parsed += 12;
    if (body != XP_S_OK) {
      handOver();
      return body;
    }
    left = packet.GetLength() - 12;
    while (left > 0) {
      if (XpResult r = show(1)) return r;
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, held - parsed));
      pieces[count].iov_base = const_cast<std::uint8_t*>(view + parsed);
      pieces[count].iov_len = piece;
      ++count;
      parsed += piece;
      left -= piece;
      received += piece;
      if (count == kMaxPieces) {
        if (XpResult r = handOver()) return r;
      }
    }
    if (type == MTPIP_END_DATA) return handOver();
  }
}

XpResult MtpIpDeviceImpl::ReceiveDataPhase(IIpDevice& transport, MtpIpContainer& start, IMtpFuncCallback* callback,
                                           std::uint64_t expected) {
  IXpStream* sink = start.GetStream();
  const std::uint64_t announced = start.GetTotalDataLength();
  const std::uint64_t wanted = expected != 0 ? expected : announced;
  // In place, the sink copies straight from the transport's buffer, as much as has arrived.
  const bool inPlace = transport.ReceivesInPlace();
  std::uint64_t received = 0;
  if (auto* pieceSink = inPlace ? dynamic_cast<IMtpPieceSink*>(sink) : nullptr) {
    if (XpResult r = ReceiveDataInPieces(transport, *pieceSink, callback, announced, received)) return r;
  } else {
    MtpIpContainer packet(MTP_CONTAINER_DATA);
    for (;;) {
      if (XpResult r = CheckCallback(callback, received, announced)) return r;
      if (XpResult r = ReadDataPacket(transport, packet)) return r;
      if (packet.GetPacketType() != MTPIP_DATA && packet.GetPacketType() != MTPIP_END_DATA) {
        return EndDataPhase(packet);
      }
      std::uint64_t left = packet.GetLength() - 12;
      // Bytes past the announced total never reach the sink.
      if (left > announced - received) return Fail(transport, IP_CHANNEL_COMMAND, IP_OK);
      while (left > 0) {
        const std::uint8_t* bytes = commandBuffer_.get();
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, MTPIP_COMMAND_BUFFER_SIZE));
        std::uint32_t r = IP_OK;
        if (inPlace) {
          std::size_t held = 0;
          r = transport.Peek(IP_CHANNEL_COMMAND, 1, &bytes, &held);
          piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, held));
        } else {
          r = transport.Receive(IP_CHANNEL_COMMAND, commandBuffer_.get(), MTPIP_COMMAND_BUFFER_SIZE, piece);
        }
        if (r) return Fail(transport, IP_CHANNEL_COMMAND, r);
        std::uint64_t written = piece;
        const XpResult wrote = sink ? sink->Write(bytes, piece, &written) : XP_S_OK;
        if (inPlace) transport.Consume(IP_CHANNEL_COMMAND, piece);
        left -= piece;
        if (wrote != XP_S_OK || written != piece) {
          AddFlags(MTP_FLAG_ABORTED);
          // The rest of the packet is read and dropped so that the next packet starts in step.
          DropData(transport, left);
          return MTP_E_ABORTED;
        }
        received += piece;
      }
      if (packet.GetPacketType() == MTPIP_END_DATA) break;
    }
  }
  // Short whatever the size of the last piece.
  if (received < wanted) {
    AddFlags(MTP_FLAG_SHORT);
    return MTP_E_ABORTED;
  }
  return XP_S_OK;
}

XpResult MtpIpDeviceImpl::Cancel(std::uint32_t transactionId) {
  const std::uint32_t phase = GetPhase();
  if (!(phase & MTP_FLAG_ABORTED) || !(phase & (MTP_PHASE_COMMAND | MTP_PHASE_DATA_OUT | MTP_PHASE_DATA_IN))) {
    return XP_S_OK;
  }
  bool lost = false;
  XpSharedPtr<IIpDevice> transport = TransactionTransport(false, &lost);
  if (!transport) return lost ? MTP_E_CONNECTION_LOST : MTP_E_NO_TRANSPORT;
  MtpIpContainer cancel(MtpIpContainer::FromPacketType{}, MTPIP_CANCEL);
  cancel.SetTransactionId(transactionId);
  std::uint8_t packet[12];
  std::size_t written = 0;
  if (XpResult r = MtpIpWritePacket(cancel, packet, sizeof packet, &written)) return r;
  return MtpIpResultToCode(transport->Send(IP_CHANNEL_COMMAND, packet, written));
}

XpResult MtpIpDeviceImpl::ReadEvent(MtpContainer& event) {
  std::uint64_t link = 0;
  XpSharedPtr<IIpDevice> transport = Linked(&link);
  eventLink_ = link;
  if (!transport) return closing_.load() ? XP_E_ABORT : MTP_E_NO_TRANSPORT;
  auto* ip = dynamic_cast<MtpIpContainer*>(&event);
  if (!ip) return MTP_E_INVALIDARG;
  XpResult result = AwaitEventPacket(*transport, link);
  if (result == XP_S_OK) result = ReadPacket(*transport, IP_CHANNEL_EVENT, *ip);
  if (result == XP_S_OK) {
    const std::uint32_t type = ip->GetPacketType();
    if (type == MTPIP_PROBE_REQUEST) {
      std::uint8_t probe[8];
      PutU32(probe, 8);
      PutU32(probe + 4, MTPIP_PROBE_RESPONSE);
      result = MtpIpResultToCode(transport->Send(IP_CHANNEL_EVENT, probe, sizeof probe));
    }
    if (type == MTPIP_PROBE_REQUEST || type == MTPIP_PROBE_RESPONSE) {
      ip->SetCode(0);
      ip->ClearParams();
    } else if (type != MTPIP_EVENT) {
      result = MTP_E_BAD_PACKET;
    }
  }
  HeardOnLink(link, result != XP_S_OK);
  if (closing_.load()) return XP_E_ABORT;
  return result;
}

XpResult MtpIpDeviceImpl::AwaitEventPacket(IIpDevice& transport, std::uint64_t link) {
  const auto since = std::chrono::steady_clock::now();
  for (;;) {
    bool send = false;
    {
      std::lock_guard<std::mutex> hold(probeLock_);
      if (probedLink_ == link && probesSent_ < probesAsked_) {
        probesSent_ = probesAsked_;
        send = true;
      }
    }
    if (send) {
      std::uint8_t probe[8];
      PutU32(probe, 8);
      PutU32(probe + 4, MTPIP_PROBE_REQUEST);
      if (std::uint32_t r = transport.Send(IP_CHANNEL_EVENT, probe, sizeof probe)) {
        return Fail(transport, IP_CHANNEL_EVENT, r);
      }
    }
    const std::uint32_t r = transport.WaitReadable(IP_CHANNEL_EVENT, since);
    if (r == IP_WOKEN) continue;
    if (r == IP_OK || r == IP_NOT_IMPLEMENTED) return XP_S_OK;
    return Fail(transport, IP_CHANNEL_EVENT, r);
  }
}

void MtpIpDeviceImpl::HeardOnLink(std::uint64_t link, bool failed) {
  {
    std::lock_guard<std::mutex> hold(probeLock_);
    if (failed) {
      failedLink_ = link;
    } else if (probedLink_ == link) {
      // Whatever the console sends after an ask shows it there.
      probesHeard_ = probesAsked_;
    }
  }
  probeChanged_.notify_all();
}

bool MtpIpDeviceImpl::IsLinkAlive(std::chrono::milliseconds wait) {
  std::uint64_t link = 0;
  XpSharedPtr<IIpDevice> transport = Linked(&link);
  if (!transport) return false;
  std::unique_lock<std::mutex> hold(probeLock_);
  const auto ended = [&] { return closing_.load() || failedLink_ == link; };
  if (ended()) return false;
  const auto heard = [&](std::uint64_t asked) { return probesHeard_ >= asked; };
  // An ask that comes while a probe is in flight takes that probe's answer.
  if (probedLink_ == link && probesAsked_ > probesHeard_ && std::chrono::steady_clock::now() < lastProbe_ + wait) {
    const std::uint64_t inFlight = probesAsked_;
    probeChanged_.wait_until(hold, lastProbe_ + wait, [&] { return ended() || heard(inFlight); });
    return !ended() && heard(inFlight);
  }
  probeChanged_.wait_until(hold, lastProbe_ + MTPIP_PROBE_SPACING, ended);
  if (ended()) return false;
  if (probedLink_ != link) probesAsked_ = probesSent_ = probesHeard_ = 0;
  probedLink_ = link;
  const std::uint64_t asked = ++probesAsked_;
  lastProbe_ = std::chrono::steady_clock::now();
  hold.unlock();
  transport->Interrupt(IP_CHANNEL_EVENT);
  hold.lock();
  probeChanged_.wait_for(hold, wait, [&] { return ended() || heard(asked); });
  return !ended() && heard(asked);
}
