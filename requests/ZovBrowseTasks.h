#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZovCommand.h"
#include "ZovResponseCodes.h"
#include "ZovTask.h"

// The console's browse, object-status, existence and delete requests.

constexpr std::uint32_t OPERATION_CODE_SEND_NUM_OF_OBJECT = 0x9513;
constexpr std::uint32_t OPERATION_CODE_GET_BROWSE_INFO = 0x9514;
constexpr std::uint32_t OPERATION_CODE_SEND_OBJECT_METADATA = 0x9515;
constexpr std::uint32_t OPERATION_CODE_GET_OBJECT_STATUS_REQUEST = 0x9528;
constexpr std::uint32_t OPERATION_CODE_GET_OBJECT_METADATA_ITEMS_RQUEST = 0x9536;

// The usage counter of a browsed playlist.
constexpr std::int32_t kZovUsageBrowsePlaylist = 23;

// How many children an object has.
class ZovTaskEventSendNumOfObject : public ZovTaskEvent {
 public:
  ZovTaskEventSendNumOfObject(std::uint32_t code, std::uint32_t requestId, std::uint32_t handle,
                              std::uint32_t listingCode)
      : ZovTaskEvent(code, requestId), handle_(handle), listingCode_(listingCode & 0x1FF) {}
  std::uint32_t GetType() override { return 11; }
  XpResult Execute() override;

 private:
  std::uint32_t handle_;
  std::uint32_t listingCode_;
};

// One window of an object's children as an objectMetadata listing.
class ZovTaskEventSendObjectMetadata : public ZovTaskEvent {
 public:
  using ZovTaskEvent::ZovTaskEvent;
  std::uint32_t GetType() override { return 12; }
  XpResult Execute() override;

  struct BrowseRequest {
    std::uint32_t handle = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t listingCode = 0;
  };
  XpResult ReadBrowseRequest(BrowseRequest* request);
};

// Selected metadata items of one object.
class ZovTaskEventSendObjectMetadataItems : public ZovTaskEvent {
 public:
  using ZovTaskEvent::ZovTaskEvent;
  std::uint32_t GetType() override { return 27; }
  XpResult Execute() override;
};

// Deletes an object's file or folder and its database entry.
class ZovTaskEventDeleteObject : public ZovTaskEvent {
 public:
  ZovTaskEventDeleteObject(std::uint32_t code, std::uint32_t requestId, std::uint32_t handle)
      : ZovTaskEvent(code, requestId), handle_(handle) {}
  std::uint32_t GetType() override { return 17; }
  XpResult Execute() override;

  // The delete command for a handle: the content library's unless a test sets another; unset,
  // the request fails with 0xE402.
  using CommandFactory = std::function<ZovCommandPtr(std::uint32_t handle)>;
  static void SetCommandFactoryForTesting(CommandFactory factory);

 private:
  std::uint32_t handle_;
};

// Whether "/" + path + "/" holds none of "//", "/./", "/../".
bool ZovIsSafeRelativePath(const XpString& path);

// The object a console path below one of the PC's roots names, as one objectMetadata element.
class ZovTaskEventSendObjectStatus : public ZovTaskEvent {
 public:
  using ZovTaskEvent::ZovTaskEvent;
  std::uint32_t GetType() override { return 16; }
  XpResult Execute() override;
  XpResult SendStatusMetadata(std::uint32_t handle);
};

// Whether the PC already holds a console object: same name, same size, same first 1,024 bytes.
class ZovTaskEventCheckExistance : public ZovTaskEvent {
 public:
  ZovTaskEventCheckExistance(std::uint32_t code, std::uint32_t requestId, std::uint32_t consoleHandle)
      : ZovTaskEvent(code, requestId), consoleHandle_(consoleHandle) {}
  std::uint32_t GetType() override { return 25; }
  XpResult Execute() override;

  static constexpr std::uint32_t kCompareLength = 1024;

 private:
  XpResult ReadHead(std::uint32_t handle, std::uint32_t length, std::vector<std::uint8_t>* head);
  std::uint32_t consoleHandle_;
};

// Makers of the dispatch table's rows.
XpSharedPtr<IZovTask> ZovMakeSendNumOfObjectTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters);
XpSharedPtr<IZovTask> ZovMakeSendObjectMetadataTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters);
XpSharedPtr<IZovTask> ZovMakeSendObjectMetadataItemsTask(std::uint16_t code,
                                                         const std::vector<std::uint32_t>& parameters);
XpSharedPtr<IZovTask> ZovMakeDeleteObjectTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters);
XpSharedPtr<IZovTask> ZovMakeSendObjectStatusTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters);
XpSharedPtr<IZovTask> ZovMakeCheckExistanceTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters);
