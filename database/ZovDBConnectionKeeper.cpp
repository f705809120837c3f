/*
 * Ties the accessor's connection to the lifetime of a shared keeper. Opening hands out the living
 * keeper or opens the file and makes one; rebuilding closes, deletes and reopens, then picks a
 * keeper by whether the accessor ended up open. The source holds its keeper weakly, so the
 * callers' references decide when the destructor closes the connection through the registered
 * provider.
 */
#include "ZovDBConnectionKeeper.h"

#include <cstdio>
#include <exception>

#include "IZofDBAccessor.h"
#include "XpFileUtil.h"

namespace {

// Built on first use, so a provider can be set before this file's own statics would be ready.
// Until then it is empty and a dying keeper closes nothing.
std::function<IZofDBAccessor*()>& AccessorProvider() {
  static std::function<IZofDBAccessor*()> provider;
  return provider;
}

// SQLite's companions of a database in WAL mode: a log left behind would be replayed into a new
// file of the same name.
const char16_t* const kCompanionSuffixes[] = {u"-wal", u"-shm"};

}  // namespace

void ZovDBConnectionKeeper::SetAccessorProvider(std::function<IZofDBAccessor*()> provider) {
  AccessorProvider() = std::move(provider);
}

ZovDBConnectionKeeper::~ZovDBConnectionKeeper() {
  // A release on the wrong thread is refused by the accessor; a destructor must not let that
  // escape (it would end the program). The connection then stays open until the database thread
  // closes or reopens it.
  if (!ClosesConnection()) return;
  try {
    if (AccessorProvider()) {
      if (IZofDBAccessor* accessor = AccessorProvider()()) accessor->Close();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ZovDBConnectionKeeper: database not closed: %s\n", e.what());
  }
}

XpPath ZovGetDatabaseFilePath(bool createFolder) {
  XpString folder = XpPathCombine(XpGetSpecialFolderPath(XP_FOLDER_APPDATA), u"Vorn/Quillon");
  if (createFolder && !XpIsDirectory(folder)) XpCreateDirectories(folder);
  return XpPath(XpPathCombine(folder, u"QLN.db"), XP_PATH_KIND_FILE);
}

ZovDBConnectionKeeperSource::ZovDBConnectionKeeperSource(AccessorProvider accessor, LanguageProvider languageId,
                                                         PathProvider path)
    : accessor_(std::move(accessor)), languageId_(std::move(languageId)), path_(std::move(path)) {}

XpSharedPtr<ZovDBConnectionKeeper> ZovDBConnectionKeeperSource::LivingOrNewKeeper() {
  XpSharedPtr<ZovDBConnectionKeeper> keeper = current_.Lock();
  if (keeper.IsNull()) {
    keeper = XpMakeShared<ZovDBConnectionKeeper>();
    // Only a weak reference stays here: if the caller drops the returned one, the connection
    // closes again.
    current_ = keeper;
  }
  return keeper;
}

XpSharedPtr<ZovDBConnectionKeeper> ZovDBConnectionKeeperSource::KeeperForState(IZofDBAccessor* accessor) {
  if (accessor->IsOpen()) return LivingOrNewKeeper();
  XpSharedPtr<ZovDBConnectionKeeper> living = current_.Lock();
  if (!living.IsNull()) living->Detach();
  // Forgetting the detached keeper makes the next open create a fresh one that does close its
  // connection.
  current_ = XpWeakPtr<ZovDBConnectionKeeper>();
  XpSharedPtr<ZovDBConnectionKeeper> stale = XpMakeShared<ZovDBConnectionKeeper>();
  stale->Detach();
  return stale;
}

XpResult ZovDBConnectionKeeperSource::OpenDatabase(XpSharedPtr<ZovDBConnectionKeeper>& keeper, bool* created) {
  XpSingleLock guard(lock_);
  IZofDBAccessor* accessor = accessor_();
  // The strong reference keeps the keeper alive through the whole call, so a release elsewhere
  // cannot close the connection between the test and the hand-out.
  XpSharedPtr<ZovDBConnectionKeeper> living = current_.Lock();
  if (!living.IsNull() && accessor->IsOpen()) {
    keeper = living;
    return XP_S_OK;
  }
  if (created) *created = false;
  const std::uint32_t languageId = languageId_();
  XpResult result = accessor->Open(path_(true), languageId, created);
  // An open that reports success but leaves no connection counts as failed, so no closing keeper
  // is made for it.
  if (result == XP_S_OK && !accessor->IsOpen()) result = DbNotOpen;
  keeper = result == XP_S_OK ? LivingOrNewKeeper() : KeeperForState(accessor);
  return result;
}

XpResult ZovDBConnectionKeeperSource::DeleteDatabaseFiles(const XpPath& path) {
  // A missing main file still lets its companions be deleted. Any other failure stops before them,
  // because the log may hold commits not yet copied into the surviving file.
  XpResult result = XpDeleteFile(path.GetString());
  if (result != XP_S_OK && result != XP_E_FILE_NOT_FOUND) return result;
  for (const char16_t* suffix : kCompanionSuffixes) {
    const XpResult companion = XpDeleteFile(XpString::Concat(path.GetString(), suffix));
    if (companion != XP_S_OK && companion != XP_E_FILE_NOT_FOUND) return companion;
  }
  return result;
}

XpResult ZovDBConnectionKeeperSource::ReconstructDatabase(XpSharedPtr<ZovDBConnectionKeeper>& keeper) {
  XpSingleLock guard(lock_);
  IZofDBAccessor* accessor = accessor_();
  // The file must be closed before it is deleted, or the connection would go on using the removed
  // file or block its deletion. Keepers already handed out stay current if the reopening succeeds.
  accessor->Close();
  const XpPath path = path_(true);
  XpResult result = DeleteDatabaseFiles(path);
  if (result == XP_S_OK || result == XP_E_FILE_NOT_FOUND) {
    bool created = false;
    result = accessor->Open(path, languageId_(), &created);
  }
  keeper = KeeperForState(accessor);
  return result;
}
