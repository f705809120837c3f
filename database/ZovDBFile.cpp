/*
 * Builds leaf elements for plain files, licenses and closed captions from one source row each. The
 * three Create methods choose the statement and the class, and CreateFrom runs the query and
 * constructs the element. After that the element answers from its own copies of path, size and
 * date and does not go back to the database.
 */
#include "ZovDBFile.h"

#include "IZofDBAccessor.h"
#include "ZovDBObjectNotFoundException.h"
#include "ZovDBStatementRoutines.h"

namespace {

// Columns must stay in the order path, size, date, because CreateFrom reads them by index. Unlike
// the statement in ZovDBFile::Create, this one reads the sources table rather than V_Sources.
const char kSourceOfLicenseOrCaption[] =
    "SELECT path, size, strftime('%Y-%m-%dT%H:%M:%S', dateLastModified) FROM sources WHERE objectID = ?1";

}  // namespace

ZovDBFile::ZovDBFile(std::uint32_t handle, const XpPath& path, std::int64_t size, const XpDateTime& dateLastModified)
    : handle_(handle), path_(path), size_(size), dateLastModified_(dateLastModified) {}

// Element needs the constructor of ZovDBFile, which the derived classes inherit. The template is
// defined in this source file, so only code here can instantiate it implicitly.
template <typename Element>
XpSharedPtr<IZofDBElement> ZovDBFile::CreateFrom(const char* sql, IZovDBSQLiteConnection& connection,
                                                 std::int64_t objectId, ZofObjectHandleStocker& handles) {
  ZovDBRowCursor row = ZovDBRunWithId(connection, sql, objectId);
  // Tested before the handle is requested, so an id without a row never reaches the handle
  // stocker.
  if (row.IsEnd()) throw ZovDBObjectNotFoundException(objectId);
  return XpSharedPtr<IZofDBElement>(new Element(handles.GetHandleForObjectId(objectId),
                                                XpPath(ZovDBReadTextColumn(row, 0), XP_PATH_KIND_FILE),
                                                row.ColumnInt64(1), ZovDBReadDateColumn(row, 2)));
}

XpSharedPtr<IZofDBElement> ZovDBFile::Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                             ZofObjectHandleStocker& handles) {
  return CreateFrom<ZovDBFile>(
      "SELECT path, size, strftime('%Y-%m-%dT%H:%M:%S', dateLastModified) FROM V_Sources WHERE objectID = ?1",
      connection, objectId, handles);
}

XpResult ZovDBFile::GetTitle(XpString& title) {
  // Derived from the stored path, so no title column is queried.
  title = XpPathGetFileName(path_.GetString());
  return XP_S_OK;
}

XpResult ZovDBFile::CountChildren(const IZofCapabilityInformation&, std::int32_t* count, IZofAborter*) {
  *count = 0;
  // Having no children is a success with a count of 0, not an error, and agrees with the empty
  // list from EnumerateChildren.
  return XP_S_OK;
}

XpResult ZovDBFile::EnumerateChildren(const IZofCapabilityInformation&, ZofDBElementList& children, IZofAborter*,
                                      const ZovDBSortCodes&) {
  children.clear();
  return XP_S_OK;
}

XpResult ZovDBFile::Search(const XpSharedPtr<IZofDBSearchInformation>&, ZofDBElementList& results, IZofAborter*,
                           std::uint32_t) {
  // Cleared although the call fails, so that a caller does not find results of an earlier search
  // in the list.
  results.clear();
  return XP_E_NOTIMPL;
}

XpSharedPtr<IZofDBElement> ZovDBLicense::Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                                ZofObjectHandleStocker& handles) {
  // Naming the derived class as Element is what gives the object its own type code and its
  // GetTitle.
  return CreateFrom<ZovDBLicense>(kSourceOfLicenseOrCaption, connection, objectId, handles);
}

// The caller's string is left untouched; the result code alone says that there is no title.
XpResult ZovDBLicense::GetTitle(XpString&) { return DbContentWithoutTitle; }

XpSharedPtr<IZofDBElement> ZovDBClosedCaption::Create(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                                      ZofObjectHandleStocker& handles) {
  return CreateFrom<ZovDBClosedCaption>(kSourceOfLicenseOrCaption, connection, objectId, handles);
}

XpResult ZovDBClosedCaption::GetTitle(XpString&) { return DbContentWithoutTitle; }
