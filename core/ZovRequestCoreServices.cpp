/*
 * Gives the request tasks one face over the rest of the core. Some calls pass straight to the
 * application, its browser or its configuration; others run a content-library command and wait for
 * it, with the caller's keep-alive where there is one. Several calls clear their out-parameters
 * first, so a failure leaves empty values and not stale ones. The calls on the remembered
 * temporary folders share one lock. Two adapters in the unnamed namespace translate between the
 * UTF-8 strings of the account command and the XpString of the ticket library.
 */
#include "ZovRequestCoreServices.h"

#include <string.h>

#include "KvLibTicket.h"
#include "XpFileUtil.h"
#include "XpPath.h"
#include "XpTextConv.h"
#include "ZovApplication.h"
#include "ZovBrowseCommands.h"
#include "ZovDatabaseCommands.h"
#include "ZovFolderUpdateCommands.h"
#include "ZovKvLibBinder.h"
#include "ZovRegisteredDeviceStore.h"
#include "ZovTransferFolders.h"
#include "ZovUsageCounters.h"

namespace {

constexpr std::uint32_t kMusicContentKind = 0x10000100;

// The account command's view of the ticket library, over the core's binder.
class KvLibBinder : public IZovKvLibBinder {
 public:
  // An empty path selects the binder's default library name.
  explicit KvLibBinder(const XpString& libraryPath)
      : binder_(libraryPath.IsEmpty() ? XpString(ZovKvLibBinder::kLibraryName) : libraryPath) {}
  XpResult Load() override { return binder_.Load(); }
  XpResult Initialize(const std::string& environment, bool navigationOnly) override {
    return binder_.Initialize(XpStringFromUtf8StdString(environment), navigationOnly);
  }
  XpResult GetTicket(const std::string& signInId, const std::string& password, const std::string& languages,
                     ZovKvAccountResult& result, std::vector<std::uint8_t>& ticket) override {
    const std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    XpString statusWord;
    std::int32_t statusCode = 0;
    std::uint32_t responseCode = 0;
    const XpResult got =
        binder_.GetTicket(XpStringFromUtf8StdString(signInId), XpStringFromUtf8StdString(password),
                          XpStringFromUtf8StdString(languages), &bytes, &size, &statusWord, &statusCode, &responseCode);
    // The codes and the message are handed on even when the call failed, so the caller can report
    // why. GetKvAccountInfo later reads status as the response code and value as the detail.
    result.status = static_cast<std::int32_t>(responseCode);
    result.value = statusCode;
    result.message = statusWord.ToUtf8();
    // The ticket is filled only on full success with bytes present; otherwise the caller's vector
    // stays as it was.
    if (got == XP_S_OK && bytes != nullptr) ticket.assign(bytes, bytes + size);
    return got;
  }

 private:
  ZovKvLibBinder binder_;
};

// The request's account record, filled from the ticket.
class AccountRecord : public IZovKvAccountRecord {
 public:
  explicit AccountRecord(ZovKvAccountRecord& record) : record_(record) {}
  void SetSignInId(const std::string& signInId) override { record_.signInId = signInId; }
  XpResult ParseTicket(const std::vector<std::uint8_t>& ticket) override {
    // Parsed into a local first, so a ticket that cannot be parsed leaves the request's record
    // untouched.
    KvLib::AccountRecord parsed;
    if (KvLib::ParseTicket(ticket, parsed) != 0) return XP_E_FAIL;
    record_.langCode = parsed.language.ToUtf8();
    record_.countryCode = parsed.country.ToUtf8();
    record_.accountId = parsed.accountId.ToUtf8();
    record_.extra = parsed.onlineId.ToUtf8();
    record_.birthday = parsed.value;
    return XP_S_OK;
  }

 private:
  ZovKvAccountRecord& record_;
};

// A missing value and an empty one look the same to the caller.
XpString TextOf(const Nullable<XpString>& value) { return value.HasValue() ? value.Value() : XpString(); }

// True for a path below the folder, never for the folder itself. The separator added to the prefix
// makes the match end at a whole name: with the folder "/a/Music", "/a/Music/x" passes while
// "/a/Music2/x" does not. The comparison is exact, so a difference in case counts as outside.
bool IsStrictlyInside(const XpString& path, const XpString& folder) {
  // An unset home owns nothing; without this test its prefix could match paths anywhere.
  if (folder.IsEmpty()) return false;
  XpString prefix = folder;
  XpPathAddTrailingSeparator(prefix);
  if (path.GetLength() <= prefix.GetLength() || !path.View().starts_with(prefix.View())) return false;
  // A stored value is outside input: ".." or "." below the folder would lead elsewhere.
  const std::u16string_view rest = path.View().substr(prefix.GetLength());
  // Tests the remaining names one by one: "x/../y" gives "x" and then "..", where it stops. The
  // min turns a search that finds no further slash into the end of the text, so the last name is
  // tested too, and start then passes the size and ends the loop.
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t end = std::min(rest.find(u'/', start), rest.size());
    if (!XpIsPlainName(XpString(std::u16string(rest.substr(start, end - start))))) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::unique_ptr<IZovKvLibBinder> ZovMakeKvLibBinder(const XpString& libraryPath) {
  return std::make_unique<KvLibBinder>(libraryPath);
}

ZovRequestCoreServices::ZovRequestCoreServices(ZovApplication& application)
    : application_(application), paused_(this) {}

ZovRequestCoreServices::~ZovRequestCoreServices() = default;

XpResult ZovRequestCoreServices::StartSearch(std::uint32_t target, const XpString& text, std::uint32_t flags,
                                             std::uint32_t* resultHandle) {
  *resultHandle = 0;
  return application_.GetBrowser().StartSearch(resultHandle, target, text, flags);
}

XpResult ZovRequestCoreServices::GetNumOfElements(std::uint32_t handle, IZofKeepAliveCallback* keepAlive,
                                                  std::int32_t* count) {
  return ZovCommandGetNumOfElement::Run(handle, {}, keepAlive, count);
}

std::uint32_t ZovRequestCoreServices::GetHandleKind(std::uint32_t handle) {
  // Translates the table's kinds into the plain numbers of this interface: 1 for an object handle,
  // 2 for a path handle, 0 for whatever else the table reports.
  switch (application_.GetBrowser().GetHandleTable().GetHandleKind(handle)) {
    case ZovObjectHandleKindObject: return 1;
    case ZovObjectHandleKindPath: return 2;
    default: return 0;
  }
}

XpResult ZovRequestCoreServices::GetObjectCollection(const std::vector<std::uint32_t>& handles,
                                                     IZofKeepAliveCallback* keepAlive, std::uint64_t* totalSize,
                                                     std::vector<std::uint32_t>* files) {
  *totalSize = 0;
  files->clear();
  XpSharedPtr<IZofDBObjectCollection> collection;
  const XpResult result = ZovCommandGetObjectCollection::Run(collection, keepAlive, handles);
  // Success without a collection is turned into a failure, so a caller that sees XP_S_OK can rely
  // on the two outputs.
  if (collection.IsNull()) return result == XP_S_OK ? XP_E_FAIL : result;
  *files = collection->GetHandles();
  // A negative total becomes 0; cast directly, -1 would turn into 18446744073709551615. When there
  // is a collection the outputs are filled even if the result is not XP_S_OK, and that result is
  // still returned.
  const std::int64_t size = collection->GetTotalSize();
  *totalSize = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  return result;
}

XpResult ZovRequestCoreServices::GetElementPath(std::uint32_t handle, IZofKeepAliveCallback* keepAlive,
                                                XpString* path) {
  *path = XpString();
  XpSharedPtr<IZofDBElement> element;
  const XpResult result = ZovCommandGetElement::RunByHandle(handle, true, keepAlive, element);
  if (result != XP_S_OK) return result;
  if (element.IsNull()) return ZOV_E_OBJECT_NOT_FOUND;
  // An element without file-system information is a success with an empty path, so callers must
  // test the path as well as the result.
  if (element->HasFileSystemInfo()) *path = element->GetFileSystemInfo()->GetPath().GetString();
  return XP_S_OK;
}

bool ZovRequestCoreServices::IsConnectedByWiFi() { return application_.IsConnectedByWiFi(); }

bool ZovRequestCoreServices::IsDeviceRegistered(const XpString& id) { return ZovIsDeviceRegistered(id); }

XpString ZovRequestCoreServices::GetHandOverOwner() { return application_.GetHandoverOwnerId(); }

IZovEventDispatcher* ZovRequestCoreServices::GetEventDispatcher() { return application_.GetEventDispatcher(); }

void ZovRequestCoreServices::IncrementUsageCounter(std::int32_t id) { ZovIncrementUsageCounter(id); }

void ZovRequestCoreServices::SetUsageCounter(std::int32_t id, std::uint64_t value) {
  ZovSetUsageCounter(id, static_cast<std::int64_t>(value));
}

void ZovRequestCoreServices::RecordTransferStatistics(std::int32_t kind, std::uint64_t size, std::uint64_t elapsedMs,
                                                      bool resumed) {
  ZovRecordTransferStatistics(application_.UsageReportSlot(), kind, static_cast<std::int64_t>(size),
                              static_cast<std::int64_t>(elapsedMs), resumed);
}

XpString ZovRequestCoreServices::GetAccountId() { return application_.GetConfiguration().GetAccountId(); }

XpResult ZovRequestCoreServices::SetAccountId(const XpString& id) {
  return application_.GetConfiguration().SetAccountId(id);
}

XpString ZovRequestCoreServices::GetMusicHome() {
  return application_.GetConfiguration().GetMusicHomePath().GetString();
}

XpString ZovRequestCoreServices::GetPhotoHome() {
  return application_.GetConfiguration().GetPhotoHomePath().GetString();
}

XpString ZovRequestCoreServices::GetVideoHome() {
  return application_.GetConfiguration().GetVideoHomePath().GetString();
}

XpString ZovRequestCoreServices::GetApplicationHome() {
  return application_.GetConfiguration().GetApplicationHomePath().GetString();
}

bool ZovRequestCoreServices::GetRememberedCopyFolder(XpString* path, XpString* name) {
  // Both pointers are dereferenced here, so neither may be null.
  return application_.GetConfiguration().GetRememberedCopyFolder(*path, *name);
}

void ZovRequestCoreServices::SetRememberedCopyFolder(const XpString& path, const XpString& name) {
  application_.GetConfiguration().SetRememberedCopyFolder(path, name);
}

XpResult ZovRequestCoreServices::ClearCacheForDatabase(IZofKeepAliveCallback* keepAlive) {
  return ZovCommandClearCacheForDatabase::Run(keepAlive);
}

XpResult ZovRequestCoreServices::GetKvAccountInfo(const ZofXmlElement& account, ZovKvAccountRecord* record,
                                                  ZovKvAccountStatus* status, IZofKeepAliveCallback* keepAlive) {
  *record = ZovKvAccountRecord();
  *status = ZovKvAccountStatus();
  // The command holds its element for as long as it may run; the copy shares the attributes.
  XpSharedPtr<ZofXmlElement> element(new ZofXmlElement(account));
  // This adapter writes straight into the caller's record. It and the answer live on this stack
  // while the command works with them, so the function must not return before the command is done
  // with both.
  AccountRecord filled(*record);
  ZovKvAccountResult answer;
  ZovCommandPtr command(new ZovCommandKvAccountInfo(element, filled, answer));
  const XpResult result = ZovExecuteAndWait(keepAlive, command);
  // A command refused or aborted before it ran leaves the code 0: the task maps the result.
  status->responseCode = static_cast<std::uint32_t>(answer.status);
  status->detail = static_cast<std::uint32_t>(answer.value);
  status->text = answer.message;
  return result;
}

XpResult ZovRequestCoreServices::GetMusicArtistAlbum(const XpString& path, XpString* artist, XpString* album) {
  *artist = XpString();
  *album = XpString();
  ZofRegistrationContextPtr context;
  // The command names the file to the crash guard while the metadata library reads it.
  const XpResult result = ZovCommandGetMetadata::Run(XpPath(path, XP_PATH_KIND_FILE), kMusicContentKind, context);
  if (result != XP_S_OK) return result;
  auto* music = dynamic_cast<ZofMusicRegistrationContext*>(context.Get());
  // A file whose context is not a music one is no failure: artist and album stay empty and the
  // result is XP_S_OK.
  if (music == nullptr) return XP_S_OK;
  *artist = TextOf(music->record.artist);
  *album = TextOf(music->record.album);
  return XP_S_OK;
}

void ZovRequestCoreServices::SuspendFolder(const XpString& folder) {
  // Without a watch manager there is nothing to suspend. Each suspended folder needs a
  // ResumeFolder with the same path, or it stays excluded from the watching.
  if (IZovFolderWatchManager* watch = application_.GetFolderWatchManager()) {
    watch->ExcludeFolder(XpPath(folder, XP_PATH_KIND_DIRECTORY));
  }
}

void ZovRequestCoreServices::ResumeFolder(const XpString& folder) {
  // The manager is asked for anew, not kept from SuspendFolder, so this does nothing when there is
  // none by now.
  if (IZovFolderWatchManager* watch = application_.GetFolderWatchManager()) {
    watch->IncludeFolder(XpPath(folder, XP_PATH_KIND_DIRECTORY));
  }
}

void ZovRequestCoreServices::UpdateFolderPartial(const XpString& folder, IZofKeepAliveCallback* keepAlive) {
  XpSharedPtr<ZovCommandUpdateFolderPartial> command(new ZovCommandUpdateFolderPartial());
  // The path has to be added before the command is handed over. The result of the wait is dropped,
  // so the caller does not learn whether the update succeeded.
  command->AddPath(XpPath(folder, XP_PATH_KIND_DIRECTORY));
  ZovExecuteAndWait(keepAlive, command);
}

void ZovRequestCoreServices::RememberTempFolder(const XpString& folder) {
  // Remembering, forgetting and purging all take this lock, so two tasks cannot interleave their
  // rewrites of the list.
  std::lock_guard<std::mutex> guard(tempListLock_);
  ZovTempPathManager::RememberFolder(folder);
}

void ZovRequestCoreServices::ForgetTempFolder(const XpString& folder) {
  std::lock_guard<std::mutex> guard(tempListLock_);
  ZovTempPathManager::ForgetFolder(folder, false);
}

void ZovRequestCoreServices::PurgeLeftTempFolders() {
  ZovConfiguration& configuration = application_.GetConfiguration();
  // The homes are read once, before the lock is taken, and the whole purge is judged by these four
  // values.
  const XpString owned[] = {configuration.GetMusicHomePath().GetString(), configuration.GetPhotoHomePath().GetString(),
                            configuration.GetVideoHomePath().GetString(),
                            configuration.GetApplicationHomePath().GetString()};
  // A remembered path counts as owned only strictly below a home, so a home folder named in the
  // list does not pass, and a home that is unset matches nothing.
  const auto isOwned = [&owned](const XpString& path) {
    for (const XpString& folder : owned) {
      if (IsStrictlyInside(path, folder)) return true;
    }
    return false;
  };
  // Held for the whole purge, including the recovery of held copies, so a task that remembers or
  // forgets a folder meanwhile waits until it is over.
  std::lock_guard<std::mutex> guard(tempListLock_);
  // For a staging name the recovery works on the directory that contains it, because the held copy
  // is looked for beside the staging entry and not inside it.
  ZovTempPathManager::PurgeRememberedFolders(isOwned, [](const XpString& path) {
    // A receive cut off between its moves left the old copy held: it goes back first.
    if (ZovIsStagingTemporaryName(path)) ZovRecoverHeldCopies(XpPathGetDirectory(path));
  });
}
