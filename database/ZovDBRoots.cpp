/*
 * Implements the top-level music, photo, video and saved-data elements from which browsing starts.
 * The three media roots build their views once in the constructor, in display order, and answer
 * count and listing calls from that list through ZovDBMediaRoot. Only the last view can be hidden,
 * so its place in the list matters. The saved-data root has no views and reads its children from
 * the database on each call, either for one account or for all. Searching differs by root: music
 * runs five statements, video hands over to its by-folder view, and the other two report it as not
 * implemented.
 */
#include "ZovDBRoots.h"

#include <stdexcept>

#include "ZovDBElementFactory.h"
#include "ZovDBStatementRoutines.h"
#include "ZovDBViewFactories.h"

namespace {

// Each media root gives one of these three codes to ZovDBMediaRoot, and a client whose
// capabilities lack it does not see that root's last view.
constexpr std::uint32_t kMusicPlaylistsFeature = 4;
constexpr std::uint32_t kVideoFolderFeature = 5;
constexpr std::uint32_t kPhotoFolderFeature = 6;
constexpr std::int32_t kSaveDataType = 0x20040000;
// The type of the parent group that ties an object to an account. The group's title is compared
// with the account id.
constexpr std::int32_t kAccountType = 0x40008000;

// Fills the path argument for views that have no folder, since ZovDBCreateTopLevelView takes a
// path for every view.
XpPath NoHomeFolder() { return XpPath(XpString(), XP_PATH_KIND_DIRECTORY); }

// Gives exactly one entry per requested view, in the order given. An entry may be null, because a
// by-folder view is null while its home folder is not registered.
std::vector<XpSharedPtr<IZofDBElement>> CreateViews(std::initializer_list<ZovDBTopLevelView> views,
                                                    const XpPath& homeFolder, IZovDBSQLiteConnection& connection,
                                                    ZofObjectHandleStocker& handles) {
  std::vector<XpSharedPtr<IZofDBElement>> created;
  for (ZovDBTopLevelView view : views) {
    const bool byFolder = view == ZovDBTopLevelView::PhotoByFolder || view == ZovDBTopLevelView::VideoByFolder;
    // A null is stored rather than skipped. If it were dropped, back() would be a different view,
    // and ListedViews would hide that one for clients without the feature.
    created.push_back(ZovDBCreateTopLevelView(view, byFolder ? homeFolder : NoHomeFolder(), connection, handles));
  }
  return created;
}

// Throws although it declares a handle as its result, which lets the roots write it as a plain
// return. Code that climbs from child to parent must stop before asking a root.
std::uint32_t NoParent() { throw std::logic_error("InvalidOperationException"); }

}  // namespace

// Computes how many views from the front of the list are shown. The photo root holds 3: a client
// with the feature and a registered home folder gets 3, and if either is missing it gets 2. The
// list must not be empty, as back() needs an element.
size_t ZovDBMediaRoot::ListedViews(const IZofCapabilityInformation& caps) const {
  // A by-folder view whose home folder is not registered yet does not exist.
  const bool lastListed = caps.HasFeature(lastViewFeature_) && views_.back();
  return views_.size() - (lastListed ? 0 : 1);
}

XpResult ZovDBMediaRoot::CountViews(const IZofCapabilityInformation& caps, std::int32_t* count,
                                    IZofAborter* aborter) const {
  // On abort the count is left unwritten, so the caller must not read it without checking the
  // result.
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  *count = static_cast<std::int32_t>(ListedViews(caps));
  return XP_S_OK;
}

XpResult ZovDBMediaRoot::ListViews(const IZofCapabilityInformation& caps, ZofDBElementList& children,
                                   IZofAborter* aborter) const {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  // Appends to what the caller already has and copies only shared pointers, so repeated listings
  // return the same view objects. Using ListedViews here as well keeps the listing in step with
  // the count and keeps a null last entry out.
  children.insert(children.end(), views_.begin(), views_.begin() + static_cast<std::ptrdiff_t>(ListedViews(caps)));
  return XP_S_OK;
}

ZovDBMusicRoot::ZovDBMusicRoot(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles)
    : ZovDBMediaRoot(kMusicPlaylistsFeature), connection_(connection), handles_(handles) {
  // The playlist view has to stay last, because it is the one hidden when the client lacks the
  // playlist feature. A new view belongs before it.
  views_ = CreateViews({ZovDBTopLevelView::MusicByArtist, ZovDBTopLevelView::MusicByAlbum, ZovDBTopLevelView::AllMusic,
                        ZovDBTopLevelView::MusicByGenre, ZovDBTopLevelView::MusicByPlayList},
                       NoHomeFolder(), connection, handles);
}

XpResult ZovDBMusicRoot::GetTitle(XpString& title) {
  title = u"Music";
  return XP_S_OK;
}

std::uint32_t ZovDBMusicRoot::GetParentHandle() { return NoParent(); }

XpResult ZovDBMusicRoot::CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count,
                                       IZofAborter* aborter) {
  return CountViews(caps, count, aborter);
}

// Sort codes are ignored: the views appear in the order set by the constructor.
XpResult ZovDBMusicRoot::EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children,
                                           IZofAborter* aborter, const ZovDBSortCodes&) {
  return ListViews(caps, children, aborter);
}

// Appends matches in a fixed order: artists, albums, songs, genres, playlists. The list is not
// cleared first, and if a later statement throws, the results of the earlier ones stay in it. The
// abort request is checked only once, before the first statement.
XpResult ZovDBMusicRoot::Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results,
                                IZofAborter* aborter, std::uint32_t) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  return ZovDBElementGuarded([&] {
    // Takes a freshly run cursor that already stands on its first row, which is why the loop tests
    // for the end before it steps. An empty result adds nothing. The elements get handle 1 as
    // parent.
    const auto appendRows = [&](ZovDBRowCursor rows) {
      for (; !rows.IsEnd(); rows.Step()) {
        results.push_back(ZovDBAsElement(ZovDBCreateElementFromRowWithParent(handles_, rows, connection_, 1)));
      }
    };
    appendRows(ZovDBRunSearchStatement(ZovDBSearchStatement::Artists, search, 0, connection_));
    // Albums cannot go through appendRows, because they are built from a title in column 0 and a
    // key in column 1 rather than by the row factory. Both columns must keep these places in the
    // albums statement.
    for (ZovDBRowCursor albums = ZovDBRunSearchStatement(ZovDBSearchStatement::Albums, search, 0, connection_);
         !albums.IsEnd(); albums.Step()) {
      results.push_back(ZovDBCreateAlbumInAlbumView(ZovDBReadTextColumn(albums, 0), ZovDBReadKeyColumn(albums, 1), 1,
                                                    connection_, handles_));
    }
    appendRows(BuildSearchStatement(search, connection_));
    appendRows(ZovDBRunSearchStatement(ZovDBSearchStatement::Genres, search, 0, connection_));
    appendRows(ZovDBRunSearchStatement(ZovDBSearchStatement::Playlists, search, 0, connection_));
    return XP_S_OK;
  });
}

// Search calls this for the songs part only; the other four groups run their statements directly.
ZovDBRowCursor ZovDBMusicRoot::BuildSearchStatement(const XpSharedPtr<IZofDBSearchInformation>& search,
                                                    IZovDBSQLiteConnection& connection) {
  return ZovDBRunSearchStatement(ZovDBSearchStatement::RootSongs, search, 0, connection);
}

// The configuration is used only during construction and not kept, so a photo home path changed
// later does not reach the by-folder view that is already built.
ZovDBPhotoRoot::ZovDBPhotoRoot(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                               IZofConfiguration& configuration)
    : ZovDBMediaRoot(kPhotoFolderFeature) {
  views_ =
      CreateViews({ZovDBTopLevelView::AllPhoto, ZovDBTopLevelView::PhotoByMonthly, ZovDBTopLevelView::PhotoByFolder},
                  configuration.GetPhotoHomePath(), connection, handles);
}

XpResult ZovDBPhotoRoot::GetTitle(XpString& title) {
  title = u"Photos";
  return XP_S_OK;
}

std::uint32_t ZovDBPhotoRoot::GetParentHandle() { return NoParent(); }

XpResult ZovDBPhotoRoot::CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count,
                                       IZofAborter* aborter) {
  return CountViews(caps, count, aborter);
}

XpResult ZovDBPhotoRoot::EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children,
                                           IZofAborter* aborter, const ZovDBSortCodes&) {
  return ListViews(caps, children, aborter);
}

// Discards whatever the list held before reporting failure, whereas the music root's search adds
// to it.
XpResult ZovDBPhotoRoot::Search(const XpSharedPtr<IZofDBSearchInformation>&, ZofDBElementList& results, IZofAborter*,
                                std::uint32_t) {
  results.clear();
  return XP_E_NOTIMPL;
}

ZovDBVideoRoot::ZovDBVideoRoot(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles,
                               IZofConfiguration& configuration)
    : ZovDBMediaRoot(kVideoFolderFeature) {
  // The by-folder view must be last for two reasons: ListedViews hides the last entry, and Search
  // below sends its query to it.
  views_ = CreateViews({ZovDBTopLevelView::AllVideo, ZovDBTopLevelView::VideoByFolder},
                       configuration.GetVideoHomePath(), connection, handles);
}

XpResult ZovDBVideoRoot::GetTitle(XpString& title) {
  title = u"Videos";
  return XP_S_OK;
}

std::uint32_t ZovDBVideoRoot::GetParentHandle() { return NoParent(); }

XpResult ZovDBVideoRoot::CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count,
                                       IZofAborter* aborter) {
  return CountViews(caps, count, aborter);
}

XpResult ZovDBVideoRoot::EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children,
                                           IZofAborter* aborter, const ZovDBSortCodes&) {
  return ListViews(caps, children, aborter);
}

// Without a registered home folder there is nothing to search, so the result is an empty list and
// success rather than an error. No capabilities come in here, so the search also covers the folder
// view for clients that do not see it listed.
XpResult ZovDBVideoRoot::Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results,
                                IZofAborter* aborter, std::uint32_t) {
  if (!views_.back()) {
    results.clear();
    return XP_S_OK;
  }
  // The caller's flags are ignored and 1 is passed, which makes the folder search its whole
  // subtree down to the depth limit instead of only its direct children.
  return views_.back()->Search(search, results, aborter, 1);
}

ZovDBZrnSaveDataRoot::ZovDBZrnSaveDataRoot(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles)
    : connection_(connection), handles_(handles) {}

XpResult ZovDBZrnSaveDataRoot::GetTitle(XpString& title) {
  title = u"Saved Data";
  return XP_S_OK;
}

std::uint32_t ZovDBZrnSaveDataRoot::GetParentHandle() { return NoParent(); }

// A null account counts all saved data; otherwise only objects whose parent group is that
// account's. An aggregate without GROUP BY yields one row even when nothing matches, so the column
// can be read without an end test and gives 0.
XpResult ZovDBZrnSaveDataRoot::Count(const XpString* accountId, std::int32_t* count, IZofAborter* aborter) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  return ZovDBElementGuarded([&] {
    // The parameters ?2 and ?3 exist only in the filtered text, so they are bound only when there
    // is an account; SQLite rejects a bind to a parameter that the statement does not have.
    auto statement = connection_.GetCachedStatement(
        accountId ? "SELECT count(*) FROM objects WHERE objectType = ?1 AND objectID IN (SELECT childObjectID FROM "
                    "V_GroupParents WHERE objectType = ?2 AND title = ?3)"
                  : "SELECT count(*) FROM objects Where objectType = ?1");
    SQLiteDB::BindInt(statement->Get(), 1, kSaveDataType);
    if (accountId) {
      SQLiteDB::BindInt(statement->Get(), 2, kAccountType);
      ZovDBBindText(statement->Get(), 3, *accountId);
    }
    *count = ZovDBRowCursor(statement).ColumnInt(0);
    return XP_S_OK;
  });
}

// Repeats the conditions of Count on v_saveData instead of objects, so a change to the filter has
// to be made in both. With an account the latest modified come first; without one the order is
// ascending by the same date.
XpResult ZovDBZrnSaveDataRoot::List(const XpString* accountId, ZofDBElementList& children, IZofAborter* aborter) {
  if (ZovDBAborted(aborter)) return XP_E_ABORT;
  try {
    auto statement = connection_.GetCachedStatement(
        accountId ? "SELECT objectID, objectType FROM v_saveData WHERE objectType = ?1 AND objectID IN (SELECT "
                    "childObjectID FROM V_GroupParents WHERE objectType = ?2 AND title = ?3) ORDER BY "
                    "dateLastModified DESC"
                  : "SELECT objectID, objectType FROM v_saveData Where objectType = ?1 ORDER BY dateLastModified");
    SQLiteDB::BindInt(statement->Get(), 1, kSaveDataType);
    if (accountId) {
      SQLiteDB::BindInt(statement->Get(), 2, kAccountType);
      ZovDBBindText(statement->Get(), 3, *accountId);
    }
    // Elements are added one at a time, so if a row fails to convert, those before it remain in
    // the list although an error code is returned.
    for (ZovDBRowCursor rows(statement); !rows.IsEnd(); rows.Step()) {
      children.push_back(ZovDBAsElement(ZovDBCreateElementFromRow(handles_, rows, connection_)));
    }
    return XP_S_OK;
  } catch (const SQLiteDB::SQLiteException&) {
    return DbSqlError;
  } catch (const std::invalid_argument&) {
    // Must stand before the std::exception handler, since std::invalid_argument derives from it
    // and would otherwise be reported with the general code.
    return DbInvalidArgument;
  } catch (const std::exception&) {
    // Takes in every other standard exception, for example std::bad_alloc when the list grows, so
    // this code does not point to one particular cause.
    return DbCreateSchemaFailed;
  }
}

// The address of a reference is never null, so even an empty account id takes the filtered
// statement and does not fall back to counting everything.
XpResult ZovDBZrnSaveDataRoot::CountChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation&,
                                                     std::int32_t* count, IZofAborter* aborter) {
  return Count(&accountId, count, aborter);
}

XpResult ZovDBZrnSaveDataRoot::CountChildren(const IZofCapabilityInformation&, std::int32_t* count,
                                             IZofAborter* aborter) {
  return Count(nullptr, count, aborter);
}

XpResult ZovDBZrnSaveDataRoot::EnumerateChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation&,
                                                         ZofDBElementList& children, IZofAborter* aborter,
                                                         const ZovDBSortCodes&) {
  return List(&accountId, children, aborter);
}

// Passes null to select the unfiltered statement. The sort codes are dropped, as in the filtered
// form, because the order is fixed in the SQL.
XpResult ZovDBZrnSaveDataRoot::EnumerateChildren(const IZofCapabilityInformation&, ZofDBElementList& children,
                                                 IZofAborter* aborter, const ZovDBSortCodes&) {
  return List(nullptr, children, aborter);
}

// Empties the list even though it fails, so a caller that collects results from several roots
// should give this one its own list.
XpResult ZovDBZrnSaveDataRoot::Search(const XpSharedPtr<IZofDBSearchInformation>&, ZofDBElementList& results,
                                      IZofAborter*, std::uint32_t) {
  results.clear();
  return XP_E_NOTIMPL;
}
