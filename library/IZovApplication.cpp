/*
 * Keeps one process-wide pointer to the application object, through which commands reach the
 * browser core and the command executor. Without an application, the core lookup gives null and a
 * command is answered with an error instead of being run. The rest supplies a browser core's
 * defaults: a page cut from the full listing, file operations forwarded to shared functions, and
 * size rounding.
 */
#include "IZovApplication.h"

#include <algorithm>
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

void ZovCutPage(const ZofDBElementList& all, std::uint32_t first, std::uint32_t count, ZofDBElementList& page) {
  // Clamping the start first and then the count against what is left keeps the sum from
  // overflowing. With 10 entries, first 8 and count 5 give positions 8 up to 10, and first 20
  // gives an empty page.
  const std::size_t begin = std::min<std::size_t>(all.size(), first);
  const std::size_t end = begin + std::min<std::size_t>(all.size() - begin, count);
  page.assign(all.begin() + static_cast<std::ptrdiff_t>(begin), all.begin() + static_cast<std::ptrdiff_t>(end));
}

XpResult IZovBrowserCore::EnumElementsRange(ZofDBElementList& page, std::int32_t* total, std::uint32_t parent,
                                            bool flag, std::uint32_t first, std::uint32_t count, IZofAborter* aborter,
                                            const std::vector<std::int32_t>& sortCodes) {
  ZofDBElementList all;
  const XpResult result = EnumElements(all, parent, flag, aborter, sortCodes);
  // On failure the page and the total are not written here.
  if (result != XP_S_OK) return result;
  ZovCutPage(all, first, count, page);
  *total = static_cast<std::int32_t>(all.size());
  return XP_S_OK;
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
  // With 32768-byte clusters, 40000 leaves 7232, so 25536 is added to give 65536.
  const std::int64_t remainder = size % cluster;
  if (remainder == 0) return size;
  // A sum that would overflow is held at the largest value, which need not be a multiple.
  if (size > INT64_MAX - (cluster - remainder)) return INT64_MAX;
  return size + (cluster - remainder);
}
