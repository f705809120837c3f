// A UDP datagram as the discovery responder receives it.

#include <cstdint>

#include "FuzzSupport.h"
#include "WnProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WnSearch search = WnParseSearch(qln_fuzz::Bytes(data, size));
  if (search.kind == WnSearchKind::kSrch3) {
    // The responder answers with its own description; the console's fields only go to the log
    // and the registered-device store.
    (void)search.device.DeviceId.size();
    (void)search.device.deviceName.size();
  }
  return 0;
}
