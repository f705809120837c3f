#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "IpDevice.h"
#include "MtpDevice.h"

// Maps a transport result to the engine's codes.
XpResult MtpIpResultToCode(std::uint32_t transportResult);

constexpr std::uint32_t MTPIP_COMMAND_BUFFER_SIZE = 0x8000;
// An event with three parameters (26 bytes) fits; the console sends no longer packet there.
constexpr std::uint32_t MTPIP_EVENT_BUFFER_SIZE = 36;

// How long a whole connect may take: both TCP connects, both handshakes and OpenSession. A
// console answers each step at once; a peer that trickles its answers is cut off here.
constexpr std::chrono::milliseconds MTPIP_CONNECT_TIME{15000};
// Shortens (or restores, with MTPIP_CONNECT_TIME) the connect's deadline.
void MtpIpSetConnectTimeForTesting(std::chrono::milliseconds time);

// How long a link's probe is waited for, and the least time between two probes of it: whoever
// asks, a console is probed at most this often.
constexpr std::chrono::milliseconds MTPIP_PROBE_WAIT{1000};
constexpr std::chrono::milliseconds MTPIP_PROBE_SPACING{100};

// While it lives, the transactions the calling thread begins go out only on the link numbered
// `link` (MtpIpDeviceImpl::GetLinkNumber; 0: on whatever link is up): on another, the command is
// not sent and MTP_E_NOT_CONNECTED is returned. A request's steps thus never reach a link its
// console made after the one the request came on.
class MtpIpLinkBinding {
 public:
  explicit MtpIpLinkBinding(std::uint64_t link);
  ~MtpIpLinkBinding();
  MtpIpLinkBinding(const MtpIpLinkBinding&) = delete;
  MtpIpLinkBinding& operator=(const MtpIpLinkBinding&) = delete;

 private:
  std::uint64_t previous_;
};

// Stops one connect from another thread: once cancelled, a connect that has not begun does not
// begin and the connections of one under way are cancelled, so that it ends at once.
class MtpConnectCancel {
 public:
  void Cancel();
  bool Cancelled();
  // The transport the connect goes on with; false (and the connect does not go on) when the
  // token is cancelled already.
  bool Watch(const XpSharedPtr<IIpDevice>& transport);

 private:
  std::mutex lock_;
  bool cancelled_ = false;
  XpSharedPtr<IIpDevice> transport_;
};

// The MTP/IP initiator: the engine over a command channel and an event channel to one console.
// Transactions run on one thread, ReadEvent on the event thread, Close from any thread.
class MtpIpDeviceImpl : public MtpAbstractDevice {
 public:
  MtpIpDeviceImpl(std::uint32_t address, std::uint16_t port, const XpString& deviceId, const XpString& hostGuid);

  std::uint32_t GetConnectionKind() override { return MTP_CONNECTION_IP; }
  XpResult NewContainer(XpSharedPtr<MtpContainer>* container, std::uint32_t containerType) override;
  XpResult Initialize() override;
  // Sends the probes IsLinkAlive asks for while it waits for the console's next packet.
  XpResult ReadEvent(MtpContainer& event) override;
  // The number of the link the last ReadEvent read from (on the event thread).
  std::uint64_t GetEventLink() const { return eventLink_; }
  // Whether the link that is up still answers: a probe goes out on its event channel (sent by
  // the event reader, which reads the answer) and any packet from the console within `wait`
  // shows it alive. False at once for a link whose event channel failed or that is closing. One
  // probe is in flight at a time, at most one per MTPIP_PROBE_SPACING: asks meanwhile wait for it.
  bool IsLinkAlive(std::chrono::milliseconds wait);
  // Under one deadline that lasts until OpenSession has been answered.
  XpResult Connect() override;
  XpResult OpenSession() override;
  XpResult Disconnect() override;
  XpResult Reconnect() override { return Reconnect(nullptr); }
  // Connects anew (and opens the session) unless `cancel` stops it; MTP_E_ABORTED when it did so
  // before the connect began.
  XpResult Reconnect(MtpConnectCancel* cancel);
  void SetReadTimeout(std::uint32_t seconds) override;
  void SetWriteTimeout(std::uint32_t seconds) override;
  XpSharedPtr<MtpContainer> GetResponseContainer() override;
  void KeepAsLastResponse(const MtpContainer& response) override;
  XpResult Send(MtpContainer& container, IMtpFuncCallback* callback) override;
  XpResult Receive(MtpContainer& container, IMtpFuncCallback* callback, std::uint64_t expected) override;
  XpResult Cancel(std::uint32_t transactionId) override;
  XpResult Close() override;
  // Ends the link as a protocol fault does: both channels are cancelled, and the event reader
  // reports the connection lost.
  void EndLinkAsFault();

  // A console that announces itself again may do so from a new address or port; takes effect
  // at the next Reconnect. Not while a transaction runs.
  void SetAddress(std::uint32_t address, std::uint16_t port);
  std::uint32_t GetAddress() const { return address_.load(); }
  std::uint16_t GetPort() const { return port_.load(); }
  // Changes with every connect begun: a link the console made since another was lost has another
  // number than that one.
  std::uint64_t GetLinkNumber() const { return linkNumber_.load(); }
  // A session was opened on the present link, which has not been closed since.
  bool SessionOpenOnPresentLink() const {
    return !closing_.load() && linkNumber_.load() != 0 && sessionLink_.load() == linkNumber_.load();
  }

 private:
  XpResult ReadPacket(IIpDevice& transport, std::uint32_t channel, MtpIpContainer& container);
  // A packet of a data phase; a DATA or END_DATA header is parsed where the transport holds it.
  XpResult ReadDataPacket(IIpDevice& transport, MtpIpContainer& container);
  XpResult Handshake(IIpDevice& transport);
  XpResult SendDataPackets(IIpDevice& transport, MtpIpContainer& start, IMtpFuncCallback* callback);
  // A run of packets whose payloads the transport takes straight from a regular file's range;
  // the stream counts what went out as read.
  XpResult SendFilePackets(IIpDevice& transport, MtpIpContainer& start, const XpFileRange& range, IXpStream& source,
                           IMtpFuncCallback* callback, std::uint64_t& sent, std::uint64_t total);
  // 0xE203 (and the cancelled flag) when the console answered while data still go out.
  XpResult CheckEarlyResponse(IIpDevice& transport);
  XpResult ReceiveDataPhase(IIpDevice& transport, MtpIpContainer& start, IMtpFuncCallback* callback,
                            std::uint64_t expected);
  // In place, for a sink that takes pieces: the payloads of all the packets the transport holds
  // go to the sink with one call; parsed bytes are given back to the transport only then.
  XpResult ReceiveDataInPieces(IIpDevice& transport, IMtpPieceSink& sink, IMtpFuncCallback* callback,
                               std::uint64_t announced, std::uint64_t& received);
  // A packet other than DATA or END_DATA inside a data phase.
  XpResult EndDataPhase(MtpIpContainer& packet);
  // Reads and drops `count` bytes of a packet's data.
  XpResult DropData(IIpDevice& transport, std::uint64_t count);
  XpResult Fail(IIpDevice& transport, std::uint32_t channel, std::uint32_t transportResult);
  void SetLinked(const XpSharedPtr<IIpDevice>& transport);
  XpSharedPtr<IIpDevice> Linked();
  XpSharedPtr<IIpDevice> Linked(std::uint64_t* number);
  // Waits for the console's next event packet on `link`, sending the probes asked meanwhile.
  XpResult AwaitEventPacket(IIpDevice& transport, std::uint64_t link);
  // What the event reader learnt of `link`: the console was heard, or the channel failed.
  void HeardOnLink(std::uint64_t link, bool failed);
  // The transport of a transaction's step: a command begins the transaction on the present link's
  // transport; any later step goes on only on that link. Empty, with `*lost` set, when the link
  // the calling thread's transaction began on was made again since.
  XpSharedPtr<IIpDevice> TransactionTransport(bool begins, bool* lost);
  // A cancelled callback makes the result aborted; an aborted transaction is cancelled on the wire
  // and what is left of it is dropped when it comes.
  XpResult EndTransaction(XpResult result, IMtpFuncCallback* callback, std::uint32_t transactionId);

  std::atomic<std::uint32_t> address_;
  std::atomic<std::uint16_t> port_;
  XpSharedPtr<MtpIpContainer> response_;
  bool earlyResponse_ = false;
  // The last transaction ended before its end (0: none): what the console still sends for it is dropped.
  std::uint32_t abandonedTransaction_ = 0;
  std::atomic<bool> closing_{false};
  std::atomic<std::uint64_t> linkNumber_{0};
  std::atomic<std::uint64_t> sessionLink_{0};
  // The transport whose handshake is done: the event reader reads only it, never the channels of a
  // link being made again, whose handshake they belong to.
  std::mutex linkedLock_;
  XpSharedPtr<IIpDevice> linked_;
  std::uint64_t linkedNumber_ = 0;
  std::uint64_t eventLink_ = 0;
  // The probes of IsLinkAlive: asked, sent by the event reader, and answered (counted in asks),
  // for the link `probedLink_`; the link whose event channel failed.
  std::mutex probeLock_;
  std::condition_variable probeChanged_;
  std::uint64_t probesAsked_ = 0;
  std::uint64_t probesSent_ = 0;
  std::uint64_t probesHeard_ = 0;
  std::uint64_t probedLink_ = 0;
  std::uint64_t failedLink_ = 0;
  std::chrono::steady_clock::time_point lastProbe_{};
  XpString hostGuid_;
  XpString friendlyName_;
  // Several data packets laid out back to back (allocated at the first data phase sent).
  std::unique_ptr<std::uint8_t[]> dataBuffer_;
};
