#pragma once

#include "ZovDBAbstractElement.h"

// The results of a console search (handles 256 and 258): a view on the element searched in, whose
// search it forwards. The browser core lists the results through Search and counts that list, so
// the view's own count and listing are not in use.
class ZovDBSearchResultView : public ZovDBAbstractElement, public IZovDBEnumerationCanceller {
 public:
  // Keeps a share of the searched element, so the view stays valid after the search slot moves on.
  ZovDBSearchResultView(IZovDBSQLiteConnection& connection, const XpSharedPtr<IZofDBSearchInformation>& search,
                        ZofObjectHandleStocker& handles);
  // Builds the view and registers it under its handle.
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection,
                                           const XpSharedPtr<IZofDBSearchInformation>& search,
                                           ZofObjectHandleStocker& handles);
  // The view's type for a searched element's type.
  static std::uint32_t ObjectTypeFor(std::uint32_t searchedType);

  std::uint32_t GetObjectType() override { return objectType_; }
  bool HasParent() override { return true; }
  std::uint32_t GetParentHandle() override { return searched_->GetHandle(); }
  // 0x8008: the count comes from the search's list.
  XpResult CountChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps, std::int32_t* count,
                                 IZofAborter* aborter) override;
  XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) override;
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results, IZofAborter* aborter,
                  std::uint32_t flags) override;

 protected:
  std::int32_t QueryChildCount(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection) override;
  // No children: an empty, finished cursor.
  ZovDBRowCursor QueryChildren(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                               const ZovDBSortCodes& sortCodes) override;
  XpResult QueryThumbnailObjectId(const XpString& accountId, std::int64_t objectId,
                                  const IZofCapabilityInformation& caps, IZovDBSQLiteConnection& connection,
                                  std::int64_t* thumbnailObjectId) override;

 private:
  XpSharedPtr<IZofDBElement> searched_;
  std::uint32_t objectType_;
};
