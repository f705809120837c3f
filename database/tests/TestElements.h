/*
 * Supplies simple database elements that the element factory can build for tests. Each one loads
 * its object row, and its source if there is one, when constructed and answers later queries about
 * itself from those copies; children are looked up in objectRelations on demand. Enumerating goes
 * back through the factory, so RegisterTestElements has to run before children of its types are
 * listed. The connection and the handle stocker are held by reference and must outlive the
 * elements.
 */
#pragma once

#include <stdexcept>

#include "IZofDBAccessor.h"
#include "IZofDBElement.h"
#include "IZovDBSQLiteConnection.h"
#include "ZofObjectHandleStocker.h"
#include "ZovDBElementFactory.h"
#include "ZovDBObjectNotFoundException.h"
#include "ZovDBStatementRoutines.h"

// Small stand-ins for the element classes: they read their row, list their relations' children
// and report their source's size.
template <typename Base>
class TestElementCommon : public Base, public IZovDBParentHandleSetter, public IZofDBFileSystemInfo {
 public:
  // Throws ZovDBObjectNotFoundException when the object has no row. The LEFT JOIN keeps objects
  // that have no source: their path column is null, which leaves hasSource_ false.
  TestElementCommon(IZovDBSQLiteConnection& connection, std::int64_t id, ZofObjectHandleStocker& handles)
      : connection_(connection), handles_(handles), id_(id), handle_(handles.GetHandleForObjectId(id)) {
    auto s = connection.GetCachedStatement(
        "SELECT objectType, title, path, size FROM objects LEFT JOIN sources USING (objectID) WHERE objectID = ?1");
    SQLiteDB::BindInt64(s->Get(), 1, id);
    ZovDBRowCursor row(s);
    if (row.IsEnd()) throw ZovDBObjectNotFoundException(id);
    type_ = static_cast<std::uint32_t>(row.ColumnInt(0));
    title_ = ZovDBReadTextColumn(row, 1);
    hasSource_ = row.ColumnType(2) != SQLITE_NULL;
    path_ = ZovDBReadTextColumn(row, 2);
    size_ = row.ColumnInt64(3);
  }

  std::uint32_t GetHandle() override { return handle_; }
  std::uint32_t GetObjectType() override { return type_; }
  XpResult GetTitle(XpString& title) override {
    title = title_;
    return XP_S_OK;
  }
  bool HasFileSystemInfo() override { return hasSource_; }
  // Returns this element itself, so the pointer is valid only as long as the element. Ask
  // HasFileSystemInfo first, since an object without a source throws.
  IZofDBFileSystemInfo* GetFileSystemInfo() override {
    if (!hasSource_) throw std::logic_error("InvalidOperationException");
    return this;
  }
  bool HasParent() override { return parent_.HasValue(); }
  // Check HasParent first; the value is empty until SetParentHandle is called.
  std::uint32_t GetParentHandle() override { return parent_.Value(); }
  // The filter text is ignored, so this gives the full child count; EnumerateChildrenFiltered
  // ignores its filter likewise.
  XpResult CountChildrenFiltered(const XpString&, const IZofCapabilityInformation& caps, std::int32_t* count,
                                 IZofAborter* aborter) override {
    return CountChildren(caps, count, aborter);
  }
  XpResult CountChildren(const IZofCapabilityInformation&, std::int32_t* count, IZofAborter*) override {
    // count(*) yields one row even without children, so the column is read without an end check.
    auto s = connection_.GetCachedStatement("SELECT count(*) FROM objectRelations WHERE parentObjectID = ?1");
    SQLiteDB::BindInt64(s->Get(), 1, id_);
    *count = ZovDBRowCursor(s).ColumnInt(0);
    return XP_S_OK;
  }
  XpResult EnumerateChildrenFiltered(const XpString&, const IZofCapabilityInformation& caps, ZofDBElementList& children,
                                     IZofAborter* aborter, const std::vector<std::int32_t>& codes) override {
    return EnumerateChildren(caps, children, aborter, codes);
  }
  // Appends to children in rowid order and ignores capabilities, aborter and codes. Database and
  // other standard exceptions become result codes, and children appended before a failure stay in
  // the list.
  XpResult EnumerateChildren(const IZofCapabilityInformation&, ZofDBElementList& children, IZofAborter*,
                             const std::vector<std::int32_t>&) override {
    try {
      auto s = connection_.GetCachedStatement(
          "SELECT childObjectID FROM objectRelations WHERE parentObjectID = ?1 ORDER BY rowid");
      SQLiteDB::BindInt64(s->Get(), 1, id_);
      // The cursor stays open while each child is built. The constructor above uses a different
      // SQL text, so it does not take over this cached statement.
      for (ZovDBRowCursor rows(s); !rows.IsEnd(); rows.Step()) {
        children.push_back(XpSharedPtr<IZofDBElement>::DynamicCast(
            ZovDBCreateElementWithParent(connection_, rows.ColumnInt64(0), handles_, handle_)));
      }
      return XP_S_OK;
    } catch (const SQLiteDB::SQLiteException&) {
      return DbSqlError;
    } catch (const std::exception&) {
      return DbCreateSchemaFailed;
    }
  }
  bool HasMetadataInfo() override { return false; }
  ZofMetadataInfo* GetMetadataInfo() override { throw std::logic_error("InvalidOperationException"); }
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>&, ZofDBElementList&, IZofAborter*,
                  std::uint32_t) override {
    return XP_E_NOTIMPL;
  }
  void SetParentHandle(std::uint32_t handle) override { parent_ = handle; }
  // The path is marked as a file even when the element is a folder.
  XpPath GetPath() const override { return XpPath(path_, XP_PATH_KIND_FILE); }
  std::int64_t GetSize() const override { return size_; }
  XpDateTime GetDateCreated() const override { return XpDateTime(); }
  XpDateTime GetDateLastModified() const override { return XpDateTime(); }

 protected:
  IZovDBSQLiteConnection& connection_;
  ZofObjectHandleStocker& handles_;
  std::int64_t id_;
  std::uint32_t handle_;
  std::uint32_t type_ = 0;
  XpString title_;
  bool hasSource_ = false;
  XpString path_;
  std::int64_t size_ = 0;
  Nullable<std::uint32_t> parent_;
};

class TestFolder : public TestElementCommon<IZofDBElement> {
 public:
  using TestElementCommon::TestElementCommon;
};

// Content elements report no license and no closed caption, so the two handle getters throw;
// callers ask the Has methods first.
class TestContent : public TestElementCommon<IZofDBContent> {
 public:
  using TestElementCommon::TestElementCommon;
  bool HasLicense() override { return false; }
  std::uint32_t GetLicenseHandle() override { throw std::logic_error("InvalidOperationException"); }
  bool HasClosedCaption() override { return false; }
  std::uint32_t GetClosedCaptionHandle() override { throw std::logic_error("InvalidOperationException"); }
};

// A view that a collection must not descend into.
class TestAllItemsView : public TestFolder, public IZovDBEnumerationCanceller {
 public:
  using TestFolder::TestFolder;
};

// Maps container types to TestFolder, and media and plain files to TestContent. TestAllItemsView
// is not registered here, so a test that wants the factory to build it has to register it for a
// type itself.
inline void RegisterTestElements() {
  auto folder = [](IZovDBSQLiteConnection& c, std::int64_t id, ZofObjectHandleStocker& h) {
    return XpSharedPtr<IZofDBObject>(new TestFolder(c, id, h));
  };
  auto content = [](IZovDBSQLiteConnection& c, std::int64_t id, ZofObjectHandleStocker& h) {
    return XpSharedPtr<IZofDBObject>(new TestContent(c, id, h));
  };
  for (std::uint32_t type : {ZovDBTypeFolder, ZovDBTypeAlbum, ZovDBTypeArtist, ZovDBTypeGenre}) {
    ZovDBRegisterElementClass(type, folder);
  }
  for (std::uint32_t type : {ZovDBTypeFile, ZovDBTypeMusic, ZovDBTypePhoto, ZovDBTypeVideo}) {
    ZovDBRegisterElementClass(type, content);
  }
}
