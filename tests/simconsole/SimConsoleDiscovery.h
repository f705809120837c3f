#pragma once

// The console's side of discovery (UDP searches) and registration (TCP requests) against the PC,
// with its own request writer and reply parser: written from the wire texts alone.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "SimConsole.h"

namespace qlnsim {

struct ConsoleIdentity {
  std::string deviceId = "0123456789abcdef0123456789abcdef";
  std::string type = "tarq";
  std::string mac = "0a1b2c3d4e5f";
  int deviceClass = 0;
  std::string wirelessVersion = "01000000";
  std::string name = "Player-1";
};

// A parsed reply: discovery replies and request replies alike.
struct Reply {
  bool received = false;
  std::string raw;        // as received, final NUL included
  std::string firstLine;  // without CR LF
  int status = 0;         // the status code, or the errorcode of a REGISTERCANCEL
  std::string word;       // "OK" / "NG", empty for a REGISTERCANCEL
  bool registerCancel = false;
  std::map<std::string, std::string> headers;
  int lineCount = 0;
  bool endsWithCrLfNul = false;
};
Reply ParseReply(const std::string& raw);

// Request writers.
std::string WriteSrch();
// `omit` names a header left out ("device-id", ...).
std::string WriteSrch3(const ConsoleIdentity& console, const std::string& omit = "");
std::string WriteConnect(const ConsoleIdentity& console, std::uint16_t devicePort);
std::string WriteStandby();
std::string WriteUpdate(const std::string& hostId);
std::string WriteShowPin(const ConsoleIdentity& console, const std::string& hostId);
std::string WriteRegister(const std::string& pin);
std::string WriteRegisterResult(int result);

// Sends one datagram to 127.0.0.1:port and waits for one reply; `received` false on timeout.
Reply Search(std::uint16_t port, const std::string& datagram, int timeoutMs);

// One TCP connection to the PC's request server.
class RequestClient {
 public:
  RequestClient() = default;
  ~RequestClient();
  RequestClient(const RequestClient&) = delete;
  RequestClient& operator=(const RequestClient&) = delete;

  // `from`: the loopback address to connect from (127.0.0.x), empty for any.
  bool Connect(std::uint16_t port, const std::string& from = "");
  bool Send(const std::string& bytes);
  // Reads up to and with the next NUL byte.
  Reply Read(int timeoutMs);
  Reply Request(const std::string& request, int timeoutMs = 5000);
  // True when the PC closed the connection within the time.
  bool WaitClosed(int timeoutMs);
  void Close();
  std::uint16_t LocalPort() const;

 private:
  int fd_ = -1;
  std::string pending_;
};

// A console that registers and connects over the network; on STANDBY it listens on its
// device-port as the MTP/IP responder.
class WirelessConsole {
 public:
  WirelessConsole(ConsoleIdentity identity, SimConsole::Options responder);
  const ConsoleIdentity& Identity() const { return identity_; }
  SimConsole& Responder() { return *responder_; }
  RequestClient& Client() { return client_; }

  // SHOWPIN, then REGISTER with the PIN that `pinShown` reads from the PC, then REGISTERRESULT 200.
  // The codes of the three steps.
  struct RegistrationCodes {
    int showPin = 0;
    int registerCode = 0;
    bool resultAnswered = false;  // REGISTERRESULT gets no reply
  };
  RegistrationCodes Register(std::uint16_t requestPort, const std::string& hostId,
                             const std::function<std::string()>& pinShown);
  // CONNECT with the responder's port; the reply's code.
  int Connect(std::uint16_t requestPort);
  bool Standby();

 private:
  ConsoleIdentity identity_;
  std::unique_ptr<SimConsole> responder_;
  RequestClient client_;
};

}  // namespace qlnsim
