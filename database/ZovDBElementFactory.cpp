/*
 * Turns object ids and query rows into elements through process-wide registries. Element classes
 * register their builders by object type; the create functions find the type, in the row or by a
 * query, and pass the work to the matching builder. An id without a row is looked up among the
 * virtual objects instead. Roots and the search view have registries of their own, which are only
 * filled and searched here. A type must be registered before its first element is created, else
 * the creation throws.
 */
#include "ZovDBElementFactory.h"

#include <atomic>
#include <map>
#include <stdexcept>

#include "ZovDBObjectNotFoundException.h"

namespace {

// The id builder is required, since it is called untested; the row builder may be empty.
struct ElementClass {
  ZovDBElementFromId fromId;
  ZovDBElementFromRow fromRow;
};

// A map keeps references to its entries valid while others are added, so a builder may register
// further types as it runs. Removing its own type would destroy the function being called.
std::map<std::uint32_t, ElementClass>& ElementClasses() {
  static std::map<std::uint32_t, ElementClass> classes;
  return classes;
}

std::map<std::uint32_t, ZovDBRootFactory>& RootFactories() {
  static std::map<std::uint32_t, ZovDBRootFactory> factories;
  return factories;
}

ZovDBSearchViewFactory& SearchViewFactory() {
  static ZovDBSearchViewFactory factory;
  return factory;
}

std::map<std::uint32_t, ZovDBVirtualObjectFactory>& VirtualObjects() {
  static std::map<std::uint32_t, ZovDBVirtualObjectFactory> objects;
  return objects;
}

const ElementClass& ClassOfType(std::uint32_t objectType) {
  auto found = ElementClasses().find(objectType);
  if (found != ElementClasses().end()) return found->second;
  // Both cases throw the same C++ type; only the text tells these two known types from an unknown
  // one.
  if (objectType == 0x10000201 || objectType == ZovDBTypeAccount) throw std::logic_error("NotImplementedException");
  throw std::logic_error("InvalidOperationException");
}

// An object without the setter interface, or a null one, is passed over silently.
void SetParent(const XpSharedPtr<IZofDBObject>& object, std::uint32_t parent) {
  if (auto* setter = dynamic_cast<IZovDBParentHandleSetter*>(object.Get())) setter->SetParentHandle(parent);
}

}  // namespace

void ZovDBRegisterElementClass(std::uint32_t objectType, ZovDBElementFromId fromId, ZovDBElementFromRow fromRow) {
  // Registering a type again replaces both builders, so leaving out the row builder drops an
  // earlier one.
  ElementClasses()[objectType] = ElementClass{std::move(fromId), std::move(fromRow)};
}

void ZovDBUnregisterElementClass(std::uint32_t objectType) { ElementClasses().erase(objectType); }

void ZovDBRegisterRootFactory(std::uint32_t handle, ZovDBRootFactory factory) {
  RootFactories()[handle] = std::move(factory);
}

// An entry holding an empty function counts as missing, so a non-null result can be called
// untested. It points at the registry's own slot: registering the same handle again changes what
// it calls.
const ZovDBRootFactory* ZovDBFindRootFactory(std::uint32_t handle) {
  auto found = RootFactories().find(handle);
  return found == RootFactories().end() || !found->second ? nullptr : &found->second;
}

void ZovDBRegisterSearchViewFactory(ZovDBSearchViewFactory factory) { SearchViewFactory() = std::move(factory); }

const ZovDBSearchViewFactory* ZovDBFindSearchViewFactory() {
  // Registering an empty factory takes the search view away again.
  return SearchViewFactory() ? &SearchViewFactory() : nullptr;
}

namespace {

std::atomic<std::uint64_t> elementsBuilt{0};

}  // namespace

std::uint64_t ZovDBStoredElementsBuilt() { return elementsBuilt.load(); }

XpSharedPtr<IZofDBObject> ZovDBCreateElement(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                             ZofObjectHandleStocker& handles) {
  // Ids from 0 up to the first issued handle are refused before any query; negative ids go on to
  // it.
  if (objectId >= 0 && objectId < ZofObjectHandleStocker::kFirstIssuedHandle) {
    throw std::invalid_argument("InvalidArgumentException");
  }
  std::uint32_t objectType = 0;
  {
    // The block ends the cursor and gives up the statement before the builder runs, as a builder
    // that creates another element would use the same cached statement.
    auto statement = connection.GetCachedStatement("SELECT objectType FROM objects WHERE objectID = ?1");
    SQLiteDB::BindInt64(statement->Get(), 1, objectId);
    ZovDBRowCursor cursor(statement);
    if (cursor.IsEnd()) {
      XpSharedPtr<IZofDBObject> virtualObject;
      // Virtual objects are registered by handle, so the id is first translated into one. They are
      // returned before the counter and do not count as stored elements.
      if (ZovDBFindVirtualObject(handles.GetHandleForObjectId(objectId), virtualObject)) return virtualObject;
      throw ZovDBObjectNotFoundException(objectId);
    }
    objectType = static_cast<std::uint32_t>(cursor.ColumnInt(0));
  }
  const ElementClass& elementClass = ClassOfType(objectType);
  // Counted before the builder is called, so a build that throws is included.
  ++elementsBuilt;
  return elementClass.fromId(connection, objectId, handles);
}

XpSharedPtr<IZofDBObject> ZovDBCreateElementWithParent(IZovDBSQLiteConnection& connection, std::int64_t objectId,
                                                       ZofObjectHandleStocker& handles, std::uint32_t parent) {
  auto object = ZovDBCreateElement(connection, objectId, handles);
  SetParent(object, parent);
  return object;
}

XpSharedPtr<IZofDBObject> ZovDBCreateElementFromRow(ZofObjectHandleStocker& handles, const ZovDBRowCursor& cursor,
                                                    IZovDBSQLiteConnection& connection) {
  // The row is taken as it stands: unlike creation by id, there is no range check and no search
  // for a virtual object. Without a row builder the id builder gets just the id and has to fetch
  // the rest itself.
  const std::int64_t objectId = cursor.ColumnInt64(0);
  const auto objectType = static_cast<std::uint32_t>(cursor.ColumnInt(1));
  const ElementClass& elementClass = ClassOfType(objectType);
  ++elementsBuilt;
  if (elementClass.fromRow) return elementClass.fromRow(connection, cursor, handles);
  return elementClass.fromId(connection, objectId, handles);
}

XpSharedPtr<IZofDBObject> ZovDBCreateElementFromRowWithParent(ZofObjectHandleStocker& handles,
                                                              const ZovDBRowCursor& cursor,
                                                              IZovDBSQLiteConnection& connection,
                                                              std::uint32_t parent) {
  auto object = ZovDBCreateElementFromRow(handles, cursor, connection);
  SetParent(object, parent);
  return object;
}

void ZovDBRegisterVirtualObjectFactory(std::uint32_t handle, ZovDBVirtualObjectFactory factory) {
  VirtualObjects()[handle] = std::move(factory);
}

void ZovDBRegisterVirtualObject(const XpSharedPtr<IZofDBObject>& object) {
  if (!object) throw std::logic_error("ArgumentNullException");
  // The captured reference keeps the object alive until its entry is replaced or cleared, and each
  // lookup returns this same object. A factory registered directly may build a new one each time.
  ZovDBRegisterVirtualObjectFactory(object->GetHandle(), [object] { return object; });
}

XpSharedPtr<IZofDBElement> ZovDBRegisterVirtualElement(IZofDBElement* element) {
  // Ownership is taken first, so the element is freed if registering throws, and a null element is
  // refused there.
  XpSharedPtr<IZofDBElement> owned(element);
  ZovDBRegisterVirtualObject(owned);
  return owned;
}

bool ZovDBFindVirtualObject(std::uint32_t handle, XpSharedPtr<IZofDBObject>& object) {
  auto found = VirtualObjects().find(handle);
  if (found == VirtualObjects().end()) return false;
  // The factory runs inside the lookup, so it must not be empty or remove its own entry. When the
  // handle is unknown, the caller's object is left untouched.
  object = found->second();
  return true;
}

// Drops only the registry's references; objects held elsewhere live on.
void ZovDBClearVirtualObjects() { VirtualObjects().clear(); }
