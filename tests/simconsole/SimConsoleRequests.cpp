/*
 * Answers the PC's vendor operations with data and responses set beforehand, and records what the
 * PC sent for later checks. Handlers installed on the console split the operation codes into four
 * paths: reports, keep-alives, data sent to the PC and data taken from it. The handlers and the
 * calling test share the records under one mutex, which is not held during a transfer or a
 * response.
 */
#include "SimConsoleRequests.h"

#include <algorithm>
#include <chrono>

namespace qlnsim {

namespace {

constexpr std::uint16_t kReportResult = 0x9518;
constexpr std::uint16_t kKeepAlive = 0x9538;
// The PC reads these requests from the console.
constexpr std::uint16_t kRequestCodes[] = {0x951F, 0x952B, 0x952E, 0x952F, 0x953F};
// The PC sends data with these.
constexpr std::uint16_t kDataOutCodes[] = {0x9516, 0x9520, 0x9529, 0x952C, 0x9533, 0x9540};

}  // namespace

// The handlers keep a pointer to this object and are not removed again, so it must outlive the
// console's use of them.
RequestConsole::RequestConsole(SimConsole& console, std::size_t keepLimit) : console_(console), keepLimit_(keepLimit) {
  console_.SetHandler(kReportResult, [this](Session& session, const Operation& operation) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Stored before the response goes out, so once the PC has its answer the report can already
      // be read.
      reports_.push_back(operation.params);
    }
    changed_.notify_all();
    session.Respond(0x2001, operation.transactionId);
  });
  console_.SetHandler(kKeepAlive, [this](Session& session, const Operation& operation) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ++keepAlives_;
    }
    session.Respond(0x2001, operation.transactionId);
  });
  for (std::uint16_t code : kRequestCodes) {
    console_.SetHandler(code,
                        [this](Session& session, const Operation& operation) { SendRequest(session, operation); });
  }
  for (std::uint16_t code : kDataOutCodes) {
    console_.SetHandler(code, [this](Session& session, const Operation& operation) { Receive(session, operation); });
  }
}

void RequestConsole::SetAnswer(std::uint16_t code, Answer answer) {
  std::lock_guard<std::mutex> guard(lock_);
  answers_[code] = std::move(answer);
}

void RequestConsole::SetRequestData(std::uint16_t code, std::vector<std::uint8_t> data) {
  std::lock_guard<std::mutex> guard(lock_);
  requests_[code] = std::move(data);
}

void RequestConsole::SendRequest(Session& session, const Operation& operation) {
  std::vector<std::uint8_t> data;
  std::size_t payload;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Copied under the lock, so a SetRequestData during the transfer affects only the next read. A
    // code with no data set gets an empty data phase.
    data = requests_[operation.code];
    payload = packetPayload_;
  }
  const Source source = [&data](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    // The last piece is cut to what remains: with 10 bytes of data, offset 8 and count 4 give 2.
    // The offset must not pass the end, or the unsigned subtraction wraps.
    const std::size_t n = std::min<std::size_t>(count, data.size() - static_cast<std::size_t>(offset));
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer);
    return n;
  };
  if (!session.SendData(operation.transactionId, data.size(), source, UINT64_MAX, payload)) return;
  session.Respond(0x2001, operation.transactionId);
}

void RequestConsole::Receive(Session& session, const Operation& operation) {
  Receipt received;
  received.code = operation.code;
  received.params = operation.params;
  received.complete = session.ReceiveData(
      operation.transactionId,
      [this, &received](const std::uint8_t* data, std::size_t size) {
        // Keeps only what still fits: with a limit of 10 and 8 bytes held, a piece of 5 adds 2.
        // Later pieces add nothing but are still read, so the PC can finish sending.
        const std::size_t keep = std::min(size, keepLimit_ - std::min(keepLimit_, received.data.size()));
        received.data.insert(received.data.end(), data, data + keep);
      },
      &received.size);
  Answer answer;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Looked up after the data phase, so an answer set during the transfer still counts. Without
    // one, the default 0x2001 with no parameters is sent.
    auto it = answers_.find(operation.code);
    if (it != answers_.end()) answer = it->second;
    received_.push_back(received);
  }
  changed_.notify_all();
  // A data phase the PC broke off (its Cancel packet ends the reading) is answered as cancelled.
  session.Respond(received.complete ? answer.response : 0x201F, operation.transactionId,
                  received.complete ? answer.params : std::vector<std::uint32_t>{});
}

std::vector<RequestConsole::Receipt> RequestConsole::Receipts(std::uint16_t code) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Receipt> result;
  for (const auto& entry : received_) {
    if (entry.code == code) result.push_back(entry);
  }
  return result;
}

std::vector<std::vector<std::uint32_t>> RequestConsole::Reports() {
  std::lock_guard<std::mutex> guard(lock_);
  return reports_;
}

bool RequestConsole::WaitReports(std::size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  // Reports are not removed when read, so count is the total since construction, not the number of
  // new ones.
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return reports_.size() >= count; });
}

int RequestConsole::KeepAlives() {
  std::lock_guard<std::mutex> guard(lock_);
  return keepAlives_;
}

}  // namespace qlnsim
