/*
 * Keeps the program's folders, language and switches in memory and mirrors them in the registry,
 * guarded by one recursive mutex. The constructor sets defaults, Load lays stored values over
 * them, setters change pending home paths, and CommitChanges stores the changed ones and reports
 * them in an event. The subfolders are derived from the homes and the account id by the two Update
 * methods. Public methods take the lock themselves and call one another, so the mutex has to be
 * recursive.
 */
#include "ZovConfiguration.h"

#include <cstdlib>
#include <string>

#include "XpFileAvailableChecker.h"
#include "XpFileUtil.h"
#include "XpTextConv.h"
#include "XpUiLanguage.h"
#include "ZofRegistry.h"
#include "ZovEventDispatcher.h"

namespace {

constexpr const char16_t* kProduct = u"Quillon";
constexpr const char16_t* kSettingsKey = u"Settings";
// The "Debug" value that switches debug mode on.
constexpr std::uint32_t kDebugModeCode = 9382;
// The manual's address when the machine key names none ("ManualUrl"); "%s" is the language code.
constexpr const char16_t* kDefaultManualUrl = u"https://www.vorn.com/quillon/manual/%s/index.html";

// Ties a Windows locale id to the program's own language index and to the code used in the
// manual's address, which can differ from the tag, as "kr" does for "ko".
struct LanguageRow {
  std::int32_t index;
  std::int32_t lcid;
  const char16_t* tag;
  const char16_t* manualCode;
};

// Searches by lcid take the first match, so rows sharing an lcid must agree in index and
// manualCode, as the two rows for 1044 do. The index equals the array position only up to 15.
// English must stay at position 1, which is the fallback for the manual code.
constexpr LanguageRow kLanguages[] = {
    {0, 1041, u"ja", u"jp"},  {1, 1033, u"en", u"en"},  {2, 1036, u"fr", u"fr"},       {3, 1034, u"es", u"es"},
    {4, 1031, u"de", u"de"},  {5, 1040, u"it", u"it"},  {6, 1043, u"nl", u"nl"},       {7, 2070, u"pt-PT", u"pt"},
    {8, 1049, u"ru", u"ru"},  {9, 1042, u"ko", u"kr"},  {10, 1028, u"zh-Hant", u"ct"}, {11, 2052, u"zh-Hans", u"cs"},
    {12, 1035, u"fi", u"fi"}, {13, 1053, u"sv", u"sw"}, {14, 1030, u"da", u"dk"},      {15, 1044, u"nb", u"no"},
    {15, 1044, u"nn", u"no"}, {16, 1045, u"pl", u"pl"}, {17, 1046, u"pt-BR", u"pb"},   {17, 1046, u"pt", u"pb"},
    {18, 1055, u"tr", u"tr"},
};

XpPath Directory(const XpString& path) { return XpPath(path, XP_PATH_KIND_DIRECTORY); }
XpPath EmptyDirectory() { return Directory(XpString()); }

XpPath Combine(const XpPath& folder, const XpString& name) {
  return Directory(XpPathCombine(folder.GetString(), name));
}

// The leading decimal number, as the C library's string-to-integer conversion reads it.
std::int32_t LeadingNumber(const XpString& text) {
  // Text after the number is ignored, so "1041 ja" gives 1041. Text without a leading number gives
  // 0, which Load replaces with 1033.
  return static_cast<std::int32_t>(std::strtol(text.ToUtf8().c_str(), nullptr, 10));
}

// The account id becomes one folder level below several roots: a slash would add levels and ".."
// would climb out. An empty name passes, so SetAccountId tests for it separately.
bool IsSafeFolderName(const XpString& name) {
  if (name.Equals(u".") || name.Equals(u"..")) return false;
  for (char16_t c : name.View())
    if (c == u'/' || c == u'\0') return false;
  return true;
}

// Compares whole components between slashes, so "a/../b" is caught while "a..b" and ".hidden" are
// not.
bool HasDotComponent(std::u16string_view path) {
  size_t start = 0;
  // The last component sets start to one past the length, which ends the loop. An empty path is
  // one empty component and yields false.
  while (start <= path.size()) {
    size_t end = path.find(u'/', start);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view component = path.substr(start, end - start);
    if (component == u"." || component == u"..") return true;
    start = end + 1;
  }
  return false;
}

// Creates a folder that is not reachable; 0 when it is there afterwards.
XpResult CreateWhenMissing(const XpPath& folder) {
  const XpString& path = folder.GetString();
  // An empty path counts as done. That is how the account folders are passed over while no account
  // is set.
  if (path.IsEmpty() || XpGetFileAvailableChecker().IsAvailable(path)) return XP_S_OK;
  const XpResult result = XpCreateDirectories(path);
  // The folder may exist although the checker did not find it available, and that still counts as
  // success.
  return result == XP_E_ALREADY_EXISTS ? XP_S_OK : result;
}

XpString ProgramVersion() { return XpGetFileVersion(XpGetSpecialFolderPath(XP_FOLDER_PROGRAM_FILE)); }

}  // namespace

// An lcid outside the table, such as 2057, gives 1, the index of English; 1041 gives 0.
std::int32_t ZovLanguageIndexFromLcid(std::int32_t lcid) {
  for (const LanguageRow& row : kLanguages)
    if (row.lcid == lcid) return row.index;
  return 1;
}

XpString ZovLanguageCodeFromLcid(std::int32_t lcid) {
  for (const LanguageRow& row : kLanguages)
    if (row.lcid == lcid) return XpString(row.manualCode);
  return XpString(kLanguages[1].manualCode);
}

// Each home starts with equal committed and pending paths and no change mark, so a commit right
// after construction writes no path. Paths are just computed here; Load creates the folders.
ZovConfiguration::ZovConfiguration(IZovEventDispatcher* dispatcher)
    : dispatcher_(dispatcher), manualUrlTemplate_(kDefaultManualUrl) {
  const XpPath application = Directory(XpPathCombine(XpGetSpecialFolderPath(XP_FOLDER_DOCUMENTS), XpString(u"Tarq")));
  applicationHome_ = {application, application, false};
  const XpPath photo = Directory(XpGetSpecialFolderPath(XP_FOLDER_PICTURES));
  photoHome_ = {photo, photo, false};
  const XpPath music = Directory(XpGetSpecialFolderPath(XP_FOLDER_MUSIC));
  musicHome_ = {music, music, false};
  const XpPath video = Directory(XpGetSpecialFolderPath(XP_FOLDER_VIDEOS));
  videoHome_ = {video, video, false};
  tarqVideoFolder_ = EmptyDirectory();
  UpdateApplicationSubfolders();
  UpdateTarqVideoFolder();
}

// Null is allowed: CommitChanges tests the pointer and then sends no event.
void ZovConfiguration::SetEventDispatcher(IZovEventDispatcher* dispatcher) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  dispatcher_ = dispatcher;
}

// SetAccountId calls the registrar while holding the lock. It can read the folders back on the
// same thread, but must not wait for another thread that needs this object.
void ZovConfiguration::SetAccountFolderRegistrar(IZovAccountFolderRegistrar* registrar) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  registrar_ = registrar;
}

// The member comes in by reference so that it is copied here, under the lock. Passing it by value
// would copy it before the lock is taken.
XpPath ZovConfiguration::Get(const XpPath& member) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return member;
}

// The caller holds the lock. The comparison is with the pending path, not the committed one: going
// from A to B and back to A leaves the change mark set, and the next commit writes A again.
bool ZovConfiguration::SetHome(ZovHomePathSetting& home, const XpPath& path) {
  if (home.pending.GetKind() == path.GetKind() &&
      XpComparePaths(home.pending.GetString(), path.GetString()) == XP_PATH_SAME)
    return false;
  home.pending = path;
  home.changed = true;
  return true;
}

void ZovConfiguration::SetPhotoHomePath(const XpPath& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  SetHome(photoHome_, path);
}

void ZovConfiguration::SetMusicHomePath(const XpPath& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  SetHome(musicHome_, path);
}

void ZovConfiguration::SetVideoHomePath(const XpPath& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  SetHome(videoHome_, path);
  // The Tarq video folder lies below the video home and has to follow it.
  UpdateTarqVideoFolder();
}

// These return the pending path, so a new home is visible before CommitChanges has stored it.
XpPath ZovConfiguration::GetPhotoHomePath() { return Get(photoHome_.pending); }
XpPath ZovConfiguration::GetMusicHomePath() { return Get(musicHome_.pending); }
XpPath ZovConfiguration::GetVideoHomePath() { return Get(videoHome_.pending); }

// Unlike SetPhotoHomePath, this marks the path as changed even when it is the same, so the next
// commit writes and reports it in any case.
void ZovConfiguration::AssignPhotoHomePath(const XpPath& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  photoHome_.pending = path;
  photoHome_.changed = true;
}

void ZovConfiguration::AssignMusicHomePath(const XpPath& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  musicHome_.pending = path;
  musicHome_.changed = true;
}

void ZovConfiguration::AssignVideoHomePath(const XpPath& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  videoHome_.pending = path;
  videoHome_.changed = true;
}

XpPath ZovConfiguration::GetApplicationHomePath() { return Get(applicationHome_.pending); }

void ZovConfiguration::SetApplicationHomePath(const XpPath& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // An unchanged path ends here, without touching the disk. Otherwise the subfolders are
  // recomputed first, because the folder creation reads them. The registry is not written until
  // CommitChanges.
  if (!SetHome(applicationHome_, path)) return;
  UpdateApplicationSubfolders();
  CreateApplicationFolders();
}

XpPath ZovConfiguration::GetTarqVideoFolder() { return Get(tarqVideoFolder_); }
XpPath ZovConfiguration::GetPackageFolder() { return Get(packageFolder_); }
XpPath ZovConfiguration::GetAppFolder() { return Get(appFolder_); }
XpPath ZovConfiguration::GetQgameFolder() { return Get(qgameFolder_); }
XpPath ZovConfiguration::GetQsavedataFolder() { return Get(qsavedataFolder_); }
XpPath ZovConfiguration::GetSystemFolder() { return Get(systemFolder_); }
XpPath ZovConfiguration::GetHvgameFolder() { return Get(hvgameFolder_); }
XpPath ZovConfiguration::GetQvmFolder() { return Get(qvmFolder_); }
XpPath ZovConfiguration::GetAccountAppFolder() { return Get(accountAppFolder_); }
XpPath ZovConfiguration::GetAccountQgameFolder() { return Get(accountQgameFolder_); }
XpPath ZovConfiguration::GetAccountQsavedataFolder() { return Get(accountQsavedataFolder_); }
XpPath ZovConfiguration::GetAccountSystemFolder() { return Get(accountSystemFolder_); }
XpPath ZovConfiguration::GetAccountHvgameFolder() { return Get(accountHvgameFolder_); }
XpPath ZovConfiguration::GetAccountQvmFolder() { return Get(accountQvmFolder_); }

// Must run after the application home or the account id changes. The common folders come first, as
// the account folders are built on them: with id "00ab" the savedata folder is QSAVEDATA/00ab
// below the home.
void ZovConfiguration::UpdateApplicationSubfolders() {
  const XpPath& home = applicationHome_.pending;
  packageFolder_ = Combine(home, XpString(u"package"));
  appFolder_ = Combine(home, XpString(u"APP"));
  qgameFolder_ = Combine(home, XpString(u"QGAME"));
  qsavedataFolder_ = Combine(home, XpString(u"QSAVEDATA"));
  systemFolder_ = Combine(home, XpString(u"SYSTEM"));
  hvgameFolder_ = Combine(home, XpString(u"HVGAME"));
  qvmFolder_ = Combine(home, XpString(u"QVM"));
  // Without an account these paths become empty rather than pointing at the shared parent folder,
  // so lookups return nothing and creation skips them.
  const bool account = !accountId_.IsEmpty();
  accountAppFolder_ = account ? Combine(appFolder_, accountId_) : EmptyDirectory();
  accountQgameFolder_ = account ? Combine(qgameFolder_, accountId_) : EmptyDirectory();
  accountQsavedataFolder_ = account ? Combine(qsavedataFolder_, accountId_) : EmptyDirectory();
  accountSystemFolder_ = account ? Combine(systemFolder_, accountId_) : EmptyDirectory();
  accountHvgameFolder_ = account ? Combine(hvgameFolder_, accountId_) : EmptyDirectory();
  accountQvmFolder_ = account ? Combine(qvmFolder_, accountId_) : EmptyDirectory();
}

// For a video home /v and the account "00ab" this gives /v/Tarq/00ab. The folder is empty while no
// account is set.
void ZovConfiguration::UpdateTarqVideoFolder() {
  tarqVideoFolder_ =
      accountId_.IsEmpty() ? EmptyDirectory() : Combine(Combine(videoHome_.pending, XpString(u"Tarq")), accountId_);
}

// Unknown handles give an empty string, and so do the account folders while no account is set.
// ResolveConsolePath takes both as a refusal.
XpString ZovConfiguration::GetFolderForKind(std::uint32_t rootHandle) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  switch (rootHandle) {
    case 1: return musicHome_.pending.GetString();
    case 2: return photoHome_.pending.GetString();
    case 3: return videoHome_.pending.GetString();
    case 6: return accountSystemFolder_.GetString();
    case 10: return accountAppFolder_.GetString();
    case 13: return accountQgameFolder_.GetString();
    case 14: return accountQsavedataFolder_.GetString();
    case 16: return accountHvgameFolder_.GetString();
    case 18: return accountQvmFolder_.GetString();
    default: return XpString();
  }
}

XpString ZovConfiguration::GetFolderForObjectType(std::uint32_t objectType) {
  // The mask below would reduce this value to 0 and send it to the video home, so it is answered
  // first.
  if (objectType == 0x20000000) return XpString();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The lowest and the highest byte do not matter: 0x20000103 is masked to 0x100 and gives the
  // music home. The rest must match a case exactly, so 0x300 falls to the default, the video home.
  switch (objectType & 0xFFFF00) {
    case 0x100: return musicHome_.pending.GetString();
    case 0x200: return photoHome_.pending.GetString();
    case 0x400: return videoHome_.pending.GetString();
    case 0x10000: return accountAppFolder_.GetString();
    case 0x20000: return accountQgameFolder_.GetString();
    case 0x40000: return accountQsavedataFolder_.GetString();
    case 0x80000: return accountSystemFolder_.GetString();
    case 0x100000: return accountHvgameFolder_.GetString();
    case 0x200000: return accountQvmFolder_.GetString();
    default: return videoHome_.pending.GetString();
  }
}

XpString ZovConfiguration::ResolveConsolePath(std::uint32_t rootHandle, const XpString& consolePath) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  XpString result = GetFolderForKind(rootHandle);
  if (result.IsEmpty()) return XpString();
  // An empty console path stands for the root folder itself. The test also makes reading rest[0]
  // below valid.
  if (!consolePath.IsEmpty()) {
    std::u16string_view rest = consolePath.View();
    // Takes off the leading slash so the path is joined as relative to the root: for handle 3,
    // "/Tarq/a.mp4" becomes Tarq/a.mp4 below the video home, and "/../x" gives an empty result.
    if (rest[0] == u'/') rest.remove_prefix(1);
    // A console path must stay below its root folder.
    if (HasDotComponent(rest)) return XpString();
    result = XpPathCombine(result, XpString(rest));
  }
  return XpPathNormalizeDirectory(result);
}

XpString ZovConfiguration::GetAccountId() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return accountId_;
}

XpResult ZovConfiguration::SetAccountId(const XpString& id) {
  // Tested before any member changes, so a refused id leaves the current account and its folders
  // in place.
  if (!id.IsEmpty() && !IsSafeFolderName(id)) return XP_E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  accountId_ = id;
  // The paths must be rebuilt before folders are created or registered, since both steps work on
  // the new account's paths.
  UpdateApplicationSubfolders();
  UpdateTarqVideoFolder();
  // Leaving an account keeps the last savedata path, so it can still be asked for afterwards.
  if (id.IsEmpty()) {
    if (registrar_) registrar_->UnregisterAccountFolders();
    return XP_S_OK;
  }
  XpResult result = CreateApplicationFolders();
  // Registration is attempted even when a folder could not be created. If both fail, the creation
  // error is the one returned.
  const XpResult registered = registrar_ ? registrar_->RegisterAccountFolders() : XP_S_OK;
  if (result == XP_S_OK) result = registered;
  // Remembered in memory and stored at once, without waiting for CommitChanges. A key that cannot
  // be opened does not alter the result.
  lastAccessSavedataPath_ = accountQsavedataFolder_.GetString();
  XpSharedPtr<ZofRegistry> key = ZofOpenUserKeyReadWrite(XpString(kProduct), XpString(kSettingsKey));
  if (key) key->WriteString(lastAccessSavedataPath_, XpString(u"LastAccessSavedataPath"));
  return result;
}

XpString ZovConfiguration::GetLastAccessSavedataPath() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return lastAccessSavedataPath_;
}

// Clears the copy in memory; the stored value stays and a later Load reads it again.
void ZovConfiguration::ClearLastAccessSavedataPath() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  lastAccessSavedataPath_.Empty();
}

bool ZovConfiguration::IsWirelessCopyEnabled() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return wirelessCopyEnabled_;
}

// Changes memory alone. SaveWirelessCopySetting or CommitChanges brings the value to the registry.
void ZovConfiguration::SetWirelessCopyEnabled(bool enabled) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  wirelessCopyEnabled_ = enabled;
}

// Deleting the value is not the same as storing false: HasWirelessCopySetting then reports that
// there is no setting. The flag in memory stays as it is.
void ZovConfiguration::SaveWirelessCopySetting(bool deleteValue) {
  XpSharedPtr<ZofRegistry> key = ZofOpenUserKeyReadWrite(XpString(kProduct), XpString(kSettingsKey));
  if (!key) return;
  if (deleteValue) {
    key->DeleteValue(XpString(u"EnabledWirelessCopy"));
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  key->WriteBool(wirelessCopyEnabled_, XpString(u"EnabledWirelessCopy"));
}

bool ZovConfiguration::HasWirelessCopySetting() {
  XpSharedPtr<ZofRegistry> key = ZofOpenUserKeyReadOnly(XpString(kProduct), XpString(kSettingsKey));
  return key && key->HasValue(XpString(u"EnabledWirelessCopy"));
}

bool ZovConfiguration::IsDebugMode() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return debugMode_;
}

bool ZovConfiguration::IsIgnoreMountingOnShift() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return ignoreMountingOnShift_;
}

std::int32_t ZovConfiguration::GetLanguageIndex() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return languageIndex_;
}

std::int32_t ZovConfiguration::GetLcid() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return lcid_;
}

// Differs from GetLcid when the machine key gives no "LangID": this one then follows the desktop's
// language while GetLcid stays at 1033.
std::int32_t ZovConfiguration::GetUiLcid() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return uiLcid_;
}

bool ZovConfiguration::IsVersionChangedSinceLastStart() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return versionChangedSinceLastStart_;
}

XpString ZovConfiguration::GetItunesLibraryPath() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return itunesLibraryPath_;
}

void ZovConfiguration::SetItunesLibraryPath(const XpString& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  itunesLibraryPath_ = path;
}

// The path alone decides whether something is remembered. On false both output strings are left
// untouched.
bool ZovConfiguration::GetRememberedCopyFolder(XpString& path, XpString& name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (rememberedCopyPath_.IsEmpty()) return false;
  path = rememberedCopyPath_;
  name = rememberedCopyName_;
  return true;
}

void ZovConfiguration::SetRememberedCopyFolder(const XpString& path, const XpString& name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  rememberedCopyPath_ = path;
  rememberedCopyName_ = name;
}

void ZovConfiguration::ClearRememberedCopyFolder() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  rememberedCopyPath_.Empty();
  rememberedCopyName_.Empty();
}

XpString ZovConfiguration::GetManualUrl() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Only the first "%s" is replaced: the template is a setting, never a format.
  const std::u16string text = manualUrlTemplate_.ToStd();
  const size_t at = text.find(u"%s");
  // A template without the placeholder is a complete address and is returned as it stands.
  if (at == std::u16string::npos) return manualUrlTemplate_;
  // Skips the two characters of the placeholder. With lcid 1041 "%s" becomes "jp", and an lcid
  // outside the table gives "en".
  return XpString(text.substr(0, at) + ZovLanguageCodeFromLcid(lcid_).ToStd() + text.substr(at + 2));
}

XpResult ZovConfiguration::Load() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  XpSharedPtr<ZofRegistry> machine = ZofOpenMachineKeyReadOnly(XpString(kProduct), XpString());
  // Reset first, so that loading again after "LangID" was removed returns to English.
  languageIndex_ = 1;
  lcid_ = 1033;
  // Nothing writes "LangID" on Linux but an administrator: without it the desktop's language holds.
  uiLcid_ = XpUserDefaultUiLanguage();
  if (machine) {
    const XpString langId = machine->ReadString(XpString(u"LangID"), XpString());
    if (!langId.IsEmpty()) {
      // "1041" sets lcid 1041 and index 0. An lcid outside the table is kept as it is, but its
      // index is 1. Text that is not a number gives 0, whose index of 1 already fits the 1033 put
      // in its place.
      lcid_ = LeadingNumber(langId);
      languageIndex_ = ZovLanguageIndexFromLcid(lcid_);
      if (lcid_ == 0) lcid_ = 1033;
      uiLcid_ = lcid_;
    }
    version_ = machine->ReadString(XpString(u"Version"), XpString());
    const XpString manual = machine->ReadString(XpString(u"ManualUrl"), XpString());
    if (!manual.IsEmpty()) manualUrlTemplate_ = manual;
  }
  // The version must be settled before it is compared with "BootVer" below.
  if (version_.IsEmpty()) version_ = ProgramVersion();

  XpSharedPtr<ZofRegistry> settings = ZofOpenUserKeyReadOnly(XpString(kProduct), XpString(kSettingsKey));
  if (settings) {
    // Any other value leaves debug mode as it was; nothing here switches it off.
    if (settings->HasValue(XpString(u"Debug")) && settings->ReadDword(XpString(u"Debug"), 0) == kDebugModeCode)
      debugMode_ = true;
    // The value name is part of the stored data and must keep this exact spelling, or existing
    // settings are no longer found.
    if (settings->HasValue(XpString(u"IgnoreMoutingOnPressingSHIFT")))
      ignoreMountingOnShift_ = settings->ReadBool(XpString(u"IgnoreMoutingOnPressingSHIFT"));
    // A stored home becomes both committed and pending, so loading it does not count as a change
    // to write back. A missing or empty value keeps the current path.
    auto readHome = [&](const char16_t* name, ZovHomePathSetting& home) {
      const XpString text = settings->ReadString(XpString(name), XpString());
      if (text.IsEmpty()) return;
      home = {Directory(text), Directory(text), false};
    };
    readHome(u"ApplicationHomePath", applicationHome_);
    // The subfolders computed by the constructor still belong to the default home.
    UpdateApplicationSubfolders();
    readHome(u"PhotoHomePath", photoHome_);
    readHome(u"MusicHomePath", musicHome_);
    readHome(u"VideoHomePath", videoHome_);
    UpdateTarqVideoFolder();
    if (settings->HasValue(XpString(u"LastAccessSavedataPath")))
      lastAccessSavedataPath_ = settings->ReadString(XpString(u"LastAccessSavedataPath"), XpString());
    // Without a stored "BootVer" the flag keeps its present value. With "1.0" stored and version
    // "1.1" it becomes true.
    if (settings->HasValue(XpString(u"BootVer")))
      versionChangedSinceLastStart_ = !settings->ReadString(XpString(u"BootVer"), XpString()).Equals(version_);
    wirelessCopyEnabled_ = settings->ReadBool(XpString(u"EnabledWirelessCopy"));
  }
  // Storing the current version makes the next start compare equal, while the flag in memory stays
  // true for the rest of this run.
  if (versionChangedSinceLastStart_) {
    XpSharedPtr<ZofRegistry> writable = ZofOpenUserKeyReadWrite(XpString(kProduct), XpString(kSettingsKey));
    if (writable) writable->WriteString(version_, XpString(u"BootVer"));
  }
  // The result is not passed on, so a folder that cannot be created does not make loading fail.
  CreateApplicationFolders();
  return XP_S_OK;
}

// Each changed home is written on its own, so one failure neither stops the others nor undoes
// them. XP_E_FAIL means that at least one part was not stored.
XpResult ZovConfiguration::CommitChanges(bool notify) {
  ZovConfigurationChangedEventArgs args;
  XpResult result = XP_S_OK;
  IZovEventDispatcher* dispatcher = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Copied under the lock because it is used after the lock is released.
    dispatcher = dispatcher_;
    XpSharedPtr<ZofRegistry> key = ZofOpenUserKeyReadWrite(XpString(kProduct), XpString(kSettingsKey));
    // The change marks stay set, so a later commit tries the same paths again.
    if (!key) {
      result = XP_E_FAIL;
    } else {
      // Binds a setting to its registry value and its slot in the event, so one loop serves all
      // four homes. The members are references: writing to them changes the configuration and args
      // directly.
      struct Home {
        ZovHomePathSetting& setting;
        const char16_t* value;
        Nullable<ZovHomePathChange>& change;
      };
      Home homes[] = {{applicationHome_, u"ApplicationHomePath", args.application},
                      {photoHome_, u"PhotoHomePath", args.photo},
                      {musicHome_, u"MusicHomePath", args.music},
                      {videoHome_, u"VideoHomePath", args.video}};
      for (Home& home : homes) {
        if (!home.setting.changed) continue;
        // On failure the home keeps its change mark and its slot in args stays unset, so listeners
        // are not told of a path that was not stored.
        if (key->WriteString(home.setting.pending.GetString(), XpString(home.value)) != XP_S_OK) {
          result = XP_E_FAIL;
          continue;
        }
        // The old path has to be taken before the next line overwrites it.
        home.change = ZovHomePathChange{home.setting.committed, home.setting.pending};
        home.setting.committed = home.setting.pending;
        home.setting.changed = false;
        // The last savedata path lay below the old application home, so it is dropped from both
        // the registry and memory.
        if (&home.setting == &applicationHome_) {
          key->DeleteValue(XpString(u"LastAccessSavedataPath"));
          lastAccessSavedataPath_.Empty();
        }
      }
      // This switch has no change mark; it is compared with the stored value instead. The event
      // mentions it after a successful write only.
      const bool stored = key->ReadBool(XpString(u"EnabledWirelessCopy"));
      if (stored != wirelessCopyEnabled_) {
        if (key->WriteBool(wirelessCopyEnabled_, XpString(u"EnabledWirelessCopy")) == XP_S_OK)
          args.wirelessCopyChange = wirelessCopyEnabled_ ? ZovConfigurationChangedEventArgs::kWirelessOn
                                                         : ZovConfigurationChangedEventArgs::kWirelessOff;
        else result = XP_E_FAIL;
      }
    }
  }
  // Sent after the lock is released, so a listener may wait for another thread that uses this
  // object. The event is sent even when nothing changed or a write failed. args lives on this
  // stack, so its address must not be kept beyond the return.
  if (notify && dispatcher) dispatcher->DispatchEvent(ZovEventId::ConfigurationChanged, &args);
  return result;
}

// Tries the whole list even after a failure and returns the last error met. While no account is
// set the six account paths are empty, which leaves the home and QSAVEDATA to be created.
XpResult ZovConfiguration::CreateApplicationFolders() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  XpResult result = XP_S_OK;
  for (const XpPath* folder :
       {&applicationHome_.pending, &qsavedataFolder_, &accountSystemFolder_, &accountQsavedataFolder_,
        &accountAppFolder_, &accountQgameFolder_, &accountHvgameFolder_, &accountQvmFolder_}) {
    const XpResult created = CreateWhenMissing(*folder);
    if (created != XP_S_OK) result = created;
  }
  return result;
}

// Makes a best effort for the three media homes: each is tried regardless of the others, and
// failures are not reported to the caller.
void ZovConfiguration::CreateMissingHomeFolders() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CreateWhenMissing(musicHome_.pending);
  CreateWhenMissing(videoHome_.pending);
  CreateWhenMissing(photoHome_.pending);
}
