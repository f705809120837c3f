// Bytes as the request server receives them on a connection: framed in pieces as they may
// arrive, then classified and every header looked up.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "WnProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all = qln_fuzz::Bytes(data, size);
  // The first byte chooses how the bytes are cut into reads.
  const size_t step = size == 0 ? 1 : std::max<size_t>(1, data[0] % 64);
  for (size_t end = std::min(step, size); end <= size; end += step) {
    const std::string_view received = all.substr(0, end);
    const WnFrame frame = WnFrameRequest(received);
    if (frame == WnFrame::kIncomplete) {
      if (end == size) break;
      continue;
    }
    if (frame == WnFrame::kTooLarge) break;
    WnClassifyRequest(received);
    // The conversions the request handlers make of what the headers captured.
    if (auto port = WnFindHeader(received, WnHeader::kDevicePort)) (void)std::stoul(*port);
    if (auto deviceClass = WnFindHeader(received, WnHeader::kDeviceClass)) (void)((*deviceClass)[0] - '0');
    for (WnHeader header :
         {WnHeader::kDeviceId, WnHeader::kDevicePort, WnHeader::kDeviceType, WnHeader::kDeviceClass, WnHeader::kHostId,
          WnHeader::kDeviceMacAddress, WnHeader::kDeviceName, WnHeader::kPinCode, WnHeader::kResult}) {
      WnFindHeader(received, header);
    }
    break;
  }
  return 0;
}
