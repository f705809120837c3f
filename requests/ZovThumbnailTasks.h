#pragma once

#include <cstdint>
#include <optional>

#include "IZofDBElement.h"
#include "XpMemoryFile.h"
#include "XpSharedPtr.h"
#include "ZovResponseCodes.h"
#include "ZovTask.h"

constexpr std::uint32_t OPERATION_CODE_SEND_OBJECT_THUMBNAIL = 0x9516;

// The largest picture read from a file for the console.
constexpr std::int64_t ZOV_MAX_THUMBNAIL_SIZE = 0xA00000;

// Answers the console's request for the picture of a PC object.
class ZovTaskEventSendObjectThumb : public ZovTaskEvent {
 public:
  ZovTaskEventSendObjectThumb(std::uint32_t code, std::uint32_t requestId, std::uint32_t handle, std::uint32_t kind)
      : ZovTaskEvent(code, requestId), handle_(handle), kind_(kind) {}
  std::uint32_t GetType() override { return 15; }
  XpResult Execute() override;
  // The console's preferred picture for an object type, from its information document; 0xE201
  // with the outputs untouched when it names none.
  virtual XpResult GetPreferredThumbnailFormat(std::uint32_t objectType, std::uint32_t* codec, std::uint32_t* width,
                                               std::uint32_t* height);

 private:
  struct Picture {
    XpMemoryFile data;
    std::optional<std::uint32_t> codec;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint32_t> orientation;
    std::optional<double> aspectRatio;
    std::uint32_t origin = 0;
  };
  XpResult ReadStored(const XpSharedPtr<IZofDBElement>& element, Picture& picture,
                      XpSharedPtr<IZofDBThumbnailInfo>& record);
  XpResult ReadSidecar(const XpSharedPtr<IZofDBElement>& element, Picture& picture);
  XpResult Render(XpSharedPtr<IZofDBElement> element, bool preferred, Picture& picture);
  XpResult SendPicture(Picture& picture);

  std::uint32_t handle_;
  std::uint32_t kind_;
};
