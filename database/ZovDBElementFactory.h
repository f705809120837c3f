#pragma once

#include <cstdint>
#include <functional>

#include "IZofDBElement.h"
#include "IZovDBSQLiteConnection.h"
#include "ZofObjectHandleStocker.h"

class IZofConfiguration;

// Object types of the objects table.
enum ZovDBObjectType : std::uint32_t {
  ZovDBTypeFile = 0x10000000,
  ZovDBTypeMusic = 0x10000100,
  ZovDBTypePlaylist = 0x10000101,
  ZovDBTypePhoto = 0x10000200,
  ZovDBTypeVideo = 0x10000400,
  ZovDBTypeClosedCaption = 0x10000401,
  ZovDBTypeLicense = 0x10004000,
  ZovDBTypeSaveDataFile = 0x10040002,
  ZovDBTypeFolder = 0x20000000,
  ZovDBTypeSaveData = 0x20040000,
  ZovDBTypeSaveDataFolder = 0x20040001,
  ZovDBTypeAlbum = 0x40000102,
  ZovDBTypeArtist = 0x40000105,
  ZovDBTypeAlbumArtist = 0x40000108,
  ZovDBTypeGenre = 0x4000010B,
  ZovDBTypeAccount = 0x40008000,
};

// Builders of the element class of one stored object type. The row builder reads the current
// row of a query whose column 0 is objectID and column 1 objectType.
using ZovDBElementFromId =
    std::function<XpSharedPtr<IZofDBObject>(IZovDBSQLiteConnection&, std::int64_t, ZofObjectHandleStocker&)>;
using ZovDBElementFromRow =
    std::function<XpSharedPtr<IZofDBObject>(IZovDBSQLiteConnection&, const ZovDBRowCursor&, ZofObjectHandleStocker&)>;
// How many elements of stored objects were built since the process started; tests tell a window's
// work from a whole listing's.
std::uint64_t ZovDBStoredElementsBuilt();
// Registration point of the element classes; a missing row builder falls back to the id builder.
void ZovDBRegisterElementClass(std::uint32_t objectType, ZovDBElementFromId fromId, ZovDBElementFromRow fromRow = {});
void ZovDBUnregisterElementClass(std::uint32_t objectType);

// Registration point of the fixed elements: the roots (handles 1, 2, 3, 14) and the search-result
// view (handles 256, 258).
using ZovDBRootFactory =
    std::function<XpSharedPtr<IZofDBElement>(IZovDBSQLiteConnection&, ZofObjectHandleStocker&, IZofConfiguration&)>;
using ZovDBSearchViewFactory = std::function<XpSharedPtr<IZofDBElement>(
    IZovDBSQLiteConnection&, const XpSharedPtr<IZofDBSearchInformation>&, ZofObjectHandleStocker&)>;
void ZovDBRegisterRootFactory(std::uint32_t handle, ZovDBRootFactory factory);
const ZovDBRootFactory* ZovDBFindRootFactory(std::uint32_t handle);
void ZovDBRegisterSearchViewFactory(ZovDBSearchViewFactory factory);
const ZovDBSearchViewFactory* ZovDBFindSearchViewFactory();

// The element of a stored object, or of a registered virtual object when the id has no row.
XpSharedPtr<IZofDBObject> ZovDBCreateElement(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                             ZofObjectHandleStocker& handles);
XpSharedPtr<IZofDBObject> ZovDBCreateElementWithParent(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                                       ZofObjectHandleStocker& handles, std::uint32_t parent);
XpSharedPtr<IZofDBObject> ZovDBCreateElementFromRow(ZofObjectHandleStocker& handles, const ZovDBRowCursor& cursor,
                                                    IZovDBSQLiteConnection& connection);
XpSharedPtr<IZofDBObject> ZovDBCreateElementFromRowWithParent(ZofObjectHandleStocker& handles,
                                                              const ZovDBRowCursor& cursor,
                                                              IZovDBSQLiteConnection& connection, std::uint32_t parent);

// Process-wide registry of virtual objects by handle; used on the database thread only.
using ZovDBVirtualObjectFactory = std::function<XpSharedPtr<IZofDBObject>()>;
void ZovDBRegisterVirtualObjectFactory(std::uint32_t handle, ZovDBVirtualObjectFactory factory);
void ZovDBRegisterVirtualObject(const XpSharedPtr<IZofDBObject>& object);
// Takes ownership of a new virtual element, registers it and hands it back.
XpSharedPtr<IZofDBElement> ZovDBRegisterVirtualElement(IZofDBElement* element);
bool ZovDBFindVirtualObject(std::uint32_t handle, XpSharedPtr<IZofDBObject>& object);
void ZovDBClearVirtualObjects();
