#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "XpLock.h"
#include "XpPath.h"
#include "XpResult.h"
#include "XpSharedPtr.h"

class IZofDBAccessor;

// A token whose shared lifetime keeps the media database open: the last release closes the
// database accessor's connection. Holders off the database thread hand their reference to a
// close-database command, so that the last release happens on that thread.
class ZovDBConnectionKeeper {
 public:
  ZovDBConnectionKeeper() = default;
  virtual ~ZovDBConnectionKeeper();
  // A keeper of a connection that is gone (its open failed, or a rebuild did not reopen): its
  // release must not close a connection opened after it.
  void Detach() { closesConnection_.store(false); }
  bool ClosesConnection() const { return closesConnection_.load(); }
  ZovDBConnectionKeeper(const ZovDBConnectionKeeper&) = delete;
  ZovDBConnectionKeeper& operator=(const ZovDBConnectionKeeper&) = delete;

  // Where the keeper finds the accessor to close (the browser core's); none by default.
  static void SetAccessorProvider(std::function<IZofDBAccessor*()> provider);

 private:
  std::atomic<bool> closesConnection_{true};
};

// "QLN.db" in the program's application-data folder ($XDG_DATA_HOME/Vorn/Quillon); with
// createFolder the folder and its missing parents are made first.
XpPath ZovGetDatabaseFilePath(bool createFolder);

// Hands out the one living keeper, opening the database for a new one; owned by the browser
// core. It remembers the current keeper weakly, so it never keeps the database open itself. At
// most one keeper lives at a time. Calls are serialised by its own lock and made on the database
// thread (the accessor refuses others).
class ZovDBConnectionKeeperSource {
 public:
  using AccessorProvider = std::function<IZofDBAccessor*()>;
  using LanguageProvider = std::function<std::uint32_t()>;
  using PathProvider = std::function<XpPath(bool createFolder)>;

  ZovDBConnectionKeeperSource(AccessorProvider accessor, LanguageProvider languageId,
                              PathProvider path = ZovGetDatabaseFilePath);
  ZovDBConnectionKeeperSource(const ZovDBConnectionKeeperSource&) = delete;
  ZovDBConnectionKeeperSource& operator=(const ZovDBConnectionKeeperSource&) = delete;

  // A living keeper of an open database is handed out with 0, nothing opened and created
  // untouched. Otherwise created is set false and the file opened with the configured language;
  // only a successful open makes the new keeper current. After a failed open the keeper handed
  // out is detached (it closes nothing) and the open's result is returned.
  XpResult OpenDatabase(XpSharedPtr<ZovDBConnectionKeeper>& keeper, bool* created);
  // Closes the connection (keepers or not), deletes the file with its write-ahead log and
  // shared-memory index, and reopens it when the deletion gave 0 or 0x8105; otherwise returns
  // the deletion's result with the database closed. A keeper is handed out in every case; when
  // the database is not open afterwards, it and the former current keeper are detached.
  XpResult ReconstructDatabase(XpSharedPtr<ZovDBConnectionKeeper>& keeper);

 private:
  XpSharedPtr<ZovDBConnectionKeeper> LivingOrNewKeeper();
  // The keeper for the accessor's state now: the current one while open, else a detached one
  // (and the current one, if any, is detached and forgotten).
  XpSharedPtr<ZovDBConnectionKeeper> KeeperForState(IZofDBAccessor* accessor);
  XpResult DeleteDatabaseFiles(const XpPath& path);

  XpCriticalSection lock_;
  AccessorProvider accessor_;
  LanguageProvider languageId_;
  PathProvider path_;
  XpWeakPtr<ZovDBConnectionKeeper> current_;
};
