#pragma once

#include <cstdint>
#include <vector>

#include "IZovMtpDevice.h"
#include "MtpUsbDeviceImpl.h"

// The last response's parameters of a USB console, at most five.
struct ZovWpdResponseBlock {
  std::uint32_t count = 0;
  std::uint32_t params[5] = {};
};

// The three operation shapes on a USB console, one transaction at a time per device. The
// result speaks of the link; `responseCode` (0x2000 until a response arrives) of the console's
// verdict. More than five parameters is refused with 0xE302 and nothing is sent.
XpResult ZovWpdExecuteWithoutData(MtpUsbDeviceImpl& device, ZovWpdResponseBlock* block, std::uint32_t code,
                                  const std::vector<std::uint32_t>& params, std::uint32_t* responseCode,
                                  IZovMtpDeviceServices* services = nullptr);
XpResult ZovWpdExecuteWithDataToRead(MtpUsbDeviceImpl& device, ZovWpdResponseBlock* block, std::uint32_t code,
                                     const std::vector<std::uint32_t>& params, IZovStream* sink,
                                     std::uint32_t* responseCode, IZovMtpCommandCallback* callback,
                                     IZovMtpDeviceServices* services = nullptr);
XpResult ZovWpdExecuteWithDataToWrite(MtpUsbDeviceImpl& device, ZovWpdResponseBlock* block, std::uint32_t code,
                                      const std::vector<std::uint32_t>& params, IZovStreamReader* source,
                                      std::uint32_t* responseCode, IZovMtpCommandCallback* callback,
                                      IZovMtpDeviceServices* services = nullptr);
