#pragma once

#include <cstdint>

#include "XpString.h"
#include "ZovResponseCodes.h"
#include "ZovTask.h"

// The file-system work behind the console's operate-object request, each run as a command on the
// command executor while the task waits with its keep-alive.
class IZovObjectOperations {
 public:
  virtual ~IZovObjectOperations() = default;
  virtual XpResult AddDirectory(const XpString& name, std::uint32_t parent, IZofKeepAliveCallback* keepAlive,
                                std::uint32_t* newHandle) = 0;
  virtual XpResult RenameObject(const XpString& name, std::uint32_t handle, IZofKeepAliveCallback* keepAlive) = 0;
  virtual XpResult AddFile(const XpString& name, std::uint32_t parent, IZofKeepAliveCallback* keepAlive,
                           std::uint32_t* newHandle) = 0;
  virtual XpResult MoveObject(std::uint32_t handle, std::uint32_t targetFolder, IZofKeepAliveCallback* keepAlive) = 0;
};

// The content library's commands; tests replace them (null restores these).
IZovObjectOperations& ZovGetObjectOperations();
void ZovSetObjectOperationsForTesting(IZovObjectOperations* operations);

// Creates, renames or moves a PC object for the console.
class ZovTaskEventOperateObject : public ZovTaskEvent {
 public:
  using ZovTaskEvent::ZovTaskEvent;
  std::uint32_t GetType() override { return 21; }
  XpResult Execute() override;
};

// The storage-size answer: total, free, the FAT flag and two words of all ones.
struct ZovStorageSize {
  std::int64_t total = -1;
  std::int64_t free = -1;
  bool fat = false;
};
// The sizes of the file system that holds an existing folder; -1 each when it is gone.
ZovStorageSize ZovMeasureStorage(const XpString& folder);

// Tells the console how much room the drive of a content folder has.
class ZovTaskEventSendStorageSize : public ZovTaskEvent {
 public:
  ZovTaskEventSendStorageSize(std::uint32_t code, std::uint32_t requestId, std::uint32_t rootHandle)
      : ZovTaskEvent(code, requestId), rootHandle_(rootHandle) {}
  std::uint32_t GetType() override { return 23; }
  XpResult Execute() override;

 private:
  std::uint32_t rootHandle_;
};
