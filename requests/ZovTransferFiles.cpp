/*
 * Tests whether a PC path can be reached, and opens files for range reads through the process-wide
 * file cache. Acquire takes the cache entry first, since the slot is obtained from that entry.
 */
#include "ZovTransferFiles.h"

#include "XpFileUtil.h"
#include "ZovTransferFolders.h"

bool ZovIsPathAvailable(const XpString& path) { return ZovIsVolumeAvailable(path) && XpPathExists(path); }

XpResult ZovRangeFile::Acquire(const XpString& path, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return XP_E_EOF;
  ZovCachedFileBundle& cache = ZovCachedFileBundle::Global();
  entry_ = cache.Acquire(path);
  if (!entry_) return XP_E_FAIL;
  const XpResult result = cache.AcquireSlot(entry_->GetEntry(), file_, static_cast<std::int64_t>(offset));
  if (result != XP_S_OK) return result;
  const std::int64_t size = file_.GetSize();
  // An offset equal to the size passes: with 100 bytes, 100 is accepted and 101 is not.
  if (size >= 0 && offset > static_cast<std::uint64_t>(size)) return XP_E_EOF;
  return XP_S_OK;
}
