/*
 * Answers two kinds of console requests: changing an object in the PC's library, and reporting the
 * space of the drive behind a root folder. A change request is fetched as a small record, checked
 * completely, and only then handed to the object operations, which run it as a command on the
 * application's executor. A storage request looks up the folder for the root handle, measures its
 * volume and sends a fixed-size record back. Failures set a response code for the console before
 * the task returns.
 */
#include "ZovObjectOperationTasks.h"

#include "IZovApplication.h"
#include "XpPath.h"
#include "XpVolume.h"
#include "ZovCommandExecutor.h"
#include "ZovConfiguration.h"
#include "ZovFileOperations.h"
#include "ZovMemoryStream.h"
#include "ZovStreamAdapters.h"
#include "ZovTaskBufferUtility.h"
#include "ZovTransferFiles.h"
#include "ZovTransferTaskHelpers.h"

namespace {

constexpr std::uint32_t OPERATION_CODE_GET_OPERATE_OBJECT_REQUEST = 0x952E;
constexpr std::uint32_t OPERATION_CODE_SEND_STORAGE_SIZE = 0x9533;
constexpr std::uint32_t kCreateFolder = 1;
constexpr std::uint32_t kRename = 3;
constexpr std::uint32_t kCreateFile = 4;
constexpr std::uint32_t kMove = 5;
// Smaller handles name the root folders by kind; objects start here.
constexpr std::uint32_t kFirstObjectHandle = 260;

// Not owned. While it is set, it replaces the library for every caller of ZovGetObjectOperations.
IZovObjectOperations* g_operations = nullptr;

// Waits for the command's result, so callers may read values from the command as soon as this
// returns. The keep-alive callback is handed along for the time of the wait.
XpResult RunCommand(IZofKeepAliveCallback* keepAlive, const ZovCommandPtr& command) {
  IZovApplication* application = ZovGetApplication();
  if (application == nullptr) return ZOV_E_EXECUTOR_NOT_RUNNING;
  return application->GetCommandExecutor().ExecuteAndWait(keepAlive, command);
}

// The content library's file commands.
class LibraryObjectOperations : public IZovObjectOperations {
 public:
  XpResult AddDirectory(const XpString& name, std::uint32_t parent, IZofKeepAliveCallback* keepAlive,
                        std::uint32_t* newHandle) override {
    // Held by its own type, not as a plain ZovCommand, because the new handle is read from it
    // afterwards. On failure *newHandle keeps its old value.
    XpSharedPtr<ZovCommandAddDirectory> command(new ZovCommandAddDirectory(parent, name, XpDateTime::Now()));
    const XpResult result = RunCommand(keepAlive, command);
    if (result == XP_S_OK) *newHandle = command->GetHandle();
    return result;
  }
  XpResult RenameObject(const XpString& name, std::uint32_t handle, IZofKeepAliveCallback* keepAlive) override {
    return RunCommand(keepAlive, XpSharedPtr<ZovCommand>(new ZovCommandRenameDirectory(handle, name)));
  }
  XpResult AddFile(const XpString& name, std::uint32_t parent, IZofKeepAliveCallback* keepAlive,
                   std::uint32_t* newHandle) override {
    XpSharedPtr<ZovCommandAddFile> command(new ZovCommandAddFile(parent, name));
    const XpResult result = RunCommand(keepAlive, command);
    if (result == XP_S_OK) *newHandle = command->GetHandle();
    return result;
  }
  XpResult MoveObject(std::uint32_t handle, std::uint32_t targetFolder, IZofKeepAliveCallback* keepAlive) override {
    return RunCommand(keepAlive, XpSharedPtr<ZovCommand>(new ZovCommandMoveObject(handle, targetFolder)));
  }
};

}  // namespace

IZovObjectOperations& ZovGetObjectOperations() {
  if (g_operations != nullptr) return *g_operations;
  // Built on the first call that finds no replacement, and then kept for the rest of the program.
  static LibraryObjectOperations library;
  return library;
}

void ZovSetObjectOperationsForTesting(IZovObjectOperations* operations) { g_operations = operations; }

// The record is three 32-bit values (operation, first, second) followed by a text. What first
// means depends on the operation: the parent folder when creating, the object itself when renaming
// or moving. Only a move uses second, as the target folder.
XpResult ZovTaskEventOperateObject::Execute() {
  std::vector<std::uint8_t> request;
  XpResult result = ReadRequestData(OPERATION_CODE_GET_OPERATE_OBJECT_REQUEST, &request);
  if (result != XP_S_OK) return result;
  if (request.size() < 4) {
    SetResponseCode(RESPONSE_CODE_TARQ_INVALID_DATA);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  ZovMtpBufferParser parser(&request);
  std::uint32_t operation = 0;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  result = parser.ReadUInt32(&operation);
  if (result == XP_S_OK) result = parser.ReadUInt32(&first);
  if (result == XP_S_OK) result = parser.ReadUInt32(&second);
  if (result != XP_S_OK) {
    SetResponseCode(RESPONSE_CODE_TARQ_INVALID_DATA);
    return result;
  }
  XpString name;
  // The text field must be there for a move too, though its content is then ignored; a zero length
  // is enough.
  if (parser.ReadText(&name) != XP_S_OK) {
    SetResponseCode(RESPONSE_CODE_TARQ_INVALID_DATA);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  const bool named = operation == kCreateFolder || operation == kRename || operation == kCreateFile;
  // The name becomes one path component in a PC folder: it must not leave that folder.
  if ((operation != kMove && !named) || (named && !XpIsPlainName(name))) {
    SetResponseCode(RESPONSE_CODE_TARQ_INVALID_DATA);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  IZovObjectOperations& operations = ZovGetObjectOperations();
  // The answer's parameter is a handle. Renaming or moving object 300 answers 300, since nothing
  // overwrites this start value; creating a file in folder 300 that gets handle 412 answers 412.
  std::uint32_t extra = first;
  switch (operation) {
    case kCreateFolder: result = operations.AddDirectory(name, first, this, &extra); break;
    case kRename: result = operations.RenameObject(name, first, this); break;
    case kCreateFile: result = operations.AddFile(name, first, this, &extra); break;
    // Only a move can get here, as unknown operations were refused above.
    default: result = operations.MoveObject(first, second, this); break;
  }
  if (result != XP_S_OK) {
    // Access denied is reported as a write-protected folder only when creating or renaming; a move
    // gets the general translation of the error.
    SetResponseCode(named && result == XP_E_ACCESS_DENIED ? RESPONSE_CODE_TARQ_FOLDER_WRITEPROTECTED
                                                          : ZovErrorToResponseCode(result));
    return result;
  }
  AddResultParameter(extra);
  return XP_S_OK;
}

ZovStorageSize ZovMeasureStorage(const XpString& folder) {
  ZovStorageSize size;
  // A folder whose drive went away (an unmounted file system leaves its mount point behind) must
  // not report the sizes of the file system below it.
  if (folder.IsEmpty() || !ZovIsPathAvailable(folder)) return size;
  XpVolume volume(folder);
  size.total = volume.GetTotalBytes();
  size.free = volume.GetFreeBytesAvailable();
  size.fat = ZovIsFatVolume(folder);
  return size;
}

XpResult ZovTaskEventSendStorageSize::Execute() {
  // Only root folders have a storage size to report: handle 259 goes on to the folder lookup, 260
  // is refused.
  if (rootHandle_ >= kFirstObjectHandle) {
    SetResponseCode(RESPONSE_CODE_TARQ_INVALID_OHFI);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  IZovApplication* application = ZovGetApplication();
  const XpString folder =
      application != nullptr ? application->GetConfiguration().GetFolderForKind(rootHandle_) : XpString();
  // Covers both a root without a folder and the case that no application is running.
  if (folder.IsEmpty()) {
    SetResponseCode(RESPONSE_CODE_TARQ_INVALID_OHFI);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  const ZovStorageSize size = ZovMeasureStorage(folder);
  // Has to come before the casts to unsigned below, where a size of -1 would turn into the largest
  // possible one.
  if (size.total < 0 || size.free < 0) {
    SetResponseCode(RESPONSE_CODE_STORE_NOT_AVAILABLE);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  // Layout: total bytes at 0, free bytes at 8, the FAT flag at 16, and two words of all ones at 20
  // and 24.
  std::vector<std::uint8_t> answer(28);
  ZovTaskBufferUtility buffer(&answer, 28);
  const std::uint64_t total = static_cast<std::uint64_t>(size.total);
  const std::uint64_t free = static_cast<std::uint64_t>(size.free);
  const std::uint32_t fat = size.fat ? 1 : 0;
  const std::uint32_t none = 0xFFFFFFFF;
  std::uint8_t bytes[28];
  // Lowest byte first, whatever the byte order of the PC: a total of 4 GiB (0x100000000) sets only
  // byte 4, to 1.
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(total >> (8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(free >> (8 * i));
  }
  for (int i = 0; i < 4; ++i) {
    bytes[16 + i] = static_cast<std::uint8_t>(fat >> (8 * i));
    bytes[20 + i] = static_cast<std::uint8_t>(none >> (8 * i));
    bytes[24 + i] = static_cast<std::uint8_t>(none >> (8 * i));
  }
  if (buffer.Write(bytes, sizeof bytes) != XP_S_OK) {
    SetResponseCode(RESPONSE_CODE_GENERAL_ERROR);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  // Refers to answer without copying it, so the vector has to stay unchanged until the data is
  // sent.
  ZovMemStreamReader reader(answer);
  return ZovSendTaskData(*this, OPERATION_CODE_SEND_STORAGE_SIZE, reader);
}
