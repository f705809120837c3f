#include "WnDiscoveryResponder.h"

#include <chrono>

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
        callback_->OnStartFailed();
        return false;
      }
      socket_ = socket;
    }
    io_.restart();
    ArmReceive();
    networkThread_ = std::thread([this] { io_.run(); });
    {
      std::lock_guard<std::mutex> lock(queueLock_);
      stopped_ = false;
    }
    worker_ = std::thread([this] { WorkerLoop(); });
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
      socket_->close(ignored);
      socket_.reset();
    }
  }
  if (networkThread_.joinable()) networkThread_.join();
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    stopped_ = true;
    queue_.clear();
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
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    std::size_t fromAddress = 0;
    bool queued = false;
    for (ReplyJob& job : queue_) {
      if (job.sender == sender_) {
        // The newest search of this sender decides whom the reply answers.
        job.deviceId = search.device.DeviceId;
        queued = true;
        break;
      }
      if (job.sender.address() == sender_.address()) ++fromAddress;
    }
    if (!queued && fromAddress < kMaxQueuedPerAddress && queue_.size() < kMaxQueuedReplies) {
      std::uniform_int_distribution<int> delay(0, options_.maxDelayMs);
      std::shared_ptr<Socket> socket;
      {
        std::lock_guard<std::mutex> socketLock(socketLock_);
        socket = socket_;
      }
      queue_.push_back({sender_, delay(delays_), socket, search.device.DeviceId});
    }
  }
  queueChanged_.notify_all();
  ArmReceive();
}

void WnDiscoveryResponder::RememberDevice(const RegisterDevice& device) {
  std::lock_guard<std::mutex> lock(devicesLock_);
  std::shared_ptr<RegisterDevice> record;
  for (auto& known : devices_) {
    if (known->DeviceId == device.DeviceId) {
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
  if (devices_.size() > kMaxDiscoveredDevices) devices_.pop_front();
}

std::int32_t WnDiscoveryResponder::GetDiscoveredDeviceClass(const std::string& deviceId) {
  std::lock_guard<std::mutex> lock(devicesLock_);
  for (const auto& known : devices_) {
    if (known->DeviceId == deviceId) return known->deviceClass;
  }
  return -1;
}

void WnDiscoveryResponder::WorkerLoop() {
  std::unique_lock<std::mutex> lock(queueLock_);
  for (;;) {
    queueChanged_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    if (stopped_) return;
    ReplyJob job = queue_.front();
    // The delay waits on the condition so that Stop does not wait for it.
    if (queueChanged_.wait_for(lock, std::chrono::milliseconds(job.delayMs), [this] { return stopped_; })) return;
    queue_.pop_front();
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
  if (!socket_ || socket_ != job.socket) return;
  boost::system::error_code ignored;
  socket_->send_to(boost::asio::buffer(reply), job.sender, 0, ignored);
}
