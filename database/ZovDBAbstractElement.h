#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "IZofDBAccessor.h"
#include "IZofDBElement.h"
#include "IZovDBSQLiteConnection.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZofObjectHandleStocker.h"
#include "ZovDBKeptListing.h"

using ZovDBSortCodes = std::vector<std::int32_t>;

// The element of an object, as the element factory builds it.
XpSharedPtr<IZofDBElement> ZovDBAsElement(const XpSharedPtr<IZofDBObject>& object);

// Windows of a long listing that start this deep (2000 by default) read a kept listing rather than
// walk every row before them. Tests set it low to reach the kept listings with small data.
std::int32_t ZovDBDeepWindow();
void ZovDBSetDeepWindowForTesting(std::int32_t first);

// An element that can list a window of its children without listing them all.
class IZovDBRangedListing {
 public:
  virtual ~IZovDBRangedListing() = default;
  // first and count are not negative.
  virtual XpResult EnumerateChildrenRange(const IZofCapabilityInformation& caps, std::int32_t first, std::int32_t count,
                                          ZofDBElementList& children, IZofAborter* aborter,
                                          const ZovDBSortCodes& sortCodes) = 0;
  // False where a window is cut from the whole listing, so a caller may as well keep the listing.
  virtual bool ReadsWindows() const { return true; }
  // Whether EnumerateChildrenRangeFiltered reads windows of the account's listing.
  virtual bool ReadsFilteredWindows() const { return false; }
  // The window of what EnumerateChildrenFiltered lists for the account; XP_E_NOTIMPL where only
  // the whole filtered listing can be cut.
  virtual XpResult EnumerateChildrenRangeFiltered(const XpString& accountId, const IZofCapabilityInformation& caps,
                                                  std::int32_t first, std::int32_t count, ZofDBElementList& children,
                                                  IZofAborter* aborter, const ZovDBSortCodes& sortCodes) {
    (void)accountId, (void)caps, (void)first, (void)count, (void)children, (void)aborter, (void)sortCodes;
    return XP_E_NOTIMPL;
  }
};

// The ids of a listing kept for the windows that follow, in its order.
struct ZovDBKeptIds {
  std::vector<std::int64_t> ids;
  bool repeats = false;  // some id is listed more than once
};

// The ids column 0 of query's rows lists, kept under the key (the statement with its bound values)
// until the database changes or the kept windows are let go.
std::shared_ptr<const ZovDBKeptIds> ZovDBReadKeptIds(IZovDBSQLiteConnection& connection, const std::string& key,
                                                     const std::function<ZovDBRowCursor()>& query);

// Lets go of the listed ids kept for the windows that follow (a later window reads them again).
// On the database's thread.
void ZovDBReleaseKeptWindows();
// The ids such listings keep now.
std::size_t ZovDBKeptWindowIds();

// Base of the elements and views whose children come from one SQL query: the public operations run
// the hooks below and turn their rows into child elements. Bound to the database thread; keeps the
// connection and the handle table by reference.
class ZovDBAbstractElement : public IZofDBElement,
                             public IZovDBParentHandleSetter,
                             public IZovDBThumbnailExtractor,
                             public IZovDBRangedListing {
 public:
  // The handle is issued by the handle table for the id.
  ZovDBAbstractElement(std::int64_t objectId, const XpString& title, IZovDBSQLiteConnection& connection,
                       ZofObjectHandleStocker& handles);
  // A handle the caller already holds.
  ZovDBAbstractElement(IZovDBSQLiteConnection& connection, const XpString& title, std::int64_t objectId,
                       std::uint32_t handle, ZofObjectHandleStocker& handles);

  std::uint32_t GetHandle() override { return handle_; }
  XpResult GetTitle(XpString& title) override;
  bool HasFileSystemInfo() override { return false; }
  IZofDBFileSystemInfo* GetFileSystemInfo() override;
  bool HasParent() override { return parent_.HasValue(); }
  std::uint32_t GetParentHandle() override;
  XpResult CountChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps, std::int32_t* count,
                                 IZofAborter* aborter) override;
  XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) override;
  XpResult EnumerateChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps,
                                     ZofDBElementList& children, IZofAborter* aborter,
                                     const ZovDBSortCodes& sortCodes) override;
  XpResult EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children, IZofAborter* aborter,
                             const ZovDBSortCodes& sortCodes) override;
  bool HasMetadataInfo() override { return false; }
  ZofMetadataInfo* GetMetadataInfo() override;
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results, IZofAborter* aborter,
                  std::uint32_t flags) override;

  // Children first .. first + count - 1 of what EnumerateChildren lists. A view whose listing is
  // its rows reads only the rows of the window (and builds only their elements), so a page of a
  // long listing costs what the page costs; the others list everything and cut.
  XpResult EnumerateChildrenRange(const IZofCapabilityInformation& caps, std::int32_t first, std::int32_t count,
                                  ZofDBElementList& children, IZofAborter* aborter,
                                  const ZovDBSortCodes& sortCodes) override;
  // True where EnumerateChildren lists the rows of QueryChildren followed only by what
  // OnChildrenEnumerated appends.
  virtual bool ListingIsRows() const { return false; }
  bool ReadsWindows() const override { return ListingIsRows(); }
  // True where EnumerateChildrenFiltered lists only the rows of QueryChildrenFiltered, one object a
  // row with its id in column 0, and KeptListingKey names the listing: an account's windows then
  // read its kept ids.
  virtual bool FilteredListingIsRows() const { return false; }
  bool ReadsFilteredWindows() const override { return FilteredListingIsRows(); }
  XpResult EnumerateChildrenRangeFiltered(const XpString& accountId, const IZofCapabilityInformation& caps,
                                          std::int32_t first, std::int32_t count, ZofDBElementList& children,
                                          IZofAborter* aborter, const ZovDBSortCodes& sortCodes) override;

  void SetParentHandle(std::uint32_t handle) override { parent_ = handle; }
  XpResult ExtractThumbnail(const XpString& accountId, const IZofCapabilityInformation& caps,
                            XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) override;

 protected:
  // The account id is dropped unless the class counts per account.
  virtual std::int32_t QueryChildCountFiltered(const XpString& accountId, std::int64_t objectId,
                                               const IZofCapabilityInformation& caps,
                                               IZovDBSQLiteConnection& connection);
  virtual std::int32_t QueryChildCount(std::int64_t objectId, const IZofCapabilityInformation& caps,
                                       IZovDBSQLiteConnection& connection) = 0;
  // The rows of the children; the flag is preset to true and set to false when the rows carry only
  // object ids.
  virtual ZovDBRowCursor QueryChildrenFiltered(const XpString& accountId, std::int64_t objectId,
                                               const IZofCapabilityInformation& caps,
                                               IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                                               const ZovDBSortCodes& sortCodes);
  virtual ZovDBRowCursor QueryChildren(std::int64_t objectId, const IZofCapabilityInformation& caps,
                                       IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                                       const ZovDBSortCodes& sortCodes) = 0;
  virtual void OnChildrenEnumerated(const IZofCapabilityInformation& caps, ZofDBElementList& children);
  // The object whose thumbnail stands for this element; 0x8001 when there is none.
  virtual XpResult QueryThumbnailObjectId(const XpString& accountId, std::int64_t objectId,
                                          const IZofCapabilityInformation& caps, IZovDBSQLiteConnection& connection,
                                          std::int64_t* thumbnailObjectId);
  virtual ZovDBRowCursor QuerySearch(const XpSharedPtr<IZofDBSearchInformation>& search,
                                     IZovDBSQLiteConnection& connection);

  // Appends one child per row, built from the row or from its id, with this element as parent.
  void AppendChildren(ZovDBRowCursor& rows, bool rowsAreElements, ZofDBElementList& children);
  // The listing's text as QueryChildren runs it: while a window is listed, the statement returns
  // only its rows (QueryChildren of a class whose listing is rows ends its text with this).
  std::string Windowed(const std::string& sql);
  // For listings whose statement cannot stop after a window: a non-empty key (the statement with
  // its bound values) makes windows read the ids of the whole listing once and keep them until
  // the database changes; CreateKeptChildren then builds the children of listed ids.
  virtual std::string KeptListingKey(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes);
  using KeptRows = std::vector<std::pair<std::int64_t, std::int32_t>>;
  // The ids a kept listing reads, in its order: column 0 of QueryChildren's rows unless a class
  // has a statement that reads only the ids.
  virtual ZovDBRowCursor QueryListedIds(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes);
  // For a long listing whose statement walks every row before a window, and whose every row is
  // one object placed by that object's own rows: its statements (ZovDBKeptListing::Of). Windows
  // from ZovDBDeepWindow() on then read its kept ids instead, so only the first pages walk and the
  // later ones cost what a page costs, also right after a write, which mends the kept ids.
  virtual bool KeptOrderedListing(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes,
                                  ZovDBKeptListing::Statements* statements);
  using KeptListing = ZovDBKeptIds;
  // The ids of the listing kept under the key, read once until the database changes or the kept
  // windows are let go.
  std::shared_ptr<const KeptListing> ReadKeptListing(const std::string& key, const IZofCapabilityInformation& caps,
                                                     const ZovDBSortCodes& sortCodes);
  // The elements of listed ids, built from the rows `rowsSql` (a statement without WHERE whose
  // first column is the id) returns for them.
  std::vector<XpSharedPtr<IZofDBObject>> CreateChildrenFromRowsOf(const std::string& rowsSql, const KeptRows& listed);
  // The elements of listed ids, each the occurrence-th row (from 0) of its id in the listing, in
  // the order given; by id by default.
  virtual std::vector<XpSharedPtr<IZofDBObject>> CreateKeptChildren(const KeptRows& listed);

  IZovDBSQLiteConnection& connection_;
  std::int64_t objectId_;
  std::uint32_t handle_;
  Nullable<std::uint32_t> parent_;
  XpString title_;
  ZofObjectHandleStocker& handles_;

 private:
  XpResult ListRowsInRange(const IZofCapabilityInformation& caps, std::int32_t first, std::int32_t count,
                           ZofDBElementList& children, IZofAborter* aborter, const ZovDBSortCodes& sortCodes);
  XpResult ListKeptInRange(const KeptListing& listing, const IZofCapabilityInformation& caps, std::int32_t first,
                           std::int32_t count, ZofDBElementList& children, IZofAborter* aborter);
  XpResult ListOrderedInRange(const ZovDBKeptListing::Statements& statements, const IZofCapabilityInformation& caps,
                              std::int32_t first, std::int32_t count, ZofDBElementList& children, IZofAborter* aborter,
                              const ZovDBSortCodes& sortCodes);
  // Appends the elements of the listed ids, with this element as parent.
  void AppendKeptChildren(const KeptRows& listed, ZofDBElementList& children);
  // Appends what follows the rows (OnChildrenEnumerated's) where it falls in the window; position
  // is the number of rows.
  void AppendAfterRows(const IZofCapabilityInformation& caps, std::int64_t position, std::int32_t first,
                       std::int32_t count, ZofDBElementList& children);
  struct Window {
    std::int32_t first = 0;
    std::int32_t count = 0;
    bool active = false;
    bool applied = false;
  } window_;
};

// Base of the roots, plain files and music groups: classes that write their own counting, listing
// and search, and keep the fields they need themselves.
class ZovDBElementDefault : public IZofDBElement {
 public:
  bool HasFileSystemInfo() override { return false; }
  IZofDBFileSystemInfo* GetFileSystemInfo() override;
  // Top-level views have a parent fixed by their class.
  bool HasParent() override { return true; }
  XpResult CountChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps, std::int32_t* count,
                                 IZofAborter* aborter) override;
  XpResult EnumerateChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps,
                                     ZofDBElementList& children, IZofAborter* aborter,
                                     const ZovDBSortCodes& sortCodes) override;
  bool HasMetadataInfo() override { return false; }
  ZofMetadataInfo* GetMetadataInfo() override;
};

// A second-family element with a search statement of its own.
class ZovDBAbstractElementSearch : public ZovDBElementDefault {
 public:
  // Throws std::bad_exception unless the class has a statement.
  virtual ZovDBRowCursor BuildSearchStatement(const XpSharedPtr<IZofDBSearchInformation>& search,
                                              IZovDBSQLiteConnection& connection);
};

// Runs an element operation: SQLite's exception gives DbSqlError, any other standard exception DbCreateSchemaFailed.
template <typename Body>
XpResult ZovDBElementGuarded(Body&& body) {
  try {
    return body();
  } catch (const SQLiteDB::SQLiteException&) {
    return DbSqlError;
  } catch (const std::exception&) {
    return DbCreateSchemaFailed;
  }
}

// A page of any element's children: the element's own ranged listing where it has one, else its
// whole listing cut to the window. A window past the end is empty; a negative one is refused.
XpResult ZovDBEnumerateChildrenRange(IZofDBElement& element, const IZofCapabilityInformation& caps, std::int32_t first,
                                     std::int32_t count, ZofDBElementList& children, IZofAborter* aborter,
                                     const ZovDBSortCodes& sortCodes);

// The whole listing cut to the window.
XpResult ZovDBCutListing(IZofDBElement& element, const IZofCapabilityInformation& caps, std::int32_t first,
                         std::int32_t count, ZofDBElementList& children, IZofAborter* aborter,
                         const ZovDBSortCodes& sortCodes);

// The aborter, when given, asks to stop.
inline bool ZovDBAborted(IZofAborter* aborter) { return aborter && aborter->IsAborted(); }
