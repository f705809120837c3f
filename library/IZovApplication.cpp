#include "IZovApplication.h"

#include <atomic>
#include <cstdint>

#include "ZovCommandExecutor.h"
#include "ZovFileOperations.h"

namespace {

std::atomic<IZovApplication*> currentApplication{nullptr};

}  // namespace

void ZovSetApplication(IZovApplication* application) { currentApplication.store(application); }

IZovApplication* ZovGetApplication() { return currentApplication.load(); }

IZovBrowserCore* ZovGetBrowserCore() {
  IZovApplication* application = ZovGetApplication();
  return application ? &application->GetBrowserCore() : nullptr;
}

XpResult ZovExecuteAndWait(IZofKeepAliveCallback* keepAlive, const ZovCommandPtr& command) {
  IZovApplication* application = ZovGetApplication();
  if (!application) return ZOV_E_EXECUTOR_NOT_RUNNING;
  return application->GetCommandExecutor().ExecuteAndWait(keepAlive, command);
}

XpResult IZovBrowserCore::AddDirectory(std::uint32_t parent, const XpString& name, const XpDateTime& dateCreated,
                                       std::uint32_t* handle) {
  return ZovAddDirectoryUnder(*this, parent, name, dateCreated, handle);
}

XpResult IZovBrowserCore::AddFile(std::uint32_t parent, const XpString& name, std::uint32_t* handle) {
  return ZovAddFileUnder(*this, parent, name, handle);
}

XpResult IZovBrowserCore::DeleteObject(std::uint32_t handle) { return ZovDeleteObjectOfCore(*this, handle); }

std::int64_t IZovBrowserCore::RoundUpToClusterSize(std::int64_t size) {
  const std::int64_t cluster = GetClusterSize();
  if (cluster <= 0 || size <= 0) return size;
  const std::int64_t remainder = size % cluster;
  if (remainder == 0) return size;
  if (size > INT64_MAX - (cluster - remainder)) return INT64_MAX;
  return size + (cluster - remainder);
}
