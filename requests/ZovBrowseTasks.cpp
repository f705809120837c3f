#include "ZovBrowseTasks.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "IZofDBAccessor.h"
#include "IZovApplication.h"
#include "XpFile.h"
#include "ZovBrowseCommands.h"
#include "ZovCommandExecutor.h"
#include "ZovDBObjectCollection.h"
#include "ZovFileOperations.h"
#include "ZovMemoryStream.h"
#include "ZovSerializer.h"
#include "ZovTaskBufferUtility.h"
#include "ZovTransferFolders.h"
#include "ZovTransferTaskHelpers.h"
#include "ZovUsageCounters.h"

namespace {

// The name a received file gets on the PC: what the duplicates are looked up by.
XpString SanitizedName(const XpString& name) {
  XpString sanitized = name;
  ZovSanitizeFileName(sanitized);
  return sanitized;
}

constexpr std::uint32_t kNoParent = 0xFFFFFFFF;
constexpr std::uint32_t kPlaylistType = 0x10000101;
constexpr XpResult kFileShortRead = 0x8103;

XpResult ExecuteAndWait(IZofKeepAliveCallback* keepAlive, const ZovCommandPtr& command) {
  IZovApplication* application = ZovGetApplication();
  if (!application) return ZOV_E_EXECUTOR_NOT_RUNNING;
  return application->GetCommandExecutor().ExecuteAndWait(keepAlive, command);
}

std::mutex deleteFactoryLock;
ZovTaskEventDeleteObject::CommandFactory deleteFactory = [](std::uint32_t handle) {
  return ZovCommandPtr(new ZovCommandDeleteObject(handle));
};

}  // namespace

// ---- shared by the document answers ----

namespace {

// Sends a finished objectMetadata text with 0x9515; the console's own response is not examined.
XpResult SendMetadataText(ZovTaskEvent& task, IZovMtpDevice& device, const std::string& text,
                          std::uint32_t* responseCode) {
  std::vector<std::uint8_t> data;
  if (ZovMakeDataPhaseText(text, &data) != XP_S_OK) {
    *responseCode = RESPONSE_CODE_GENERAL_ERROR;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  ZovMemStreamReader reader(data);
  std::uint32_t response = 0;
  const XpResult result =
      device.ExecuteDataOut(OPERATION_CODE_SEND_OBJECT_METADATA, {task.GetRequestId()}, &reader, &response, &task);
  if (result != XP_S_OK) *responseCode = ZovErrorToResponseCode(result);
  return result;
}

}  // namespace

XpResult ZovTaskEventSendNumOfObject::Execute() {
  std::int32_t count = 0;
  XpResult result = ZovCommandGetNumOfElement::Run(handle_, {static_cast<std::int32_t>(listingCode_)}, this, &count);
  if (result != XP_S_OK) {
    responseCode_ = ZovErrorToResponseCode(result);
    return result;
  }
  std::uint32_t response = 0;
  result = device_->Execute(OPERATION_CODE_SEND_NUM_OF_OBJECT, {requestId_, static_cast<std::uint32_t>(count)},
                            &response, this);
  if (result != XP_S_OK) responseCode_ = ZovErrorToResponseCode(result);
  return result;
}

XpResult ZovTaskEventSendObjectMetadata::ReadBrowseRequest(BrowseRequest* request) {
  // ReadRequestData answers a task cancelled before it reads with 0xA020 and 0xE203.
  std::vector<std::uint8_t> data;
  XpResult result = ReadRequestData(OPERATION_CODE_GET_BROWSE_INFO, &data);
  if (result != XP_S_OK) return result;
  if (data.size() < 4) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  ZovMtpBufferParser parser(&data);
  std::uint32_t reserved = 0;
  for (std::uint32_t* word : {&request->handle, &reserved, &request->first, &request->count, &request->listingCode}) {
    result = parser.ReadUInt32(word);
    if (result != XP_S_OK) {
      responseCode_ = RESPONSE_CODE_TARQ_INVALID_DATA;
      return result;
    }
  }
  if (reserved != 0) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  request->listingCode &= 0x1FF;
  // Only the usage count depends on the lookup; the request goes on whatever it finds.
  XpSharedPtr<IZofDBElement> element;
  if (ZovCommandGetElement::RunByHandle(request->handle, true, this, element) == XP_S_OK && element &&
      element->GetObjectType() == kPlaylistType) {
    ZovIncrementUsageCounter(kZovUsageBrowsePlaylist);
  }
  return XP_S_OK;
}

XpResult ZovTaskEventSendObjectMetadata::Execute() {
  BrowseRequest request;
  XpResult result = ReadBrowseRequest(&request);
  if (result != XP_S_OK) return result;
  // Only the page asked for is read, with the listing's length to check the request against.
  ZofDBElementList selected;
  std::int32_t total = 0;
  result = ZovCommandEnumElementRange::Run(request.handle, {static_cast<std::int32_t>(request.listingCode)},
                                           request.first, request.count, this, selected, &total);
  if (result != XP_S_OK) {
    responseCode_ = ZovErrorToResponseCode(result);
    return result;
  }
  const std::uint64_t n = static_cast<std::uint64_t>(std::max<std::int32_t>(total, 0));
  if (n != 0 && request.first > n - 1) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  // 64-bit, so that any count beyond the children left ends at the last child.
  const std::uint64_t wanted =
      n == 0 || request.count == 0 ? 0 : std::min<std::uint64_t>(request.count, n - request.first);
  if (selected.size() > wanted) selected.resize(static_cast<std::size_t>(wanted));
  std::vector<std::uint32_t> positions;
  for (std::size_t i = 0; i < selected.size(); ++i) positions.push_back(static_cast<std::uint32_t>(request.first + i));
  ZovSerializer serializer(requestHost_);
  if (!serializer.WriteObjectMetadataList(request.handle, positions, selected, this, this)) {
    responseCode_ = RESPONSE_CODE_GENERAL_ERROR;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  return SendMetadataText(*this, *device_, serializer.GetText(), &responseCode_);
}

XpResult ZovTaskEventSendObjectMetadataItems::Execute() {
  std::vector<std::uint8_t> data;
  XpResult result = ReadRequestData(OPERATION_CODE_GET_OBJECT_METADATA_ITEMS_RQUEST, &data);
  if (result != XP_S_OK) return result;
  if (data.size() < 4) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  ZovMtpBufferParser parser(&data);
  std::uint32_t handle = 0;
  std::uint32_t count = 0;
  result = parser.ReadUInt32(&handle);
  if (result == XP_S_OK) result = parser.ReadUInt32(&count);
  // The console's count sizes nothing before the bytes that hold its words are there.
  if (result == XP_S_OK && std::uint64_t{count} * 4 > data.size() - parser.GetPosition()) result = ZOV_E_DATA_TOO_SHORT;
  if (result != XP_S_OK) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return result;
  }
  std::vector<std::uint32_t> items(count);
  for (std::uint32_t& item : items) {
    parser.ReadUInt32(&item);
    item &= 0xFF;
  }
  XpSharedPtr<IZofDBElement> element;
  result = ZovLookUpTaskElement(*this, handle, element);
  if (result != XP_S_OK) return result;
  const std::uint32_t parent = element->HasParent() ? element->GetParentHandle() : kNoParent;
  ZovSerializer serializer(requestHost_);
  if (!serializer.WriteObjectMetadata(parent, element, items, this, this)) {
    responseCode_ = RESPONSE_CODE_GENERAL_ERROR;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  return SendMetadataText(*this, *device_, serializer.GetText(), &responseCode_);
}

void ZovTaskEventDeleteObject::SetCommandFactoryForTesting(CommandFactory factory) {
  std::lock_guard<std::mutex> guard(deleteFactoryLock);
  deleteFactory = std::move(factory);
}

XpResult ZovTaskEventDeleteObject::Execute() {
  CommandFactory factory;
  {
    std::lock_guard<std::mutex> guard(deleteFactoryLock);
    factory = deleteFactory;
  }
  const ZovCommandPtr command = factory ? factory(handle_) : ZovCommandPtr();
  const XpResult result = command ? ExecuteAndWait(this, command) : ZOV_E_NO_COMMAND;
  if (result != XP_S_OK) responseCode_ = ZovErrorToResponseCode(result);
  return result;
}

bool ZovIsSafeRelativePath(const XpString& path) {
  const std::u16string framed = u"/" + std::u16string(path.GetBuffer(), path.GetLength()) + u"/";
  for (const char16_t* bad : {u"//", u"/./", u"/../"}) {
    if (framed.find(bad) != std::u16string::npos) return false;
  }
  return true;
}

XpResult ZovTaskEventSendObjectStatus::Execute() {
  ZovMemoryStream stream;
  std::uint32_t response = 0;
  XpResult result =
      device_->ExecuteDataIn(OPERATION_CODE_GET_OBJECT_STATUS_REQUEST, {requestId_}, &stream, &response, this);
  if (result != XP_S_OK) {
    responseCode_ = ZovErrorToResponseCode(result);
    return result;
  }
  const std::vector<std::uint8_t> data = stream.GetData();
  if (data.size() < 4) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  ZovMtpBufferParser parser(&data);
  std::uint32_t root = 0;
  XpString path;
  result = parser.ReadUInt32(&root);
  if (result != XP_S_OK) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return result;
  }
  // An inner NUL is refused here: the system calls would see only the text before it.
  if (parser.ReadText(&path) != XP_S_OK || path.IsEmpty()) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  if (!ZovIsSafeRelativePath(path)) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return ZOV_E_BAD_TEXT;
  }
  XpSharedPtr<ZovCommandGetObjectStatus> command(new ZovCommandGetObjectStatus(root, path));
  result = ExecuteAndWait(this, command);
  if (result != XP_S_OK) {
    responseCode_ = ZovErrorToResponseCode(result);
    return result;
  }
  return SendStatusMetadata(command->GetObjectHandle());
}

XpResult ZovTaskEventSendObjectStatus::SendStatusMetadata(std::uint32_t handle) {
  XpSharedPtr<IZofDBElement> element;
  const XpResult result = ZovLookUpTaskElement(*this, handle, element);
  if (result != XP_S_OK) return result;
  const std::uint32_t parent = element->HasParent() ? element->GetParentHandle() : kNoParent;
  ZovSerializer serializer(requestHost_);
  if (!serializer.WriteObjectMetadataList(parent, {0}, {element}, this, this)) {
    responseCode_ = RESPONSE_CODE_GENERAL_ERROR;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  return SendMetadataText(*this, *device_, serializer.GetText(), &responseCode_);
}

XpResult ZovTaskEventCheckExistance::ReadHead(std::uint32_t handle, std::uint32_t length,
                                              std::vector<std::uint8_t>* head) {
  if (handle < 260) {
    responseCode_ = RESPONSE_CODE_INVALID_OBJECT_HANDLE;
    return ZOV_E_TASK_NO_DEVICE;
  }
  XpSharedPtr<IZofDBElement> element;
  XpResult result = ZovLookUpTaskElement(*this, handle, element);
  if (result != XP_S_OK) return result;
  if (!element->HasFileSystemInfo()) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_OHFI;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  XpFile file;
  result = file.OpenPath(element->GetFileSystemInfo()->GetPath().GetString(), XP_FILE_READ, XP_FILE_SHARE_READ);
  if (result == XP_S_OK) {
    head->assign(length, 0);
    std::uint64_t read = 0;
    result = length == 0 ? XP_S_OK : file.Read(head->data(), length, &read);
    if (result == XP_S_OK && read != length) result = kFileShortRead;
    file.Close();
  }
  if (result != XP_S_OK) responseCode_ = ZovErrorToResponseCode(result);
  return result;
}

XpResult ZovTaskEventCheckExistance::Execute() {
  if (consoleHandle_ == 0) {
    responseCode_ = RESPONSE_CODE_INVALID_OBJECT_HANDLE;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  XpString name;
  std::uint64_t size = 0;
  XpDateTime created;
  XpDateTime modified;
  bool readOnly = false;
  XpResult result = device_->GetObjectProperties(consoleHandle_, &name, &size, &created, &modified, &readOnly);
  if (result != XP_S_OK) {
    responseCode_ = ZovErrorToResponseCode(result);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  // The name reaches the database only as the lookup's escaped LIKE pattern.
  XpSharedPtr<IZofDBObjectCollection> candidates;
  result = ZovCommandEnumSameFile::Run(SanitizedName(name), static_cast<std::int64_t>(size), this, candidates);
  if (result == DbObjectNotFound) {
    responseCode_ = RESPONSE_CODE_TARQ_DIFFERENT_OBJECT;
    return XP_S_OK;
  }
  if (result != XP_S_OK) {
    responseCode_ = ZovErrorToResponseCode(result);
    return result;
  }
  const std::uint32_t length = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, kCompareLength));
  std::vector<std::uint8_t> consoleHead(length);
  if (length != 0) {
    result = device_->ReceivePartialObjectToMemory(consoleHandle_, consoleHead.data(), length, this);
    if (result != XP_S_OK) {
      responseCode_ = ZovErrorToResponseCode(result);
      return result;
    }
  }
  if (!candidates) return XP_S_OK;
  for (std::uint32_t handle : candidates->GetHandles()) {
    std::vector<std::uint8_t> head;
    result = ReadHead(handle, length, &head);
    if (result != XP_S_OK) return result;
    if (head == consoleHead) {
      responseCode_ = RESPONSE_CODE_TARQ_SAME_OBJECT;
      AddResultParameter(handle);
      return XP_S_OK;
    }
    responseCode_ = RESPONSE_CODE_TARQ_DIFFERENT_OBJECT;
  }
  return XP_S_OK;
}

XpSharedPtr<IZovTask> ZovMakeSendNumOfObjectTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters) {
  const std::uint32_t listingCode = parameters.size() > 2 ? parameters[2] : 0;
  return XpSharedPtr<IZovTask>(new ZovTaskEventSendNumOfObject(code, parameters[0], parameters[1], listingCode));
}

XpSharedPtr<IZovTask> ZovMakeSendObjectMetadataTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters) {
  return XpSharedPtr<IZovTask>(new ZovTaskEventSendObjectMetadata(code, parameters[0]));
}

XpSharedPtr<IZovTask> ZovMakeSendObjectMetadataItemsTask(std::uint16_t code,
                                                         const std::vector<std::uint32_t>& parameters) {
  return XpSharedPtr<IZovTask>(new ZovTaskEventSendObjectMetadataItems(code, parameters[0]));
}

XpSharedPtr<IZovTask> ZovMakeDeleteObjectTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters) {
  return XpSharedPtr<IZovTask>(new ZovTaskEventDeleteObject(code, parameters[0], parameters[1]));
}

XpSharedPtr<IZovTask> ZovMakeSendObjectStatusTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters) {
  return XpSharedPtr<IZovTask>(new ZovTaskEventSendObjectStatus(code, parameters[0]));
}

XpSharedPtr<IZovTask> ZovMakeCheckExistanceTask(std::uint16_t code, const std::vector<std::uint32_t>& parameters) {
  return XpSharedPtr<IZovTask>(new ZovTaskEventCheckExistance(code, parameters[0], parameters[1]));
}
