#pragma once

#include <functional>

#include "XpPath.h"
#include "XpSharedPtr.h"
#include "ZovCommandRegistFolder.h"
#include "ZovDBConnectionKeeper.h"
#include "ZovPathVector.h"

// Brings the collected folders up to date (after watched changes, or after the console wrote
// into them). Never stops at a failing folder: the result is that of the last one handled.
class ZovCommandUpdateFolderPartial : public ZovCommandUpdateFolder {
 public:
  ZovCommandUpdateFolderPartial() : ZovCommandUpdateFolder(false) {}
  std::int32_t GetType() override { return ZovCommandTypeUpdateFolderPartial; }
  XpResult Execute(IZovCommandCallback& callback) override;
  void AddPath(const XpPath& path) { paths_.Add(path); }
  const ZovPathVector& GetPaths() const { return paths_; }
  // A folder whose files read too soon are read again, alone (not its other files nor its tree).
  void AddReadTooSoonPath(const XpPath& path) { readTooSoonPaths_.Add(path); }
  const ZovFolderList& GetReadTooSoonPaths() const { return readTooSoonPaths_; }

  XpResult UpdateCollectedPaths();
  // Syncs a registered folder, registers a new root, or registers a new folder under its nearest
  // registered ancestor. 0xE405 for a path outside every root.
  XpResult UpdatePath(const XpPath& path);
  // The collected folders whose changes the database failed to store in the last run.
  const ZovPathVector& GetFailedPaths() const { return failed_; }
  // The same folders and files read too soon; those whose marks this run placed are not marked
  // again.
  ZovCommandPtr MakeRedo() override;
  // Two redos none of whose folders were marked yet are one.
  bool AbsorbRedo(ZovCommand& other) override;

 private:
  // The folders with files read too soon that no collected folder holds.
  XpResult RereadCollectedFilesReadTooSoon(XpResult result);

  ZovPathVector paths_;
  // Each folder on its own: a folder's look again reads its own files alone.
  ZovFolderList readTooSoonPaths_;
  ZovPathVector failed_;
  // Collected folders whose subtree carries the incomplete mark.
  ZovPathVector marked_;
};

// The home folders changed: the content of changed kinds goes, and everything is rescanned with
// reclassification. The creator fills the previous homes and the flags.
class ZovCommandChangeRegistFolder : public ZovCommandUpdateFolder {
 public:
  ZovCommandChangeRegistFolder() : ZovCommandUpdateFolder(false) {}
  std::int32_t GetType() override { return ZovCommandTypeChangeRegistFolder; }
  XpResult Execute(IZovCommandCallback& callback) override;
  void ReleaseResources() override { keeper_.Reset(); }
  XpSharedPtr<ZovDBConnectionKeeper> GetConnectionKeeper() const { return keeper_; }

  XpPath previousMusicHome;
  XpPath previousPhotoHome;
  XpPath previousVideoHome;
  XpPath previousApplicationHome;
  bool musicHomeChanged = false;
  bool photoHomeChanged = false;
  bool videoHomeChanged = false;
  bool applicationHomeChanged = false;

 private:
  XpSharedPtr<ZovDBConnectionKeeper> keeper_;
};

// A volume arrived again while a console is connected: the registered roots on it are rescanned.
class ZovCommandUpdateFolderMountedDrive : public ZovCommandUpdateFolder {
 public:
  explicit ZovCommandUpdateFolderMountedDrive(const XpString& driveRoot)
      : ZovCommandUpdateFolder(false), driveRoot_(driveRoot) {}
  std::int32_t GetType() override { return ZovCommandTypeUpdateFolderMountedDrive; }
  XpResult Execute(IZovCommandCallback& callback) override;
  const XpString& GetDriveRoot() const { return driveRoot_; }
  ZovCommandPtr MakeRedo() override;

 private:
  XpString driveRoot_;
};

// Recreates the database and registers every root again.
class ZovCommandReconstructDB : public ZovCommandUpdateFolder {
 public:
  ZovCommandReconstructDB() : ZovCommandUpdateFolder(false) {}
  std::int32_t GetType() override { return ZovCommandTypeReconstructDB; }
  XpResult Execute(IZovCommandCallback& callback) override;
  void ReleaseResources() override { keeper_.Reset(); }
  XpSharedPtr<ZovDBConnectionKeeper> GetConnectionKeeper() const { return keeper_; }

 private:
  XpSharedPtr<ZovDBConnectionKeeper> keeper_;
};

// A rebuild another instance asked for: its end (whatever the result) goes to the hook, which
// the inter-process endpoint answers.
class ZovCommandReconstructDBWithFinishEvent : public ZovCommandReconstructDB {
 public:
  using FinishHook = std::function<void(XpResult)>;
  explicit ZovCommandReconstructDBWithFinishEvent(FinishHook hook) : hook_(std::move(hook)) {}
  XpResult Execute(IZovCommandCallback& callback) override;

 private:
  FinishHook hook_;
};
