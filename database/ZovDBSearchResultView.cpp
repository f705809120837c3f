/*
 * Presents the outcome of a search as a virtual element that sits below the element searched in.
 * Construction takes that element from the search information and derives the view's own type from
 * the element's type. Listing goes through Search, which hands the caller's request to the
 * searched element, while the counting and thumbnail calls answer with a state error.
 */
#include "ZovDBSearchResultView.h"

#include <stdexcept>

#include "ZovDBElementFactory.h"
#include "ZovDBVirtualViewId.h"

namespace {

XpSharedPtr<IZofDBElement> SearchedElement(const XpSharedPtr<IZofDBSearchInformation>& search) {
  // The constructor reads the element's type right after this call, so a missing search or element
  // has to be refused here. The exception also ends Create before anything is registered.
  if (!search || !search->GetRequestingElement()) throw std::invalid_argument("InvalidArgumentException");
  return search->GetRequestingElement();
}

}  // namespace

ZovDBSearchResultView::ZovDBSearchResultView(IZovDBSQLiteConnection& connection,
                                             const XpSharedPtr<IZofDBSearchInformation>& search,
                                             ZofObjectHandleStocker& handles)
    : ZovDBAbstractElement(ZovDBVirtualViewIdOfName(u"SearchResultView"), u"Search Results", connection, handles),
      searched_(SearchedElement(search)),
      objectType_(ObjectTypeFor(searched_->GetObjectType())) {}

XpSharedPtr<IZofDBElement> ZovDBSearchResultView::Create(IZovDBSQLiteConnection& connection,
                                                         const XpSharedPtr<IZofDBSearchInformation>& search,
                                                         ZofObjectHandleStocker& handles) {
  return ZovDBRegisterVirtualElement(new ZovDBSearchResultView(connection, search, handles));
}

std::uint32_t ZovDBSearchResultView::ObjectTypeFor(std::uint32_t searchedType) {
  // Tested as a bit, ahead of the exact values: 0x40000404 carries it too, so a type that came
  // from this line maps to itself.
  if (searchedType & 0x400) return 0x40000404;
  switch (searchedType) {
    case 0x40000116: return 0x4000011B;  // artists view
    case 0x40000118: return 0x4000011D;  // genres view
    case 0x40000114: return 0x4000011E;  // playlists view
    case 0x40000105:                     // an artist
    case 0x4000010B:                     // a genre
    case 0x4000010C:                     // the unknown genre
    case 0x40000115:                     // albums view
      return 0x4000011C;
    // Types without a case land here, the result types above included: 0x4000011B gives
    // 0x4000011A.
    default: return 0x4000011A;
  }
}

XpResult ZovDBSearchResultView::CountChildrenFiltered(const XpString&, const IZofCapabilityInformation&, std::int32_t*,
                                                      IZofAborter*) {
  // The count is left unwritten, so callers must check the result before reading it.
  return XP_E_WRONGSTATE;
}

XpResult ZovDBSearchResultView::CountChildren(const IZofCapabilityInformation&, std::int32_t*, IZofAborter*) {
  return XP_E_WRONGSTATE;
}

XpResult ZovDBSearchResultView::Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results,
                                       IZofAborter* aborter, std::uint32_t flags) {
  // The words come from the search passed in; the view keeps only the element, not the search it
  // was built from.
  return searched_->Search(search, results, aborter, flags);
}

std::int32_t ZovDBSearchResultView::QueryChildCount(std::int64_t, const IZofCapabilityInformation&,
                                                    IZovDBSQLiteConnection&) {
  return 0;
}

ZovDBRowCursor ZovDBSearchResultView::QueryChildren(std::int64_t, const IZofCapabilityInformation&,
                                                    IZovDBSQLiteConnection&, bool&, const ZovDBSortCodes&) {
  // Agrees with the count of 0 above; rowsAreElements keeps the caller's value.
  return ZovDBRowCursor(SQLiteDB::SQLiteStatementRef());
}

XpResult ZovDBSearchResultView::QueryThumbnailObjectId(const XpString&, std::int64_t, const IZofCapabilityInformation&,
                                                       IZovDBSQLiteConnection&, std::int64_t*) {
  return XP_E_WRONGSTATE;
}
