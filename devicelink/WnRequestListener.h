#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Boost 1.74's Asio uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>

#include "WnProtocol.h"
#include "WnRetryWaits.h"

// Every decision of the request server; texts are 8-bit.
class IWnRequestReceiverCallback {
 public:
  virtual ~IWnRequestReceiverCallback() = default;
  virtual void OnRequestReceived(const std::string& request) = 0;
  virtual bool IsDeviceRegistered(const std::string& deviceId, const std::string& deviceType,
                                  std::int32_t deviceClass) = 0;
  // The peer's IPv4 address in host byte order.
  virtual void OnStandby(std::uint32_t address, std::uint16_t port, const std::string& deviceId) = 0;
  virtual bool IsOtherDeviceActive(const std::string& deviceId) = 0;
  virtual void OnUpdateRequested(const std::string& version) = 0;
  virtual bool IsOwnHostId(const std::string& hostId) = 0;
  virtual bool BeginRegistration(const std::string& deviceType, const std::string& deviceId,
                                 const std::string& deviceName, const std::string& macAddress) = 0;
  virtual void EndRegistration(bool succeeded) = 0;
  virtual void OnWrongPinCode() = 0;
  virtual bool CheckPinCode(const std::string& pin) = 0;
  virtual bool RegisterDevice(const std::string& deviceId, const std::string& deviceType, const std::string& deviceName,
                              const std::string& macAddress) = 0;
  virtual bool IsRegisteredMacAddress(const std::string& deviceId, const std::string& macAddress) = 0;
  virtual bool IsRegistrationListFull(const std::string& deviceId) = 0;
  virtual void OnServerError() = 0;
  virtual std::int32_t GetAccessStatus(const std::string& deviceId) = 0;
  virtual std::int32_t GetHostStatus() = 0;
  virtual void OnSessionEnded(std::int32_t status, bool pinShown) = 0;
  virtual bool IsReady() = 0;
  virtual void OnServerStopped() = 0;
  // SHOWPINs from this address (empty: from every address) are answered busy for `wait` after PIN
  // requests that ended without the right PIN; said once per wait.
  virtual void OnPinRequestRefused(const std::string& address, std::chrono::seconds wait) {
    (void)address;
    (void)wait;
  }
  // The console is now known to be at this address (it paired from there, or its connect there
  // succeeded), to be kept with its registration.
  virtual void OnConsoleAddressKnown(const std::string& deviceId, const std::string& address) {
    (void)deviceId;
    (void)address;
  }
};

class WnRequestListener;

// One console connection. Bound to the listener's network thread: every handler, read, write and
// timer of a session runs there, and none of them waits for the peer.
class WnRequestReceiver : public std::enable_shared_from_this<WnRequestReceiver> {
 public:
  WnRequestReceiver(WnRequestListener& listener, IWnRequestReceiverCallback* callback);
  ~WnRequestReceiver();
  WnRequestReceiver(const WnRequestReceiver&) = delete;
  WnRequestReceiver& operator=(const WnRequestReceiver&) = delete;
  // Receivers alive in the process (tests): one per placed connection, none for one that waits.
  static std::size_t Alive() { return alive_.load(); }
  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  void SetReadTimeout(std::chrono::milliseconds timeout);
  void SendRegisterCancel(bool timedOut);
  void Close();
  // Ends the session to make room for a new connection.
  void Evict();
  // Answers wait for the peer to read the earlier ones; its requests are not read meanwhile.
  bool RepliesWaiting() const { return repliesWaiting_; }
  // Bytes of a request have come in and wait to be read. On the network thread.
  bool RequestWaiting();
  // Its CONNECT was answered and its STANDBY may still come (options' standbyHold), and no later
  // session's CONNECT in that console's name has taken the hold since.
  bool AwaitsStandby(std::chrono::steady_clock::time_point now) const {
    return awaitingStandby_ && now < standbyUntil_;
  }
  // A newcomer within the options' newcomerGrace of its placement that has not spoken yet, or of its
  // first request, after which nothing has been read yet: a console's next request, its STANDBY
  // after its CONNECT, comes a round trip after the answer.
  bool InGrace(std::chrono::steady_clock::time_point now) const;
  // The next moment at which one of the waits above ends, if any is running.
  std::optional<std::chrono::steady_clock::time_point> NextWaitEnd(std::chrono::steady_clock::time_point now) const;

 private:
  friend class WnRequestListener;
  using AfterSend = std::function<void(const boost::system::error_code&)>;
  // Waits until the socket is readable and reads there, so that what has come in stays in the
  // system until then and RequestWaiting sees it.
  void ReadMore();
  void OnReadable(const boost::system::error_code& error);
  // True when a SHOWPIN from this address must still wait out its failed PIN requests.
  bool MustWaitForPin();
  // A PIN request that ends without the right PIN (wrong PINs, time-out, cancelled, replaced,
  // connection gone) makes this address wait.
  void SettlePinRequest();
  void OnRead(const boost::system::error_code& error, std::size_t size);
  void OnTimeout(const boost::system::error_code& error, std::uint64_t generation);
  void HandleRequest(const std::string& request, bool tooLarge);
  // Hands an answer (empty: none) to the system behind those still waiting; `then` runs once it
  // has been handed over or has failed.
  void Send(std::string bytes, AfterSend then);
  void WriteWaiting();
  void OnWritten(const boost::system::error_code& error);
  void OnReplyTimeout(const boost::system::error_code& error, std::uint64_t generation);
  void AfterReply(std::int32_t code, WnRequestKind kind, const boost::system::error_code& writeError);
  void End(std::int32_t code);
  std::int32_t HandleConnect(const std::string& request);
  std::int32_t HandleStandby();
  std::int32_t HandleUpdate(const std::string& request);
  std::int32_t HandleShowPin(const std::string& request);
  std::int32_t HandleRegister(const std::string& request);
  std::int32_t HandleRegisterResult(const std::string& request);

  WnRequestListener& listener_;
  IWnRequestReceiverCallback* callback_;
  boost::asio::ip::tcp::socket socket_;
  std::array<char, 1024> chunk_{};
  std::string received_;
  std::unique_ptr<RegisterDevice> registration_;
  std::string deviceId_;
  std::uint16_t devicePort_ = 0;
  bool connectAccepted_ = false;
  // Its last request was a CONNECT that was answered; its STANDBY may follow until standbyUntil_.
  bool awaitingStandby_ = false;
  std::chrono::steady_clock::time_point standbyUntil_{};
  std::uint32_t wrongPinCount_ = 0;
  bool pinAccepted_ = false;
  bool pinDisplayActive_ = false;
  // A PIN was shown for this session's request, since pinShownAt_, and has not been settled yet.
  bool pinRequestOpen_ = false;
  std::chrono::steady_clock::time_point pinShownAt_{};
  boost::asio::steady_timer timer_;
  std::uint64_t timerGeneration_ = 0;
  struct WaitingReply {
    std::string bytes;
    AfterSend then;
  };
  std::deque<WaitingReply> waiting_;
  std::size_t waitingBytes_ = 0;
  bool writing_ = false;
  std::atomic<bool> repliesWaiting_{false};
  boost::asio::steady_timer replyTimer_;
  std::uint64_t replyTimerGeneration_ = 0;
  bool replyTimerArmed_ = false;
  boost::asio::ip::address peer_;
  // When it was placed, and when its first request was read, on the listener's clock.
  std::chrono::steady_clock::time_point acceptedAt_{};
  std::chrono::steady_clock::time_point firstRequestAt_{};
  // When the session was last heard from: its accept or its last complete request, in the
  // listener's order of such events.
  std::uint64_t heard_ = 0;
  bool requestSeen_ = false;
  // Complete requests read on this connection.
  std::uint64_t answered_ = 0;
  static inline std::atomic<std::size_t> alive_{0};
};

// Accepts console connections on TCP and keeps one receiver per connection.
class WnRequestListener {
 public:
  struct Options {
    std::string address = "0.0.0.0";
    std::uint16_t port = 9309;  // 0 picks a free port (tests)
    std::chrono::milliseconds readTimeout{30000};
    std::chrono::milliseconds pinReadTimeout{360000};
    // A session whose answers have waited this long for its peer to read them is ended. A console
    // reads each answer before it sends its next request, so its answers never wait at all.
    std::chrono::milliseconds replyTimeout{10000};
    // An accept that fails for want of descriptors (or memory) is tried again when a session ends,
    // which frees one, or after this long: at once it would only fail again.
    std::chrono::milliseconds acceptRetryDelay{500};
    std::chrono::milliseconds readyRetryDelay{2000};
    int readyAttempts = 15;
    // After a PIN request that ended without the right PIN the next SHOWPIN from that address
    // waits this long, doubling with each further failure up to the most; the right PIN clears it.
    // When more than one address has failed within kPinFailuresLately, the next SHOWPIN from any
    // address waits as well: for each of those addresses but one this long, or as long as the
    // failed PIN was shown if longer (up to the most), so that addresses taking turns cannot keep a
    // PIN on the screen, and with it every other console busy, for more than a small part of the
    // time. One address's failures, however many, make only that address wait: the next console to
    // ask is shown its PIN.
    std::chrono::milliseconds pinRetryBase{4000};
    std::chrono::milliseconds pinRetryMost{std::chrono::minutes(15)};
    // After a connect that failed (ConnectEnded), a CONNECT or STANDBY with that console id, or
    // from the address the connect went to (whose STANDBY asked for it), is answered busy for this
    // long, doubling with each further failure up to the most; a connect that succeeds clears
    // both. Meanwhile the one
    // connect the PC makes at a time is free for other consoles. The console's id does not wait
    // at the address the console is known to be at (NoteConsoleAddress), as anyone can claim it,
    // and a failure at that address holds that address only.
    std::chrono::milliseconds connectRetryBase{4000};
    std::chrono::milliseconds connectRetryMost{std::chrono::minutes(15)};
    // A session whose CONNECT was answered keeps its place this long for its STANDBY, which a
    // console sends as soon as it has read the answer: in the moment between the two it has no
    // request waiting, yet ending it then would cost the console its connect.
    // Only one session per console id (in any letter case) holds it: the one answered last, as a
    // console has one STANDBY at a time, unless the holder is at the address the console is known
    // to be at (NoteConsoleAddress) and the newer one is not, or the newer one's address has asked
    // in that console's name more often (TakeStandbyHold). So held places are never more than the
    // paired consoles, however many peers repeat the ids they heard.
    std::chrono::milliseconds standbyHold{5000};
    // A round trip over Wi-Fi, with room to spare. A console sends its request this long at most
    // after its connection was placed, and its next (its STANDBY after a CONNECT) this long at most
    // after the answer: a new connection is not ended for a later arrival before it has spoken, nor
    // before its second request, until this has passed since its placement or its first request.
    std::chrono::milliseconds newcomerGrace{200};
    // Connections held unread while they wait for a place; 0: the process's limit of open files less
    // kReservedDescriptors, at most kMostWaiting.
    std::size_t waitingBudget = 0;
    // Past the budget, connections are accepted in rounds, one per this interval at most: a round
    // takes those queued in the system when it began (at least a few), each closing the oldest
    // silent waiting connection of the address with the most waiting; then accepting waits for the
    // next round, or for the budget to free. Peers that open again at once what is closed cost a
    // round of accepts per interval, not a loop that the closes feed; a console that connects
    // meanwhile is accepted with the next round.
    std::chrono::milliseconds overBudgetAcceptInterval{1000};
    std::function<std::chrono::steady_clock::time_point()> clock;  // null: the steady clock
  };
  // Live sessions (a connection waiting for a place is not one). When all are taken a newcomer makes room, if it can,
  // not from a session whose request has come in and waits to be read: first a session that has not sent a complete
  // request (but not one of the kAwaitedNewcomers newest of those), else one of the address that holds the most
  // sessions, if it holds several, else the session heard from least recently, else one of the awaited newcomers. When
  // every session has a request waiting (peers that send back to back), the one that goes is a session that has been
  // answered before, of the address answered most lately (kAnsweredLately), so a console that connects and speaks is
  // never the one and is answered. Never ended for a newcomer: a newcomer in its grace (newcomerGrace: before its first
  // request, and a round trip after it), one whose first request waits to be read, and one that holds the wait for its
  // console's STANDBY (standbyHold). Accepting never stops for want of a place: every accepted connection waits,
  // unread, in its address's line until a place is made for it, which is tried when a session ends, one of those waits
  // runs out or a request is read. Places go first to waiting connections that have sent bytes, then to silent ones,
  // each time to the address that holds and has waiting the fewest, its oldest first: so connections that cannot be
  // placed never hold back another address's, and a console that speaks has at most a few ahead of it however many one
  // address keeps waiting. Peers that reconnect as soon as they are cut cannot end a console's connection before its
  // request or its STANDBY is read, and cost a few accepts each time those waits run out, not an accept loop: a waiting
  // connection costs a descriptor and a few dozen bytes, and only past the budget of those (waitingBudget) is one
  // closed, the oldest silent one of the address with the most waiting, in rounds (overBudgetAcceptInterval).
  static constexpr std::size_t kMaxSessions = 16;
  // Requests read from all addresses over which an address's count of requests read is kept whole;
  // after each such run every count is halved, so that what an address had answered long ago, or
  // on connections it has closed since, fades but is not wiped by reconnecting.
  static constexpr std::uint32_t kAnsweredLately = 1024;
  // How long an address's failed PIN request counts towards the wait of all: several times the
  // longest wait and the PIN dialog's countdown (300 s), so that addresses holding each PIN for its
  // whole countdown in turn still count together.
  static constexpr std::chrono::hours kPinFailuresLately{1};
  // The newest connections that have not spoken yet, up to this many, go after every session that
  // has: a console sends its request at once, yet other connections may come in before it arrives,
  // and peers that reconnect as soon as they are cut would otherwise end it before it is read. Half
  // the places, so that connections that never speak do not shield themselves this way for long:
  // the older ones still go first.
  static constexpr std::size_t kAwaitedNewcomers = kMaxSessions / 2;
  // Sessions of one address. A console keeps one connection, and may open its next one, to
  // register or after its link dropped, before the PC has seen the last one close (that waits for
  // a read time to run out); four leave room for that. A newcomer from an address that holds four
  // replaces the address's oldest, so a console always gets in over its own stale connections.
  static constexpr std::size_t kMaxSessionsPerAddress = 4;
  // What a session may have waiting in the server: a few answers (the longest, REGISTERCANCEL, is
  // 43 bytes). A session waits with its reading while any answer waits, so it has at most one
  // answer and a REGISTERCANCEL there.
  static constexpr std::size_t kMaxReplyBytesWaiting = 256;
  // The system's send buffer of a session (Linux doubles it): answers are a few dozen bytes and a
  // console has at most two unread, so a peer that never reads fills it after a few hundred.
  static constexpr int kReplySendBufferBytes = 4096;
  // Descriptors kept from the waiting connections for files, the database and the MTP/IP channels.
  static constexpr std::size_t kReservedDescriptors = 256;
  // Waiting connections at most, whatever the limit of open files: each costs its socket and a
  // record of a few dozen bytes, its receiver made only when it is placed.
  static constexpr std::size_t kMostWaiting = 65536;
  // Connections a round past the budget may accept at least (overBudgetAcceptInterval), so that a
  // few arriving together are not held: one round's worth, a place's each.
  static constexpr std::size_t kLeastRound = kMaxSessions;

  explicit WnRequestListener(IWnRequestReceiverCallback* callback);
  WnRequestListener(IWnRequestReceiverCallback* callback, Options options);
  ~WnRequestListener();
  WnRequestListener(const WnRequestListener&) = delete;
  WnRequestListener& operator=(const WnRequestListener&) = delete;

  bool Start();
  void Stop();
  bool GetLocalPort(std::uint16_t* port);
  bool IsPortAvailable();
  // From any thread but the network thread.
  void CancelRegistration(bool timedOut);
  std::size_t SessionCount();
  // Accepts that failed for want of descriptors or memory.
  std::uint64_t AcceptsFailed() const { return acceptsFailed_.load(); }
  // Connections accepted since the listener was made.
  std::uint64_t Accepts() const { return accepts_.load(); }
  // Accepted connections wait for a place.
  bool ArrivalWaiting() const { return waitingCount_.load() > 0; }
  std::size_t WaitingConnections() const { return waitingCount_.load(); }
  // Those of them that have sent bytes.
  std::size_t SpokenWaiting() const { return spokenCount_.load(); }
  // The budget of waiting connections of this start.
  std::size_t WaitingBudget() const { return waitingBudget_.load(); }
  // Waiting connections closed past the budget.
  std::uint64_t WaitingShed() const { return waitingShed_.load(); }
  // Connections the system holds for the listener, not accepted yet (tests). From any thread.
  std::size_t ConnectionsQueued() const;
  // Tries the waiting connections again now, as when one of the waits in their way runs out (tests,
  // whose clock moves by hand). From any thread but the network thread.
  void RetryWaitingArrival();
  // Sessions whose answers wait for their peer to read the earlier ones.
  std::size_t WaitingSessionCount();
  const Options& GetOptions() const { return options_; }
  // What is left of the time in which SHOWPINs from this address are answered busy, by its own
  // failures or those of all; zero when none.
  std::chrono::milliseconds PinRetryWait(const std::string& address);
  // The connect of a console to `address` (empty: none was tried) has ended. Only that address is
  // credited: a STANDBY that led to no connect settles nothing. From any thread.
  void ConnectEnded(const std::string& deviceId, const std::string& address, bool connected);
  // Where a console was known to be before this start (its registration keeps it); not told on.
  void RememberConsoleAddress(const std::string& deviceId, const std::string& address);
  // The console's registration is gone, and with it where it was known to be.
  void ForgetConsoleAddress(const std::string& deviceId);
  // What is left of the time in which a CONNECT with this console id from this address is
  // answered busy; zero when none.
  std::chrono::milliseconds ConnectRetryWait(const std::string& address, const std::string& deviceId);
  // The clock of the waits, in place of the one given in the options (tests).
  void SetRetryClock(std::function<std::chrono::steady_clock::time_point()> clock);

 private:
  friend class WnRequestReceiver;
  bool WaitReady();
  bool OpenAcceptor(boost::asio::ip::tcp::acceptor& acceptor, bool listen);
  // Waits for a connection to accept, unless a wait runs already.
  void Accept();
  // Accepts what has queued up: below the budget as it comes, past it in rounds
  // (overBudgetAcceptInterval). On the network thread.
  void OnAcceptable();
  // Past the budget and before the next round: accepting waits for it, or for the budget to free.
  bool MustHoldAccepting();
  void HoldAccepting();
  // Accepting goes on where it was held and may go on now.
  void ResumeAccepting();
  // Accepts again once a session has ended or the retry delay has passed. On the network thread.
  void WaitToAccept();
  void Remove(const std::shared_ptr<WnRequestReceiver>& session);
  void CloseAllSessions();
  // The session to close for a new one from `peer`; null when there is room. `wait` when the new
  // one must wait for a place.
  std::shared_ptr<WnRequestReceiver> MakeRoom(const boost::asio::ip::address& peer, bool* wait);
  // Makes room for a waiting connection and starts its receiver; false when it must go on waiting.
  // On the network thread.
  bool Place(std::uint32_t slot);
  // The accepted connection (IPv4 address in host byte order) waits in its address's line, unread.
  void WaitForPlace(int socket, std::uint32_t address);
  // It leaves its line (placed or closed); its socket, which is the caller's now.
  int LeaveLine(std::uint32_t slot);
  // Watches the silent waiting connections: one that speaks goes ahead of the silent ones, one whose
  // peer closed is dropped.
  void WatchWaiting();
  void OnWaitingReadable();
  // Past the budget, the oldest silent connection of the address with the most waiting is closed.
  void ShedWaiting();
  // Closes every waiting connection.
  void CloseWaiting();
  // Places waiting connections while places can be made for them. On the network thread.
  void PlaceWaiting();
  // Tries again when the first of the sessions' waits runs out.
  void RetryPlaceAtNextWaitEnd();
  // This session's CONNECT was answered: it holds the wait for that console's STANDBY, and any
  // other session that held it for the same console id does not any more, unless that one is where
  // the console is known to be and this one is not, or this one's address has asked in that
  // console's name more often lately than that one's: a console asks once before its STANDBY, a
  // peer repeating its id from elsewhere again and again. On the network thread.
  void TakeStandbyHold(WnRequestReceiver& holder);
  // This session now shows the one PIN: every other display has ended.
  void TakePinDisplay(WnRequestReceiver* owner);
  // A session of another address than `asking`'s shows a PIN. On the network thread.
  bool PinShownForOtherAddress(const WnRequestReceiver& asking);
  // Under waitsLock_.
  std::chrono::steady_clock::time_point Now() const;
  // The same, taking the lock.
  std::chrono::steady_clock::time_point ClockNow();
  // A PIN request from `peer`, shown since `shownAt`, ended without the right PIN.
  void NotePinFailure(const boost::asio::ip::address& peer, std::chrono::steady_clock::time_point shownAt);
  void ClearPinFailures(const boost::asio::ip::address& peer);
  // The wait left, the longer of the address's own and the one of all (`shared` true then);
  // `announce` true the first time a request meets this wait.
  std::chrono::milliseconds PinWaitLeft(const boost::asio::ip::address& peer, bool* announce, bool* shared);
  std::chrono::milliseconds ConnectWaitLeft(const boost::asio::ip::address& peer, const std::string& deviceId);
  // The console is known to be at this address: it paired from there, or its connect that
  // succeeded was asked for from there. Told on to the callback when that is news, and always for a
  // new registration (`paired`), which starts with no address stored.
  void NoteConsoleAddress(const std::string& address, const std::string& deviceId, bool paired = false);
  // True when that is news.
  bool NoteConsoleAddressLocked(const std::string& address, const std::string& id);
  // Runs work on the network thread and waits for it (bounded).
  void RunOnNetworkThread(const std::function<void()>& work);

  IWnRequestReceiverCallback* callback_;
  Options options_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::mutex lifeLock_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> listening_{false};
  std::atomic<std::uint16_t> localPort_{0};
  // The wait of an accept that failed for want of descriptors; on the network thread.
  boost::asio::steady_timer acceptRetry_;
  bool acceptWaiting_ = false;
  std::uint64_t acceptWait_ = 0;
  std::atomic<std::uint64_t> acceptsFailed_{0};
  std::atomic<std::uint64_t> accepts_{0};
  std::atomic<std::uint64_t> waitingShed_{0};
  // The listening socket, for ConnectionsQueued.
  std::atomic<int> listenSocket_{-1};
  // A wait for a connection to accept runs (of the start acceptRound_).
  bool acceptArmed_ = false;
  std::uint64_t acceptRound_ = 0;
  // Past the budget, accepts go in rounds: until roundEnd_ up to roundLeft_ more (those queued when
  // it began, or a few), then accepting is held until roundEnd_.
  bool acceptHeld_ = false;
  std::size_t roundLeft_ = 0;
  std::optional<std::chrono::steady_clock::time_point> roundEnd_;
  boost::asio::steady_timer roundTimer_;
  std::uint64_t roundWait_ = 0;
  // Whose turn it is to be placed: those that spoke (0) before the silent (1), then the address
  // that holds the fewest places, then the one with the fewest waiting, then the oldest.
  using Turn = std::tuple<int, std::size_t, std::size_t, std::uint64_t>;
  static constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};
  // An accepted connection that waits for a place: its socket and little else, so that peers
  // holding thousands cost QLN little, and nothing once they have gone. Its receiver is made when it
  // is placed. Kept in slots_, linked in its address's line or in the free slots.
  struct WaitingConnection {
    int socket = -1;
    std::uint32_t address = 0;
    std::uint32_t previous = kNoSlot;
    std::uint32_t next = kNoSlot;
    // The order of arrival.
    std::uint64_t serial = 0;
    // Bytes have come in; else the watch has it.
    bool spoken = false;
  };
  // Connections of a line in their order, through their slots' links.
  struct Chain {
    std::uint32_t first = kNoSlot;
    std::uint32_t last = kNoSlot;
    std::size_t size = 0;
  };
  void Append(Chain& chain, std::uint32_t slot);
  void Unlink(Chain& chain, std::uint32_t slot);
  std::vector<WaitingConnection> slots_;
  std::uint32_t freeSlot_ = kNoSlot;
  // The system's watch of the silent waiting connections (an epoll set), watched in turn by io_: the
  // reactor keeps no state for them.
  std::optional<boost::asio::posix::stream_descriptor> watch_;
  bool watchArmed_ = false;
  // Accepted connections waiting for a place, by address: those that spoke in the order they did,
  // the silent in the order they came; on the network thread.
  struct WaitingLine {
    Chain silent;
    Chain spoken;
    std::size_t Size() const { return silent.size + spoken.size; }
    // Where it stands in turns_ and mostWaiting_ while it waits.
    std::optional<Turn> spokenTurn;
    std::optional<Turn> silentTurn;
    std::size_t queuedSize = 0;
  };
  std::map<boost::asio::ip::address, WaitingLine> waitingLines_;
  // The lines in their turns, and by how many wait in each, most first, then by address: so that
  // placing or shedding one connection costs the same however many addresses wait.
  std::map<Turn, boost::asio::ip::address> turns_;
  struct MostWaitingFirst {
    bool operator()(const std::pair<std::size_t, boost::asio::ip::address>& a,
                    const std::pair<std::size_t, boost::asio::ip::address>& b) const {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    }
  };
  std::set<std::pair<std::size_t, boost::asio::ip::address>, MostWaitingFirst> mostWaiting_;
  // Live sessions by address, with sessions_.
  std::map<boost::asio::ip::address, std::size_t> placesHeld_;
  // Takes a session out of sessions_ and placesHeld_; with sessionsLock_ held.
  void ForgetSession(const std::shared_ptr<WnRequestReceiver>& session);
  // A line takes its standing again after what it holds or waits has changed.
  void Unqueue(const boost::asio::ip::address& peer, WaitingLine& line);
  void Queue(const boost::asio::ip::address& peer, WaitingLine& line);
  void Requeue(const boost::asio::ip::address& peer);
  std::atomic<std::size_t> waitingCount_{0};
  std::atomic<std::size_t> spokenCount_{0};
  std::atomic<std::size_t> waitingBudget_{0};
  std::uint64_t waitSerial_ = 0;
  // PlaceWaiting runs: a session its placement ends does not start it again.
  bool placing_ = false;
  boost::asio::steady_timer placeRetry_;
  std::uint64_t placeWait_ = 0;
  std::mutex sessionsLock_;
  std::set<std::shared_ptr<WnRequestReceiver>> sessions_;
  // Counts accepts and complete requests: the order in which sessions were heard from.
  std::uint64_t heardSerial_ = 0;
  // A complete request from `session` has been read. On the network thread.
  void NoteRequestRead(WnRequestReceiver& session);
  // Requests read lately by address (kAnsweredLately), and since the last halving. On the network
  // thread.
  std::map<boost::asio::ip::address, std::uint32_t> answeredLately_;
  std::uint32_t answeredSinceHalving_ = 0;
  std::mutex waitsLock_;
  // PIN requests by address, and the wait that the failures of several addresses put on all.
  WnRetryWaits pinWaits_;
  std::chrono::steady_clock::time_point sharedPinUntil_{};
  bool sharedPinAnnounced_ = false;
  // Connects by console id (in lower case) and by the address of their STANDBY.
  WnRetryWaits connectWaitsById_;
  WnRetryWaits connectWaitsByAddress_;
  // Where each console is known to be (NoteConsoleAddress), by console id in lower case.
  std::map<std::string, std::string> consoleAddresses_;
  // CONNECTs in a console's name answered with success, by console id in lower case and address, a
  // run of them with no gap longer than kAsksKept; on the network thread.
  // When the table is full, runs that ended go first, then those with the fewest asks, the oldest
  // first; never one of an address whose session holds a STANDBY wait, which the rule compares: asks
  // from other addresses, however many, cannot lower it.
  struct Asks {
    std::uint32_t count = 0;
    std::chrono::steady_clock::time_point last{};
    // The order of the last asks.
    std::uint64_t serial = 0;
  };
  using AsksKey = std::pair<std::string, boost::asio::ip::address>;
  using AsksEntry = std::map<AsksKey, Asks>::iterator;
  // Counts `key`'s ask now and returns its count in the run.
  std::uint32_t CountAsk(const AsksKey& key, std::chrono::steady_clock::time_point now);
  void ForgetAsks(AsksEntry entry);
  std::map<AsksKey, Asks> asks_;
  // The same entries by their last ask, and by their count then their last ask.
  std::map<std::uint64_t, AsksEntry> asksByAge_;
  std::map<std::pair<std::uint32_t, std::uint64_t>, AsksEntry> asksByFewest_;
  std::uint64_t askSerial_ = 0;

 public:
  // A run of asks ends after this long without one; ask counts kept at most.
  static constexpr std::chrono::minutes kAsksKept{1};
  static constexpr std::size_t kMostAsksKept = 4096;
};
