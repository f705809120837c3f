/*
 * Runs the query hooks a subclass supplies and turns their rows into child elements, for whole
 * listings, counts, searches and windows of a listing. A whole listing is the rows followed by
 * what OnChildrenEnumerated appends, and the window routes reproduce that order by position. A
 * window is cut from the whole listing, read from ids kept under a key, read from an ordered kept
 * listing when it starts deep, or fetched by the statement itself with LIMIT and OFFSET. Kept ids
 * sit in one cache shared by the elements, while window_ belongs to the element and is set only
 * while its statement is being built.
 */
#include "ZovDBAbstractElement.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <stdexcept>
#include <vector>

#include "ZovDBAnswerCache.h"
#include "ZovDBElementFactory.h"
#include "ZovDBObjectNotFoundException.h"
#include "ZovDBStatementRoutines.h"

namespace {

// Compared with the first index of a window, not with its size. Atomic, so a change from another
// thread is seen whole.
std::atomic<std::int32_t> deepWindow{2000};

// The ids of the listings whose statements cannot stop after a window, by statement.
ZovDBAnswerCache<std::shared_ptr<const ZovDBKeptIds>>& KeptWindows() {
  // Built on first use, so the order in which static objects are initialised does not matter.
  // Elements share this cache, so a key must hold whatever changes the listing, such as bound
  // values and the account.
  static ZovDBAnswerCache<std::shared_ptr<const ZovDBKeptIds>> listings;
  return listings;
}

}  // namespace

std::int32_t ZovDBDeepWindow() { return deepWindow.load(); }

void ZovDBSetDeepWindowForTesting(std::int32_t first) { deepWindow.store(first); }

void ZovDBReleaseKeptWindows() { KeptWindows().Clear(); }

std::size_t ZovDBKeptWindowIds() {
  std::size_t ids = 0;
  // An entry that holds a null pointer counts as no ids.
  KeptWindows().ForEachKept([&](const auto& listing) { ids += listing ? listing->ids.size() : 0; });
  return ids;
}

// Throws rather than returning null when the object is not an element; inside ZovDBElementGuarded
// that becomes DbCreateSchemaFailed.
XpSharedPtr<IZofDBElement> ZovDBAsElement(const XpSharedPtr<IZofDBObject>& object) {
  auto element = XpSharedPtr<IZofDBElement>::DynamicCast(object);
  if (!element) throw std::logic_error("InvalidOperationException");
  return element;
}

// Asks the parameter for the handle, because the member handles_ is not bound until the
// constructor delegated to runs. The two constructors are told apart by their argument order and
// by the handle argument.
ZovDBAbstractElement::ZovDBAbstractElement(std::int64_t objectId, const XpString& title,
                                           IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles)
    : ZovDBAbstractElement(connection, title, objectId, handles.GetHandleForObjectId(objectId), handles) {}

ZovDBAbstractElement::ZovDBAbstractElement(IZovDBSQLiteConnection& connection, const XpString& title,
                                           std::int64_t objectId, std::uint32_t handle, ZofObjectHandleStocker& handles)
    : connection_(connection), objectId_(objectId), handle_(handle), title_(title), handles_(handles) {}

XpResult ZovDBAbstractElement::GetTitle(XpString& title) {
  title = title_;
  return XP_S_OK;
}

// HasFileSystemInfo answers false here, so a caller must ask it first; a class that answers true
// has to override both.
IZofDBFileSystemInfo* ZovDBAbstractElement::GetFileSystemInfo() { throw std::logic_error("InvalidOperationException"); }

// parent_ has no value until SetParentHandle has run, so ask HasParent first.
std::uint32_t ZovDBAbstractElement::GetParentHandle() { return parent_.Value(); }

ZofMetadataInfo* ZovDBAbstractElement::GetMetadataInfo() { throw std::logic_error("InvalidOperationException"); }

XpResult ZovDBAbstractElement::CountChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps,
                                                     std::int32_t* count, IZofAborter*) {
  // The count is assigned only after the hook returns, so a hook that throws leaves the caller's
  // value as it was.
  return ZovDBElementGuarded([&] {
    *count = QueryChildCountFiltered(accountId, objectId_, caps, connection_);
    return XP_S_OK;
  });
}

XpResult ZovDBAbstractElement::CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter*) {
  return ZovDBElementGuarded([&] {
    *count = QueryChildCount(objectId_, caps, connection_);
    return XP_S_OK;
  });
}

// Expects the cursor to stand on the first unread row, and leaves it at the end. When the rows are
// not elements, column 0 must hold the object id. Children appended before a row that throws stay
// in the list.
void ZovDBAbstractElement::AppendChildren(ZovDBRowCursor& rows, bool rowsAreElements, ZofDBElementList& children) {
  for (; !rows.IsEnd(); rows.Step()) {
    const std::uint32_t parent = GetHandle();
    XpSharedPtr<IZofDBObject> child =
        rowsAreElements ? ZovDBCreateElementFromRowWithParent(handles_, rows, connection_, parent)
                        : ZovDBCreateElementWithParent(connection_, rows.ColumnInt64(0), handles_, parent);
    children.push_back(ZovDBAsElement(child));
  }
}

XpResult ZovDBAbstractElement::EnumerateChildrenFiltered(const XpString& accountId,
                                                         const IZofCapabilityInformation& caps,
                                                         ZofDBElementList& children, IZofAborter*,
                                                         const ZovDBSortCodes& sortCodes) {
  return ZovDBElementGuarded([&] {
    bool rowsAreElements = true;
    ZovDBRowCursor rows = QueryChildrenFiltered(accountId, objectId_, caps, connection_, rowsAreElements, sortCodes);
    AppendChildren(rows, rowsAreElements, children);
    // Must follow the rows: AppendAfterRows places these extra elements at the positions after the
    // last row, so another order here would make windows disagree with the whole listing.
    OnChildrenEnumerated(caps, children);
    return XP_S_OK;
  });
}

XpResult ZovDBAbstractElement::EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children,
                                                 IZofAborter*, const ZovDBSortCodes& sortCodes) {
  return ZovDBElementGuarded([&] {
    bool rowsAreElements = true;
    ZovDBRowCursor rows = QueryChildren(objectId_, caps, connection_, rowsAreElements, sortCodes);
    AppendChildren(rows, rowsAreElements, children);
    // The hook gets the list with the rows already in it, but an empty list when a window is read,
    // so what it appends should not depend on the list's contents.
    OnChildrenEnumerated(caps, children);
    return XP_S_OK;
  });
}

// Chooses the route of a window, from the most general to the cheapest that the class supports. A
// negative argument is refused before any conversion to an unsigned size, where it would turn into
// a huge number.
XpResult ZovDBAbstractElement::EnumerateChildrenRange(const IZofCapabilityInformation& caps, std::int32_t first,
                                                      std::int32_t count, ZofDBElementList& children,
                                                      IZofAborter* aborter, const ZovDBSortCodes& sortCodes) {
  if (first < 0 || count < 0) return XP_E_INVALIDARG;
  // Cutting needs no hook beyond EnumerateChildren, which gets the aborter and gives its own
  // result code.
  if (!ListingIsRows()) return ZovDBCutListing(*this, caps, first, count, children, aborter, sortCodes);
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  if (count == 0) return XP_S_OK;
  return ZovDBElementGuarded([&] {
    const std::string kept = KeptListingKey(caps, sortCodes);
    // A non-empty key takes this route at whatever depth the window starts, since such a statement
    // costs the whole listing even for the first page.
    if (!kept.empty())
      return ListKeptInRange(*ReadKeptListing(kept, caps, sortCodes), caps, first, count, children, aborter);
    ZovDBKeptListing::Statements ordered;
    // With the threshold at 2000, a window from 1999 still runs the statement, and one from 2000
    // tries the kept order. The statements are used only if the hook returns true.
    if (first >= ZovDBDeepWindow() && KeptOrderedListing(caps, sortCodes, &ordered)) {
      return ListOrderedInRange(ordered, caps, first, count, children, aborter, sortCodes);
    }
    return ListRowsInRange(caps, first, count, children, aborter, sortCodes);
  });
}

// For first 40 and count 20 this appends " LIMIT 20 OFFSET 40", so nothing may follow in the
// statement's text. Setting applied tells ListRowsInRange that the rows before the window are
// already skipped; a class that calls this must therefore run the returned text.
std::string ZovDBAbstractElement::Windowed(const std::string& sql) {
  if (!window_.active) return sql;
  window_.applied = true;
  return sql + " LIMIT " + std::to_string(window_.count) + " OFFSET " + std::to_string(window_.first);
}

XpResult ZovDBAbstractElement::ListRowsInRange(const IZofCapabilityInformation& caps, std::int32_t first,
                                               std::int32_t count, ZofDBElementList& children, IZofAborter* aborter,
                                               const ZovDBSortCodes& sortCodes) {
  bool rowsAreElements = true;
  // Passed through a member because QueryChildren has no window parameters; Windowed picks it up
  // during the call below.
  window_ = Window{first, count, true, false};
  ZovDBRowCursor rows = [&] {
    try {
      return QueryChildren(objectId_, caps, connection_, rowsAreElements, sortCodes);
    } catch (...) {
      // Without this reset, a failed query would leave the window active and the next whole
      // listing of this element would be cut.
      window_ = Window{};
      throw;
    }
  }();
  const bool applied = window_.applied;
  // Cleared as soon as the statement exists, so that the recount further down runs over all rows.
  window_ = Window{};
  // Where the statement did not skip, skip here.
  std::int64_t position = applied ? first : 0;
  // Stops early on a short listing: with first 5 and 3 rows, position ends at 3, the number of
  // rows.
  for (; position < first && !rows.IsEnd(); rows.Step()) ++position;
  std::int32_t taken = 0;
  const std::uint32_t parent = GetHandle();
  // position is the index in the whole listing. With 12 rows, first 10 and count 5, two children
  // are taken and position ends at 12, where the elements after the rows begin.
  for (; taken < count && !rows.IsEnd(); ++taken, ++position, rows.Step()) {
    // Children already appended stay in the caller's list on an abort.
    if (ZovDBAborted(aborter)) return XP_E_ABORT;
    XpSharedPtr<IZofDBObject> child =
        rowsAreElements ? ZovDBCreateElementFromRowWithParent(handles_, rows, connection_, parent)
                        : ZovDBCreateElementWithParent(connection_, rows.ColumnInt64(0), handles_, parent);
    children.push_back(ZovDBAsElement(child));
  }
  // A full window has no room for what follows the rows, so the hook is not run.
  if (taken == count) return XP_S_OK;
  // An empty result does not tell how many rows there are. With 30 rows and first 100, position
  // would stay at 100 and an element that belongs at index 30 would wrongly fall in the window.
  // With first 0, no rows means position 0 is already right.
  if (applied && taken == 0 && first > 0) {
    // The window starts at or past the last row: count the rows to place what follows them.
    position = 0;
    for (ZovDBRowCursor all = QueryChildren(objectId_, caps, connection_, rowsAreElements, sortCodes); !all.IsEnd();
         all.Step()) {
      ++position;
    }
  }
  AppendAfterRows(caps, position, first, count, children);
  return XP_S_OK;
}

void ZovDBAbstractElement::AppendAfterRows(const IZofCapabilityInformation& caps, std::int64_t position,
                                           std::int32_t first, std::int32_t count, ZofDBElementList& children) {
  ZofDBElementList after;
  // Collected in a list of its own, so the first element has the index position and the others
  // follow it.
  OnChildrenEnumerated(caps, after);
  for (const auto& element : after) {
    // Added in 64 bits, since first + count can exceed the 32-bit range. With position 12, first
    // 10 and count 5, the window is 10 to 14, so elements at 12, 13 and 14 are taken and one at 15
    // is not.
    if (position >= first && position < static_cast<std::int64_t>(first) + count) children.push_back(element);
    ++position;
  }
}

std::shared_ptr<const ZovDBAbstractElement::KeptListing> ZovDBAbstractElement::ReadKeptListing(
    const std::string& key, const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes) {
  // The query is handed over as a function for the cache to run when it has to fill the entry. The
  // key must come from the same caps and sort codes, or the entry would hold another listing's
  // ids.
  return ZovDBReadKeptIds(connection_, key, [&] { return QueryListedIds(caps, sortCodes); });
}

std::shared_ptr<const ZovDBKeptIds> ZovDBReadKeptIds(IZovDBSQLiteConnection& connection, const std::string& key,
                                                     const std::function<ZovDBRowCursor()>& query) {
  // The result is shared and const: a caller that holds it can finish its window even after the
  // cache has let it go.
  return KeptWindows().Get(connection, key, [&] {
    auto read = std::make_shared<ZovDBKeptIds>();
    for (ZovDBRowCursor rows = query(); !rows.IsEnd(); rows.Step()) {
      read->ids.push_back(rows.ColumnInt64(0));
    }
    // The vector may be kept for long, so the spare capacity left by growing is given back.
    read->ids.shrink_to_fit();
    // Sorted as a copy, because ids must keep the listing's order. For 7, 3, 7 the copy is 3, 7,
    // 7, its equal neighbours set repeats, and ids stays 7, 3, 7.
    std::vector<std::int64_t> sorted = read->ids;
    std::sort(sorted.begin(), sorted.end());
    read->repeats = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    return std::shared_ptr<const ZovDBKeptIds>(std::move(read));
  });
}

XpResult ZovDBAbstractElement::EnumerateChildrenRangeFiltered(const XpString& accountId,
                                                              const IZofCapabilityInformation& caps, std::int32_t first,
                                                              std::int32_t count, ZofDBElementList& children,
                                                              IZofAborter* aborter, const ZovDBSortCodes& sortCodes) {
  if (first < 0 || count < 0) return XP_E_INVALIDARG;
  // Tells the caller to list everything for the account and cut it itself.
  if (!FilteredListingIsRows()) return XP_E_NOTIMPL;
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  if (count == 0) return XP_S_OK;
  return ZovDBElementGuarded([&] {
    // The prefix keeps one account's ids apart from another's and from the unfiltered listing.
    // KeptListingKey has to name the listing here, because it is what separates the capabilities
    // and sort orders of one account.
    const std::string key = "for " + accountId.ToUtf8() + ": " + KeptListingKey(caps, sortCodes);
    const auto listing = ZovDBReadKeptIds(connection_, key, [&] {
      // Required by the hook but not read afterwards, since only the ids in column 0 are kept.
      bool rowsAreElements = true;
      return QueryChildrenFiltered(accountId, objectId_, caps, connection_, rowsAreElements, sortCodes);
    });
    return ListKeptInRange(*listing, caps, first, count, children, aborter);
  });
}

XpResult ZovDBAbstractElement::ListKeptInRange(const KeptListing& listing, const IZofCapabilityInformation& caps,
                                               std::int32_t first, std::int32_t count, ZofDBElementList& children,
                                               IZofAborter* aborter) {
  const std::vector<std::int64_t>& ids = listing.ids;
  // Both ends are clamped to the listing. With 10 ids, first 8 and count 5 give 8 to 10; first 100
  // gives 10 to 10, an empty range.
  const std::size_t begin = std::min(ids.size(), static_cast<std::size_t>(first));
  const std::size_t end = std::min(ids.size(), begin + static_cast<std::size_t>(count));
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  KeptRows listed;
  for (std::size_t i = begin; i < end; ++i) {
    // An id listed more than once stands for its later rows there.
    const auto before =
        listing.repeats ? std::count(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids[i]) : 0;
    // In the listing 5, 9, 5 the id at index 2 has one equal id before it, so it is kept as (5,
    // 1), the second row of 5. The scan starts at the front of the listing even for a late window,
    // which is why it is skipped when no id repeats.
    listed.emplace_back(ids[i], static_cast<std::int32_t>(before));
  }
  AppendKeptChildren(listed, children);
  // Only a window that the ids do not fill can reach the elements after them. The size of ids is
  // the number of rows, so no recount is needed.
  if (end - begin < static_cast<std::size_t>(count)) {
    AppendAfterRows(caps, static_cast<std::int64_t>(ids.size()), first, count, children);
  }
  return XP_S_OK;
}

XpResult ZovDBAbstractElement::ListOrderedInRange(const ZovDBKeptListing::Statements& statements,
                                                  const IZofCapabilityInformation& caps, std::int32_t first,
                                                  std::int32_t count, ZofDBElementList& children, IZofAborter* aborter,
                                                  const ZovDBSortCodes& sortCodes) {
  std::size_t total = 0;
  std::vector<std::int64_t> ids;
  // Fills ids with the window's part only, and total with the length of the whole listing.
  if (!ZovDBKeptListing::Window(connection_, statements, static_cast<std::size_t>(first),
                                static_cast<std::size_t>(count), &ids, &total)) {
    // Only the whole statement's own order is the listing's then.
    return ZovDBCutListing(*this, caps, first, count, children, aborter, sortCodes);
  }
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  KeptRows listed;
  // The occurrence is 0 because KeptOrderedListing serves only listings in which each row is an
  // object of its own.
  for (std::int64_t id : ids) listed.emplace_back(id, 0);
  AppendKeptChildren(listed, children);
  if (ids.size() < static_cast<std::size_t>(count)) {
    // Passes total rather than ids.size(), which counts just this window.
    AppendAfterRows(caps, static_cast<std::int64_t>(total), first, count, children);
  }
  return XP_S_OK;
}

void ZovDBAbstractElement::AppendKeptChildren(const KeptRows& listed, ZofDBElementList& children) {
  for (const auto& child : CreateKeptChildren(listed)) {
    // Needed because the default CreateKeptChildren builds elements from the id alone, without a
    // parent. The children are all created before the first is appended, so a failure to create
    // one leaves the caller's list unchanged.
    if (auto* setter = dynamic_cast<IZovDBParentHandleSetter*>(child.Get())) setter->SetParentHandle(GetHandle());
    children.push_back(ZovDBAsElement(child));
  }
}

std::string ZovDBAbstractElement::KeptListingKey(const IZofCapabilityInformation&, const ZovDBSortCodes&) {
  // The empty key turns the kept route off for classes that do not override this.
  return std::string();
}

bool ZovDBAbstractElement::KeptOrderedListing(const IZofCapabilityInformation&, const ZovDBSortCodes&,
                                              ZovDBKeptListing::Statements*) {
  return false;
}

std::vector<XpSharedPtr<IZofDBObject>> ZovDBAbstractElement::CreateChildrenFromRowsOf(const std::string& rowsSql,
                                                                                      const KeptRows& listed) {
  // One statement for the window, not one per child.
  std::vector<XpSharedPtr<IZofDBObject>> children;
  if (listed.empty()) return children;
  std::string ids;
  // Gives a list such as "4,9,4". A repeated id does no harm, as IN only tests membership, and
  // integers need no quoting.
  for (const auto& row : listed) ids += (ids.empty() ? "" : ",") + std::to_string(row.first);
  std::map<std::int64_t, std::vector<XpSharedPtr<IZofDBObject>>> rowsOfId;
  for (ZovDBRowCursor rows = ZovDBExecute(connection_, (rowsSql + " WHERE objectID IN (" + ids + ")").c_str());
       !rows.IsEnd(); rows.Step()) {
    // IN does not return rows in the order of its list, so they are grouped by id first and put in
    // the listed order below. Rows of one id keep the order in which the statement returns them,
    // and the occurrence indexes that order.
    rowsOfId[rows.ColumnInt64(0)].push_back(
        ZovDBCreateElementFromRowWithParent(handles_, rows, connection_, GetHandle()));
  }
  for (const auto& [id, occurrence] : listed) {
    // An id without rows gets an empty vector here, so even occurrence 0 fails the check below.
    const auto& rows = rowsOfId[id];
    // Gone since the listing was read: only a change of the database does that, which drops the ids.
    if (static_cast<std::size_t>(occurrence) >= rows.size()) throw ZovDBObjectNotFoundException(id);
    children.push_back(rows[static_cast<std::size_t>(occurrence)]);
  }
  return children;
}

// Runs with no window active, so QueryChildren returns the whole listing. The flag is dropped
// because only column 0 is read.
ZovDBRowCursor ZovDBAbstractElement::QueryListedIds(const IZofCapabilityInformation& caps,
                                                    const ZovDBSortCodes& sortCodes) {
  bool rowsAreElements = true;
  return QueryChildren(objectId_, caps, connection_, rowsAreElements, sortCodes);
}

std::vector<XpSharedPtr<IZofDBObject>> ZovDBAbstractElement::CreateKeptChildren(const KeptRows& listed) {
  std::vector<XpSharedPtr<IZofDBObject>> children;
  // Looks up one object per id and ignores the occurrence, so a class whose repeated rows differ
  // must override this; CreateChildrenFromRowsOf tells them apart.
  for (const auto& [id, occurrence] : listed) children.push_back(ZovDBCreateElement(connection_, id, handles_));
  return children;
}

// first and count must not be negative; the callers here check that.
XpResult ZovDBCutListing(IZofDBElement& element, const IZofCapabilityInformation& caps, std::int32_t first,
                         std::int32_t count, ZofDBElementList& children, IZofAborter* aborter,
                         const ZovDBSortCodes& sortCodes) {
  // Listed into a separate vector, so indexes are not shifted by what children already holds, and
  // a failed listing adds nothing to it.
  ZofDBElementList all;
  const XpResult listed = element.EnumerateChildren(caps, all, aborter, sortCodes);
  if (listed != XP_S_OK) return listed;
  const std::size_t begin = std::min(all.size(), static_cast<std::size_t>(first));
  const std::size_t end = std::min(all.size(), begin + static_cast<std::size_t>(count));
  children.insert(children.end(), all.begin() + static_cast<std::ptrdiff_t>(begin),
                  all.begin() + static_cast<std::ptrdiff_t>(end));
  return XP_S_OK;
}

XpResult ZovDBEnumerateChildrenRange(IZofDBElement& element, const IZofCapabilityInformation& caps, std::int32_t first,
                                     std::int32_t count, ZofDBElementList& children, IZofAborter* aborter,
                                     const ZovDBSortCodes& sortCodes) {
  if (first < 0 || count < 0) return XP_E_INVALIDARG;
  // Checked at run time because IZofDBElement does not itself offer windows. The arguments were
  // checked above, as the interface requires.
  if (auto* ranged = dynamic_cast<IZovDBRangedListing*>(&element))
    return ranged->EnumerateChildrenRange(caps, first, count, children, aborter, sortCodes);
  return ZovDBCutListing(element, caps, first, count, children, aborter, sortCodes);
}

XpResult ZovDBAbstractElement::Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results,
                                      IZofAborter* aborter, std::uint32_t) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  return ZovDBElementGuarded([&] {
    ZovDBRowCursor rows = QuerySearch(search, connection_);
    // The flag is fixed at true, so QuerySearch must return full element rows, not bare ids.
    // Results get this element as their parent, and OnChildrenEnumerated is not run for them.
    AppendChildren(rows, true, results);
    return XP_S_OK;
  });
}

XpResult ZovDBAbstractElement::ExtractThumbnail(const XpString& accountId, const IZofCapabilityInformation& caps,
                                                XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) {
  return ZovDBElementGuarded([&] {
    std::int64_t thumbnailObjectId = 0;
    const XpResult found = QueryThumbnailObjectId(accountId, objectId_, caps, connection_, &thumbnailObjectId);
    // The hook's code is passed on unchanged, so a class without a thumbnail query answers
    // XP_E_NOTIMPL and nothing is read.
    if (found != XP_S_OK) return found;
    return ZovDBReadThumbnailInfo(connection_, thumbnailObjectId, thumbnail);
  });
}

// A class that filters by account should override this together with QueryChildrenFiltered, or the
// count and the listing will disagree.
std::int32_t ZovDBAbstractElement::QueryChildCountFiltered(const XpString&, std::int64_t objectId,
                                                           const IZofCapabilityInformation& caps,
                                                           IZovDBSQLiteConnection& connection) {
  return QueryChildCount(objectId, caps, connection);
}

ZovDBRowCursor ZovDBAbstractElement::QueryChildrenFiltered(const XpString&, std::int64_t objectId,
                                                           const IZofCapabilityInformation& caps,
                                                           IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                                                           const ZovDBSortCodes& sortCodes) {
  return QueryChildren(objectId, caps, connection, rowsAreElements, sortCodes);
}

// Adds nothing by default, so the listing is then just its rows.
void ZovDBAbstractElement::OnChildrenEnumerated(const IZofCapabilityInformation&, ZofDBElementList&) {}

XpResult ZovDBAbstractElement::QueryThumbnailObjectId(const XpString&, std::int64_t, const IZofCapabilityInformation&,
                                                      IZovDBSQLiteConnection&, std::int64_t*) {
  return XP_E_NOTIMPL;
}

ZovDBRowCursor ZovDBAbstractElement::QuerySearch(const XpSharedPtr<IZofDBSearchInformation>&, IZovDBSQLiteConnection&) {
  // Search runs this inside the guard, so its caller sees DbCreateSchemaFailed instead of an
  // exception.
  throw std::logic_error("NotImplementedException");
}

IZofDBFileSystemInfo* ZovDBElementDefault::GetFileSystemInfo() { throw std::logic_error("InvalidOperationException"); }

// Drops the account and calls the class's own CountChildren; a class with listings per account
// overrides this and EnumerateChildrenFiltered together.
XpResult ZovDBElementDefault::CountChildrenFiltered(const XpString&, const IZofCapabilityInformation& caps,
                                                    std::int32_t* count, IZofAborter* aborter) {
  return CountChildren(caps, count, aborter);
}

XpResult ZovDBElementDefault::EnumerateChildrenFiltered(const XpString&, const IZofCapabilityInformation& caps,
                                                        ZofDBElementList& children, IZofAborter* aborter,
                                                        const ZovDBSortCodes& sortCodes) {
  return EnumerateChildren(caps, children, aborter, sortCodes);
}

ZofMetadataInfo* ZovDBElementDefault::GetMetadataInfo() { throw std::logic_error("InvalidOperationException"); }

ZovDBRowCursor ZovDBAbstractElementSearch::BuildSearchStatement(const XpSharedPtr<IZofDBSearchInformation>&,
                                                                IZovDBSQLiteConnection&) {
  // Derives from std::exception, so a caller running under ZovDBElementGuarded gets
  // DbCreateSchemaFailed.
  throw std::bad_exception();
}
