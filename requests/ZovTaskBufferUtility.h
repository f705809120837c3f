#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IZovMtpDevice.h"
#include "MtpDevice.h"
#include "XpResult.h"
#include "XpString.h"

// Writes into a byte vector the caller has sized; never grows it.
class ZovTaskBufferUtility {
 public:
  ZovTaskBufferUtility(std::vector<std::uint8_t>* target, std::uint32_t capacity)
      : target_(target), capacity_(capacity) {}
  virtual ~ZovTaskBufferUtility() = default;
  // 0xE202 for no data, 0x8401 when it does not fit (nothing written).
  XpResult Write(const void* source, std::uint32_t count);
  std::uint32_t GetPosition() const { return position_; }

 private:
  std::vector<std::uint8_t>* target_;
  std::uint32_t capacity_;
  std::uint32_t position_ = 0;
};

// Frames a UTF-8 document as a data-phase text: u32 n + 1, the n bytes, a NUL.
XpResult ZovMakeDataPhaseText(const std::string& text, std::vector<std::uint8_t>* out);

// Appends the ObjectInfo dataset of a record; nothing is appended on failure.
XpResult ZovWriteMtpObjectInfo(const MtpObjectInfo* info, std::vector<std::uint8_t>& out);

// The object format of a PC file as the console expects it. The caller sets format to 0x3000.
XpResult ZovGetMtpObjectFormat(const XpString& path, std::uint16_t& format, IZovMtpDeviceServices* services);

// The ObjectInfo dataset of a PC file under a console parent.
XpResult ZovMakeMtpObjectInfo(const XpString& path, MtpObjectInfo& info, std::uint32_t parentHandle,
                              std::uint64_t* size, IZovMtpDeviceServices* services);
