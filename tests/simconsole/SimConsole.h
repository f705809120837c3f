#pragma once

// A simulated console: an MTP/IP responder on one loopback port that plays the console against
// the PC's initiator. Its packet code is written from the wire layouts alone and shares nothing
// with the product, so a misreading on one side is not repeated on the other.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qlnsim {

// Little-endian packet building.
class Bytes {
 public:
  Bytes& U8(std::uint8_t v);
  Bytes& U16(std::uint16_t v);
  Bytes& U32(std::uint32_t v);
  Bytes& U64(std::uint64_t v);
  Bytes& Raw(const void* data, std::size_t size);
  // The console's rule for the PC's strings is not ours to follow here: the console writes the
  // standard form (count includes the NUL).
  Bytes& StandardString(const std::u16string& text);
  Bytes& Array16(const std::vector<std::uint16_t>& values);
  Bytes& Array32(const std::vector<std::uint32_t>& values);
  const std::vector<std::uint8_t>& Get() const { return bytes_; }
  std::vector<std::uint8_t> Packet(std::uint32_t type) const;  // prefixes length and type

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reading fields of received bytes; every read past the end sets `ok` false.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t U8();
  std::uint16_t U16();
  std::uint32_t U32();
  std::uint64_t U64();
  // The PC's form: a count without the NUL, the characters, then one NUL code unit.
  std::u16string PcString();
  // The standard form: a count with the NUL (0 for an empty string), the characters, the NUL.
  std::u16string StandardString();
  std::size_t Left() const { return size_ - at_; }
  bool ok = true;

 private:
  bool Take(std::size_t n);
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::uint32_t GetU32(const std::uint8_t* at);

struct RecordedPacket {
  int channel = 0;  // 0 command, 1 event
  bool fromPc = false;
  std::uint32_t length = 0;  // as framed
  std::uint32_t type = 0;
  std::vector<std::uint8_t> bytes;  // the packet; data payloads cut to the recording limit
};

struct Operation {
  std::uint32_t dataPhaseInfo = 0;
  std::uint16_t code = 0;
  std::uint32_t transactionId = 0;
  std::vector<std::uint32_t> params;
};

// A data source for the console's data phases.
using Source = std::function<std::size_t(std::uint64_t offset, std::uint8_t* buffer, std::size_t count)>;
Source PatternSource();  // byte i is (i * 7 + 3) & 0xFF
std::uint8_t PatternByte(std::uint64_t offset);

class SimConsole;

// What an operation handler can do on the command channel.
class Session {
 public:
  explicit Session(SimConsole& console) : console_(console) {}
  // Another transport (USB) overrides the data phases and the response.
  virtual ~Session() = default;
  // START_DATA, DATA packets of `packetPayload` bytes, END_DATA with the rest (0 bytes: START_DATA
  // then an empty END_DATA).
  virtual bool SendData(std::uint32_t transactionId, std::uint64_t size, const Source& source,
                        std::uint64_t announced = UINT64_MAX, std::size_t packetPayload = 0x8000 - 12);
  bool SendData(std::uint32_t transactionId, const std::vector<std::uint8_t>& data);
  virtual bool Respond(std::uint16_t code, std::uint32_t transactionId, const std::vector<std::uint32_t>& params = {});
  bool SendRaw(const std::vector<std::uint8_t>& packet);
  // Reads one packet from the PC (header included).
  bool ReadPacket(std::vector<std::uint8_t>* packet, int timeoutMs = 10000);
  // Reads the PC's data phase; each piece goes to `sink` (may be empty). False on a protocol
  // error or a lost link; `total` gets the bytes received.
  virtual bool ReceiveData(std::uint32_t transactionId,
                           const std::function<void(const std::uint8_t*, std::size_t)>& sink, std::uint64_t* total);
  // Closes both connections at once.
  void Drop();

 private:
  SimConsole& console_;
};

using Handler = std::function<void(Session& session, const Operation& operation)>;

class SimConsole {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    // 0 picks a free port. libgphoto2 opens its event connection on the standard port 15740
    // whatever port it was given, so a standard-mode console for it listens there.
    std::uint16_t port = 0;
    std::array<std::uint8_t, 16> expectedGuid{};
    bool checkGuid = true;
    // Full PTP/IP init packets and standard datasets, for third-party initiators.
    bool standardMode = false;
    std::uint32_t connectionNumber = 1;
    // A raw INIT_COMMAND_ACK to send instead of the 12-byte one (fault injection).
    std::vector<std::uint8_t> commandAck;
    // Data payload bytes kept per recorded packet.
    std::size_t recordedPayload = 64;
    // While connected, a probe request on the event channel at this interval, as the console
    // keeps a quiet link alive (0: none).
    int probeIntervalMs = 0;
  };

  SimConsole();
  explicit SimConsole(Options options);
  ~SimConsole();
  SimConsole(const SimConsole&) = delete;
  SimConsole& operator=(const SimConsole&) = delete;

  // 0 when the listening socket could not be made.
  std::uint16_t Port() const { return port_; }
  // The listening address in host byte order, as the initiator takes it.
  std::uint32_t Address() const;

  void SetHandler(std::uint16_t code, Handler handler);
  // Objects the default handlers serve (GetObject, GetPartialObject, GetObjectHandles,
  // GetObjectPropValue) and receive (SendObjectInfo / SendObject).
  struct Object {
    std::uint32_t parent = 0;
    std::uint16_t format = 0x3000;
    std::u16string name;
    std::uint64_t size = 0;
    Source source;                       // the content
    std::vector<std::uint8_t> received;  // content sent by the PC (kept up to keepLimit)
    std::uint64_t receivedSize = 0;
    std::vector<std::uint8_t> objectInfo;                           // the dataset as the PC sent it
    std::map<std::uint32_t, std::vector<std::uint8_t>> properties;  // property code -> value bytes
  };
  void AddObject(std::uint32_t handle, Object object);
  Object GetObject(std::uint32_t handle);
  std::uint32_t LastCreatedHandle();
  // Where SendObject writes the content; empty keeps it in memory up to `keepLimit`.
  void SetReceiveSink(std::function<void(const std::uint8_t*, std::size_t)> sink);
  std::size_t keepLimit = 16 << 20;

  bool WaitConnected(int timeoutMs);
  bool WaitOperations(std::size_t count, int timeoutMs);
  std::vector<Operation> Operations();
  std::vector<RecordedPacket> Packets();
  std::uint32_t SessionId() const { return sessionId_.load(); }
  std::uint16_t ClientCommandPort() const { return clientPorts_[0]; }
  std::uint16_t ClientEventPort() const { return clientPorts_[1]; }
  // Accept another pair of connections (a reconnect) after the first one ended.
  std::size_t Connections() const { return connections_.load(); }

  // The console's side of the PC's receives: an object of a tree to fetch, with the properties
  // the PC reads (name, size, modification date, folder format); the answer to the treat request
  // (0x9534); 0x953F serves a part of an object that the PC chose.
  void AddTreeObject(std::uint32_t handle, std::uint32_t parent, const std::u16string& name, bool folder,
                     std::uint64_t size = 0, Source source = {}, const std::u16string& modified = u"20140910T101112");
  void SetTreatRequest(std::uint32_t target, std::uint32_t overwrite, std::uint32_t handle);

  // Event channel.
  bool SendEvent(std::uint16_t code, std::uint32_t transactionId, const std::vector<std::uint32_t>& params);
  bool SendEventRaw(const std::vector<std::uint8_t>& packet);
  bool SendProbe();
  bool WaitProbeResponses(std::size_t count, int timeoutMs);
  // The PC's probe requests this console answered (as a console answers each at once).
  std::size_t ProbesAnswered();
  // The console's link drops without a goodbye: from now on it answers nothing, sends nothing
  // and reads nothing more of its link, whose connections stay open until Stop.
  void GoSilent();

  // Another transport carries this console: its operations come in through Serve (recorded and
  // handled as the command channel's), and events go out through the route while one is set.
  using EventRoute = std::function<bool(std::uint16_t code, const std::vector<std::uint32_t>& params)>;
  void Serve(Session& session, const Operation& operation);
  void SetEventRoute(EventRoute route);
  // The datasets the PC sends carry strings in the standard form (as it writes them on USB).
  void SetStandardDatasetStrings(bool value);

  // Standard-mode datasets.
  static std::vector<std::uint8_t> StandardDeviceInfo();

  void Stop();

 private:
  friend class Session;
  void Run();
  bool Handshake();
  void CommandLoop();
  void EventLoop(int fd);
  void Dispatch(Session& session, const Operation& operation);
  void DefaultHandler(Session& session, const Operation& operation);
  bool SendOn(int channel, const std::vector<std::uint8_t>& packet);
  bool SendOn(int channel, const std::uint8_t* data, std::size_t size, std::size_t recordSize);
  bool ReadPacket(int channel, std::vector<std::uint8_t>* packet, int timeoutMs);
  // The channel's next packet, whole in its inbox; valid until the next read on the channel.
  bool NextPacket(int channel, int timeoutMs, const std::uint8_t** packet, std::uint32_t* length);
  void Record(int channel, bool fromPc, const std::uint8_t* data, std::size_t size, std::uint32_t length);
  void CloseConnections();

  Options options_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> fds_[2] = {-1, -1};
  // Bytes read from a channel ahead of the packets taken so far: one recv brings many packets.
  struct Inbox {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t begin = 0;
    std::size_t end = 0;
    // Payload bytes of a data phase still to come: a read waits for more of them at once.
    std::uint64_t phaseLeft = 0;
    std::size_t lowWater = 1;
  };
  Inbox inboxes_[2];
  std::uint16_t clientPorts_[2] = {0, 0};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::uint32_t> sessionId_{0};
  std::thread thread_;
  std::thread eventThread_;
  std::mutex mutex_;
  std::mutex eventSendMutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  std::vector<Operation> operations_;
  std::vector<RecordedPacket> packets_;
  std::size_t probeResponses_ = 0;
  std::size_t probesAnswered_ = 0;
  std::atomic<bool> silent_{false};
  std::map<std::uint16_t, Handler> handlers_;
  std::map<std::uint32_t, Object> objects_;
  std::uint32_t nextHandle_ = 0x1000;
  std::uint32_t lastCreated_ = 0;
  std::uint32_t pendingObject_ = 0;
  std::function<void(const std::uint8_t*, std::size_t)> receiveSink_;
  std::vector<std::uint8_t> treatRequest_;
  EventRoute eventRoute_;
  bool standardStrings_ = false;
};

// Writes the recorded packets of one session as a pcap file (IPv4/TCP over loopback) that a
// packet dissector can read; every packet needs its full bytes (recordedPayload large enough).
bool WritePcap(const std::string& path, const std::vector<RecordedPacket>& packets, std::uint16_t consolePort,
               std::uint16_t pcCommandPort, std::uint16_t pcEventPort);

}  // namespace qlnsim
