#pragma once

#include <cstdint>

#include "XpDateTime.h"
#include "XpPath.h"
#include "XpResult.h"
#include "XpString.h"
#include "ZovCommand.h"

class IZovBrowserCore;

constexpr XpResult ZOV_E_NOT_DELETABLE = 0xE106;
constexpr XpResult ZOV_E_NEW_OBJECT_NOT_FOUND = 0xE108;
// No account signed in, so its fixed folders have no path.
constexpr XpResult ZOV_E_NO_ACCOUNT_FOLDER = 0xE107;

// What the folder watching offers a deletion: leave a folder alone while files go from it.
class IZovFolderWatchExclusion {
 public:
  virtual ~IZovFolderWatchExclusion() = default;
  virtual void ExcludeFolder(const XpPath& folder) = 0;
  virtual void IncludeFolder(const XpPath& folder) = 0;
};

// The browser core's file operations, on its handle table, file-system accessor, media database
// accessor and folder watching. Names from the console must be plain names (0x8004).

// A folder under a file-system parent: 0x8004 parent 0 or a name that is not plain or holds a
// '\' (whatever the parent), then 0xE103 a parent that is no file-system object or whose folder
// is gone, 0x811A one whose volume cannot be reached; the new folder's handle.
XpResult ZovAddDirectoryUnder(IZovBrowserCore& core, std::uint32_t parent, const XpString& name,
                              const XpDateTime& dateCreated, std::uint32_t* handle);
// An empty file under a file-system parent (an existing file is never replaced): as above, except
// that a fixed account folder that is gone is made again; 0xE108 when the new file cannot be
// looked up.
XpResult ZovAddFileUnder(IZovBrowserCore& core, std::uint32_t parent, const XpString& name, std::uint32_t* handle);
// A file-system object through the file-system accessor; a plain file, folder or save-data
// object of the media database from the disk and then from the database. 0xE103 handle 0, a
// fixed root or a handle of no known kind; 0xE106 a type that may not be deleted; 0x8105 no file
// path; 0x8107 the console still reads a file. The database row goes only when the disk
// deletion succeeded or the file was already gone.
XpResult ZovDeleteObjectOfCore(IZovBrowserCore& core, std::uint32_t handle);

// The console's object operations, each run on the command thread; none has a runner.
class ZovCommandAddDirectory : public ZovCommand {
 public:
  ZovCommandAddDirectory(std::uint32_t parent, const XpString& name, const XpDateTime& dateCreated)
      : parent_(parent), name_(name), dateCreated_(dateCreated) {}
  std::int32_t GetType() override { return ZovCommandTypeAddDirectory; }
  XpResult Execute(IZovCommandCallback& callback) override;
  std::uint32_t GetHandle() const { return handle_; }

 private:
  std::uint32_t parent_;
  XpString name_;
  XpDateTime dateCreated_;
  std::uint32_t handle_ = 0;
};

class ZovCommandDeleteObject : public ZovCommand {
 public:
  explicit ZovCommandDeleteObject(std::uint32_t handle) : handle_(handle) {}
  std::int32_t GetType() override { return ZovCommandTypeDeleteObject; }
  XpResult Execute(IZovCommandCallback& callback) override;

 private:
  std::uint32_t handle_;
};

// Folders of the file-system view only.
class ZovCommandRenameDirectory : public ZovCommand {
 public:
  ZovCommandRenameDirectory(std::uint32_t handle, const XpString& name) : handle_(handle), name_(name) {}
  std::int32_t GetType() override { return ZovCommandTypeRenameDirectory; }
  XpResult Execute(IZovCommandCallback& callback) override;

 private:
  std::uint32_t handle_;
  XpString name_;
};

class ZovCommandAddFile : public ZovCommand {
 public:
  ZovCommandAddFile(std::uint32_t parent, const XpString& name) : parent_(parent), name_(name) {}
  std::int32_t GetType() override { return ZovCommandTypeAddFile; }
  XpResult Execute(IZovCommandCallback& callback) override;
  std::uint32_t GetHandle() const { return handle_; }

 private:
  std::uint32_t parent_;
  XpString name_;
  std::uint32_t handle_ = 0;
};

// Objects of the file-system view only.
class ZovCommandMoveObject : public ZovCommand {
 public:
  ZovCommandMoveObject(std::uint32_t handle, std::uint32_t target) : handle_(handle), target_(target) {}
  std::int32_t GetType() override { return ZovCommandTypeMoveObject; }
  XpResult Execute(IZovCommandCallback& callback) override;

 private:
  std::uint32_t handle_;
  std::uint32_t target_;
};
