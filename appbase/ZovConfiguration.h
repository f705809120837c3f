#pragma once

#include <cstdint>
#include <mutex>

#include "IZofConfiguration.h"
#include "XpPath.h"
#include "XpResult.h"
#include "XpString.h"

class IZovEventDispatcher;

// The browser core's binding of the per-account folders to the console's fixed handles; the
// configuration calls it when the account id changes.
class IZovAccountFolderRegistrar {
 public:
  virtual ~IZovAccountFolderRegistrar() = default;
  virtual XpResult RegisterAccountFolders() = 0;
  virtual void UnregisterAccountFolders() = 0;
};

// One configured folder: the value in the registry and the value being edited.
struct ZovHomePathSetting {
  XpPath committed;
  XpPath pending;
  bool changed = false;
};

// Language table lookups: the index, and the manual's language code, of the first row with the
// LCID; 1 and "en" when no row has it.
std::int32_t ZovLanguageIndexFromLcid(std::int32_t lcid);
XpString ZovLanguageCodeFromLcid(std::int32_t lcid);

// The user's settings and the folders derived from them. Settings live in the registry under
// Software\Vorn\Quillon\Settings (per user) and Software\Vorn\Quillon (machine: "LangID",
// "Version"); Load reads them once, CommitChanges writes back what the settings sheet changed and
// raises ConfigurationChanged. One lock guards every member; getters return copies.
class ZovConfiguration : public IZofConfiguration {
 public:
  // The dispatcher that receives ConfigurationChanged; may be null (nothing is raised).
  explicit ZovConfiguration(IZovEventDispatcher* dispatcher = nullptr);
  ~ZovConfiguration() override = default;
  ZovConfiguration(const ZovConfiguration&) = delete;
  ZovConfiguration& operator=(const ZovConfiguration&) = delete;

  void SetEventDispatcher(IZovEventDispatcher* dispatcher);
  void SetAccountFolderRegistrar(IZovAccountFolderRegistrar* registrar);

  // IZofConfiguration: the pending paths; a setter changes nothing for the same place (paths
  // compare exactly, a trailing '/' aside).
  void SetPhotoHomePath(const XpPath& path) override;
  XpPath GetPhotoHomePath() override;
  void SetMusicHomePath(const XpPath& path) override;
  XpPath GetMusicHomePath() override;
  void SetVideoHomePath(const XpPath& path) override;  // also recomputes the console video folder
  XpPath GetVideoHomePath() override;
  // Store as pending and mark changed without comparing or recomputing.
  virtual void AssignPhotoHomePath(const XpPath& path);
  virtual void AssignMusicHomePath(const XpPath& path);
  virtual void AssignVideoHomePath(const XpPath& path);

  XpPath GetApplicationHomePath();
  // Also recomputes the application sub-folders and creates the application folders.
  void SetApplicationHomePath(const XpPath& path);

  XpPath GetTarqVideoFolder();
  XpPath GetPackageFolder();
  XpPath GetAppFolder();
  XpPath GetQgameFolder();
  XpPath GetQsavedataFolder();
  XpPath GetSystemFolder();
  XpPath GetHvgameFolder();
  XpPath GetQvmFolder();
  XpPath GetAccountAppFolder();
  XpPath GetAccountQgameFolder();
  XpPath GetAccountQsavedataFolder();
  XpPath GetAccountSystemFolder();
  XpPath GetAccountHvgameFolder();
  XpPath GetAccountQvmFolder();

  // The PC folder behind a fixed root handle of the console's tree; empty for other handles.
  XpString GetFolderForKind(std::uint32_t rootHandle);
  // The folder for a media-database object type.
  XpString GetFolderForObjectType(std::uint32_t objectType);
  // The PC path of a console path below a fixed root; "" for an unknown root and for a path with
  // a "." or ".." component. Separators stay '/'; "/" keeps its '/', any other result loses one.
  XpString ResolveConsolePath(std::uint32_t rootHandle, const XpString& consolePath);

  XpString GetAccountId();
  // The id becomes a folder name: ".", ".." and ids holding '/' or NUL give 0x8004 and change
  // nothing. Empty clears the account.
  XpResult SetAccountId(const XpString& id);

  XpString GetLastAccessSavedataPath();
  void ClearLastAccessSavedataPath();

  bool IsWirelessCopyEnabled();
  void SetWirelessCopyEnabled(bool enabled);
  // Writes the in-memory flag to "EnabledWirelessCopy", or deletes the value.
  void SaveWirelessCopySetting(bool deleteValue);
  bool HasWirelessCopySetting();

  bool IsDebugMode();
  bool IsIgnoreMountingOnShift();
  std::int32_t GetLanguageIndex();
  // "LangID" of the machine store, 1033 without one: the playlists' code page, the manual's
  // language code and the usage report read it.
  std::int32_t GetLcid();
  // The language of the tray's texts: "LangID" where the machine store has one, else the user's
  // locale (LC_ALL, LC_MESSAGES, LANG), as the updater chooses its own.
  std::int32_t GetUiLcid();
  XpString GetVersion() const { return version_; }  // fixed after Load
  bool IsVersionChangedSinceLastStart();

  XpString GetItunesLibraryPath();
  void SetItunesLibraryPath(const XpString& path);

  bool GetRememberedCopyFolder(XpString& path, XpString& name);
  void SetRememberedCopyFolder(const XpString& path, const XpString& name);
  void ClearRememberedCopyFolder();

  // The manual's address for the configured language.
  XpString GetManualUrl();

  XpResult Load();
  // 0x8000 when the Settings key cannot be opened or a value cannot be written: what was not
  // written stays pending. ConfigurationChanged is raised (when notify) in every case.
  XpResult CommitChanges(bool notify);
  // 0, or the result of the last creation that failed.
  XpResult CreateApplicationFolders();
  void CreateMissingHomeFolders();

 private:
  void UpdateApplicationSubfolders();
  void UpdateTarqVideoFolder();
  // False for the same place.
  bool SetHome(ZovHomePathSetting& home, const XpPath& path);
  XpPath Get(const XpPath& member);

  std::recursive_mutex lock_;
  IZovEventDispatcher* dispatcher_;
  IZovAccountFolderRegistrar* registrar_ = nullptr;
  bool wirelessCopyEnabled_ = false;
  bool debugMode_ = false;
  bool ignoreMountingOnShift_ = false;
  ZovHomePathSetting applicationHome_;
  ZovHomePathSetting photoHome_;
  ZovHomePathSetting musicHome_;
  ZovHomePathSetting videoHome_;
  XpPath tarqVideoFolder_;
  XpPath packageFolder_;
  XpPath appFolder_;
  XpPath qgameFolder_;
  XpPath qsavedataFolder_;
  XpPath systemFolder_;
  XpPath hvgameFolder_;
  XpPath qvmFolder_;
  XpPath accountAppFolder_;
  XpPath accountQgameFolder_;
  XpPath accountQsavedataFolder_;
  XpPath accountSystemFolder_;
  XpPath accountHvgameFolder_;
  XpPath accountQvmFolder_;
  XpString accountId_;
  XpString lastAccessSavedataPath_;
  std::int32_t languageIndex_ = -1;
  std::int32_t lcid_ = 1033;
  std::int32_t uiLcid_ = 1033;
  XpString version_;
  bool versionChangedSinceLastStart_ = true;
  XpString itunesLibraryPath_;
  XpString rememberedCopyPath_;
  XpString rememberedCopyName_;
  XpString manualUrlTemplate_;
};
