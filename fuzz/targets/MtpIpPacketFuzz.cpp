// One MTP/IP packet decoded straight from the input: header, then the body as received, into a
// container of each kind, and the trace line made of it. The dataset field readers run over
// the rest.

#include <cstdint>
#include <vector>

#include "MtpContainer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  for (std::uint32_t kind : {MTP_CONTAINER_COMMAND, MTP_CONTAINER_DATA, MTP_CONTAINER_RESPONSE, MTP_CONTAINER_EVENT}) {
    MtpIpContainer container(kind);
    if (MtpIpReadPacketHeader(container, data, 8) != XP_S_OK) continue;
    if (MtpIpReadPacketBody(container, data + 8, size - 8) == XP_S_OK) {
      (void)container.Describe(true).GetLength();
      std::uint32_t value = 0;
      for (std::uint32_t i = 0; i < container.GetParamCount(); ++i) container.GetParam(i, &value);
    }
  }
  MtpReadCursor cursor{data + 8, size - 8};
  XpString text;
  std::vector<std::uint16_t> codes;
  std::vector<std::uint32_t> handles;
  std::uint64_t wide = 0;
  while (cursor.remaining > 0) {
    const std::uint8_t choice = *cursor.data;
    ++cursor.data;
    --cursor.remaining;
    XpResult result = XP_S_OK;
    switch (choice % 4) {
      case 0: result = MtpReadString(cursor, &text); break;
      case 1: result = MtpReadArray16(cursor, &codes); break;
      case 2: result = MtpReadArray32(cursor, &handles); break;
      default: result = MtpReadU64(cursor, &wide); break;
    }
    if (result != XP_S_OK) break;
  }
  return 0;
}
