/*
 * Listens for UDP search datagrams and answers their senders after a random delay. The network
 * thread parses a datagram, remembers the console it names and queues a reply; the worker takes
 * one job at a time, waits out its delay, asks the callback for the host's details and sends.
 * MakeJob takes socketLock_ while queueLock_ is held, so code must not take the two the other way
 * round. Stop joins both threads and therefore must not be called from a callback that runs on
 * either.
 */
#include "WnDiscoveryResponder.h"

#include <algorithm>
#include <chrono>

#include "XpThread.h"

WnDiscoveryResponder::WnDiscoveryResponder(IWnDiscoveryResponderCallback* callback)
    : WnDiscoveryResponder(callback, Options()) {}

WnDiscoveryResponder::WnDiscoveryResponder(IWnDiscoveryResponderCallback* callback, Options options)
    : callback_(callback), options_(std::move(options)), delays_(std::random_device()()) {}

WnDiscoveryResponder::~WnDiscoveryResponder() { Stop(); }

bool WnDiscoveryResponder::OpenSocket(Socket& socket) {
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address_v4(options_.address, error);
  if (error) return false;
  socket.open(boost::asio::ip::udp::v4(), error);
  if (!error) socket.set_option(boost::asio::socket_base::reuse_address(true), error);
  if (!error) socket.set_option(boost::asio::socket_base::broadcast(true), error);
  if (!error) socket.bind({address, options_.port}, error);
  return !error;
}

bool WnDiscoveryResponder::Start() {
  try {
    {
      std::lock_guard<std::mutex> lock(socketLock_);
      if (socket_) return true;
      auto socket = std::make_shared<Socket>(io_);
      if (!OpenSocket(*socket)) {
        // Called with socketLock_ held, so the callback must not call Start, Stop or GetLocalPort
        // from here.
        callback_->OnStartFailed();
        return false;
      }
      socket_ = socket;
    }
    // After an earlier Stop the context is in its stopped state, and run would return at once
    // without this. The receive is armed before the thread starts for a like reason: run also
    // returns when there is no work.
    io_.restart();
    ArmReceive();
    networkThread_ = std::thread([this] {
      XpSetCurrentThreadName("discovery");
      io_.run();
    });
    {
      std::lock_guard<std::mutex> lock(queueLock_);
      // The worker leaves as soon as it sees stopped_, so the flag is cleared before it starts. A
      // reply queued before that is not missed, because the worker looks at the queues before it
      // sleeps.
      stopped_ = false;
    }
    worker_ = std::thread([this] {
      XpSetCurrentThreadName("discovery-reply");
      WorkerLoop();
    });
    return true;
  } catch (const std::exception&) {
    callback_->OnStartFailed();
    Stop();
    return false;
  }
}

void WnDiscoveryResponder::Stop() {
  {
    std::lock_guard<std::mutex> lock(socketLock_);
    if (socket_) {
      boost::system::error_code ignored;
      // Closing ends the pending receive with operation_aborted, OnDatagram does not arm another,
      // and run returns for lack of work. The queues are cleared only after that join, when the
      // network thread can no longer add to them.
      socket_->close(ignored);
      socket_.reset();
    }
  }
  if (networkThread_.joinable()) networkThread_.join();
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    stopped_ = true;
    queue_.clear();
    registeredQueue_.clear();
    waiting_.reset();
  }
  queueChanged_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool WnDiscoveryResponder::IsPortAvailable() {
  boost::asio::io_context io;
  Socket probe(io);
  bool available = OpenSocket(probe);
  boost::system::error_code ignored;
  probe.close(ignored);
  return available;
}

std::uint16_t WnDiscoveryResponder::GetLocalPort() {
  std::lock_guard<std::mutex> lock(socketLock_);
  if (!socket_) return 0;
  boost::system::error_code error;
  auto endpoint = socket_->local_endpoint(error);
  return error ? 0 : endpoint.port();
}

std::string WnDiscoveryResponder::GetLastReply() {
  std::lock_guard<std::mutex> lock(queueLock_);
  return lastReply_;
}

void WnDiscoveryResponder::ArmReceive() {
  std::lock_guard<std::mutex> lock(socketLock_);
  if (!socket_) return;
  // One receive is open at a time, since buffer_ and sender_ are shared; OnDatagram arms the next
  // one after it has finished with both.
  socket_->async_receive_from(
      boost::asio::buffer(buffer_), sender_,
      [this](const boost::system::error_code& error, std::size_t size) { OnDatagram(error, size); });
}

void WnDiscoveryResponder::OnDatagram(const boost::system::error_code& error, std::size_t size) {
  if (error == boost::asio::error::operation_aborted) return;
  if (error) {
    ArmReceive();
    return;
  }
  WnSearch search = WnParseSearch(std::string_view(buffer_.data(), size));
  if (search.kind == WnSearchKind::kNone) {
    ArmReceive();
    return;
  }
  if (search.kind == WnSearchKind::kSrch3) RememberDevice(search.device);
  const bool registered = search.kind == WnSearchKind::kSrch3 && callback_->IsRegisteredConsole(search.device.DeviceId);
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    QueueReply(sender_, search.device.DeviceId, registered);
  }
  queueChanged_.notify_all();
  ArmReceive();
}

WnDiscoveryResponder::ReplyJob WnDiscoveryResponder::MakeJob(const boost::asio::ip::udp::endpoint& sender,
                                                             const std::string& deviceId) {
  std::uniform_int_distribution<int> delay(0, options_.maxDelayMs);
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard<std::mutex> socketLock(socketLock_);
    socket = socket_;
  }
  return {sender, delay(delays_), socket, deviceId};
}

void WnDiscoveryResponder::QueueReply(const boost::asio::ip::udp::endpoint& sender, const std::string& deviceId,
                                      bool registered) {
  // A sender has one reply at a time; its newest search decides whom that reply answers.
  if (waiting_ && waiting_->sender == sender) {
    // Only the id changes; the job keeps its delay, so repeated searches neither hurry nor
    // postpone the reply.
    waiting_->deviceId = deviceId;
    return;
  }
  auto same = [&](const ReplyJob& job) { return job.sender == sender; };
  auto ahead = std::find_if(registeredQueue_.begin(), registeredQueue_.end(), same);
  if (ahead != registeredQueue_.end()) {
    ahead->deviceId = deviceId;
    return;
  }
  auto behind = std::find_if(queue_.begin(), queue_.end(), same);
  if (registered) {
    const auto sameConsole = std::count_if(registeredQueue_.begin(), registeredQueue_.end(), [&](const ReplyJob& job) {
      return WnSameConsoleId(job.deviceId, deviceId);
    });
    if (registeredQueue_.size() < kMaxQueuedRegistered &&
        static_cast<std::size_t>(sameConsole) < kMaxQueuedPerRegisteredConsole) {
      // A reply already among the strangers moves over with its delay. It is copied before the
      // erase, which invalidates behind.
      ReplyJob job = behind != queue_.end() ? *behind : MakeJob(sender, deviceId);
      job.deviceId = deviceId;
      if (behind != queue_.end()) queue_.erase(behind);
      registeredQueue_.push_back(std::move(job));
      return;
    }
  }
  if (behind != queue_.end()) {
    behind->deviceId = deviceId;
    return;
  }
  // Ports are ignored here: a fifth socket of one address gets no reply while four are queued. The
  // job in waiting_ has left the queue and does not count.
  const auto fromAddress = std::count_if(queue_.begin(), queue_.end(),
                                         [&](const ReplyJob& job) { return job.sender.address() == sender.address(); });
  if (static_cast<std::size_t>(fromAddress) < kMaxQueuedPerAddress && queue_.size() < kMaxQueuedReplies)
    queue_.push_back(MakeJob(sender, deviceId));
}

void WnDiscoveryResponder::RememberDevice(const RegisterDevice& device) {
  std::lock_guard<std::mutex> lock(devicesLock_);
  std::shared_ptr<RegisterDevice> record;
  for (auto& known : devices_) {
    if (WnSameConsoleId(known->DeviceId, device.DeviceId)) {
      record = known;
      break;
    }
  }
  if (!record) {
    record = std::make_shared<RegisterDevice>();
    devices_.push_back(record);
  }
  record->DeviceId = device.DeviceId;
  record->deviceType = device.deviceType;
  record->macAddress = device.macAddress;
  record->deviceClass = device.deviceClass;
  record->wirelessProtocolVersion = device.wirelessProtocolVersion;
  // At most one record is added per call, so one removal is enough. A known console is updated in
  // place, so the one dropped is the first added, not the one silent longest.
  if (devices_.size() > kMaxDiscoveredDevices) devices_.pop_front();
}

std::int32_t WnDiscoveryResponder::GetDiscoveredDeviceClass(const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(devicesLock_);
  for (const auto& known : devices_) {
    if (WnSameConsoleId(known->DeviceId, deviceId)) return known->deviceClass;
  }
  return -1;
}

void WnDiscoveryResponder::WorkerLoop() {
  std::unique_lock<std::mutex> lock(queueLock_);
  for (;;) {
    queueChanged_.wait(lock, [this] { return stopped_ || !registeredQueue_.empty() || !queue_.empty(); });
    if (stopped_) return;
    std::deque<ReplyJob>& from = registeredQueue_.empty() ? queue_ : registeredQueue_;
    // Kept in waiting_ during the delay so that QueueReply can still change whom it answers.
    waiting_ = std::move(from.front());
    from.pop_front();
    // The delay waits on the condition so that Stop does not wait for it.
    if (queueChanged_.wait_for(lock, std::chrono::milliseconds(waiting_->delayMs), [this] { return stopped_; })) return;
    ReplyJob job = std::move(*waiting_);
    waiting_.reset();
    lock.unlock();
    SendDelayedReply(job);
    lock.lock();
  }
}

void WnDiscoveryResponder::SendDelayedReply(const ReplyJob& job) {
  WnHostDescription host;
  if (!callback_->GetRequestPort(&host.requestPort)) return;
  host.status = callback_->GetDiscoveryStatus(job.deviceId);
  host.hostId = callback_->GetHostId();
  host.hostType = callback_->GetHostType();
  host.hostName = callback_->GetHostName();
  host.mtpProtocolVersion = callback_->GetHostMtpProtocolVersion();
  host.wirelessProtocolVersion = callback_->GetHostWirelessProtocolVersion();
  callback_->GetHostMacAddress(&host.macAddress);
  host.supportedDevice = callback_->GetHostSupportedDevice();
  std::string reply = WnBuildDiscoveryReply(host);
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    lastReply_ = reply;
  }
  std::lock_guard<std::mutex> lock(socketLock_);
  // Holding the lock keeps Stop from closing the socket in the middle of the send. A job whose
  // socket has been closed or replaced is dropped, though lastReply_ already holds its text.
  if (!socket_ || socket_ != job.socket) return;
  boost::system::error_code ignored;
  socket_->send_to(boost::asio::buffer(reply), job.sender, 0, ignored);
}
