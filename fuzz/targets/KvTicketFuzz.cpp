// libFuzzer entry for the account ticket parser: any bytes give a result, never a fault.

#include <cstddef>
#include <cstdint>

#include "KvLibTicket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  KvLib::AccountRecord record;
  KvLib::ParseTicket(KvLib::Bytes(data, data + size), record);
  return 0;
}
