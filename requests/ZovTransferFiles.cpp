#include "ZovTransferFiles.h"

#include "XpFileUtil.h"

bool ZovIsPathAvailable(const XpString& path) { return XpIsVolumeReachable(path) && XpPathExists(path); }

ZovRangeFile::~ZovRangeFile() {
  if (file_) file_->Close();
}

XpResult ZovRangeFile::Acquire(const XpString& path, std::uint64_t offset) {
  auto file = std::make_unique<XpFile>();
  XpResult result = file->OpenPath(path, XP_FILE_READ, XP_FILE_SHARE_READ);
  if (result != XP_S_OK) return result;
  const std::int64_t size = file->GetSize();
  if (size >= 0 && offset > static_cast<std::uint64_t>(size)) return XP_E_EOF;
  result = file->Seek(static_cast<std::int64_t>(offset), XP_SEEK_BEGIN);
  if (result != XP_S_OK) return result;
  file_ = std::move(file);
  return XP_S_OK;
}
