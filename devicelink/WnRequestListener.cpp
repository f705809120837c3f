#include "WnRequestListener.h"

#include <algorithm>
#include <cerrno>
#include <future>
#include <tuple>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool IsSuccess(std::int32_t code) { return code >= 200 && code <= 299; }

std::string TrimBlanks(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A CancelRegistration or Stop that the network thread does not take up in this time gives up.
constexpr std::chrono::seconds kNetworkThreadWait{10};

// Accepts in a row before the network thread turns to its other work.
constexpr int kAcceptsInARow = 64;
// Readiness reports taken from the watch of waiting connections at a time.
constexpr int kWatchReports = 64;

// What an accept cannot get until something is given back.
bool ShortOfResources(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return true;
    default: return false;
  }
}

}  // namespace

WnRequestReceiver::WnRequestReceiver(WnRequestListener& listener, IWnRequestReceiverCallback* callback)
    : listener_(listener), callback_(callback), socket_(listener.io_), timer_(listener.io_), replyTimer_(listener.io_) {
  ++alive_;
}

WnRequestReceiver::~WnRequestReceiver() { --alive_; }

void WnRequestReceiver::SetReadTimeout(std::chrono::milliseconds timeout) {
  received_.clear();
  ReadMore();
  ++timerGeneration_;
  timer_.expires_after(timeout);
  timer_.async_wait([self = shared_from_this(), generation = timerGeneration_](const boost::system::error_code& error) {
    self->OnTimeout(error, generation);
  });
}

void WnRequestReceiver::ReadMore() {
  socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& error) { self->OnReadable(error); });
}

void WnRequestReceiver::OnReadable(const boost::system::error_code& error) {
  if (error) {
    OnRead(error, 0);
    return;
  }
  // The socket does not block (OnAccept): nothing to read yet is waited for again.
  boost::system::error_code readError;
  const std::size_t size = socket_.read_some(boost::asio::buffer(chunk_), readError);
  if (readError == boost::asio::error::would_block || readError == boost::asio::error::try_again) {
    ReadMore();
    return;
  }
  OnRead(readError, size);
}

bool WnRequestReceiver::InGrace(std::chrono::steady_clock::time_point now) const {
  const auto grace = listener_.GetOptions().newcomerGrace;
  if (!requestSeen_) return now < acceptedAt_ + grace;
  return answered_ == 1 && now < firstRequestAt_ + grace;
}

std::optional<std::chrono::steady_clock::time_point> WnRequestReceiver::NextWaitEnd(
    std::chrono::steady_clock::time_point now) const {
  std::optional<std::chrono::steady_clock::time_point> next;
  auto consider = [&](bool running, std::chrono::steady_clock::time_point end) {
    if (running && now < end && (!next || end < *next)) next = end;
  };
  const auto grace = listener_.GetOptions().newcomerGrace;
  consider(!requestSeen_, acceptedAt_ + grace);
  consider(answered_ == 1, firstRequestAt_ + grace);
  consider(awaitingStandby_, standbyUntil_);
  return next;
}

bool WnRequestReceiver::RequestWaiting() {
  if (repliesWaiting_ || !socket_.is_open()) return false;
  boost::system::error_code error;
  return socket_.available(error) > 0 && !error;
}

void WnRequestReceiver::OnRead(const boost::system::error_code& error, std::size_t size) {
  if (error == boost::asio::error::operation_aborted) return;
  if (error) {
    End(500);
    return;
  }
  received_.append(chunk_.data(), size);
  switch (WnFrameRequest(received_)) {
    case WnFrame::kIncomplete: ReadMore(); return;
    case WnFrame::kTooLarge:
      listener_.NoteRequestRead(*this);
      HandleRequest(std::string(), true);
      break;
    case WnFrame::kComplete:
      listener_.NoteRequestRead(*this);
      HandleRequest(std::string(received_), false);
      break;
  }
  // What stood in a waiting connection's way may have gone with this request.
  listener_.PlaceWaiting();
}

void WnRequestReceiver::OnTimeout(const boost::system::error_code& error, std::uint64_t generation) {
  if (error || generation != timerGeneration_ || !socket_.is_open()) return;
  End(500);
}

void WnRequestReceiver::End(std::int32_t code) {
  callback_->OnSessionEnded(code, pinDisplayActive_);
  Close();
  listener_.Remove(shared_from_this());
}

void WnRequestReceiver::Evict() { End(500); }

void WnRequestReceiver::SettlePinRequest() {
  if (pinRequestOpen_ && !pinAccepted_) listener_.NotePinFailure(peer_, pinShownAt_);
  pinRequestOpen_ = false;
  wrongPinCount_ = 0;
}

void WnRequestReceiver::Close() {
  SettlePinRequest();
  ++timerGeneration_;
  timer_.cancel();
  ++replyTimerGeneration_;
  replyTimer_.cancel();
  replyTimerArmed_ = false;
  waiting_.clear();
  waitingBytes_ = 0;
  repliesWaiting_ = false;
  registration_.reset();
  pinAccepted_ = false;
  pinDisplayActive_ = false;
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void WnRequestReceiver::HandleRequest(const std::string& request, bool tooLarge) {
  // The timer of this read is over; AfterReply arms the next one.
  ++timerGeneration_;
  timer_.cancel();
  WnRequestKind kind = tooLarge ? WnRequestKind::kUnknown : WnClassifyRequest(request);
  std::int32_t code = 500;
  awaitingStandby_ = false;
  if (!tooLarge) {
    // Decided before the request is passed on, so that the notice comes first.
    const bool mustWait = kind == WnRequestKind::kShowPin && MustWaitForPin();
    callback_->OnRequestReceived(request);
    switch (kind) {
      case WnRequestKind::kConnect: code = HandleConnect(request); break;
      case WnRequestKind::kStandby: code = HandleStandby(); break;
      case WnRequestKind::kUpdate: code = HandleUpdate(request); break;
      // Busy, as when nobody can see a PIN: nothing is held in the server for the wait, and no
      // registration starts later from a request that nobody repeats.
      case WnRequestKind::kShowPin: code = mustWait ? 503 : HandleShowPin(request); break;
      case WnRequestKind::kRegister: code = HandleRegister(request); break;
      case WnRequestKind::kRegisterResult: code = HandleRegisterResult(request); break;
      case WnRequestKind::kUnknown:
        callback_->OnSessionEnded(500, pinDisplayActive_);
        code = 500;
        break;
    }
  }
  const bool replies = kind != WnRequestKind::kStandby && kind != WnRequestKind::kRegisterResult;
  Send(replies ? WnBuildReply(code) : std::string(),
       [this, code, kind](const boost::system::error_code& writeError) { AfterReply(code, kind, writeError); });
}

void WnRequestReceiver::Send(std::string bytes, AfterSend then) {
  if (!socket_.is_open()) return;
  if (waiting_.empty()) {
    // The usual case: the system takes the answer at once.
    boost::system::error_code error;
    const std::size_t written = bytes.empty() ? 0 : socket_.write_some(boost::asio::buffer(bytes), error);
    if (error != boost::asio::error::would_block && (error || written == bytes.size())) {
      if (then) then(error);
      return;
    }
    bytes.erase(0, written);
  }
  // A peer that does not read its answers gets no more than a few kept for it.
  if (waitingBytes_ + bytes.size() > WnRequestListener::kMaxReplyBytesWaiting) {
    End(500);
    return;
  }
  waitingBytes_ += bytes.size();
  waiting_.push_back({std::move(bytes), std::move(then)});
  if (!writing_) WriteWaiting();
}

void WnRequestReceiver::WriteWaiting() {
  // Requests that get no answer go on in turn behind the answers before them.
  while (!waiting_.empty() && waiting_.front().bytes.empty()) {
    AfterSend then = std::move(waiting_.front().then);
    waiting_.pop_front();
    if (then) then(boost::system::error_code());
    if (!socket_.is_open()) return;
  }
  if (waiting_.empty()) {
    ++replyTimerGeneration_;
    replyTimer_.cancel();
    replyTimerArmed_ = false;
    repliesWaiting_ = false;
    return;
  }
  repliesWaiting_ = true;
  if (!replyTimerArmed_) {
    // Runs from the first answer that had to wait until none waits: answers handed over one by
    // one do not extend it.
    replyTimerArmed_ = true;
    replyTimer_.expires_after(listener_.GetOptions().replyTimeout);
    replyTimer_.async_wait([self = shared_from_this(), generation = replyTimerGeneration_](
                               const boost::system::error_code& error) { self->OnReplyTimeout(error, generation); });
  }
  writing_ = true;
  boost::asio::async_write(
      socket_, boost::asio::buffer(waiting_.front().bytes),
      [self = shared_from_this()](const boost::system::error_code& error, std::size_t) { self->OnWritten(error); });
}

void WnRequestReceiver::OnWritten(const boost::system::error_code& error) {
  writing_ = false;
  // Closed meanwhile: what waited was dropped with the session.
  if (!socket_.is_open() || waiting_.empty()) return;
  WaitingReply done = std::move(waiting_.front());
  waiting_.pop_front();
  waitingBytes_ -= done.bytes.size();
  if (done.then) done.then(error);
  if (socket_.is_open()) WriteWaiting();
}

void WnRequestReceiver::OnReplyTimeout(const boost::system::error_code& error, std::uint64_t generation) {
  if (error || generation != replyTimerGeneration_ || !socket_.is_open()) return;
  End(500);
}

bool WnRequestReceiver::MustWaitForPin() {
  // Another PIN on a session that asked for one before ends that request unanswered.
  SettlePinRequest();
  bool announce = false;
  bool shared = false;
  const auto left = listener_.PinWaitLeft(peer_, &announce, &shared);
  if (left.count() <= 0) return false;
  if (announce) {
    callback_->OnPinRequestRefused(shared ? std::string() : peer_.to_string(),
                                   std::chrono::ceil<std::chrono::seconds>(left));
  }
  return true;
}

void WnRequestReceiver::AfterReply(std::int32_t code, WnRequestKind kind, const boost::system::error_code& writeError) {
  const auto& options = listener_.GetOptions();
  if (IsSuccess(code)) {
    if (writeError == boost::asio::error::operation_aborted) return;
    if (writeError) {
      End(500);
      return;
    }
    if (kind == WnRequestKind::kConnect && connectAccepted_) listener_.TakeStandbyHold(*this);
    SetReadTimeout(kind == WnRequestKind::kShowPin ? options.pinReadTimeout : options.readTimeout);
    return;
  }
  if (code == 604 && kind == WnRequestKind::kShowPin) {
    Close();
    listener_.Remove(shared_from_this());
    return;
  }
  if (code == 610 && kind == WnRequestKind::kRegister && wrongPinCount_ < 5 && !writeError) {
    SetReadTimeout(options.pinReadTimeout);
    return;
  }
  End(code);
}

std::int32_t WnRequestReceiver::HandleConnect(const std::string& request) {
  auto id = WnFindHeader(request, WnHeader::kDeviceId);
  auto port = WnFindHeader(request, WnHeader::kDevicePort);
  if (!id || !port) return 500;
  // Up to five digits: a value past 65535 would wrap into another port.
  unsigned long number = std::stoul(*port);
  if (number == 0 || number > 65535) return 500;
  deviceId_ = *id;
  devicePort_ = static_cast<std::uint16_t>(number);
  connectAccepted_ = false;
  if (listener_.ConnectWaitLeft(peer_, deviceId_).count() > 0) return 503;
  std::int32_t code = callback_->GetAccessStatus(deviceId_);
  if (!IsSuccess(code)) return code;
  std::string type = WnFindHeader(request, WnHeader::kDeviceType).value_or(std::string());
  auto classDigit = WnFindHeader(request, WnHeader::kDeviceClass);
  std::int32_t deviceClass = classDigit ? (*classDigit)[0] - '0' : 0;
  if (!callback_->IsDeviceRegistered(deviceId_, type, deviceClass)) return 605;
  connectAccepted_ = true;
  // Counted from the request, which the console's STANDBY follows.
  standbyUntil_ = listener_.ClockNow() + listener_.GetOptions().standbyHold;
  if (callback_->IsOtherDeviceActive(deviceId_)) return 210;
  return code;
}

std::int32_t WnRequestReceiver::HandleStandby() {
  // Only a console that this session let connect is handed on, never port 0 with no id.
  if (!connectAccepted_) return 500;
  boost::system::error_code error;
  auto peer = socket_.remote_endpoint(error);
  if (error || !peer.address().is_v4()) return 500;
  // A connect that failed since this session's CONNECT was answered makes this one wait too.
  if (listener_.ConnectWaitLeft(peer_, deviceId_).count() > 0) return 503;
  callback_->OnStandby(peer.address().to_v4().to_uint(), devicePort_, deviceId_);
  return 200;
}

std::int32_t WnRequestReceiver::HandleUpdate(const std::string& request) {
  auto hostId = WnFindHeader(request, WnHeader::kHostId);
  if (!hostId) return 500;
  std::int32_t code = callback_->GetHostStatus();
  if (!IsSuccess(code)) return code;
  if (!callback_->IsOwnHostId(*hostId)) return 601;
  callback_->OnUpdateRequested("99990990");
  return code;
}

std::int32_t WnRequestReceiver::HandleShowPin(const std::string& request) {
  registration_ = std::make_unique<RegisterDevice>();
  auto hostId = WnFindHeader(request, WnHeader::kHostId);
  auto id = WnFindHeader(request, WnHeader::kDeviceId);
  auto type = WnFindHeader(request, WnHeader::kDeviceType);
  auto mac = WnFindHeader(request, WnHeader::kDeviceMacAddress);
  auto name = WnFindHeader(request, WnHeader::kDeviceName);
  std::int32_t code = 0;
  if (!hostId) {
    code = 601;
  } else if (!id) {
    code = 602;
  } else if (!type || !mac || !name) {
    code = 603;
  } else {
    registration_->DeviceId = *id;
    registration_->deviceType = TrimBlanks(*type);
    registration_->macAddress = *mac;
    registration_->deviceName = *name;
    code = callback_->GetAccessStatus(*id);
    if (IsSuccess(code)) {
      if (callback_->IsRegistrationListFull(*id)) {
        code = 604;
      } else if (!callback_->IsOwnHostId(*hostId)) {
        code = 601;
      } else if (listener_.PinShownForOtherAddress(*this)) {
        // Busy, as for any other console while a PIN is shown: the id of the console whose PIN it
        // is comes in its every search, and a request in its name from elsewhere would end its
        // PIN and count that against the console's address.
        code = 503;
      } else if (!callback_->BeginRegistration(registration_->deviceType, *id, *name, *mac)) {
        code = 503;
      } else {
        pinDisplayActive_ = true;
        pinAccepted_ = false;
        pinRequestOpen_ = true;
        pinShownAt_ = listener_.ClockNow();
        wrongPinCount_ = 0;
        listener_.TakePinDisplay(this);
      }
    }
  }
  if (!IsSuccess(code)) registration_.reset();
  return code;
}

std::int32_t WnRequestReceiver::HandleRegister(const std::string& request) {
  if (!registration_) return 500;
  auto pin = WnFindHeader(request, WnHeader::kPinCode);
  if (!pin) {
    registration_.reset();
    return 610;
  }
  registration_->pinCode = *pin;
  if (callback_->CheckPinCode(*pin)) {
    pinAccepted_ = true;
    pinRequestOpen_ = false;
    listener_.ClearPinFailures(peer_);
    return 200;
  }
  ++wrongPinCount_;
  if (wrongPinCount_ < 5 && socket_.is_open()) {
    callback_->OnWrongPinCode();
    return 610;
  }
  registration_.reset();
  return 610;
}

std::int32_t WnRequestReceiver::HandleRegisterResult(const std::string& request) {
  std::int32_t code = 500;
  if (pinAccepted_ && registration_) {
    auto result = WnFindHeader(request, WnHeader::kResult);
    code = result && IsSuccess(std::stoi(*result)) ? 200 : 500;
    if (code == 200 && !callback_->RegisterDevice(registration_->DeviceId, registration_->deviceType,
                                                  registration_->deviceName, registration_->macAddress)) {
      code = 500;
    }
    if (code == 200) listener_.NoteConsoleAddress(peer_.to_string(), registration_->DeviceId, true);
    registration_.reset();
  }
  if (pinDisplayActive_) {
    callback_->EndRegistration(IsSuccess(code));
    pinDisplayActive_ = false;
  }
  callback_->OnSessionEnded(code, false);
  pinAccepted_ = false;
  return code;
}

void WnRequestReceiver::SendRegisterCancel(bool timedOut) {
  if (pinAccepted_ || !pinDisplayActive_) return;
  pinDisplayActive_ = false;
  // Timed out or closed on the PC: the request ended without the right PIN.
  SettlePinRequest();
  if (!socket_.is_open()) {
    callback_->OnSessionEnded(500, true);
    Close();
    listener_.Remove(shared_from_this());
    return;
  }
  Send(WnBuildReply(timedOut ? 408 : 600), nullptr);
}

WnRequestListener::WnRequestListener(IWnRequestReceiverCallback* callback) : WnRequestListener(callback, Options()) {}

WnRequestListener::WnRequestListener(IWnRequestReceiverCallback* callback, Options options)
    : callback_(callback),
      options_(std::move(options)),
      acceptor_(io_),
      acceptRetry_(io_),
      roundTimer_(io_),
      placeRetry_(io_),
      pinWaits_(options_.pinRetryBase, options_.pinRetryMost),
      connectWaitsById_(options_.connectRetryBase, options_.connectRetryMost),
      connectWaitsByAddress_(options_.connectRetryBase, options_.connectRetryMost) {}

WnRequestListener::~WnRequestListener() { Stop(); }

bool WnRequestListener::WaitReady() {
  for (int attempt = 0; attempt < options_.readyAttempts; ++attempt) {
    if (callback_->IsReady()) return true;
    std::this_thread::sleep_for(options_.readyRetryDelay);
  }
  return false;
}

bool WnRequestListener::OpenAcceptor(boost::asio::ip::tcp::acceptor& acceptor, bool listen) {
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address_v4(options_.address, error);
  if (error) return false;
  acceptor.open(boost::asio::ip::tcp::v4(), error);
  if (error) return false;
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind({address, options_.port}, error);
  if (!error && listen) acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  return true;
}

bool WnRequestListener::Start() {
  std::lock_guard<std::mutex> life(lifeLock_);
  if (listening_) return false;
  if (!WaitReady()) {
    callback_->OnServerError();
    return false;
  }
  if (!OpenAcceptor(acceptor_, true)) {
    callback_->OnServerError();
    callback_->OnServerStopped();
    return false;
  }
  boost::system::error_code error;
  localPort_ = acceptor_.local_endpoint(error).port();
  listening_ = true;
  io_.restart();
  work_.emplace(io_.get_executor());
  // A retry left waiting by an earlier start is not this one's.
  ++acceptWait_;
  acceptWaiting_ = false;
  ++placeWait_;
  ++roundWait_;
  ++acceptRound_;
  acceptArmed_ = false;
  acceptHeld_ = false;
  roundLeft_ = 0;
  roundEnd_.reset();
  boost::system::error_code ignored;
  acceptor_.non_blocking(true, ignored);
  listenSocket_ = acceptor_.native_handle();
  const int watch = epoll_create1(EPOLL_CLOEXEC);
  if (watch >= 0) {
    watch_.emplace(io_);
    watch_->assign(watch, ignored);
    if (ignored) watch_.reset();
  }
  watchArmed_ = false;
  std::size_t budget = options_.waitingBudget;
  if (budget == 0) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      const rlim_t open = limit.rlim_cur == RLIM_INFINITY ? kMostWaiting + kReservedDescriptors : limit.rlim_cur;
      budget = open > kReservedDescriptors ? static_cast<std::size_t>(open - kReservedDescriptors) : 0;
    }
    budget = std::min(budget, kMostWaiting);
  }
  waitingBudget_ = budget;
  Accept();
  thread_ = std::thread([this] { io_.run(); });
  return true;
}

void WnRequestListener::RunOnNetworkThread(const std::function<void()>& work) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  boost::asio::post(io_, [work, done] {
    work();
    done->set_value();
  });
  finished.wait_for(kNetworkThreadWait);
}

void WnRequestListener::Stop() {
  std::lock_guard<std::mutex> life(lifeLock_);
  if (!thread_.joinable()) return;
  RunOnNetworkThread([this] {
    listenSocket_ = -1;
    boost::system::error_code ignored;
    if (listening_) {
      acceptor_.close(ignored);
      listening_ = false;
      localPort_ = 0;
      callback_->OnServerStopped();
    }
    CloseAllSessions();
    CloseWaiting();
    ++placeWait_;
    placeRetry_.cancel();
    ++roundWait_;
    roundTimer_.cancel();
    if (watch_) watch_->close(ignored);
    watch_.reset();
  });
  work_.reset();
  io_.stop();
  thread_.join();
}

bool WnRequestListener::GetLocalPort(std::uint16_t* port) {
  if (!listening_ || localPort_ == 0) return false;
  *port = localPort_;
  return true;
}

bool WnRequestListener::IsPortAvailable() {
  if (listening_) return true;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io);
  bool available = OpenAcceptor(probe, false);
  boost::system::error_code ignored;
  probe.close(ignored);
  return available;
}

void WnRequestListener::RetryWaitingArrival() {
  std::lock_guard<std::mutex> life(lifeLock_);
  if (!thread_.joinable()) return;
  RunOnNetworkThread([this] {
    PlaceWaiting();
    // And the next round past the budget, when its time has come on the clock.
    if (acceptHeld_ && !MustHoldAccepting()) ResumeAccepting();
  });
}

std::size_t WnRequestListener::ConnectionsQueued() const {
  const int socket = listenSocket_.load();
  tcp_info info{};
  socklen_t size = sizeof info;
  // For a listening socket the system tells its accept queue as the unacknowledged.
  if (socket < 0 || getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_unacked;
}

void WnRequestListener::CancelRegistration(bool timedOut) {
  std::lock_guard<std::mutex> life(lifeLock_);
  if (!thread_.joinable()) return;
  RunOnNetworkThread([this, timedOut] {
    std::set<std::shared_ptr<WnRequestReceiver>> sessions;
    {
      std::lock_guard<std::mutex> lock(sessionsLock_);
      sessions = sessions_;
    }
    for (const auto& session : sessions) session->SendRegisterCancel(timedOut);
  });
}

std::size_t WnRequestListener::SessionCount() {
  std::lock_guard<std::mutex> lock(sessionsLock_);
  return sessions_.size();
}

std::size_t WnRequestListener::WaitingSessionCount() {
  std::lock_guard<std::mutex> lock(sessionsLock_);
  return static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const auto& session) { return session->RepliesWaiting(); }));
}

void WnRequestListener::Accept() {
  if (acceptArmed_ || acceptWaiting_ || !acceptor_.is_open()) return;
  acceptArmed_ = true;
  acceptor_.async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                       [this, round = acceptRound_](const boost::system::error_code& error) {
                         if (round != acceptRound_) return;
                         if (error == boost::asio::error::operation_aborted || !acceptor_.is_open()) {
                           acceptArmed_ = false;
                           return;
                         }
                         OnAcceptable();
                       });
}

void WnRequestListener::OnAcceptable() {
  // acceptArmed_ stays set while this runs and until it hands over to one of the waits below: one
  // path of accepting at a time.
  for (int n = 0; n < kAcceptsInARow; ++n) {
    if (MustHoldAccepting()) {
      acceptArmed_ = false;
      HoldAccepting();
      return;
    }
    sockaddr_in from{};
    socklen_t size = sizeof from;
    // Accepted by hand, so that a connection that waits for a place costs the reactor nothing.
    const int socket =
        accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      if (ShortOfResources(error)) {
        // The connection stays queued, so accepting again at once fails at once: the thread would
        // spin for as long as the shortage lasts.
        ++acceptsFailed_;
        acceptArmed_ = false;
        WaitToAccept();
        return;
      }
      // Nothing queued (or an error of the listening socket's, which the next wait reports).
      acceptArmed_ = false;
      Accept();
      return;
    }
    ++accepts_;
    if (waitingCount_ >= waitingBudget_) {
      const auto now = ClockNow();
      if (!roundEnd_ || now >= *roundEnd_) {
        // A round takes what had queued up when it began, or a few: peers that open again what it
        // closes wait for the next.
        roundEnd_ = now + options_.overBudgetAcceptInterval;
        roundLeft_ = std::max(ConnectionsQueued() + 1, kLeastRound);
      }
      if (roundLeft_ > 0) --roundLeft_;
    }
    if (from.sin_family != AF_INET) {
      close(socket);
      continue;
    }
    // It takes its turn behind those waiting already, by the order of places.
    WaitForPlace(socket, ntohl(from.sin_addr.s_addr));
    ShedWaiting();
    PlaceWaiting();
  }
  // More may have queued up: after the thread's other work.
  boost::asio::post(io_, [this, round = acceptRound_] {
    if (round != acceptRound_) return;
    if (acceptor_.is_open()) {
      OnAcceptable();
    } else {
      acceptArmed_ = false;
    }
  });
}

bool WnRequestListener::MustHoldAccepting() {
  if (waitingCount_ < waitingBudget_ || roundLeft_ > 0 || !roundEnd_) return false;
  return ClockNow() < *roundEnd_;
}

void WnRequestListener::HoldAccepting() {
  acceptHeld_ = true;
  const auto now = ClockNow();
  ++roundWait_;
  roundTimer_.cancel();
  roundTimer_.expires_after(
      std::max(std::chrono::ceil<std::chrono::milliseconds>(*roundEnd_ - now), std::chrono::milliseconds(1)));
  roundTimer_.async_wait([this, wait = roundWait_](const boost::system::error_code& error) {
    if (error || wait != roundWait_ || !acceptHeld_) return;
    // The clock of the rounds may be another (tests): its time may not have come yet.
    if (MustHoldAccepting()) {
      HoldAccepting();
      return;
    }
    ResumeAccepting();
  });
}

void WnRequestListener::ResumeAccepting() {
  if (!acceptHeld_) return;
  acceptHeld_ = false;
  ++roundWait_;
  roundTimer_.cancel();
  Accept();
}

void WnRequestListener::WaitToAccept() {
  acceptWaiting_ = true;
  acceptRetry_.expires_after(options_.acceptRetryDelay);
  acceptRetry_.async_wait([this, wait = ++acceptWait_](const boost::system::error_code&) {
    // Cancelled by a session that ended, or the delay is over; a stop or a later start is not.
    if (wait != acceptWait_ || !acceptWaiting_ || !acceptor_.is_open()) return;
    acceptWaiting_ = false;
    Accept();
  });
}

bool WnRequestListener::Place(std::uint32_t slot) {
  bool wait = false;
  const auto peer = boost::asio::ip::address(boost::asio::ip::address_v4(slots_[slot].address));
  const auto evicted = MakeRoom(peer, &wait);
  if (wait) return false;
  const bool watched = !slots_[slot].spoken;
  const int socket = LeaveLine(slot);
  // Its watch while it waited is over.
  if (watched && watch_) epoll_ctl(watch_->native_handle(), EPOLL_CTL_DEL, socket, nullptr);
  auto session = std::make_shared<WnRequestReceiver>(*this, callback_);
  boost::system::error_code error;
  session->Socket().assign(boost::asio::ip::tcp::v4(), socket, error);
  if (error) {
    // Not even a receiver for it: it goes, and whatever was to make room for it stays.
    close(socket);
    return true;
  }
  session->peer_ = peer;
  boost::system::error_code ignored;
  session->Socket().set_option(boost::asio::socket_base::send_buffer_size(kReplySendBufferBytes), ignored);
  // Answers are handed over without waiting; one the system cannot take yet waits in the session.
  session->Socket().non_blocking(true, ignored);
  // Its grace runs from here: until now nothing could be read from it.
  session->acceptedAt_ = ClockNow();
  session->heard_ = ++heardSerial_;
  {
    std::lock_guard<std::mutex> lock(sessionsLock_);
    // The one that makes room leaves as the newcomer enters: never more sessions than places, even
    // for whoever counts them meanwhile.
    if (evicted) ForgetSession(evicted);
    sessions_.insert(session);
    ++placesHeld_[session->peer_];
  }
  Requeue(session->peer_);
  if (evicted) {
    Requeue(evicted->peer_);
    evicted->Evict();
  }
  session->SetReadTimeout(options_.readTimeout);
  return true;
}

void WnRequestListener::Append(Chain& chain, std::uint32_t slot) {
  WaitingConnection& connection = slots_[slot];
  connection.previous = chain.last;
  connection.next = kNoSlot;
  (chain.last == kNoSlot ? chain.first : slots_[chain.last].next) = slot;
  chain.last = slot;
  ++chain.size;
}

void WnRequestListener::Unlink(Chain& chain, std::uint32_t slot) {
  WaitingConnection& connection = slots_[slot];
  (connection.previous == kNoSlot ? chain.first : slots_[connection.previous].next) = connection.next;
  (connection.next == kNoSlot ? chain.last : slots_[connection.next].previous) = connection.previous;
  connection.previous = connection.next = kNoSlot;
  --chain.size;
}

void WnRequestListener::WaitForPlace(int socket, std::uint32_t address) {
  // Closing it would only bring the peer back at once: an accept loop. Waiting unread it costs a
  // descriptor, and a console among those waiting, its request sent, is placed ahead of them.
  int bytes = 0;
  const bool spoken = ioctl(socket, FIONREAD, &bytes) == 0 && bytes > 0;
  std::uint32_t slot = freeSlot_;
  if (slot != kNoSlot) {
    freeSlot_ = slots_[slot].next;
  } else {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  WaitingConnection& connection = slots_[slot];
  connection.socket = socket;
  connection.address = address;
  connection.serial = ++waitSerial_;
  connection.spoken = spoken;
  const boost::asio::ip::address peer{boost::asio::ip::address_v4(address)};
  WaitingLine& line = waitingLines_[peer];
  Unqueue(peer, line);
  Append(spoken ? line.spoken : line.silent, slot);
  Queue(peer, line);
  ++waitingCount_;
  if (spoken) ++spokenCount_;
  // One whose peer closes meanwhile is dropped; one that speaks goes ahead of the silent ones.
  if (!spoken && watch_) {
    epoll_event watched{};
    watched.events = EPOLLIN;
    watched.data.u64 = (connection.serial << 32) | slot;
    epoll_ctl(watch_->native_handle(), EPOLL_CTL_ADD, socket, &watched);
    WatchWaiting();
  }
}

int WnRequestListener::LeaveLine(std::uint32_t slot) {
  WaitingConnection& connection = slots_[slot];
  const int socket = connection.socket;
  const boost::asio::ip::address peer{boost::asio::ip::address_v4(connection.address)};
  auto line = waitingLines_.find(peer);
  if (line != waitingLines_.end()) {
    Unqueue(peer, line->second);
    Unlink(connection.spoken ? line->second.spoken : line->second.silent, slot);
    if (line->second.Size() == 0) {
      waitingLines_.erase(line);
    } else {
      Queue(peer, line->second);
    }
  }
  if (connection.spoken) --spokenCount_;
  connection = WaitingConnection{};
  connection.next = freeSlot_;
  freeSlot_ = slot;
  if (--waitingCount_ == 0) {
    // Once none waits, the records' memory goes back: peers that held thousands leave nothing.
    std::vector<WaitingConnection>().swap(slots_);
    freeSlot_ = kNoSlot;
  }
  // Its place in the budget is free: accepting held for it goes on.
  if (acceptHeld_ && waitingCount_ < waitingBudget_) ResumeAccepting();
  return socket;
}

void WnRequestListener::WatchWaiting() {
  if (watchArmed_ || !watch_) return;
  watchArmed_ = true;
  watch_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                     [this, round = acceptRound_](const boost::system::error_code& error) {
                       // A watch of an earlier start is not this one's.
                       if (round != acceptRound_) return;
                       watchArmed_ = false;
                       if (error || !watch_) return;
                       OnWaitingReadable();
                     });
}

void WnRequestListener::OnWaitingReadable() {
  epoll_event reports[kWatchReports];
  bool changed = false;
  int count = kWatchReports;
  while (count == kWatchReports && watch_) {
    count = epoll_wait(watch_->native_handle(), reports, kWatchReports, 0);
    for (int n = 0; n < count; ++n) {
      const auto slot = static_cast<std::uint32_t>(reports[n].data.u64 & 0xffffffffu);
      const auto serial = reports[n].data.u64 >> 32;
      if (slot >= slots_.size() || (slots_[slot].serial & 0xffffffffu) != serial || slots_[slot].spoken) continue;
      WaitingConnection& connection = slots_[slot];
      int bytes = 0;
      if (ioctl(connection.socket, FIONREAD, &bytes) != 0 || bytes <= 0) {
        // Closed by its peer without a word: it holds up nobody, and its descriptor is free again.
        close(LeaveLine(slot));
        if (acceptWaiting_) acceptRetry_.cancel();
        continue;
      }
      epoll_ctl(watch_->native_handle(), EPOLL_CTL_DEL, connection.socket, nullptr);
      const boost::asio::ip::address peer{boost::asio::ip::address_v4(connection.address)};
      auto line = waitingLines_.find(peer);
      if (line == waitingLines_.end()) continue;
      Unqueue(peer, line->second);
      Unlink(line->second.silent, slot);
      connection.spoken = true;
      Append(line->second.spoken, slot);
      Queue(peer, line->second);
      ++spokenCount_;
      changed = true;
    }
  }
  if (waitingCount_ > 0) WatchWaiting();
  if (changed) PlaceWaiting();
}

void WnRequestListener::ShedWaiting() {
  while (waitingCount_ > waitingBudget_ && !mostWaiting_.empty()) {
    auto most = waitingLines_.find(mostWaiting_.begin()->second);
    if (most == waitingLines_.end()) return;
    const Chain& from = most->second.silent.size ? most->second.silent : most->second.spoken;
    close(LeaveLine(from.first));
    ++waitingShed_;
  }
}

void WnRequestListener::CloseWaiting() {
  for (const WaitingConnection& connection : slots_) {
    if (connection.socket >= 0) close(connection.socket);
  }
  std::vector<WaitingConnection>().swap(slots_);
  freeSlot_ = kNoSlot;
  waitingLines_.clear();
  turns_.clear();
  mostWaiting_.clear();
  waitingCount_ = 0;
  spokenCount_ = 0;
}

void WnRequestListener::PlaceWaiting() {
  if (placing_ || waitingCount_ == 0 || !acceptor_.is_open()) return;
  placing_ = true;
  for (bool placed = true; placed && waitingCount_ > 0;) {
    placed = false;
    // Where one address that holds fewer than its most finds no place, none of those does: of that
    // kind only the addresses that hold their most, which come last in it, are tried further. A turn
    // that finds no place changes nothing.
    bool noPlace = false;
    for (auto turn = turns_.begin(); turn != turns_.end();) {
      const auto& [spoken, places, waiting, serial] = turn->first;
      const bool full = places >= kMaxSessionsPerAddress;
      if (noPlace && !full) {
        turn = turns_.lower_bound(Turn{spoken, kMaxSessionsPerAddress, 0, 0});
        continue;
      }
      const WaitingLine& line = waitingLines_.at(turn->second);
      if (Place((spoken == 0 ? line.spoken : line.silent).first)) {
        placed = true;
        break;
      }
      if (!full) noPlace = true;
      ++turn;
    }
  }
  placing_ = false;
  if (waitingCount_ > 0) {
    RetryPlaceAtNextWaitEnd();
  } else {
    ++placeWait_;
    placeRetry_.cancel();
  }
}

void WnRequestListener::RetryPlaceAtNextWaitEnd() {
  const auto now = ClockNow();
  std::optional<std::chrono::steady_clock::time_point> next;
  {
    std::lock_guard<std::mutex> lock(sessionsLock_);
    for (const auto& session : sessions_) {
      const auto end = session->NextWaitEnd(now);
      if (end && (!next || *end < *next)) next = end;
    }
  }
  ++placeWait_;
  placeRetry_.cancel();
  // Else what is in the way is a request not read yet, or nothing: the read or the end of a session
  // tries again.
  if (!next) return;
  placeRetry_.expires_after(
      std::max(std::chrono::ceil<std::chrono::milliseconds>(*next - now), std::chrono::milliseconds(1)));
  placeRetry_.async_wait([this, wait = placeWait_](const boost::system::error_code& error) {
    if (error || wait != placeWait_) return;
    PlaceWaiting();
  });
}

std::shared_ptr<WnRequestReceiver> WnRequestListener::MakeRoom(const boost::asio::ip::address& peer, bool* wait) {
  const auto now = ClockNow();
  std::lock_guard<std::mutex> lock(sessionsLock_);
  std::map<boost::asio::ip::address, std::size_t> perAddress;
  for (const auto& session : sessions_) ++perAddress[session->peer_];
  const bool addressFull = perAddress[peer] >= kMaxSessionsPerAddress;
  if (!addressFull && sessions_.size() < kMaxSessions) return nullptr;
  // A session whose request has come in is about to be answered: it stays, and so does one whose
  // STANDBY is about to come, and one whose first request may still be on its way.
  std::vector<WnRequestReceiver*> quiet;
  for (const auto& session : sessions_) {
    if (addressFull && session->peer_ != peer) continue;
    if (!session->RequestWaiting() && !session->AwaitsStandby(now) && !session->InGrace(now))
      quiet.push_back(session.get());
  }
  std::vector<std::uint64_t> silentHeard;
  for (const WnRequestReceiver* session : quiet) {
    if (!session->requestSeen_) silentHeard.push_back(session->heard_);
  }
  // The kAwaitedNewcomers most recent connections of those that have not spoken.
  std::sort(silentHeard.begin(), silentHeard.end(), std::greater<>());
  if (silentHeard.size() > kAwaitedNewcomers) silentHeard.resize(kAwaitedNewcomers);
  const std::uint64_t awaitedSince = silentHeard.empty() ? 0 : silentHeard.back();
  // The lowest goes: a connection that has sent nothing is the cheapest to lose; past those, what an
  // address holds beyond its first session goes before anyone's only one, so that a device id or
  // host id that any peer can learn buys no lasting place; then whoever was heard from least
  // recently, which is never a console that has just connected and spoken.
  auto rank = [&](const WnRequestReceiver& session) {
    const std::int64_t held = static_cast<std::int64_t>(perAddress[session.peer_]);
    if (addressFull) return std::make_tuple(session.requestSeen_ ? 1 : 0, std::int64_t{0}, session.heard_);
    if (!session.requestSeen_)
      return std::make_tuple(session.heard_ >= awaitedSince ? 3 : 0, std::int64_t{0}, session.heard_);
    if (held > 1) return std::make_tuple(1, -held, session.heard_);
    return std::make_tuple(2, std::int64_t{0}, session.heard_);
  };
  WnRequestReceiver* chosen = nullptr;
  for (WnRequestReceiver* session : quiet) {
    if (!chosen || rank(*session) < rank(*chosen)) chosen = session;
  }
  if (!chosen) {
    // Every place holds a request waiting (peers that send back to back), or a wait that ends soon.
    // A session that has been answered before goes, of the address answered most lately
    // (reconnecting keeps the address's count), then the most answered and the one heard from least
    // recently: never one that has yet to be answered while another has been. Newcomers in their
    // grace, sessions holding their console's STANDBY (one per console at most) and first requests
    // waiting to be read do not go: a peer that connected in the moment would otherwise end a
    // console's connection before its request, or its STANDBY, is read.
    // Within one full address the order is the same, but only its silent newcomers stay: the
    // address's own newcomer takes the place of whatever else the address holds.
    auto busy = [&](WnRequestReceiver& session) {
      const bool answered = session.answered_ > 0;
      const bool held = session.AwaitsStandby(now);
      const bool silent = !answered && !session.RequestWaiting();
      const int order = answered && !held ? 3 : silent ? 2 : held ? 1 : 0;
      auto lately = answeredLately_.find(session.peer_);
      const std::uint32_t count = silent || lately == answeredLately_.end() ? 0u : lately->second;
      return std::make_tuple(order, count, session.answered_, ~session.heard_);
    };
    auto mayGo = [&](WnRequestReceiver& session) {
      if (addressFull) return session.peer_ == peer && !session.InGrace(now);
      return session.answered_ > 0 && !session.AwaitsStandby(now) && !session.InGrace(now);
    };
    for (const auto& session : sessions_) {
      if (!mayGo(*session)) continue;
      if (!chosen || busy(*session) > busy(*chosen)) chosen = session.get();
    }
  }
  *wait = !chosen;
  if (!chosen) return nullptr;
  return chosen->shared_from_this();
}

void WnRequestListener::NoteRequestRead(WnRequestReceiver& session) {
  session.requestSeen_ = true;
  session.heard_ = ++heardSerial_;
  if (++session.answered_ == 1) session.firstRequestAt_ = ClockNow();
  ++answeredLately_[session.peer_];
  if (++answeredSinceHalving_ < kAnsweredLately) return;
  answeredSinceHalving_ = 0;
  for (auto entry = answeredLately_.begin(); entry != answeredLately_.end();) {
    entry->second /= 2;
    entry = entry->second ? std::next(entry) : answeredLately_.erase(entry);
  }
}

void WnRequestListener::TakeStandbyHold(WnRequestReceiver& holder) {
  const auto now = ClockNow();
  std::string home;
  {
    std::lock_guard<std::mutex> lock(waitsLock_);
    auto known = consoleAddresses_.find(WnLowerAscii(holder.deviceId_));
    if (known != consoleAddresses_.end()) home = known->second;
  }
  const bool fromHome = holder.peer_.to_string() == home;
  const std::string id = WnLowerAscii(holder.deviceId_);
  const std::uint32_t ownCount = CountAsk({id, holder.peer_}, now);
  auto asked = [&](const boost::asio::ip::address& address) -> std::uint32_t {
    auto entry = asks_.find({id, address});
    return entry == asks_.end() || now - entry->second.last > kAsksKept ? 0 : entry->second.count;
  };
  std::lock_guard<std::mutex> lock(sessionsLock_);
  for (const auto& session : sessions_) {
    if (session.get() == &holder || !session->awaitingStandby_ ||
        !WnSameConsoleId(session->deviceId_, holder.deviceId_)) {
      continue;
    }
    // Anyone may repeat a console's id: where the console is known to be, its hold stays with it,
    // and elsewhere with the address that asked in its name less often.
    if (!fromHome && session->AwaitsStandby(now) && session->peer_ != holder.peer_ &&
        (session->peer_.to_string() == home || ownCount > asked(session->peer_))) {
      return;
    }
    session->awaitingStandby_ = false;
  }
  holder.awaitingStandby_ = true;
}

std::uint32_t WnRequestListener::CountAsk(const AsksKey& key, std::chrono::steady_clock::time_point now) {
  while (!asksByAge_.empty() && now - asksByAge_.begin()->second->second.last > kAsksKept)
    ForgetAsks(asksByAge_.begin()->second);
  auto entry = asks_.find(key);
  if (entry == asks_.end()) {
    if (asks_.size() >= kMostAsksKept) {
      std::vector<AsksKey> holding;
      {
        std::lock_guard<std::mutex> lock(sessionsLock_);
        for (const auto& session : sessions_) {
          if (session->AwaitsStandby(now)) holding.emplace_back(WnLowerAscii(session->deviceId_), session->peer_);
        }
      }
      // At most one entry for each session is passed over.
      for (const auto& [order, fewest] : asksByFewest_) {
        if (std::find(holding.begin(), holding.end(), fewest->first) != holding.end()) continue;
        ForgetAsks(fewest);
        break;
      }
    }
    entry = asks_.emplace(key, Asks{}).first;
  } else {
    asksByAge_.erase(entry->second.serial);
    asksByFewest_.erase({entry->second.count, entry->second.serial});
  }
  Asks& asks = entry->second;
  asks.count = (now - asks.last > kAsksKept ? 0 : asks.count) + 1;
  asks.last = now;
  asks.serial = ++askSerial_;
  asksByAge_.emplace(asks.serial, entry);
  asksByFewest_.emplace(std::make_pair(asks.count, asks.serial), entry);
  return asks.count;
}

void WnRequestListener::ForgetAsks(AsksEntry entry) {
  asksByAge_.erase(entry->second.serial);
  asksByFewest_.erase({entry->second.count, entry->second.serial});
  asks_.erase(entry);
}

bool WnRequestListener::PinShownForOtherAddress(const WnRequestReceiver& asking) {
  std::lock_guard<std::mutex> lock(sessionsLock_);
  return std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& session) {
    return session.get() != &asking && session->pinDisplayActive_ && session->peer_ != asking.peer_;
  });
}

void WnRequestListener::TakePinDisplay(WnRequestReceiver* owner) {
  std::vector<std::shared_ptr<WnRequestReceiver>> others;
  {
    std::lock_guard<std::mutex> lock(sessionsLock_);
    others.assign(sessions_.begin(), sessions_.end());
  }
  for (const auto& session : others) {
    if (session.get() == owner) continue;
    session->pinDisplayActive_ = false;
    // A PIN request replaced from another connection ended unanswered too.
    session->SettlePinRequest();
  }
}

std::chrono::steady_clock::time_point WnRequestListener::Now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point WnRequestListener::ClockNow() {
  std::lock_guard<std::mutex> lock(waitsLock_);
  return Now();
}

void WnRequestListener::NotePinFailure(const boost::asio::ip::address& peer,
                                       std::chrono::steady_clock::time_point shownAt) {
  std::lock_guard<std::mutex> lock(waitsLock_);
  const auto now = Now();
  pinWaits_.NoteFailure(peer.to_string(), now);
  // Only addresses taking turns are everyone's concern: one address's failures are its own wait.
  const std::size_t addresses = pinWaits_.FailedSince(now - kPinFailuresLately);
  if (addresses < 2) return;
  // A PIN held on the screen for its whole countdown buys as long a wait of all as it held.
  const auto shown = std::chrono::duration_cast<std::chrono::milliseconds>(now - shownAt);
  const auto turn = std::max(options_.pinRetryBase, std::min(shown, options_.pinRetryMost));
  const auto wait = std::min(turn * static_cast<std::int64_t>(addresses - 1), options_.pinRetryMost);
  if (now + wait > sharedPinUntil_) {
    sharedPinUntil_ = now + wait;
    sharedPinAnnounced_ = false;
  }
}

void WnRequestListener::ClearPinFailures(const boost::asio::ip::address& peer) {
  std::lock_guard<std::mutex> lock(waitsLock_);
  pinWaits_.Clear(peer.to_string());
  sharedPinUntil_ = {};
}

std::chrono::milliseconds WnRequestListener::PinWaitLeft(const boost::asio::ip::address& peer, bool* announce,
                                                         bool* shared) {
  std::lock_guard<std::mutex> lock(waitsLock_);
  const auto now = Now();
  const std::string key = peer.to_string();
  const auto own = pinWaits_.Left(key, now);
  const auto all =
      std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(sharedPinUntil_ - now));
  // The longer wait is the one that refuses the request, and the one to tell of.
  const bool sharedLonger = all > own;
  if (shared) *shared = sharedLonger;
  if (announce) {
    if (!sharedLonger) {
      pinWaits_.Left(key, now, announce);
    } else if (!sharedPinAnnounced_) {
      sharedPinAnnounced_ = true;
      *announce = true;
    }
  }
  return std::max(own, all);
}

std::chrono::milliseconds WnRequestListener::PinRetryWait(const std::string& address) {
  boost::system::error_code error;
  const auto peer = boost::asio::ip::make_address(address, error);
  if (error) return std::chrono::milliseconds(0);
  return PinWaitLeft(peer, nullptr, nullptr);
}

void WnRequestListener::NoteConsoleAddress(const std::string& address, const std::string& deviceId, bool paired) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(waitsLock_);
    changed = NoteConsoleAddressLocked(address, WnLowerAscii(deviceId));
  }
  if (changed || paired) callback_->OnConsoleAddressKnown(deviceId, address);
}

void WnRequestListener::ForgetConsoleAddress(const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(waitsLock_);
  consoleAddresses_.erase(WnLowerAscii(deviceId));
}

void WnRequestListener::RememberConsoleAddress(const std::string& deviceId, const std::string& address) {
  boost::system::error_code error;
  const auto parsed = boost::asio::ip::make_address(address, error);
  if (error) return;
  std::lock_guard<std::mutex> lock(waitsLock_);
  NoteConsoleAddressLocked(parsed.to_string(), WnLowerAscii(deviceId));
}

bool WnRequestListener::NoteConsoleAddressLocked(const std::string& address, const std::string& id) {
  auto known = consoleAddresses_.find(id);
  if (known != consoleAddresses_.end()) {
    if (known->second == address) return false;
    known->second = address;
    return true;
  }
  if (consoleAddresses_.size() >= WnRetryWaits::kMaxKeys) consoleAddresses_.clear();
  consoleAddresses_[id] = address;
  return true;
}

void WnRequestListener::ConnectEnded(const std::string& deviceId, const std::string& address, bool connected) {
  const std::string id = WnLowerAscii(deviceId);
  if (connected) {
    {
      std::lock_guard<std::mutex> lock(waitsLock_);
      connectWaitsById_.Clear(id);
      if (!address.empty()) connectWaitsByAddress_.Clear(address);
    }
    if (!address.empty()) NoteConsoleAddress(address, deviceId);
    return;
  }
  std::lock_guard<std::mutex> lock(waitsLock_);
  const auto now = Now();
  if (!address.empty()) connectWaitsByAddress_.NoteFailure(address, now);
  // Failures where the console is known to be hold that address only: whoever holds it after the
  // console moved (a new lease) would otherwise keep the console out wherever it is now.
  auto known = consoleAddresses_.find(id);
  if (address.empty() || known == consoleAddresses_.end() || known->second != address) {
    connectWaitsById_.NoteFailure(id, now);
  }
}

std::chrono::milliseconds WnRequestListener::ConnectWaitLeft(const boost::asio::ip::address& peer,
                                                             const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(waitsLock_);
  const auto now = Now();
  const std::string id = WnLowerAscii(deviceId);
  const std::string address = peer.to_string();
  const auto own = connectWaitsByAddress_.Left(address, now);
  // Anyone may claim a console's id: failed connects in its name do not hold the console where it
  // is known to be.
  auto known = consoleAddresses_.find(id);
  if (known != consoleAddresses_.end() && known->second == address) return own;
  return std::max(own, connectWaitsById_.Left(id, now));
}

std::chrono::milliseconds WnRequestListener::ConnectRetryWait(const std::string& address, const std::string& deviceId) {
  boost::system::error_code error;
  const auto peer = boost::asio::ip::make_address(address, error);
  if (error) return std::chrono::milliseconds(0);
  return ConnectWaitLeft(peer, deviceId);
}

void WnRequestListener::SetRetryClock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard<std::mutex> lock(waitsLock_);
  options_.clock = std::move(clock);
}

void WnRequestListener::Remove(const std::shared_ptr<WnRequestReceiver>& session) {
  {
    std::lock_guard<std::mutex> lock(sessionsLock_);
    ForgetSession(session);
  }
  Requeue(session->peer_);
  // Its descriptor is free again: an accept waiting for one goes on now.
  if (acceptWaiting_) acceptRetry_.cancel();
  // And its place: an arrival waiting for one takes it.
  PlaceWaiting();
}

void WnRequestListener::ForgetSession(const std::shared_ptr<WnRequestReceiver>& session) {
  if (sessions_.erase(session) == 0) return;
  auto held = placesHeld_.find(session->peer_);
  if (held != placesHeld_.end() && --held->second == 0) placesHeld_.erase(held);
}

void WnRequestListener::CloseAllSessions() {
  std::set<std::shared_ptr<WnRequestReceiver>> sessions;
  {
    std::lock_guard<std::mutex> lock(sessionsLock_);
    sessions.swap(sessions_);
    placesHeld_.clear();
  }
  for (auto& [peer, line] : waitingLines_) {
    Unqueue(peer, line);
    Queue(peer, line);
  }
  for (const auto& session : sessions) session->Close();
}

void WnRequestListener::Unqueue(const boost::asio::ip::address& peer, WaitingLine& line) {
  if (line.spokenTurn) turns_.erase(*line.spokenTurn);
  if (line.silentTurn) turns_.erase(*line.silentTurn);
  line.spokenTurn.reset();
  line.silentTurn.reset();
  if (line.queuedSize) mostWaiting_.erase({line.queuedSize, peer});
  line.queuedSize = 0;
}

void WnRequestListener::Queue(const boost::asio::ip::address& peer, WaitingLine& line) {
  if (line.Size() == 0) return;
  line.queuedSize = line.Size();
  mostWaiting_.emplace(line.queuedSize, peer);
  std::size_t places = 0;
  {
    std::lock_guard<std::mutex> lock(sessionsLock_);
    auto held = placesHeld_.find(peer);
    if (held != placesHeld_.end()) places = held->second;
  }
  if (line.spoken.size) {
    line.spokenTurn = Turn{0, places, line.Size(), slots_[line.spoken.first].serial};
    turns_.emplace(*line.spokenTurn, peer);
  }
  if (line.silent.size) {
    line.silentTurn = Turn{1, places, line.Size(), slots_[line.silent.first].serial};
    turns_.emplace(*line.silentTurn, peer);
  }
}

void WnRequestListener::Requeue(const boost::asio::ip::address& peer) {
  auto line = waitingLines_.find(peer);
  if (line == waitingLines_.end()) return;
  Unqueue(peer, line->second);
  Queue(peer, line->second);
}
