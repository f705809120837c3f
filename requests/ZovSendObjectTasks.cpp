/*
 * Copies a file or a folder tree from the PC to the console. Execute starts SendTree at the root;
 * it creates each folder on the console, lists its children and calls itself for them, and hands
 * single files to the virtual SendFile. The plain task sends the whole file, while the resuming
 * one first asks what the console already has and may send only the rest. Transfers of photos,
 * music and videos are timed and reported to the usage statistics when they succeed.
 */
#include "ZovSendObjectTasks.h"

#include "IZovApplication.h"
#include "XpFile.h"
#include "XpThread.h"
#include "ZovBrowseCommands.h"
#include "ZovFolderUpdateCommands.h"
#include "ZovStreamAdapters.h"
#include "ZovTaskBufferUtility.h"
#include "ZovTransferTaskHelpers.h"
#include "ZovUsageCounters.h"

namespace {

// These are compared as whole values, while SendTree branches on the top byte alone: 0x10000100 >>
// 24 is 0x10, and 0x20040000 >> 24 is 0x20, the folder branch.
constexpr std::uint32_t kMusicFile = 0x10000100;
constexpr std::uint32_t kPhotoFile = 0x10000200;
constexpr std::uint32_t kVideoFile = 0x10000400;
constexpr std::uint32_t kLegacySaveData = 0x20040000;

void RecordStatistics(IZovRequestHost* host, const ZovTransferTimer& timer, bool succeeded, std::int32_t kind,
                      std::uint64_t bytesSent, bool resumed) {
  // Statistics are optional: a failed transfer, an unstarted timer, or a missing host or slot just
  // records nothing.
  if (!succeeded || !timer.started || host == nullptr) return;
  const ZovUsageReportSlot* slot = host->GetUsageReportSlot();
  if (slot == nullptr) return;
  const std::uint64_t elapsed = XpGetElapsedTicks(timer.startTick);
  ZovRecordTransferStatistics(*slot, kind, static_cast<std::int64_t>(bytesSent), static_cast<std::int64_t>(elapsed),
                              resumed);
}

}  // namespace

XpResult ZovTaskEventSendObjectBase::Execute() {
  std::uint32_t newHandle = 0;
  const XpResult result = SendTree(handle_, parentHandle_, &newHandle);
  // The console gets the handle of the root object only; handles of the objects below it stay
  // inside SendTree.
  if (result == XP_S_OK) AddResultParameter(newHandle);
  return result;
}

XpResult ZovTaskEventSendObjectBase::SendTree(std::uint32_t handle, std::uint32_t parentHandle,
                                              std::uint32_t* newHandle) {
  XpSharedPtr<IZofDBElement> element;
  XpResult result = ZovLookUpTaskElement(*this, handle, element);
  if (result != XP_S_OK) return result;
  const std::uint32_t type = element->GetObjectType();
  // At most one of the three timers starts, chosen by the exact type. For other types, folders
  // included, none does and the recording calls at the end do nothing.
  ZovTransferTimer photo;
  ZovTransferTimer music;
  ZovTransferTimer video;
  ZovTransferTimer* timer = type == kPhotoFile   ? &photo
                            : type == kMusicFile ? &music
                            : type == kVideoFile ? &video
                                                 : nullptr;
  if (timer != nullptr) {
    timer->started = true;
    timer->startTick = XpGetTickCount();
  }
  const std::uint32_t family = type >> 24;
  std::uint64_t bytesSent = 0;
  // Objects of this family cannot be sent, so they are refused before the device is asked for
  // anything.
  if (family == 0x40) {
    SetResponseCode(RESPONSE_CODE_TARQ_INVALID_OHFI);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  if (family == 0x20) {
    std::uint32_t folderHandle = 0;
    // The folder has to exist on the console first, because the handle returned here is the parent
    // for its children.
    result = device_->SendObjectInfo(handle, parentHandle, &folderHandle);
    if (result != XP_S_OK) {
      SetResponseCode(ZovErrorToResponseCode(result));
      return result;
    }
    *newHandle = folderHandle;
    // The legacy handheld's save data is rewritten in place by its games: list what is on disk now.
    if (type == kLegacySaveData && element->HasFileSystemInfo()) {
      XpSharedPtr<ZovCommandUpdateFolderPartial> update(new ZovCommandUpdateFolderPartial());
      update->AddPath(XpPath(element->GetFileSystemInfo()->GetPath().GetString(), XP_PATH_KIND_DIRECTORY));
      // The refresh must finish before the children are listed below. Its result is not checked,
      // so a failed refresh does not stop the send.
      ZovExecuteAndWait(this, update);
    }
    ZofDBElementList children;
    result = ZovCommandEnumElement::Run(handle, {}, this, children);
    if (result != XP_S_OK) {
      SetResponseCode(ZovErrorToResponseCode(result));
      return result;
    }
    // Depth-first: for a folder A holding B and c, with B listed first, the order is A, B, the
    // contents of B, then c. The first failure ends the whole walk, and what was already sent is
    // not removed here.
    for (const XpSharedPtr<IZofDBElement>& child : children) {
      std::uint32_t childHandle = 0;
      result = SendTree(child->GetHandle(), folderHandle, &childHandle);
      if (result != XP_S_OK) return result;
    }
  } else {
    // Checked before each file, so a cancelled tree stops at the next file and not only at its
    // end.
    if (IsAborted()) {
      SetResponseCode(RESPONSE_CODE_TRANSACTION_CANCELLED);
      return ZOV_E_TASK_RESPONSE_SET;
    }
    std::uint32_t sentHandle = 0;
    result = SendFile(element, handle, parentHandle, &sentHandle, &bytesSent);
    if (result != XP_S_OK) {
      // A result of the task layer comes with the response already chosen.
      if (result != ZOV_E_TASK_RESPONSE_SET) SetResponseCode(ZovErrorToResponseCode(result));
      return result;
    }
    *newHandle = sentHandle;
  }
  // The type test in each call keeps the kinds apart: 20 for photos, 22 for videos, 21 for music.
  RecordTransferStatistics(photo, result == XP_S_OK && type == kPhotoFile, 20, bytesSent);
  RecordTransferStatistics(video, result == XP_S_OK && type == kVideoFile, 22, bytesSent);
  RecordTransferStatistics(music, result == XP_S_OK && type == kMusicFile, 21, bytesSent);
  return result;
}

// Virtual so that the resuming task can report the same figures with the resumed flag set.
void ZovTaskEventSendObjectBase::RecordTransferStatistics(const ZovTransferTimer& timer, bool succeeded,
                                                          std::int32_t kind, std::uint64_t bytesSent) {
  RecordStatistics(GetRequestHost(), timer, succeeded, kind, bytesSent, false);
}

XpResult ZovTaskEventSendObjectBase::SendWholeObject(std::uint32_t handle, std::uint32_t parentHandle,
                                                     std::uint32_t* newHandle, std::uint64_t* bytesSent) {
  return device_->SendObjectFromFile(handle, parentHandle, newHandle, this, bytesSent);
}

XpResult ZovTaskEventSendObject::SendFile(const XpSharedPtr<IZofDBElement>&, std::uint32_t handle,
                                          std::uint32_t parentHandle, std::uint32_t* newHandle,
                                          std::uint64_t* bytesSent) {
  return SendWholeObject(handle, parentHandle, newHandle, bytesSent);
}

void ZovTaskEventResumeSendObject::RecordTransferStatistics(const ZovTransferTimer& timer, bool succeeded,
                                                            std::int32_t kind, std::uint64_t bytesSent) {
  RecordStatistics(GetRequestHost(), timer, succeeded, kind, bytesSent, true);
}

XpResult ZovTaskEventResumeSendObject::SendFile(const XpSharedPtr<IZofDBElement>& element, std::uint32_t handle,
                                                std::uint32_t parentHandle, std::uint32_t* newHandle,
                                                std::uint64_t* bytesSent) {
  const XpString path = ZovElementFilePath(element.Get());
  MtpObjectInfo info;
  std::uint64_t size = 0;
  IZovMtpDeviceServices* services = GetRequestHost() != nullptr ? GetRequestHost()->GetDeviceServices() : nullptr;
  XpResult result = ZovMakeMtpObjectInfo(path, info, parentHandle, &size, services);
  if (result != XP_S_OK) return result;
  // The console's verdict arrives as the task's response code, which is why the switch reads
  // GetResponseCode and not a return value.
  CheckObjectExistence(parentHandle, &info);
  switch (GetResponseCode()) {
    case RESPONSE_CODE_OK: return SendWholeObject(handle, parentHandle, newHandle, bytesSent);
    case RESPONSE_CODE_TARQ_ALREADY_FINISH: SetResponseCode(RESPONSE_CODE_OK); return XP_S_OK;
    // This answer means the console holds only a part; the code below finds out how much.
    case RESPONSE_CODE_TARQ_NO_OPERATION: break;
    default: return XP_S_OK;
  }
  std::vector<std::uint32_t> parameters;
  // The offset comes with the response to the existence check, so it has to be read before another
  // operation is sent to the device.
  result = device_->GetResponseParams(&parameters);
  if (result != XP_S_OK || parameters.size() < 3) {
    // Without the offset there is nothing sound to resume from.
    SetResponseCode(RESPONSE_CODE_TARQ_INVALID_DATA);
    return ZOV_E_TASK_RESPONSE_SET;
  }
  // The second parameter is the high half and the third the low half: 1 and 0x10 give 0x100000010.
  // The first is not used here.
  const std::uint64_t offset = static_cast<std::uint64_t>(parameters[1]) << 32 | parameters[2];
  // The console already holds everything.
  if (offset == size) {
    SetResponseCode(RESPONSE_CODE_OK);
    return XP_S_OK;
  }
  // Any failure below leaves the console with a truncated object: it must learn of it.
  if (offset > size || offset > INT64_MAX) return XP_E_FILE_INVALIDARG;
  XpFile file;
  result = file.OpenPath(path, XP_FILE_READ, XP_FILE_SHARE_READ);
  // The range check above guarantees that the offset fits the signed seek position. Each step runs
  // only if the one before succeeded, so the first error is the one returned.
  if (result == XP_S_OK) result = file.Seek(static_cast<std::int64_t>(offset), XP_SEEK_BEGIN);
  ZovFileStreamReader reader;
  if (result == XP_S_OK) result = reader.Attach(&file, size - offset);
  // Only the missing tail goes out: with a size of 1000 and an offset of 400, the reader delivers
  // 600 bytes from position 400.
  if (result == XP_S_OK) result = SendPartOfObjectData(&reader, size - offset);
  if (result != XP_S_OK) return result;
  // The existence check left its "no operation" answer as the response; a finished resume has to
  // replace it.
  SetResponseCode(RESPONSE_CODE_OK);
  return XP_S_OK;
}
