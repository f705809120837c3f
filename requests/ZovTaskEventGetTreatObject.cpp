/*
 * Receives files and folder trees that the console pushes to the PC. Execute reads the request,
 * resolves the target number to a folder and fills record_, from which ReceiveByTarget picks the
 * route: media files, saved data or a plain tree. Data first lands in a transfer or staging folder
 * and is moved to its final place once complete. When a receive fails, OnReceiveFailed either
 * parks the record for a paused task or deletes the partial data. The resume task takes such a
 * record back, enters at ReceiveByTarget and overrides folder preparation and fetching so that
 * data already received is kept. Responses to the console travel in responseCode_, separately from
 * the returned result.
 */
#include "ZovTaskEventGetTreatObject.h"

#include "XpFile.h"
#include "XpFileUtil.h"
#include "XpPath.h"
#include "XpThread.h"
#include "ZofFileClassification.h"
#include "ZovBrowseCommands.h"
#include "ZovCrashGuard.h"
#include "ZovMemoryStream.h"
#include "ZovTransferFolders.h"

namespace {

// A console folder nested deeper than this is refused: the console's own paths are far
// shallower, and a handle that lists itself as its child must not recurse without end.
constexpr int kMaxTreeDepth = 64;
// "TEMP (n)" names tried for a received file that could not be placed.
constexpr int kMaxTempNames = 1000;
// FAT volumes cannot hold a file of this size or larger.
constexpr std::uint64_t kFourGiB = 0x100000000ull;

XpString Join(const XpString& folder, const char16_t* name) { return XpPathCombine(folder, XpString(name)); }

// Zero padding makes the folder names sort in date order.
XpString LocalDateName(const XpDateTime& now) {
  return XpString::Formatted(u"%04d-%02d-%02d", now.GetYear(), now.GetMonth(), now.GetDay());
}

bool IsAccountContent(const XpString& name) {
  return ZovIsMnvExtension(name) || ZovIsMnlExtension(name) || ZovIsM4tExtension(name);
}

}  // namespace

// An invalid date counts as success and leaves the time alone, but a missing path fails whatever
// the date is.
XpResult ZovSetLastWriteTime(const XpDateTime& date, const XpString& path) {
  if (path.IsEmpty()) return ZOV_E_TASK_NO_DEVICE;
  if (!XpPathExists(path)) return XP_E_FAIL;
  if (!date.IsValid()) return XP_S_OK;
  return XpSetPathTimes(path, &date, nullptr);
}

// services is dereferenced here and again in the destructor, so it must be non-null and outlive
// this object, and so must keepAlive.
ZovFolderWatchSuspension::ZovFolderWatchSuspension(IZovRequestCoreServices* services, const XpString& folder,
                                                   IZofKeepAliveCallback* keepAlive)
    : services_(services), folder_(folder), keepAlive_(keepAlive) {
  services_->SuspendFolder(folder_);
}

// Runs on every way out of the owning scope, so watching resumes after a failed receive too.
ZovFolderWatchSuspension::~ZovFolderWatchSuspension() {
  services_->ResumeFolder(folder_);
  services_->UpdateFolderPartial(folder_, keepAlive_);
}

// Only sets the mark. The receive code looks at it once a fetch has failed, to choose between
// parking and deleting the data.
XpResult ZovTaskEventGetTreatObject::RequestPause() {
  MarkPaused();
  return XP_S_OK;
}

// alsoDenied lets a caller name one more code that the console should see as a write-protected
// folder, such as a failed delete.
void ZovTaskEventGetTreatObject::SetFileSystemResponse(XpResult result, XpResult alsoDenied) {
  responseCode_ = result == XP_E_ACCESS_DENIED || result == alsoDenied ? RESPONSE_CODE_TARQ_FOLDER_WRITEPROTECTED
                                                                       : ZovErrorToResponseCode(result);
}

XpResult ZovTaskEventGetTreatObject::Execute() {
  if (services_ == nullptr) {
    responseCode_ = RESPONSE_CODE_GENERAL_ERROR;
    return ZOV_E_TASK_NO_DEVICE;
  }
  std::vector<std::uint8_t> data;
  XpResult result = ReadConsoleData(OPERATION_CODE_GET_TREAT_OBJECT_REQUEST, &data, nullptr);
  if (result != XP_S_OK) return result;
  ZovMtpBufferParser parser(&data);
  std::uint32_t target = 0, overwrite = 0, consoleHandle = 0;
  // Reads three consecutive 32-bit values and stops at the first short read. Handles of 0 are
  // invalid, and overwrite must be 0 or 1, so a request with overwrite 2 ends here.
  if (parser.ReadUInt32(&target) != XP_S_OK || parser.ReadUInt32(&overwrite) != XP_S_OK ||
      parser.ReadUInt32(&consoleHandle) != XP_S_OK || target == 0 || consoleHandle == 0 || overwrite > 1) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  XpString folder;
  // This can delete leftovers in a media transfer folder, so it belongs only to a new request. A
  // resume skips it and finds its partial data intact.
  result = ResolveTargetFolder(target, &folder);
  if (result != XP_S_OK) return result;
  // The record must be complete before receiving starts: the receive methods read their parameters
  // from it, and it is what gets parked on a pause.
  record_.requestId = requestId_;
  record_.targetHandle = target;
  record_.overwrite = overwrite;
  record_.consoleHandle = consoleHandle;
  record_.targetFolder = folder;
  return ReceiveByTarget();
}

// Maps the console's target number to a PC folder. Fixed numbers stand for media homes and
// per-account folders; from 260 upwards the number is looked up as an element handle. On failure
// responseCode_ is set along with the result.
XpResult ZovTaskEventGetTreatObject::ResolveTargetFolder(std::uint32_t targetHandle, XpString* folder) {
  // An empty home must stay empty here, because joining the names to it would hide the missing
  // setting from the check after the switch.
  const auto transferFolder = [](const XpString& home) {
    return home.IsEmpty() ? XpString() : Join(Join(home, u"Tarq"), u"_QLNTransferTemp");
  };
  const auto accountFolder = [this](const char16_t* kind, XpString* out) {
    const XpString home = services_->GetApplicationHome();
    const XpString account = services_->GetAccountId();
    // Without an account the folder would be the shared parent of every account's folder.
    if (home.IsEmpty() || account.IsEmpty() || !XpIsPlainName(account)) {
      responseCode_ = RESPONSE_CODE_TARQ_NOT_READY;
      return static_cast<XpResult>(0xE107);
    }
    *out = XpPathCombine(Join(home, kind), account);
    return XP_S_OK;
  };
  switch (targetHandle) {
    case 1: *folder = transferFolder(services_->GetMusicHome()); break;
    case 2: *folder = transferFolder(services_->GetPhotoHome()); break;
    case 3: *folder = transferFolder(services_->GetVideoHome()); break;
    case 10: return accountFolder(u"APP", folder);
    case 13: return accountFolder(u"QGAME", folder);
    case 14: {
      const XpResult result = accountFolder(u"QSAVEDATA", folder);
      if (result == XP_S_OK) *folder = Join(*folder, u"_temp");
      return result;
    }
    case 16: return accountFolder(u"HVGAME", folder);
    case 18: return accountFolder(u"QVM", folder);
    default: {
      // Unlisted low numbers are refused: 4 is not supported, whereas 300 goes to GetElementPath.
      if (targetHandle < 260) {
        responseCode_ = RESPONSE_CODE_OPERATION_NOT_SUPPORTED;
        return ZOV_E_TASK_RESPONSE_SET;
      }
      const XpResult result = services_->GetElementPath(targetHandle, this, folder);
      if (result != XP_S_OK) {
        responseCode_ = ZovErrorToResponseCode(result);
        return result;
      }
      if (folder->IsEmpty()) {
        responseCode_ = RESPONSE_CODE_TARQ_INVALID_OHFI;
        return ZOV_E_TASK_RESPONSE_SET;
      }
      return XP_S_OK;
    }
  }
  // The media transfer folders hold one request at a time.
  if (folder->IsEmpty()) {
    responseCode_ = RESPONSE_CODE_TARQ_NOT_READY;
    return 0xE107;
  }
  // Reached by targets 1 to 3 only, since the other cases return inside the switch. Data left by
  // an earlier request is removed so that it cannot mix with the new file.
  XpDeleteTree(*folder, true);
  return XP_S_OK;
}

// Entry point shared by new and resumed requests. It depends on record_ alone, so both must have
// filled it first.
XpResult ZovTaskEventGetTreatObject::ReceiveByTarget() {
  switch (record_.targetHandle) {
    case 1: return ReceiveMediaFile(ZOV_CONTENT_MUSIC, services_->GetMusicHome(), 25);
    case 2: return ReceiveMediaFile(ZOV_CONTENT_PHOTO, services_->GetPhotoHome(), 24);
    case 3: return ReceiveMediaFile(ZOV_CONTENT_VIDEO, services_->GetVideoHome(), 26);
    case 14: return ReceiveSaveData();
    default: {
      const XpResult result = ReceiveTreeIntoTarget();
      if (result == XP_E_ACCESS_DENIED) responseCode_ = RESPONSE_CODE_TARQ_FOLDER_WRITEPROTECTED;
      return result;
    }
  }
}

XpResult ZovTaskEventGetTreatObject::ReceiveMediaFile(std::uint32_t contentKind, const XpString& home,
                                                      std::int32_t statisticsKind) {
  // Must be set before ReceiveFile, which uses it to decide whether the file is moved on to its
  // media folder.
  contentKind_ = contentKind;
  // The transfer folder doubles as staging folder, which lets OnReceiveFailed find the partial
  // file.
  record_.stagingFolder = record_.targetFolder;
  // Covers "Tarq" as a whole, since both the transfer folder and the final media folders lie below
  // it.
  ZovFolderWatchSuspension suspension(services_, Join(home, u"Tarq"), this);
  const std::uint64_t start = XpGetTickCount();
  std::uint64_t size = 0;
  XpString name;
  const XpResult result = ReceiveFile(record_.consoleHandle, record_.targetFolder, record_.overwrite, &size, &name);
  bool success = result == XP_S_OK;
  // Only affects the statistics, not the returned result. For a photo the mask turns 0x10000200
  // into 0x200, and the transfer is counted only if the extension classifies as exactly that kind.
  // Music is counted without this test.
  if (success && contentKind != ZOV_CONTENT_MUSIC) {
    success = ZofClassifyFileByExtension(contentKind & 0xFFFF00, XpPath(name, XP_PATH_KIND_FILE)) == contentKind;
  }
  RecordTransferStatistics(start, success, statisticsKind, size);
  return result;
}

// Outputs are optional and are written only on success; a null pointer skips the value. A failure
// has already set responseCode_, so callers can return the result directly.
XpResult ZovTaskEventGetTreatObject::ReadObject(std::uint32_t consoleHandle, XpString* name, std::uint64_t* size,
                                                XpDateTime* date, bool* isFolder) {
  XpString objectName;
  std::uint64_t objectSize = 0;
  XpDateTime modified;
  bool folder = false;
  const XpResult result =
      device_->GetObjectProperties(consoleHandle, &objectName, &objectSize, nullptr, &modified, &folder);
  if (result != XP_S_OK) {
    responseCode_ = ZovErrorToResponseCode(result);
    return result;
  }
  // The console's names become path components below the destination and nothing else.
  if (!XpIsPlainName(objectName)) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  // Converted once here, so every date handed on from this method is local time.
  if (modified.IsValid()) modified.UtcToLocal();
  if (name != nullptr) *name = objectName;
  if (size != nullptr) *size = objectSize;
  if (date != nullptr) *date = modified;
  if (isFolder != nullptr) *isFolder = folder;
  return XP_S_OK;
}

XpResult ZovTaskEventGetTreatObject::FetchObject(std::uint32_t consoleHandle, const XpString& path,
                                                 std::uint64_t size) {
  return device_->ReceiveObjectToFile(consoleHandle, path, this, size);
}

// Fetches one file into the folder and, for media requests, moves it to its final place. Size,
// file system and account are checked before a folder is created or a byte is fetched, so a
// refusal leaves nothing new on disk.
XpResult ZovTaskEventGetTreatObject::ReceiveFile(std::uint32_t consoleHandle, const XpString& folder,
                                                 std::uint32_t overwrite, std::uint64_t* size, XpString* name) {
  if (folder.IsEmpty()) {
    responseCode_ = RESPONSE_CODE_INVALID_OBJECT_HANDLE;
    return ZOV_E_TASK_NO_DEVICE;
  }
  XpString objectName;
  std::uint64_t objectSize = 0;
  XpDateTime date;
  XpResult result = ReadObject(consoleHandle, &objectName, &objectSize, &date, nullptr);
  if (result != XP_S_OK) return result;
  if (objectSize >= kFourGiB && XpIsFatVolumePath(folder)) {
    responseCode_ = RESPONSE_CODE_TARQ_TOO_LARGE_DATA;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  if (IsAccountContent(objectName)) {
    // Remembered for PlaceMediaFile, which then files a video under the account id instead of the
    // date.
    accountContent_ = true;
    if (services_->GetAccountId().IsEmpty()) {
      responseCode_ = RESPONSE_CODE_TARQ_NOT_READY;
      return 0xE107;
    }
  }
  if (!XpIsDirectory(folder)) {
    result = XpCreateDirectories(folder);
    // A folder that appeared between the check and the creation is as good as one created here.
    if (result != XP_S_OK && result != XP_E_ALREADY_EXISTS) {
      SetFileSystemResponse(result);
      return result;
    }
  }
  const XpString path = XpPathCombine(folder, objectName);
  result = FetchObject(consoleHandle, path, objectSize);
  if (result != XP_S_OK) {
    // Must run before the response is chosen: when parking a paused request it sets responseCode_
    // itself, and the code below fills in a value only if that is still RESPONSE_CODE_OK.
    OnReceiveFailed();
    if (responseCode_ == RESPONSE_CODE_OK) {
      responseCode_ = IsPaused() ? RESPONSE_CODE_TARQ_NO_OPERATION : ZovErrorToResponseCode(result);
    }
    return result;
  }
  // Only media requests set contentKind_; for trees and saved data it is 0 and the file stays
  // where it was fetched. PlaceMediaFile sets the file time itself, because the path changes with
  // the move.
  if ((contentKind_ & 0xFFFF00) == 0x100 || (contentKind_ & 0xFFFF00) == 0x200 || (contentKind_ & 0xFFFF00) == 0x400) {
    result = PlaceMediaFile(folder, objectName, contentKind_, date, overwrite);
  } else {
    ZovSetLastWriteTime(date, path);
  }
  if (size != nullptr) *size = objectSize;
  if (name != nullptr) *name = objectName;
  return result;
}

// Provides an empty folder for a tree level. An existing one is refused without overwrite, and
// with it is deleted and made anew, so old files do not mix with the received ones. The resume
// task overrides this to keep the contents.
XpResult ZovTaskEventGetTreatObject::PrepareFolder(const XpString& path, std::uint32_t overwrite) {
  XpResult result;
  if (XpIsDirectory(path)) {
    if (overwrite != 1) {
      responseCode_ = RESPONSE_CODE_OPERATION_NOT_SUPPORTED;
      return ZOV_E_TASK_RESPONSE_SET;
    }
    result = XpDeleteTree(path, true);
    if (result != XP_S_OK) {
      SetFileSystemResponse(result, XP_E_CANNOT_DELETE);
      return result;
    }
    result = XpCreateDirectory(path);
  } else {
    result = XpCreateDirectories(path);
  }
  if (result != XP_S_OK) SetFileSystemResponse(result);
  return result;
}

// Walks the console's tree depth first, creating each folder before its children. The first
// failing child ends the walk and leaves the part received so far for the caller to clean up or
// park.
XpResult ZovTaskEventGetTreatObject::ReceiveTree(std::uint32_t consoleHandle, const XpString& folder,
                                                 std::uint32_t overwrite, int depth) {
  // Tested at every file and folder, so a cancel takes effect between objects as well.
  if (IsAborted()) {
    responseCode_ = RESPONSE_CODE_TARQ_CANCELED;
    return ZOV_E_TASK_CANCELLED;
  }
  if (folder.IsEmpty()) {
    responseCode_ = RESPONSE_CODE_GENERAL_ERROR;
    return ZOV_E_TASK_NO_DEVICE;
  }
  // The root has depth 0, so depths 0 to 64 are accepted and 65 is refused.
  if (depth > kMaxTreeDepth) {
    responseCode_ = RESPONSE_CODE_TARQ_INVALID_DATA;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  XpString name;
  XpDateTime date;
  bool isFolder = false;
  XpResult result = ReadObject(consoleHandle, &name, nullptr, &date, &isFolder);
  if (result != XP_S_OK) return result;
  if (!isFolder) return ReceiveFile(consoleHandle, folder, overwrite, nullptr, nullptr);
  const XpString path = XpPathCombine(folder, name);
  result = PrepareFolder(path, overwrite);
  if (result != XP_S_OK) return result;
  std::vector<std::uint32_t> children;
  result = device_->GetObjectHandles(consoleHandle, &children);
  if (result != XP_S_OK) {
    responseCode_ = ZovErrorToResponseCode(result);
  } else {
    for (std::uint32_t child : children) {
      result = ReceiveTree(child, path, overwrite, depth + 1);
      if (result != XP_S_OK) break;
    }
  }
  // Comes after the children, because adding entries to a folder changes its last-write time.
  ZovSetLastWriteTime(date, path);
  return result;
}

// Receives into a staging folder and installs the result into the target afterwards, so an
// interrupted transfer does not leave a half-filled object under its final name.
XpResult ZovTaskEventGetTreatObject::ReceiveTreeIntoTarget() {
  const XpString& target = record_.targetFolder;
  XpResult result = XP_S_OK;
  if (!XpIsDirectory(target)) {
    result = XpCreateDirectories(target);
    if (result != XP_S_OK && result != XP_E_ALREADY_EXISTS) {
      SetFileSystemResponse(result);
      return result;
    }
  }
  ZovRecoverHeldCopies(target);
  XpString name;
  bool isFolder = false;
  result = ReadObject(record_.consoleHandle, &name, nullptr, nullptr, &isFolder);
  if (result != XP_S_OK) return result;
  bool existingIsFolder = false;
  const bool exists = XpPathExists(XpPathCombine(target, name), &existingIsFolder);
  // Checked before any data is fetched. Only folders are refused here; a file may replace a file
  // of the same name even without overwrite.
  if (isFolder && record_.overwrite != 1 && exists) {
    responseCode_ = RESPONSE_CODE_OPERATION_NOT_SUPPORTED;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  // A file never takes the place of a folder.
  if (!isFolder && existingIsFolder) {
    SetFileSystemResponse(XP_E_ACCESS_DENIED);
    return XP_E_ACCESS_DENIED;
  }
  // A resumed record may already carry its staging folder, whose contents must be continued rather
  // than replaced by a new empty one.
  if (record_.stagingFolder.IsEmpty()) {
    result = ZovCreateStagingFolder(target, services_, &record_.stagingFolder);
    if (result != XP_S_OK) {
      SetFileSystemResponse(result);
      return result;
    }
  }
  result = ReceiveTree(record_.consoleHandle, record_.stagingFolder, record_.overwrite, 0);
  if (result == XP_S_OK) {
    // A file replaces a file of its name, as it always did; a folder needs overwrite.
    result = ZovInstallReceived(record_.stagingFolder, name, target, record_.overwrite == 1 || !isFolder);
    if (result != XP_S_OK) SetFileSystemResponse(result);
  }
  if (result != XP_S_OK) {
    // Failures in creating or listing a folder and in the install have not passed through the
    // cleanup in ReceiveFile, so it is needed here too. If the folder is already gone, the call
    // does nothing.
    OnReceiveFailed();
    return result;
  }
  // Deleted before it is forgotten: if the program ends between the two calls, the folder is still
  // on the list.
  XpDeleteTree(record_.stagingFolder, true);
  services_->ForgetTempFolder(record_.stagingFolder);
  return XP_S_OK;
}

// Receives saved data into "_temp" inside the account's save folder and then installs it beside
// that folder. Finding the save folder as the parent of record_.targetFolder relies on
// ResolveTargetFolder having appended "_temp".
XpResult ZovTaskEventGetTreatObject::ReceiveSaveData() {
  const XpString& temp = record_.targetFolder;
  const XpString saveFolder = XpPathGetDirectory(temp);
  record_.stagingFolder = temp;
  ZovRecoverHeldCopies(saveFolder);
  // What an earlier run left in "_temp" belongs to no request that can still finish.
  if (!resumed_) XpDeleteTree(temp, true);
  // Listed while it holds data, so that a kill leaves nothing behind after the next start.
  services_->RememberTempFolder(temp);
  // Takes the folder off the list on every return. Being declared before the suspension it is
  // destroyed after it, so folder watching has resumed by then.
  struct Unlist {
    IZovRequestCoreServices* services;
    XpString folder;
    ~Unlist() { services->ForgetTempFolder(folder); }
  } unlist{services_, temp};
  ZovFolderWatchSuspension suspension(services_, temp, this);
  XpString name;
  XpDateTime date;
  XpResult result = ReadObject(record_.consoleHandle, &name, nullptr, &date, nullptr);
  if (result != XP_S_OK) return result;
  // Refused before any byte moves: the old saved data stays as it is.
  if (record_.overwrite != 1 && XpPathExists(XpPathCombine(saveFolder, name))) {
    responseCode_ = RESPONSE_CODE_OPERATION_NOT_SUPPORTED;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  result = ReceiveTree(record_.consoleHandle, temp, record_.overwrite, 0);
  if (result != XP_S_OK) {
    if (result == XP_E_ACCESS_DENIED) responseCode_ = RESPONSE_CODE_TARQ_FOLDER_WRITEPROTECTED;
    // Parks "_temp" for a paused task or deletes it.
    OnReceiveFailed();
    return result;
  }
  result = InstallSaveData(name, date);
  // InstallSaveData removes "_temp" itself on success. A failed install is not parked, even if a
  // pause was requested; its data is dropped here.
  if (result != XP_S_OK) XpDeleteTree(temp, true);
  return result;
}

XpResult ZovTaskEventGetTreatObject::InstallSaveData(const XpString& name, const XpDateTime& date) {
  const XpString& temp = record_.targetFolder;
  const XpString saveFolder = XpPathGetDirectory(temp);
  if (name.IsEmpty()) {
    responseCode_ = RESPONSE_CODE_GENERAL_ERROR;
    return ZOV_E_TASK_NO_DEVICE;
  }
  bool isFolder = false;
  // Looks again after the transfer, since a folder of this name may have appeared since the check
  // in ReceiveSaveData.
  if (XpPathExists(XpPathCombine(saveFolder, name), &isFolder) && isFolder && record_.overwrite != 1) {
    responseCode_ = RESPONSE_CODE_OPERATION_NOT_SUPPORTED;
    return ZOV_E_TASK_RESPONSE_SET;
  }
  const XpResult result = ZovInstallReceived(temp, name, saveFolder, record_.overwrite == 1);
  if (result != XP_S_OK) {
    SetFileSystemResponse(result, 0x8114);
    return result;
  }
  // Applied at the final path, once the install has succeeded.
  ZovSetLastWriteTime(date, XpPathCombine(saveFolder, name));
  XpDeleteTree(temp, true);
  return XP_S_OK;
}

XpResult ZovTaskEventGetTreatObject::OnReceiveFailed() {
  // Makes a repeated call harmless to the response: once the data is deleted, nothing more
  // happens.
  if (record_.stagingFolder.IsEmpty() || !XpPathExists(record_.stagingFolder)) return XP_S_OK;
  if (IsPaused()) {
    // The data stays on disk and the record goes to the paused list. The outcome of parking
    // replaces any earlier response; if that leaves RESPONSE_CODE_OK, ReceiveFile turns it into
    // RESPONSE_CODE_TARQ_NO_OPERATION.
    const XpResult result = services_->GetPausedGetObjects().AddPausedGetObject(record_);
    responseCode_ = ZovErrorToResponseCode(result);
    return result;
  }
  XpDeleteTree(record_.stagingFolder, true);
  // Media and saved data use the target folder itself for staging. That folder is not forgotten
  // here; ReceiveSaveData takes its own off the list.
  if (record_.stagingFolder.Differs(record_.targetFolder)) services_->ForgetTempFolder(record_.stagingFolder);
  return XP_S_OK;
}

// Moves a received file from the transfer folder to its media folder: music by artist and album,
// photos by today's date, videos by account, companion video or date. The transfer folder is
// deleted only after the move has succeeded.
XpResult ZovTaskEventGetTreatObject::PlaceMediaFile(const XpString& transferFolder, const XpString& name,
                                                    std::uint32_t contentKind, const XpDateTime& date,
                                                    std::uint32_t overwrite) {
  if (transferFolder.IsEmpty() || name.IsEmpty()) {
    responseCode_ = RESPONSE_CODE_GENERAL_ERROR;
    return ZOV_E_TASK_NO_DEVICE;
  }
  const XpString source = XpPathCombine(transferFolder, name);
  // Reading the file's tags may crash the program: the file is named for the next run to skip.
  ZovProcessingFileGuard guard(XpPath(source, XP_PATH_KIND_FILE));
  const XpString sourceBase = XpPathGetBaseName(source);
  const XpString extension = XpPathGetExtension(source);
  XpString base = sourceBase;
  XpString folder;
  bool joinsVideo = false;
  const XpDateTime now = services_->Now();
  // Tag texts become folder names, so they are cleaned first, and a text with nothing left becomes
  // "Unknown". Unreadable tags therefore lead to "Unknown" inside "Unknown".
  const auto safeOrUnknown = [](const XpString& text) {
    const XpString safe = ZovMakeSafeFileName(text);
    return safe.IsEmpty() ? XpString(u"Unknown") : safe;
  };
  if (contentKind == ZOV_CONTENT_MUSIC) {
    XpString artist, album;
    if (services_->GetMusicArtistAlbum(source, &artist, &album) != XP_S_OK) artist = album = XpString();
    folder = XpPathCombine(XpPathCombine(Join(services_->GetMusicHome(), u"Tarq"), safeOrUnknown(artist)),
                           safeOrUnknown(album));
  } else if (contentKind == ZOV_CONTENT_PHOTO) {
    folder = XpPathCombine(Join(services_->GetPhotoHome(), u"Tarq"), LocalDateName(now));
  } else {
    const XpString videoRoot = Join(services_->GetVideoHome(), u"Tarq");
    XpString subfolder;
    XpString rememberedPath, rememberedName;
    // An image whose base name equals that of the last remembered file joins it. If "clip" was
    // placed as "clip_b", then "clip.jpg" goes into the same subfolder and takes the base name
    // "clip_b", so the pair still matches.
    if (accountContent_) {
      subfolder = services_->GetAccountId();
    } else if (services_->GetRememberedCopyFolder(&rememberedPath, &rememberedName) && ZovIsJpgOrThmExtension(source) &&
               sourceBase.CompareNoCase(rememberedName.GetBuffer()) == 0) {
      subfolder = XpPathGetBaseName(XpPathGetDirectory(rememberedPath));
      base = XpPathGetBaseName(rememberedPath);
      joinsVideo = true;
    }
    // The date serves as fallback whenever no usable single folder name was found, which keeps the
    // path directly below videoRoot.
    if (subfolder.IsEmpty() || !XpIsPlainName(subfolder)) subfolder = LocalDateName(now);
    folder = XpPathCombine(videoRoot, subfolder);
  }
  if (!XpIsDirectory(folder)) {
    const XpResult created = XpCreateDirectories(folder);
    if (created != XP_S_OK && created != XP_E_ALREADY_EXISTS) {
      SetFileSystemResponse(created);
      return created;
    }
  }
  const XpString destination = ZovMakeDestinationPath(folder, base, extension, overwrite == 0, joinsVideo);
  // With overwrite the placed file is replaced in one rename: no moment without either copy.
  const XpResult moved = overwrite == 1 ? XpMoveFileReplacing(source, destination) : XpMoveFile(source, destination);
  if (moved != XP_S_OK) {
    // The received file is kept under "TEMP" or "TEMP (n)" beside the transfer folder.
    const XpString parent = XpPathGetDirectory(transferFolder);
    XpString temp = Join(parent, u"TEMP");
    // Stops at the first free name: with "TEMP" and "TEMP (1)" present, "TEMP (2)" is taken. If
    // all names up to the limit exist, temp still names a folder and the move below is skipped.
    for (int number = 1; XpIsDirectory(temp) && number <= kMaxTempNames; ++number) {
      temp = XpPathCombine(parent, XpString::Formatted(u"TEMP (%d)", number));
    }
    // Moved out of the way because the next new request for this media kind empties the transfer
    // folder. The response below reports the original failure, whatever this move returns.
    if (!XpIsDirectory(temp)) XpMoveFile(transferFolder, temp);
    SetFileSystemResponse(moved);
    return moved;
  }
  // Stores the received base name with the final path, so that a later image can be matched by the
  // one and placed by the other.
  if (contentKind == ZOV_CONTENT_MUSIC || contentKind == ZOV_CONTENT_VIDEO) {
    services_->SetRememberedCopyFolder(destination, sourceBase);
  }
  ZovSetLastWriteTime(date, destination);
  XpDeleteTree(transferFolder, true);
  return XP_S_OK;
}

void ZovTaskEventGetTreatObject::RecordTransferStatistics(std::uint64_t start, bool success, std::int32_t kind,
                                                          std::uint64_t size) {
  if (!success) return;
  // For a resumed transfer the time covers this run only, while size is that of the whole object;
  // resumed_ is passed along so the two cases can be told apart.
  services_->RecordTransferStatistics(kind, size, XpGetElapsedTicks(start), resumed_);
}

// The request's parameters come from the parked record instead of the console, and the target
// folder is not resolved again, as that would delete media data received earlier.
XpResult ZovTaskEventResumeGetObject::Execute() {
  if (services_ == nullptr) {
    responseCode_ = RESPONSE_CODE_GENERAL_ERROR;
    return ZOV_E_TASK_NO_DEVICE;
  }
  const XpResult result = services_->GetPausedGetObjects().TakePausedGetObjectForResume(key_, &record_);
  if (result != XP_S_OK) {
    responseCode_ = ZovErrorToResponseCode(result);
    return result;
  }
  // The record still holds the id of the paused request. Replacing it means that another pause
  // parks it under the current one.
  record_.requestId = requestId_;
  return ReceiveByTarget();
}

void ZovTaskEventResumeGetObject::OnAborted() {
  ZovTaskEvent::OnAborted();
  // A pause keeps the parked record for a later resume; any other abort gives it up along with its
  // data.
  if (!IsPaused()) DropPausedRecord();
}

void ZovTaskEventResumeGetObject::OnRemovedFromQueue() { DropPausedRecord(); }

// Removes the record first and deletes its folder only if that worked, so an unknown key deletes
// nothing. The removed record is returned in record_, which supplies the folder's path.
XpResult ZovTaskEventResumeGetObject::DropPausedRecord() {
  if (services_ == nullptr) return XP_E_FAIL;
  const XpResult result = services_->GetPausedGetObjects().RemovePausedGetObject(key_, &record_);
  if (result != XP_S_OK) return result;
  if (!record_.parkedFolder.IsEmpty()) {
    XpDeleteTree(record_.parkedFolder, true);
    services_->ForgetTempFolder(record_.parkedFolder);
  }
  return XP_S_OK;
}

// Ignores overwrite: an existing folder comes from the earlier run, and its files are what
// FetchObject compares and continues.
XpResult ZovTaskEventResumeGetObject::PrepareFolder(const XpString& path, std::uint32_t) {
  if (XpIsDirectory(path)) return XP_S_OK;
  const XpResult result = XpCreateDirectories(path);
  if (result != XP_S_OK) SetFileSystemResponse(result);
  return result;
}

// Decides by length alone. With 300 of 1000 bytes on disk it asks for 700 bytes from offset 300;
// with all 1000 it fetches nothing. A longer file or an unreadable length leads to a full fetch.
XpResult ZovTaskEventResumeGetObject::FetchObject(std::uint32_t consoleHandle, const XpString& path,
                                                  std::uint64_t size) {
  if (XpIsExistingFile(path)) {
    XpFile file(path);
    const std::int64_t length = file.GetSize();
    if (length >= 0 && static_cast<std::uint64_t>(length) == size) return XP_S_OK;
    if (length >= 0 && static_cast<std::uint64_t>(length) < size) {
      return ReceiveHostChosenPart(consoleHandle, path, static_cast<std::uint64_t>(length),
                                   size - static_cast<std::uint64_t>(length));
    }
  }
  return ZovTaskEventGetTreatObject::FetchObject(consoleHandle, path, size);
}
