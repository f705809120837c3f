/*
 * Keeps process-wide tables from a view, group kind or search statement to the function that makes
 * or runs it, so users need not know the view classes. Registration has to come before use: a
 * missing or empty entry throws std::logic_error, which ZovDBGuarded does not catch. No lock
 * guards the tables, so registering must not overlap with lookups.
 */
#include "ZovDBViewFactories.h"

#include <map>
#include <stdexcept>

namespace {

// Each pair of key and value types has its own map, created on first call, so registering during
// static initialization works in whatever order files are initialized.
template <typename Key, typename Value>
std::map<Key, Value>& Registry() {
  static std::map<Key, Value> registry;
  return registry;
}

template <typename Key, typename Value>
const Value& Registered(Key key) {
  auto& registry = Registry<Key, Value>();
  auto found = registry.find(key);
  // Uses find, since operator[] would insert an empty entry on a miss. An empty function counts as
  // unregistered.
  if (found == registry.end() || !found->second) throw std::logic_error("NotImplementedException");
  return found->second;
}

template <typename Function>
const Function& Checked(const Function& function) {
  if (!function) throw std::logic_error("NotImplementedException");
  return function;
}

ZovDBAlbumInAlbumViewFactory& AlbumInAlbumViewFactory() {
  static ZovDBAlbumInAlbumViewFactory factory;
  return factory;
}

}  // namespace

void ZovDBRegisterTopLevelViewFactory(ZovDBTopLevelView view, ZovDBTopLevelViewFactory factory) {
  Registry<ZovDBTopLevelView, ZovDBTopLevelViewFactory>()[view] = std::move(factory);
}

XpSharedPtr<IZofDBElement> ZovDBCreateTopLevelView(ZovDBTopLevelView view, const XpPath& homeFolder,
                                                   IZovDBSQLiteConnection& connection,
                                                   ZofObjectHandleStocker& handles) {
  return Registered<ZovDBTopLevelView, ZovDBTopLevelViewFactory>(view)(homeFolder, connection, handles);
}

void ZovDBRegisterAlbumInAlbumViewFactory(ZovDBAlbumInAlbumViewFactory factory) {
  AlbumInAlbumViewFactory() = std::move(factory);
}

XpSharedPtr<IZofDBElement> ZovDBCreateAlbumInAlbumView(const XpString& albumTitle, const XpMemoryFile& albumSortKey,
                                                       std::uint32_t parentHandle, IZovDBSQLiteConnection& connection,
                                                       ZofObjectHandleStocker& handles) {
  return Checked(AlbumInAlbumViewFactory())(albumTitle, albumSortKey, parentHandle, connection, handles);
}

void ZovDBRegisterMusicGroupParts(ZovDBMusicGroupKind kind, ZovDBMusicGroupParts parts) {
  Registry<ZovDBMusicGroupKind, ZovDBMusicGroupParts>()[kind] = std::move(parts);
}

// Does its own lookup because the parts struct cannot be tested as a bool the way Registered
// needs. All five functions are checked on each call, so an incomplete set fails here and not
// halfway through building a group. The reference stays valid, but a later registration of the
// same kind changes what it refers to.
const ZovDBMusicGroupParts& ZovDBGetMusicGroupParts(ZovDBMusicGroupKind kind) {
  auto& registry = Registry<ZovDBMusicGroupKind, ZovDBMusicGroupParts>();
  auto found = registry.find(kind);
  if (found == registry.end()) throw std::logic_error("NotImplementedException");
  const ZovDBMusicGroupParts& parts = found->second;
  Checked(parts.allSongsView);
  Checked(parts.unknownAlbumView);
  Checked(parts.albumView);
  Checked(parts.albumCounter);
  Checked(parts.thumbnailExtractor);
  return parts;
}

void ZovDBRegisterSearchStatement(ZovDBSearchStatement statement, ZovDBSearchStatementRunner runner) {
  Registry<ZovDBSearchStatement, ZovDBSearchStatementRunner>()[statement] = std::move(runner);
}

ZovDBRowCursor ZovDBRunSearchStatement(ZovDBSearchStatement statement,
                                       const XpSharedPtr<IZofDBSearchInformation>& search, std::int64_t scopeId,
                                       IZovDBSQLiteConnection& connection) {
  return Registered<ZovDBSearchStatement, ZovDBSearchStatementRunner>(statement)(search, scopeId, connection);
}
