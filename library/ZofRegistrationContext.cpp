/*
 * Builds registration contexts from plain file-system values, without reading any metadata from
 * the file. One path makes a bare context whose metadata getter throws; the other fills a context
 * and a record that the caller already owns, then hands the base name on so that the title and its
 * keys are set together.
 */
#include "ZofRegistrationContext.h"

#include <stdexcept>

#include "ZofFolderListing.h"
#include "ZovMetadataRetriever.h"

const IZofDBThumbnailInfo& ZofAbstractRegistrationContext::GetThumbnailInfo() {
  // Callers must ask HasThumbnailInfo first, as a thumbnail length of 0 ends here in an exception.
  // The returned reference points into this context and lives no longer than it.
  if (!HasThumbnailInfo()) throw std::logic_error("InvalidOperationException");
  return thumbnail;
}

ZofMetadataInfo& ZofRegistrationWithoutMetadataContext::GetMetadataInfo() {
  throw std::logic_error("InvalidOperationException");
}

XpResult ZofCreateRegistrationWithoutMetadataContext(const XpPath& path, ZofRegistrationContextPtr& context) {
  XpDateTime created;
  XpDateTime modified;
  std::uint64_t size = 0;
  const XpResult result = ZofGetFileInfo(path, &created, &modified, &size);
  if (result != XP_S_OK) return result;
  auto* bare = new ZofRegistrationWithoutMetadataContext();
  bare->path = path.GetString();
  bare->size = size;
  bare->dateCreated = created;
  bare->dateLastModified = modified;
  context = ZofRegistrationContextPtr(bare);
  return XP_S_OK;
}

void ZovFillContextFromFileSystem(const XpDateTime& dateCreated, ZovMetadataRetriever& retriever, const XpPath& path,
                                  const XpDateTime& dateLastModified, std::int64_t size, bool blankKey,
                                  ZofAbstractRegistrationContext& context, ZofMetadataInfo& record) {
  context.path = path.GetString();
  if (dateCreated.IsValid()) context.dateCreated = dateCreated;
  if (dateLastModified.IsValid()) context.dateLastModified = dateLastModified;
  // A negative size leaves the old one. The test has to precede the cast, which would turn -1 into
  // 18446744073709551615.
  if (size >= 0) context.size = static_cast<std::uint64_t>(size);
  ZovFillTitleFromFileSystem(retriever, XpPathGetBaseName(path.GetString()), blankKey, record);
}

void ZovFillTitleFromFileSystem(ZovMetadataRetriever& retriever, const XpString& title, bool blankKey,
                                ZofMetadataInfo& record) {
  record.title = title;
  if (blankKey) {
    const unsigned char last = 0xFF;
    record.CopyToFirstBuffer(&last, 1);
    return;
  }
  XpMemoryFile sortKey;
  XpMemoryFile searchKey;
  // The two keys are independent: when one call fails, the other key is still stored.
  const XpResult sortResult = retriever.GetSortKeyFlagged(title, sortKey);
  const XpResult searchResult = retriever.GetSortKey(title, searchKey);
  if (searchResult == XP_S_OK) record.CopyToSecondBuffer(searchKey);
  if (sortResult == XP_S_OK) record.CopyToFirstBuffer(sortKey);
}
