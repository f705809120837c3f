// The console's information document as the PC reads it: the input as UTF-8 text, as it arrives.

#include <cstdint>
#include <string>

#include "XpTextConv.h"
#include "ZovTarqInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZovTarqInfo info;
  if (info.ParseXml(XpStringFromUtf8StdString(std::string(reinterpret_cast<const char*>(data), size)))) {
    // A document taken gives a cluster size that sizes can be rounded up to.
    if (info.GetClusterSize() <= 0) __builtin_trap();
    (void)info.GetVersion();
    (void)info.GetOnlineId();
  }
  return 0;
}
