#pragma once

// The console's side of its vendor requests: it answers the PC's report, keep-alive and request
// data reads, and takes the data phases the PC sends (object parts, downloads, thumbnails, storage
// sizes, existence checks), counting and keeping their bytes.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "SimConsole.h"

namespace qlnsim {

class RequestConsole {
 public:
  // Installs its handlers on the console (replacing the ones for these operation codes).
  explicit RequestConsole(SimConsole& console, std::size_t keepLimit = 64u << 20);

  // What a PC-to-console data phase of an operation is answered with.
  struct Answer {
    std::uint16_t response = 0x2001;
    std::vector<std::uint32_t> params;
  };
  void SetAnswer(std::uint16_t code, Answer answer);
  // The data the console sends when the PC reads a request of this operation code.
  void SetRequestData(std::uint16_t code, std::vector<std::uint8_t> data);
  // The data phase of 0x952F (a part for the PC to write): sent in packets of this payload size.
  void SetPacketPayload(std::size_t payload) { packetPayload_ = payload; }

  struct Receipt {
    std::uint16_t code = 0;
    std::vector<std::uint32_t> params;
    std::vector<std::uint8_t> data;  // up to the keep limit
    std::uint64_t size = 0;          // every byte received
    bool complete = false;           // the data phase ended as announced
  };
  std::vector<Receipt> Receipts(std::uint16_t code);
  // The reports of results, {request id, response code, extra...}.
  std::vector<std::vector<std::uint32_t>> Reports();
  bool WaitReports(std::size_t count, int timeoutMs);
  int KeepAlives();

 private:
  void Receive(Session& session, const Operation& operation);
  void SendRequest(Session& session, const Operation& operation);

  SimConsole& console_;
  std::size_t keepLimit_;
  std::size_t packetPayload_ = 0x8000 - 12;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::uint16_t, Answer> answers_;
  std::map<std::uint16_t, std::vector<std::uint8_t>> requests_;
  std::vector<Receipt> received_;
  std::vector<std::vector<std::uint32_t>> reports_;
  int keepAlives_ = 0;
};

// A little-endian request record.
inline std::vector<std::uint8_t> PartRequest(std::uint32_t handle, std::uint64_t offset, std::uint64_t size) {
  return Bytes().U32(handle).U64(offset).U64(size).Get();
}

}  // namespace qlnsim
