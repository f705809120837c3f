// Writes, deletes and flags of the accessor implementation.
#include <string>
#include <vector>

#include "ZovDBAbstractElement.h"
#include "ZovDBAccessorImpl.h"
#include "ZovDBElementFactory.h"
#include "ZovDBStatementRoutines.h"

namespace {

// Every write runs on the accessor itself, which keeps the counts and groups of long registrations.
using Connection = ZovDBAccessorImpl;
using SQLiteDB::BindInt;
using SQLiteDB::BindInt64;

// Methods such as AddFolder store this in *handle before they check anything, so a caller that
// ignores the result does not hold a usable handle after a failure.
constexpr std::uint32_t kNoHandle = 0xFFFFFFFF;

// Building the cursor already executes the statement up to its first row, and an insert, update or
// delete is complete by then. The cursor lives only for this line.
void Step(const SQLiteDB::SQLiteStatementRef& statement) { ZovDBRowCursor run(statement); }

// Binds and runs one statement once.
template <typename Bind>
void RunBound(Connection& c, const char* sql, Bind&& bind) {
  auto s = c.GetCachedStatement(sql);
  bind(s->Get());
  Step(s);
}

// The same under the failure mapping of deletes and flags.
template <typename Bind>
XpResult RunGuarded(Connection& c, const char* sql, Bind&& bind) {
  // A single statement is atomic in SQLite, so these callers need no WriteSavepoint.
  return ZovDBGuarded(ZovDBFailureMapping::Other, [&]() -> XpResult {
    RunBound(c, sql, bind);
    return XP_S_OK;
  });
}

// Inserts a row unless the same row is there already; bind sets the parameters of both statements.
void BindSize(sqlite3_stmt* s, int index, std::int64_t size) {
  // A negative size binds nothing, and SQLite reads a parameter without a value as NULL. So -1
  // ends up as NULL, while 0 is stored as a real size of 0. This counts on the cached statement
  // carrying no binding from an earlier run.
  if (size >= 0) BindInt64(s, index, size);
}

// The source row of an object: inserted, or updated when the object has one. Another object's
// path is never taken over: that conflict is a constraint violation.
void ReplaceSource(Connection& c, std::int64_t id, const XpString& path, std::int64_t size, const XpDateTime& created,
                   const XpDateTime& modified) {
  // The conflict clause covers a clash on objectID only. With REPLACE instead, a clash on the path
  // would silently delete the other object's row.
  auto s = c.GetCachedStatement(
      "INSERT INTO sources (objectID, path, size, dateCreated, dateLastModified) VALUES (?1, ?2, ?3, julianday(?4), "
      "julianday(?5)) ON CONFLICT(objectID) DO UPDATE SET path = excluded.path, size = excluded.size, dateCreated = "
      "excluded.dateCreated, dateLastModified = excluded.dateLastModified");
  BindInt64(s->Get(), 1, id);
  ZovDBBindPath(s->Get(), 2, path);
  BindSize(s->Get(), 3, size);
  ZovDBBindDate(s->Get(), 4, created);
  ZovDBBindDate(s->Get(), 5, modified);
  Step(s);
}

void SourceFromFileSystemInfo(Connection& c, const IZofDBFileSystemInfo& info, std::int64_t id) {
  ReplaceSource(c, id, info.GetPath().GetString(), info.GetSize(), info.GetDateCreated(), info.GetDateLastModified());
}

std::int64_t InsertTitledObject(Connection& c, std::uint32_t type, const XpString& title) {
  auto s = c.GetCachedStatement("INSERT INTO objects (objectType, title) VALUES (?1, ?2)");
  BindInt(s->Get(), 1, static_cast<std::int32_t>(type));
  ZovDBBindText(s->Get(), 2, title);
  Step(s);
  // The id is SQLite's last inserted rowid, so it must be read before another insert runs on this
  // connection.
  return c.GetLastInsertRowId();
}

// Writes the two rows of a folder, objects first because the sources row needs the new id. A
// folder gets no size and no creation date, and its childCount starts at 1 rather than at the
// column's default. Callers wrap it in a WriteSavepoint so that a failure cannot leave one row
// without the other.
std::int64_t InsertFolder(Connection& c, const XpString& title, const XpMemoryFile& sortKey,
                          const XpMemoryFile& searchKey, const XpPath& path, const XpDateTime& modified) {
  auto s = c.GetCachedStatement(
      "INSERT INTO objects (objectType, title, titleForSort, titleForSearch, childCount) VALUES (?1, ?2, ?3, ?4, 1)");
  BindInt(s->Get(), 1, static_cast<std::int32_t>(ZovDBTypeFolder));
  ZovDBBindText(s->Get(), 2, title);
  ZovDBBindKey(s->Get(), 3, sortKey);
  ZovDBBindKey(s->Get(), 4, searchKey);
  Step(s);
  const std::int64_t id = c.GetLastInsertRowId();
  auto source =
      c.GetCachedStatement("INSERT INTO sources (objectID, path, dateLastModified) VALUES (?1, ?2, julianday(?3))");
  BindInt64(source->Get(), 1, id);
  ZovDBBindPath(source->Get(), 2, path.GetString());
  ZovDBBindDate(source->Get(), 3, modified);
  Step(source);
  return id;
}

std::int64_t InsertFileObject(Connection& c, const XpPath& path) {
  const std::int64_t id = InsertTitledObject(c, ZovDBTypeFile, path.GetFileName());
  auto s = c.GetCachedStatement("INSERT INTO sources (objectID, path) VALUES (?1, ?2)");
  BindInt64(s->Get(), 1, id);
  ZovDBBindPath(s->Get(), 2, path.GetString());
  Step(s);
  return id;
}

// Makes the path a plain file object and returns its id. An object already registered under the
// path keeps its id, so relations and playlist entries that name it stay valid, but it loses its
// former type, title, sort key and search key.
std::int64_t RegisterPlainFile(Connection& c, const IZofDBFileSystemInfo& info) {
  const XpPath path = info.GetPath();
  std::int64_t id = 0;
  const bool found = ZovDBQueryFirst(
      c, "SELECT objectID FROM sources WHERE path == ?1 LIMIT 1",
      [&](sqlite3_stmt* s) { ZovDBBindPath(s, 1, path.GetString()); }, &id);
  if (!found) {
    id = InsertTitledObject(c, ZovDBTypeFile, path.GetFileName());
    SourceFromFileSystemInfo(c, info, id);
    return id;
  }
  auto s = c.GetCachedStatement(
      "UPDATE objects SET objectType = ?1, title = ?2, titleForSort = NULL, titleForSearch = NULL "
      "WHERE objectID == ?3");
  BindInt(s->Get(), 1, static_cast<std::int32_t>(ZovDBTypeFile));
  ZovDBBindText(s->Get(), 2, path.GetFileName());
  BindInt64(s->Get(), 3, id);
  Step(s);
  auto source = c.GetCachedStatement(
      "UPDATE sources SET size = ?1, dateCreated = julianday(?2), dateLastModified = julianday(?3) "
      "WHERE objectID == ?4");
  BindSize(source->Get(), 1, info.GetSize());
  ZovDBBindDate(source->Get(), 2, info.GetDateCreated());
  ZovDBBindDate(source->Get(), 3, info.GetDateLastModified());
  BindInt64(source->Get(), 4, id);
  Step(source);
  return id;
}

// Runs one relation insert (0 or 1 row) and has its counts kept or counted by the trigger.
template <typename Bind>
void InsertRelation(Connection& c, const char* sql, std::int64_t parent, std::int64_t child, Bind&& bind) {
  // These two calls bracket the insert, so a new insert into objectRelations belongs in here and
  // not in RunBound; otherwise the accessor would not hear of the row.
  c.BeforeRelationInsert();
  auto s = c.GetCachedStatement(sql);
  bind(s->Get());
  Step(s);
  // sqlite3_changes reports the rows of the latest insert, update or delete on the connection,
  // without those made by triggers. It is read right after the step: 1 for a new relation, 0 when
  // the NOT EXISTS test held the insert back.
  c.AfterRelationInsert(parent, child, sqlite3_changes(sqlite3_db_handle(s->Get())));
}

// Looks at parent and child only, whatever the objectIndex: if the pair is already there with
// index 3, no second row without an index is added.
void AddRelation(Connection& c, std::int64_t parent, std::int64_t child) {
  // Added unless present, looked for and added in one statement.
  InsertRelation(c,
                 "INSERT INTO objectRelations (parentObjectID, childObjectID) SELECT ?1, ?2 WHERE NOT EXISTS (SELECT 1 "
                 "FROM objectRelations WHERE parentObjectID == ?1 AND childObjectID == ?2)",
                 parent, child, [&](sqlite3_stmt* s) {
                   BindInt64(s, 1, parent);
                   BindInt64(s, 2, child);
                 });
}

// A relation of an object made in this same write: it cannot be there yet, so nothing is looked
// for first.
void AddFreshRelation(Connection& c, std::int64_t parent, std::int64_t child, const std::int64_t* index = nullptr) {
  InsertRelation(c, "INSERT INTO objectRelations (parentObjectID, childObjectID, objectIndex) VALUES (?1, ?2, ?3)",
                 parent, child, [&](sqlite3_stmt* s) {
                   BindInt64(s, 1, parent);
                   BindInt64(s, 2, child);
                   // With a null index the third parameter stays unbound and the relation has no
                   // objectIndex, which is what RegisterFileContentCommon later searches for with
                   // IS NULL.
                   if (index) BindInt64(s, 3, *index);
                 });
}

// The index is part of what counts as the same row: a child present at index 3 gets a second row
// when it is added at index 5.
void AddIndexedRelation(Connection& c, std::int64_t parent, std::int64_t child, std::int64_t index) {
  // Added unless present, looked for and added in one statement.
  InsertRelation(c,
                 "INSERT INTO objectRelations (parentObjectID, childObjectID, objectIndex) SELECT ?1, ?2, ?3 WHERE NOT "
                 "EXISTS (SELECT 1 FROM objectRelations WHERE parentObjectID == ?1 AND childObjectID == ?2 AND "
                 "objectIndex == ?3)",
                 parent, child, [&](sqlite3_stmt* s) {
                   BindInt64(s, 1, parent);
                   BindInt64(s, 2, child);
                   BindInt64(s, 3, index);
                 });
}

// The position is part of the test, so a file may stand in a playlist more than once: entry 7 at
// positions 1 and 3 makes two rows.
void AddPlaylistEntry(Connection& c, std::int64_t playlist, std::int64_t child, std::int32_t position) {
  // Added unless present, looked for and added in one statement.
  RunBound(c,
           "INSERT INTO playlistEntries (parentObjectID, ChildObjectID, objectIndex) SELECT ?1, ?2, ?3 WHERE NOT "
           "EXISTS (SELECT 1 FROM playlistEntries WHERE parentObjectID == ?1 AND childObjectID == ?2 AND "
           "objectIndex == ?3)",
           [&](sqlite3_stmt* s) {
             BindInt64(s, 1, playlist);
             BindInt64(s, 2, child);
             BindInt(s, 3, position);
           });
}

// Fills parameters 1 to 4 for both InsertContentObject and UpdateContentObject, so the two SQL
// texts must keep type, title, sort key and search key in these places. The update adds the id as
// parameter 5.
void BindTitleColumns(sqlite3_stmt* s, const ZofMetadataInfo& metadata) {
  BindInt(s, 1, static_cast<std::int32_t>(ZovDBObjectTypeOfMetadata(metadata)));
  ZovDBBindOptional(s, 2, metadata.title);
  ZovDBBindKey(s, 3, metadata.titleForSort);
  ZovDBBindKey(s, 4, metadata.titleForSearch);
}

// container is set for the objects that RegisterFileContentCommon puts under a file; their
// childCount starts at 1, as a folder's does, while other content takes the column's default.
std::int64_t InsertContentObject(Connection& c, const ZofMetadataInfo& metadata, bool container) {
  auto s = c.GetCachedStatement(
      container ? "INSERT INTO objects (objectType, title, titleForSort, titleForSearch, childCount) VALUES (?1, ?2, "
                  "?3, ?4, 1)"
                : "INSERT INTO objects (objectType, title, titleForSort, titleForSearch) VALUES (?1, ?2, ?3, ?4)");
  BindTitleColumns(s->Get(), metadata);
  Step(s);
  return c.GetLastInsertRowId();
}

void UpdateContentObject(Connection& c, std::int64_t id, const ZofMetadataInfo& metadata) {
  auto s = c.GetCachedStatement(
      "UPDATE objects SET objectType = ?1, title = ?2, titleForSort = ?3, titleForSearch = ?4 WHERE objectID == ?5");
  BindTitleColumns(s->Get(), metadata);
  BindInt64(s->Get(), 5, id);
  Step(s);
}

std::int64_t InsertGroupObject(Connection& c, std::uint32_t type, const XpString& title, const XpMemoryFile& sortKey,
                               const XpMemoryFile& searchKey) {
  auto s = c.GetCachedStatement(
      "INSERT INTO objects (objectType, title, titleForSort, titleForSearch) VALUES (?1, ?2, ?3, ?4)");
  BindInt(s->Get(), 1, static_cast<std::int32_t>(type));
  ZovDBBindText(s->Get(), 2, title);
  ZovDBBindKey(s->Get(), 3, sortKey);
  ZovDBBindKey(s->Get(), 4, searchKey);
  Step(s);
  return c.GetLastInsertRowId();
}

// Groups are identified by type and sort key, not by title text.
std::int64_t GetOrAddGroup(Connection& c, std::uint32_t type, const XpString& title, const XpMemoryFile& sortKey,
                           const XpMemoryFile& searchKey) {
  // Asks the accessor's kept groups first, which saves a query for each further song of the same
  // group; 0 means not kept. The flag false says that the first argument is a type, where
  // GetOrAddAlbum passes an artist's id with true, so that equal numbers are not confused.
  std::int64_t id = c.KeptGroup(type, sortKey, false);
  if (id != 0) return id;
  // The title is not compared, so two spellings with the same sort key share one object, which
  // keeps the title it was first added with.
  if (!ZovDBQueryFirst(
          c, "SELECT objectID FROM objects WHERE objectType = ?1 AND titleForSort = ?2",
          [&](sqlite3_stmt* s) {
            BindInt(s, 1, static_cast<std::int32_t>(type));
            ZovDBBindKey(s, 2, sortKey);
          },
          &id)) {
    id = InsertGroupObject(c, type, title, sortKey, searchKey);
    // Marks the group as made in this transaction; GetOrAddAlbum then skips the album search for
    // an artist so marked.
    c.MarkFreshGroup(id);
  }
  c.KeepGroup(type, sortKey, false, id);
  return id;
}

std::int64_t GetOrAddAlbum(Connection& c, std::int64_t trackArtist, std::int64_t albumArtist, const XpString& title,
                           const XpMemoryFile& sortKey, const XpMemoryFile& searchKey) {
  // The album is searched under the album artist when there is one, otherwise under the track
  // artist. With track artist 7 and album artist 12 it is searched under 12, so a compilation by
  // many artists stays one album; with neither, artist is 0 and only albums without an artist
  // match.
  const std::int64_t artist = albumArtist != 0 ? albumArtist : trackArtist;
  std::int64_t id = c.KeptGroup(artist, sortKey, true);
  if (id != 0) return id;
  bool found = false;
  // found stays false here and the album is inserted at once. That is right only as long as each
  // album added under a fresh artist is also passed to KeepGroup, as done below.
  if (artist != 0 && c.IsFreshGroup(artist)) {
    // An artist added in this transaction has no album that is not kept.
  } else if (artist != 0) {
    // The artist's albums by the relation's child index, without a table of the artist's children.
    found = ZovDBQueryFirst(
        c,
        "SELECT objectID FROM objects WHERE objectType = ?2 AND titleForSort = ?3 AND EXISTS (SELECT 1 FROM "
        "objectRelations WHERE childObjectID = objects.objectID AND parentObjectID = ?1) ORDER BY objectID",
        [&](sqlite3_stmt* s) {
          BindInt64(s, 1, artist);
          BindInt(s, 2, static_cast<std::int32_t>(ZovDBTypeAlbum));
          ZovDBBindKey(s, 3, sortKey);
        },
        &id);
  } else {
    // Searches the albums that belong to nobody: the two left joins look for a parent of type
    // artist and one of type album artist, and the IS NULL tests keep the albums for which neither
    // was found. Without them, a song with no artist could land in some artist's album of the same
    // name.
    found = ZovDBQueryFirst(
        c,
        "SELECT albums.objectID FROM (SELECT * FROM objects WHERE objectType = ?2 AND titleForSort = ?3) as "
        "albums LEFT JOIN (SELECT * FROM v_groupParents WHERE objectType = ?4) as trackArtists ON "
        "trackArtists.childObjectID = albums.objectID LEFT JOIN (SELECT * FROM v_groupParents WHERE "
        "objectType = ?5) as albumArtists ON albumArtists.childObjectID = albums.objectID WHERE "
        "trackArtists.objectID IS NULL AND albumArtists.objectID IS NULL",
        [&](sqlite3_stmt* s) {
          BindInt(s, 2, static_cast<std::int32_t>(ZovDBTypeAlbum));
          ZovDBBindKey(s, 3, sortKey);
          BindInt(s, 4, static_cast<std::int32_t>(ZovDBTypeArtist));
          BindInt(s, 5, static_cast<std::int32_t>(ZovDBTypeAlbumArtist));
        },
        &id);
  }
  if (!found) {
    id = InsertGroupObject(c, ZovDBTypeAlbum, title, sortKey, searchKey);
    if (trackArtist != 0) AddFreshRelation(c, trackArtist, id);
    if (albumArtist != 0) AddFreshRelation(c, albumArtist, id);
    // A fresh track artist's first album of this name is this one, also when it was looked up by
    // the album artist.
    if (trackArtist != 0 && trackArtist != artist && c.IsFreshGroup(trackArtist) &&
        c.KeptGroup(trackArtist, sortKey, true) == 0) {
      // Without this entry, a later song by fresh artist 7 that names no album artist would find
      // nothing kept, skip the query above and insert a second album of the same name. An entry
      // already kept is not overwritten, as the first album counts.
      c.KeepGroup(trackArtist, sortKey, true, id);
    }
  }
  c.KeepGroup(artist, sortKey, true, id);
  return id;
}

// Accounts are identified by title text.
std::int64_t GetOrAddAccount(Connection& c, const XpString& name) {
  std::int64_t id = 0;
  // InsertTitledObject gives an account no sort key, so the title is all there is to match on. A
  // name that does not compare equal makes a new account.
  if (ZovDBQueryFirst(
          c, "SELECT objectID FROM objects WHERE objectType = ?1 AND title = ?2",
          [&](sqlite3_stmt* s) {
            BindInt(s, 1, static_cast<std::int32_t>(ZovDBTypeAccount));
            ZovDBBindText(s, 2, name);
          },
          &id)) {
    return id;
  }
  return InsertTitledObject(c, ZovDBTypeAccount, name);
}

// fresh: the object was made in this same write, so none of its relations can be there yet.
void Relate(Connection& c, bool fresh, std::int64_t parent, std::int64_t child, const std::int64_t* index = nullptr) {
  // A wrong true for fresh would skip the test for an existing row and could double a relation; a
  // wrong false only costs the test.
  if (fresh) {
    AddFreshRelation(c, parent, child, index);
  } else if (index) {
    AddIndexedRelation(c, parent, child, *index);
  } else {
    AddRelation(c, parent, child);
  }
}

void AddToAccount(Connection& c, const XpString& name, std::int64_t id, bool fresh) {
  const std::int64_t account = GetOrAddAccount(c, name);
  if (account != 0) Relate(c, fresh, account, id);
}

// The song's row is run last, after its genre, artists and album have been found or added, because
// it stores their ids. The order in between matters as well: the album is resolved from both
// artist ids, so the artists come before it. A field without a value leaves its parameter unbound.
void WriteMusicRow(Connection& c, std::int64_t id, const ZofMetadataInfoMusic& m, bool fresh) {
  if (!fresh) {
    auto remove = c.GetCachedStatement("DELETE FROM Music WHERE Music.objectID = ?1");
    BindInt64(remove->Get(), 1, id);
    Step(remove);
  }
  auto s = c.GetCachedStatement(
      "INSERT INTO Music( objectID, statusType, subtitle, fileFormat, audioCodec, audioBitrate, duration, genreID, "
      "trackArtistID, albumArtistID, albumID, artist, artistForSort, artistForSearch, album, albumForSort, "
      "albumForSearch, trackNumber)VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
      "?17, ?18)");
  sqlite3_stmt* st = s->Get();
  BindInt64(st, 1, id);
  ZovDBBindOptional(st, 2, m.statusType);
  ZovDBBindOptional(st, 3, m.subTitle);
  ZovDBBindOptional(st, 4, m.fileFormat);
  ZovDBBindOptional(st, 5, m.audioCodec);
  ZovDBBindOptional(st, 6, m.audioBitrate);
  ZovDBBindOptional(st, 7, m.duration);
  if (m.genre.HasValue()) {
    const std::int64_t genre = GetOrAddGroup(c, ZovDBTypeGenre, m.genre.Value(), m.genreForSort, m.genreForSearch);
    Relate(c, fresh, genre, id);
    BindInt64(st, 8, genre);
  }
  std::int64_t trackArtist = 0;
  if (m.artist.HasValue()) {
    trackArtist = GetOrAddGroup(c, ZovDBTypeArtist, m.artist.Value(), m.artistForSort, m.artistForSearch);
    Relate(c, fresh, trackArtist, id);
    BindInt64(st, 9, trackArtist);
    ZovDBBindText(st, 12, m.artist.Value());
    ZovDBBindKey(st, 13, m.artistForSort);
    ZovDBBindKey(st, 14, m.artistForSearch);
  }
  std::int64_t albumArtist = 0;
  if (m.albumArtist.HasValue()) {
    albumArtist =
        GetOrAddGroup(c, ZovDBTypeAlbumArtist, m.albumArtist.Value(), m.albumArtistForSort, m.albumArtistForSearch);
    Relate(c, fresh, albumArtist, id);
    BindInt64(st, 10, albumArtist);
  }
  if (m.album.HasValue()) {
    ZovDBBindText(st, 15, m.album.Value());
    ZovDBBindKey(st, 16, m.albumForSort);
    ZovDBBindKey(st, 17, m.albumForSearch);
    const std::int64_t album =
        GetOrAddAlbum(c, trackArtist, albumArtist, m.album.Value(), m.albumForSort, m.albumForSearch);
    BindInt64(st, 11, album);
    // track has to outlive the Relate call, which gets its address. A song without a track number
    // is related to the album without an index.
    const std::int64_t track = m.trackNumber.HasValue() ? m.trackNumber.Value() : 0;
    Relate(c, fresh, album, id, m.trackNumber.HasValue() ? &track : nullptr);
  }
  // The row takes only numbers above 0, while the relation above takes any number that is present:
  // track 0 gives a relation with index 0 and no number in the row.
  if (m.trackNumber.HasValue() && m.trackNumber.Value() > 0) BindInt(st, 18, m.trackNumber.Value());
  Step(s);
}

// One upsert serves both new and updated videos, so fresh matters only for the account relation at
// the end. A column missing from the update list keeps its old value on an update, so a new column
// has to be added to that list as well as to the insert.
void WriteVideoRow(Connection& c, std::int64_t id, const ZofMetadataInfoVideo& v, bool fresh) {
  // An update keeps the video's closed-caption link, which this record does not carry.
  auto s = c.GetCachedStatement(
      "INSERT INTO Videos( objectID, statusType, subtitle, fileFormat, videoCodec, videoBitrate, audioCodec, "
      "audioBitrate, width, height, duration, parentalLevel, explanation, copyright, dateReleased) VALUES (?1, ?2, ?3, "
      "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, julianday(?15)) ON CONFLICT(objectID) DO UPDATE SET "
      "statusType = excluded.statusType, subtitle = excluded.subtitle, fileFormat = excluded.fileFormat, videoCodec = "
      "excluded.videoCodec, videoBitrate = excluded.videoBitrate, audioCodec = excluded.audioCodec, audioBitrate = "
      "excluded.audioBitrate, width = excluded.width, height = excluded.height, duration = excluded.duration, "
      "parentalLevel = excluded.parentalLevel, explanation = excluded.explanation, copyright = excluded.copyright, "
      "dateReleased = excluded.dateReleased");
  sqlite3_stmt* st = s->Get();
  BindInt64(st, 1, id);
  ZovDBBindOptional(st, 2, v.statusType);
  ZovDBBindOptional(st, 3, v.subTitle);
  ZovDBBindOptional(st, 4, v.fileFormat);
  ZovDBBindOptional(st, 5, v.videoCodec);
  ZovDBBindOptional(st, 6, v.videoBitrate);
  ZovDBBindOptional(st, 7, v.audioCodec);
  ZovDBBindOptional(st, 8, v.audioBitrate);
  ZovDBBindOptional(st, 9, v.width);
  ZovDBBindOptional(st, 10, v.height);
  ZovDBBindOptional(st, 11, v.duration);
  ZovDBBindOptional(st, 12, v.parentalLevel);
  ZovDBBindOptional(st, 13, v.explanation);
  ZovDBBindOptional(st, 14, v.copyright);
  ZovDBBindDate(st, 15, v.dateReleased);
  Step(s);
  if (v.account.HasValue()) AddToAccount(c, v.account.Value(), id, fresh);
}

// REPLACE removes an existing row of the object and inserts a new one, so a column not named here
// falls back to its default on an update. It also makes a fresh flag unnecessary.
void WritePhotoRow(Connection& c, std::int64_t id, const ZofMetadataInfoPhoto& p) {
  auto s = c.GetCachedStatement(
      "REPLACE INTO Photos( objectID, statusType, subtitle, fileFormat, photoCodec, dateTimeOriginal, width, height, "
      "orientation, movieProfileVersion, duration)VALUES (?1, ?2, ?3, ?4, ?5, julianday(?6), ?7, ?8, ?9, ?10, ?11)");
  sqlite3_stmt* st = s->Get();
  BindInt64(st, 1, id);
  ZovDBBindOptional(st, 2, p.statusType);
  ZovDBBindOptional(st, 3, p.subTitle);
  ZovDBBindOptional(st, 4, p.fileFormat);
  ZovDBBindOptional(st, 5, p.photoCodec);
  ZovDBBindDate(st, 6, p.dateTimeOriginal);
  ZovDBBindOptional(st, 7, p.width);
  ZovDBBindOptional(st, 8, p.height);
  ZovDBBindOptional(st, 9, p.orientation);
  ZovDBBindOptional(st, 10, p.movieProfileVersion);
  ZovDBBindOptional(st, 11, p.duration);
  Step(s);
}

// A plain insert without conflict handling is enough because AddSaveData, its caller, has just
// created the object. For the same reason the account relation is added as fresh.
void WriteSaveDataRow(Connection& c, std::int64_t id, const ZofMetadataInfoSaveData& d) {
  auto s = c.GetCachedStatement(
      "INSERT INTO saveData(objectID, detail, dirName, saveDataTitle, dateUpdated, statusType) VALUES (?1, ?2, ?3, ?4, "
      "julianday(?5), ?6)");
  sqlite3_stmt* st = s->Get();
  BindInt64(st, 1, id);
  ZovDBBindOptional(st, 2, d.detail);
  ZovDBBindOptional(st, 3, d.dirName);
  ZovDBBindOptional(st, 4, d.saveDataTitle);
  ZovDBBindDate(st, 5, d.dateUpdated);
  ZovDBBindOptional(st, 6, d.statusType);
  Step(s);
  if (d.account.HasValue()) AddToAccount(c, d.account.Value(), id, true);
}

// One thumbnail per object: a new one replaces the old.
void WriteThumbnailRow(Connection& c, std::int64_t target, const IZofDBThumbnailInfo& info) {
  auto remove = c.GetCachedStatement("DELETE FROM thumbnailImages WHERE targetObjectID = ?1");
  BindInt64(remove->Get(), 1, target);
  Step(remove);
  auto s = c.GetCachedStatement(
      "INSERT INTO thumbnailImages (targetObjectID, filePath, offset, length, width, height, orientation, codecType) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  sqlite3_stmt* st = s->Get();
  XpString path = info.GetPath().GetString();
  // Dropped by hand, as in ElementOfSourcePath, because the path is bound with ZovDBBindText here
  // and not with ZovDBBindPath.
  XpPathRemoveTrailingSeparator(path);
  BindInt64(st, 1, target);
  ZovDBBindText(st, 2, path);
  BindInt64(st, 3, info.GetOffset());
  BindInt64(st, 4, info.GetLength());
  BindInt(st, 5, info.GetWidth());
  BindInt(st, 6, info.GetHeight());
  BindInt(st, 7, info.GetOrientation());
  BindInt(st, 8, info.GetCodecType());
  Step(s);
}

// The casts are on references, so a record whose class does not fit its kind throws std::bad_cast
// instead of being misread. RegisterContentBody and UpdateContentBody test IsContentKind first, so
// the default branch guards against new callers.
void WriteKindRow(Connection& c, std::int64_t id, const ZofMetadataInfo& metadata, bool fresh) {
  switch (metadata.GetKind()) {
    case ZofMetadataKindMusic: WriteMusicRow(c, id, dynamic_cast<const ZofMetadataInfoMusic&>(metadata), fresh); return;
    case ZofMetadataKindPhoto: WritePhotoRow(c, id, dynamic_cast<const ZofMetadataInfoPhoto&>(metadata)); return;
    case ZofMetadataKindVideo: WriteVideoRow(c, id, dynamic_cast<const ZofMetadataInfoVideo&>(metadata), fresh); return;
    default: throw std::invalid_argument("InvalidArgumentException");
  }
}

// Executes the text directly, in contrast to WriteSavepoint's own Run, which goes through the
// statement cache. DeleteInGraveyard uses it to create and drop its temporary table and trigger.
void Run(Connection& c, const char* sql) { ZovDBExecute(c, sql); }

// All statements of one write or none of them, also inside a caller's transaction. Its statements
// are kept prepared: a folder of a scan opens one.
class WriteSavepoint {
 public:
  // Outside a transaction the savepoint opens one; inside one it nests, so a failed write undoes
  // its own statements and leaves the caller's earlier ones alone. Release has to be called after
  // the last write, because leaving the scope without it undoes everything since this point.
  explicit WriteSavepoint(Connection& c) : c_(c) { Run(c_, "SAVEPOINT qln_write"); }
  WriteSavepoint(const WriteSavepoint&) = delete;
  WriteSavepoint& operator=(const WriteSavepoint&) = delete;
  ~WriteSavepoint() {
    if (released_) return;
    try {
      // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to follow;
      // without it the transaction would stay open.
      Run(c_, "ROLLBACK TO qln_write");
      Run(c_, "RELEASE qln_write");
    } catch (const SQLiteDB::SQLiteException&) {
      // SQLite already rolled the transaction back.
    }
  }
  void Release() {
    Run(c_, "RELEASE qln_write");
    // Set only after RELEASE succeeded: if that throws, the destructor still rolls back.
    released_ = true;
  }

 private:
  static void Run(Connection& c, const char* sql) { Step(c.GetCachedStatement(sql)); }

  Connection& c_;
  bool released_ = false;
};

// Nothing left once one trailing separator is dropped: refused before anything is written.
bool IsEmptyPath(const XpPath& path) {
  XpString text = path.GetString();
  XpPathRemoveTrailingSeparator(text);
  return text.IsEmpty();
}

bool IsFolderToAdd(const XpPath& path, const XpDateTime& dateLastModified) {
  return path.GetKind() == XP_PATH_KIND_DIRECTORY && dateLastModified.IsValid() && !IsEmptyPath(path);
}

// The kinds that have a row table of their own.
bool IsContentKind(std::int32_t kind) {
  return kind == ZofMetadataKindMusic || kind == ZofMetadataKindPhoto || kind == ZofMetadataKindVideo;
}

}  // namespace

// Adds a folder without any relation to a parent, which is what GetRootFolders looks for.
XpResult ZovDBAccessorImpl::AddFolder(const XpString& title, const XpMemoryFile& titleForSort,
                                      const XpMemoryFile& titleForSearch, const XpPath& path,
                                      const XpDateTime& dateLastModified, std::uint32_t* handle) {
  *handle = kNoHandle;
  if (!connection_) return DbNotOpen;
  if (!IsFolderToAdd(path, dateLastModified)) return DbInvalidArgument;
  return ZovDBGuarded(ZovDBFailureMapping::Write, [&]() -> XpResult {
    // Declared before the savepoint and so destroyed after it: the savepoint is released or rolled
    // back while the registration scope is still open.
    RegistrationScope scope(*this);
    WriteSavepoint write(*this);
    const std::int64_t id = InsertFolder(*this, title, titleForSort, titleForSearch, path, dateLastModified);
    // Released before the handle is issued: if the release throws, *handle still holds kNoHandle.
    write.Release();
    *handle = handles_.GetHandleForObjectId(id);
    return XP_S_OK;
  });
}

XpResult ZovDBAccessorImpl::AddObjectUnderParent(std::uint32_t parent, const XpString& title,
                                                 const XpMemoryFile& titleForSort, const XpMemoryFile& titleForSearch,
                                                 const XpPath& path, const XpDateTime& dateLastModified,
                                                 std::uint32_t* handle) {
  *handle = kNoHandle;
  if (!connection_) return DbNotOpen;
  if (!IsFolderToAdd(path, dateLastModified)) return DbInvalidArgument;
  return ZovDBGuarded(ZovDBFailureMapping::Write, [&]() -> XpResult {
    RegistrationScope scope(*this);
    WriteSavepoint write(*this);
    const std::int64_t parentId = handles_.GetObjectIdForHandle(parent);
    const std::int64_t id = InsertFolder(*this, title, titleForSort, titleForSearch, path, dateLastModified);
    // The folder's rows and this relation share one savepoint, so a failure here cannot leave the
    // folder behind as a root.
    AddFreshRelation(*this, parentId, id);
    write.Release();
    *handle = handles_.GetHandleForObjectId(id);
    return XP_S_OK;
  });
}

XpResult ZovDBAccessorImpl::AddObject(const XpPath& path, std::uint32_t* handle) {
  *handle = kNoHandle;
  if (!connection_) return DbNotOpen;
  if (path.GetKind() != XP_PATH_KIND_FILE || IsEmptyPath(path)) return DbInvalidArgument;
  return ZovDBGuarded(ZovDBFailureMapping::Write, [&]() -> XpResult {
    *handle = handles_.GetHandleForObjectId(InsertFileObject(*this, path));
    return XP_S_OK;
  });
}

// With metadata a new object is inserted, so its relation is fresh. Without metadata
// RegisterPlainFile may return an object that already existed under the path, perhaps already
// linked to this parent, so AddRelation looks first.
XpResult ZovDBAccessorImpl::RegisterContentBody(std::int64_t parentId, IZofDBRegistrationContext& context,
                                                std::uint32_t* handle) {
  std::int64_t id;
  if (context.HasMetadata()) {
    const ZofMetadataInfo& metadata = context.GetMetadataInfo();
    id = InsertContentObject(*this, metadata, false);
    SourceFromFileSystemInfo(*this, context.GetFileSystemInfo(), id);
    if (context.HasThumbnail()) WriteThumbnailRow(*this, id, context.GetThumbnailInfo());
    const std::int32_t kind = metadata.GetKind();
    if (!IsContentKind(kind)) return DbInvalidArgument;
    WriteKindRow(*this, id, metadata, true);
    AddFreshRelation(*this, parentId, id);
  } else {
    id = RegisterPlainFile(*this, context.GetFileSystemInfo());
    AddRelation(*this, parentId, id);
  }
  *handle = handles_.GetHandleForObjectId(id);
  return XP_S_OK;
}

XpResult ZovDBAccessorImpl::RegisterContent(std::uint32_t parent, IZofDBRegistrationContext& context,
                                            std::uint32_t* handle) {
  *handle = kNoHandle;
  if (!connection_) return DbNotOpen;
  return ZovDBGuarded(ZovDBFailureMapping::Write, [&] {
    RegistrationScope scope(*this);
    return RegisterContentBody(handles_.GetObjectIdForHandle(parent), context, handle);
  });
}

// Rewrites the rows of an object in the order used by RegisterContentBody, but with fresh false,
// so that relations are looked for before they are added. The thumbnail is replaced only when the
// context brings one; otherwise the stored one stays.
XpResult ZovDBAccessorImpl::UpdateContentBody(std::int64_t id, IZofDBRegistrationContext& context) {
  if (!context.HasMetadata()) {
    RegisterPlainFile(*this, context.GetFileSystemInfo());
    return XP_S_OK;
  }
  const ZofMetadataInfo& metadata = context.GetMetadataInfo();
  UpdateContentObject(*this, id, metadata);
  SourceFromFileSystemInfo(*this, context.GetFileSystemInfo(), id);
  if (context.HasThumbnail()) WriteThumbnailRow(*this, id, context.GetThumbnailInfo());
  const std::int32_t kind = metadata.GetKind();
  if (!IsContentKind(kind)) return DbInvalidArgument;
  WriteKindRow(*this, id, metadata, false);
  return XP_S_OK;
}

XpResult ZovDBAccessorImpl::UpdateContent(std::uint32_t handle, IZofDBRegistrationContext& context) {
  if (!connection_) return DbNotOpen;
  return ZovDBGuarded(ZovDBFailureMapping::Write,
                      [&] { return UpdateContentBody(handles_.GetObjectIdForHandle(handle), context); });
}

// Registers the file if its path is unknown; otherwise updates the object that owns the path and
// adds the parent relation if it is missing. One object can so end up under several parents with a
// single id.
XpResult ZovDBAccessorImpl::LinkSourceToParent(std::uint32_t parent, IZofDBRegistrationContext& context,
                                               std::uint32_t* handle) {
  if (!connection_) return DbNotOpen;
  return ZovDBGuarded(ZovDBFailureMapping::Write, [&]() -> XpResult {
    std::int64_t id = 0;
    const XpString path = context.GetFileSystemInfo().GetPath().GetString();
    {
      // The scope covers the lookup and a new registration; the end of the block closes it before
      // the update branch starts.
      RegistrationScope scope(*this);
      if (!ZovDBQueryFirst(
              *this, "SELECT objectID FROM sources WHERE path == ?1",
              [&](sqlite3_stmt* s) { ZovDBBindPath(s, 1, path); }, &id)) {
        return RegisterContent(parent, context, handle);
      }
    }
    const XpResult updated = UpdateContentBody(id, context);
    if (updated != XP_S_OK) return updated;
    AddRelation(*this, handles_.GetObjectIdForHandle(parent), id);
    *handle = handles_.GetHandleForObjectId(id);
    return XP_S_OK;
  });
}

// Replaces the license of a target within one savepoint: the old licenses row goes, then the
// object, its source, the link to the target, the account relation and the parent relation are
// added. The object comes before its links because each of them stores the new id. If a step
// fails, the target has its old license row again.
XpResult ZovDBAccessorImpl::AddLicense(std::uint32_t parent, std::uint32_t target, const XpPath& path,
                                       std::int64_t size, const XpDateTime& dateCreated,
                                       const XpDateTime& dateLastModified, const XpString& accountName,
                                       std::uint32_t* handle) {
  *handle = kNoHandle;
  if (!connection_) return DbNotOpen;
  if (path.GetKind() != XP_PATH_KIND_FILE || !dateCreated.IsValid() || !dateLastModified.IsValid() ||
      accountName.IsEmpty() || IsEmptyPath(path)) {
    return DbInvalidArgument;
  }
  return ZovDBGuarded(ZovDBFailureMapping::Write, [&]() -> XpResult {
    WriteSavepoint write(*this);
    const std::int64_t targetId = handles_.GetObjectIdForHandle(target);
    // The old license goes first: it may own the same file, as after a rescan or an update.
    RunBound(*this, "DELETE FROM licenses WHERE targetObjectID = ?1",
             [&](sqlite3_stmt* s) { BindInt64(s, 1, targetId); });
    const std::int64_t id = InsertTitledObject(*this, ZovDBTypeLicense, path.GetFileName());
    ReplaceSource(*this, id, path.GetString(), size, dateCreated, dateLastModified);
    RunBound(*this, "INSERT INTO licenses (objectID, targetObjectID) VALUES (?1, ?2)", [&](sqlite3_stmt* s) {
      BindInt64(s, 1, id);
      BindInt64(s, 2, targetId);
    });
    AddToAccount(*this, accountName, id, true);
    AddFreshRelation(*this, handles_.GetObjectIdForHandle(parent), id);
    write.Release();
    *handle = handles_.GetHandleForObjectId(id);
    return XP_S_OK;
  });
}

// Attaches a caption file to a video. A file already registered under the path is turned into a
// caption object and keeps its id; otherwise a new object is made. ReplaceSource then serves both
// cases, updating the source row of the first and inserting one for the second.
XpResult ZovDBAccessorImpl::SetClosedCaption(std::uint32_t parent, std::uint32_t video, const XpPath& path,
                                             std::int64_t size, const XpDateTime& dateCreated,
                                             const XpDateTime& dateLastModified, std::uint32_t* handle) {
  *handle = kNoHandle;
  if (!connection_) return DbNotOpen;
  if (path.GetKind() != XP_PATH_KIND_FILE || !dateCreated.IsValid() || !dateLastModified.IsValid() ||
      IsEmptyPath(path)) {
    return DbInvalidArgument;
  }
  return ZovDBGuarded(ZovDBFailureMapping::Write, [&]() -> XpResult {
    std::int64_t id = 0;
    if (ZovDBQueryFirst(
            *this, "SELECT objectID FROM sources WHERE path == ?1",
            [&](sqlite3_stmt* s) { ZovDBBindPath(s, 1, path.GetString()); }, &id)) {
      auto s = GetCachedStatement(
          "UPDATE objects SET objectType = ?1, title = ?2, titleForSort = NULL WHERE objectID == ?3");
      BindInt(s->Get(), 1, static_cast<std::int32_t>(ZovDBTypeClosedCaption));
      ZovDBBindText(s->Get(), 2, path.GetFileName());
      BindInt64(s->Get(), 3, id);
      Step(s);
    } else {
      id = InsertTitledObject(*this, ZovDBTypeClosedCaption, path.GetFileName());
    }
    ReplaceSource(*this, id, path.GetString(), size, dateCreated, dateLastModified);
    auto link = GetCachedStatement("UPDATE videos SET closedCaptionID = ?1 WHERE objectID == ?2");
    BindInt64(link->Get(), 1, id);
    BindInt64(link->Get(), 2, handles_.GetObjectIdForHandle(video));
    Step(link);
    // The object may be an old one that is already linked to this parent, so the relation is
    // looked for first.
    AddRelation(*this, handles_.GetObjectIdForHandle(parent), id);
    *handle = handles_.GetHandleForObjectId(id);
    return XP_S_OK;
  });
}

XpResult ZovDBAccessorImpl::AddSaveData(std::uint32_t parent, IZofDBRegistrationContext& context,
                                        std::uint32_t* handle) {
  *handle = kNoHandle;
  if (!connection_) return DbNotOpen;
  return ZovDBGuarded(ZovDBFailureMapping::SaveData, [&]() -> XpResult {
    // The cast comes before the savepoint and the delete, so a record of the wrong class throws
    // with nothing written.
    const auto& record = dynamic_cast<const ZofMetadataInfoSaveData&>(context.GetMetadataInfo());
    const XpString path = context.GetFileSystemInfo().GetPath().GetString();
    WriteSavepoint write(*this);
    // Save data is replaced, not updated in place, so no rows of the old object have to be merged
    // with the new. If no object has the path, the subquery yields NULL, the comparison is true
    // for no row and nothing is deleted.
    DeleteInGraveyard("DELETE FROM objects WHERE objectID == (SELECT objectID FROM sources WHERE path == ?1)",
                      [&](sqlite3_stmt* s) { ZovDBBindPath(s, 1, path); });
    const std::int64_t id = InsertContentObject(*this, record, false);
    SourceFromFileSystemInfo(*this, context.GetFileSystemInfo(), id);
    WriteSaveDataRow(*this, id, record);
    if (context.HasThumbnail()) WriteThumbnailRow(*this, id, context.GetThumbnailInfo());
    AddFreshRelation(*this, handles_.GetObjectIdForHandle(parent), id);
    write.Release();
    *handle = handles_.GetHandleForObjectId(id);
    return XP_S_OK;
  });
}

XpResult ZovDBAccessorImpl::AddObjectReplacingSource(std::uint32_t parent, const XpPath& path, std::int64_t size,
                                                     const XpDateTime& dateCreated, const XpDateTime& dateLastModified,
                                                     std::uint32_t* handle) {
  *handle = kNoHandle;
  if (!connection_) return DbNotOpen;
  if (path.GetKind() != XP_PATH_KIND_FILE || !dateCreated.IsValid() || !dateLastModified.IsValid() ||
      IsEmptyPath(path)) {
    return DbInvalidArgument;
  }
  return ZovDBGuarded(ZovDBFailureMapping::Write, [&]() -> XpResult {
    // The objects row holds just a type and no title. ReplaceSource takes its insert branch here,
    // since the id is new; no other object gives up its source, whatever the method's name
    // suggests.
    auto s = GetCachedStatement("INSERT INTO objects (ObjectType) VALUES (?1)");
    BindInt(s->Get(), 1, static_cast<std::int32_t>(ZovDBTypeSaveDataFile));
    Step(s);
    const std::int64_t id = GetLastInsertRowId();
    ReplaceSource(*this, id, path.GetString(), size, dateCreated, dateLastModified);
    AddFreshRelation(*this, handles_.GetObjectIdForHandle(parent), id);
    *handle = handles_.GetHandleForObjectId(id);
    return XP_S_OK;
  });
}

// Builds two levels: the file under parent, and content objects under the file, told apart by
// index. The first call for a file makes both levels; a later one with the same index updates the
// content object in place. The handle returned is the content object's, not the file's.
XpResult ZovDBAccessorImpl::RegisterFileContentCommon(std::uint32_t parent, const std::int64_t* index,
                                                      IZofDBRegistrationContext& context, std::uint32_t* handle) {
  *handle = kNoHandle;
  if (!connection_) return DbNotOpen;
  return ZovDBGuarded(ZovDBFailureMapping::Write, [&]() -> XpResult {
    const std::int64_t fileId = RegisterPlainFile(*this, context.GetFileSystemInfo());
    AddRelation(*this, handles_.GetObjectIdForHandle(parent), fileId);
    const ZofMetadataInfo& metadata = context.GetMetadataInfo();
    std::int64_t id = 0;
    // The content object is found by its place under the file, as no sources row is written for
    // it. Index 2 looks for the child at 2; without an index IS NULL is needed, because in SQL a
    // comparison with NULL is never true.
    const bool found =
        index
            ? ZovDBQueryFirst(
                  *this, "SELECT childObjectID FROM objectRelations WHERE parentObjectID == ?1 AND objectIndex == ?2",
                  [&](sqlite3_stmt* s) {
                    BindInt64(s, 1, fileId);
                    BindInt64(s, 2, *index);
                  },
                  &id)
            : ZovDBQueryFirst(
                  *this, "SELECT childObjectID FROM objectRelations WHERE parentObjectID == ?1 AND objectIndex IS NULL",
                  [&](sqlite3_stmt* s) { BindInt64(s, 1, fileId); }, &id);
    if (found) {
      UpdateContentObject(*this, id, metadata);
    } else {
      id = InsertContentObject(*this, metadata, true);
      AddFreshRelation(*this, fileId, id, index);
    }
    *handle = handles_.GetHandleForObjectId(id);
    return XP_S_OK;
  });
}

XpResult ZovDBAccessorImpl::RegisterFileContentAtIndex(std::uint32_t parent, std::int64_t index,
                                                       IZofDBRegistrationContext& context, std::uint32_t* handle) {
  return RegisterFileContentCommon(parent, &index, context, handle);
}

XpResult ZovDBAccessorImpl::RegisterFileContent(std::uint32_t parent, IZofDBRegistrationContext& context,
                                                std::uint32_t* handle) {
  return RegisterFileContentCommon(parent, nullptr, context, handle);
}

// Replaces the whole list: the old entries are deleted and the new ones numbered from 1 in the
// order given, so the entries 8 and 5 get positions 1 and 2. An empty list just clears the
// playlist.
XpResult ZovDBAccessorImpl::SetPlaylistEntries(std::uint32_t playlist, const std::vector<std::uint32_t>& entries) {
  if (!connection_) return DbNotOpen;
  return ZovDBGuarded(ZovDBFailureMapping::Write, [&]() -> XpResult {
    const std::int64_t playlistId = handles_.GetObjectIdForHandle(playlist);
    RunBound(*this, "DELETE FROM playlistEntries WHERE parentObjectID = ?1",
             [&](sqlite3_stmt* s) { BindInt64(s, 1, playlistId); });
    std::int32_t position = 1;
    for (std::uint32_t entry : entries)
      AddPlaylistEntry(*this, playlistId, handles_.GetObjectIdForHandle(entry), position++);
    return XP_S_OK;
  });
}

// Deleting runs inside a bracket that brings back, as plain files with their old ids, the deleted
// sources that a playlist entry still names.
XpResult ZovDBAccessorImpl::DeleteInGraveyard(const char* sql, const std::function<void(sqlite3_stmt*)>& bind) {
  Run(*this, "CREATE TEMP TABLE IF NOT EXISTS graveyard_of_sources( objectID INTEGER NOT NULL, path TEXT NOT NULL)");
  // IF NOT EXISTS accepts a table left over from an earlier bracket, so its rows are cleared;
  // otherwise they could be restored a second time.
  Run(*this, "DELETE FROM graveyard_of_sources");
  // Notes the id and path of each sources row as it goes. This relies on the delete of an object
  // taking its sources row along.
  Run(*this,
      "CREATE TEMP TRIGGER IF NOT EXISTS trg_on_sources_deleted AFTER DELETE ON sources FOR EACH ROW BEGIN  INSERT "
      "INTO graveyard_of_sources VALUES(OLD.objectID, OLD.path); END");
  auto restore = [&] {
    // The rows are copied out and the cursor is closed before anything else runs: SQLite refuses
    // to drop a table that an open statement still reads.
    std::vector<std::pair<std::int64_t, XpString>> named;
    {
      // DISTINCT is needed because a file named by three playlist entries joins three times but
      // must be inserted once.
      ZovDBRowCursor rows = ZovDBExecute(*this,
                                         "SELECT DISTINCT objectID, path FROM graveyard_of_sources INNER JOIN "
                                         "playlistEntries ON objectID == childObjectID");
      for (bool more = !rows.IsEnd(); more; more = rows.Step())
        named.emplace_back(rows.ColumnInt64(0), ZovDBReadTextColumn(rows, 1));
    }
    for (const auto& [id, path] : named) {
      // The entries that name it are its references, so the last one removed deletes it.
      auto object = GetCachedStatement(
          "INSERT INTO objects (objectID, objectType, title, referenceCount) VALUES (?1, ?2, ?3, (SELECT count(*) FROM "
          "playlistEntries WHERE childObjectID == ?1))");
      // The old id is given explicitly so that the playlist entries lead to the file again. Only
      // type, title, reference count and path are written; size, dates and keys are not brought
      // back.
      BindInt64(object->Get(), 1, id);
      BindInt(object->Get(), 2, static_cast<std::int32_t>(ZovDBTypeFile));
      ZovDBBindText(object->Get(), 3, XpPathGetFileName(path));
      Step(object);
      auto source = GetCachedStatement("INSERT INTO sources (objectID, path) VALUES (?1, ?2)");
      BindInt64(source->Get(), 1, id);
      ZovDBBindText(source->Get(), 2, path);
      Step(source);
    }
    // Dropped after use, so that later deletes outside a bracket are not recorded.
    Run(*this, "DROP TRIGGER IF EXISTS trg_on_sources_deleted");
    Run(*this, "DROP TABLE IF EXISTS graveyard_of_sources");
  };
  try {
    auto s = GetCachedStatement(sql);
    bind(s->Get());
    Step(s);
  } catch (...) {
    // Runs on failure too, as the trigger and the table would otherwise stay behind; the original
    // exception then goes on to the caller's guard.
    restore();
    throw;
  }
  restore();
  return XP_S_OK;
}

// A handle that the table does not know ends as DbObjectNotFound without any statement. An id
// whose row is already gone deletes nothing and still reports success.
XpResult ZovDBAccessorImpl::DeleteObject(std::uint32_t handle) {
  if (!connection_) return DbNotOpen;
  if (handle == kNoHandle) return DbInvalidArgument;
  const std::int64_t id = handles_.GetObjectIdForHandle(handle);
  if (id == ZofObjectHandleStocker::kUnknownObjectId) return DbObjectNotFound;
  return ZovDBGuarded(ZovDBFailureMapping::Other, [&] {
    return DeleteInGraveyard("DELETE FROM objects WHERE objectID = ?1", [&](sqlite3_stmt* s) { BindInt64(s, 1, id); });
  });
}

// Deleting a path that is not registered succeeds without effect, since the subquery then gives
// NULL, which equals no id.
XpResult ZovDBAccessorImpl::DeleteObjectByPath(const XpPath& path) {
  if (!connection_) return DbNotOpen;
  return ZovDBGuarded(ZovDBFailureMapping::DeleteByPath, [&] {
    return DeleteInGraveyard("DELETE FROM objects WHERE objectID == (SELECT objectID FROM sources WHERE path == ?1)",
                             [&](sqlite3_stmt* s) { ZovDBBindPath(s, 1, path.GetString()); });
  });
}

XpResult ZovDBAccessorImpl::DeleteObjectsByType(std::uint32_t objectType) {
  if (!connection_) return DbNotOpen;
  return RunGuarded(*this, "DELETE FROM objects WHERE objectType = ?1",
                    [&](sqlite3_stmt* s) { BindInt(s, 1, static_cast<std::int32_t>(objectType)); });
}

// An object must have all bits of the mask: mask 0x6 takes flags 0x7 but not 0x2. Pass a mask with
// at least one bit, because with 0 the test holds for each row whose flags are not NULL.
XpResult ZovDBAccessorImpl::DeleteObjectsByFlags(std::uint32_t mask) {
  if (!connection_) return DbNotOpen;
  return RunGuarded(*this, "DELETE FROM objects WHERE (flags & ?1) == ?1",
                    [&](sqlite3_stmt* s) { BindInt(s, 1, static_cast<std::int32_t>(mask)); });
}

XpResult ZovDBAccessorImpl::GetFlags(std::uint32_t handle, std::uint32_t* flags) {
  if (!connection_) return DbNotOpen;
  if (handle == kNoHandle) return DbInvalidArgument;
  return ZovDBGuarded(ZovDBFailureMapping::Other, [&]() -> XpResult {
    auto s = GetCachedStatement("SELECT flags FROM objects WHERE objectID = ?1");
    BindInt64(s->Get(), 1, handles_.GetObjectIdForHandle(handle));
    ZovDBRowCursor row(s);
    if (row.IsEnd()) return DbObjectNotFound;
    *flags = static_cast<std::uint32_t>(row.ColumnInt(0));
    return XP_S_OK;
  });
}

XpResult ZovDBAccessorImpl::SetFlags(std::uint32_t handle, std::uint32_t bits) {
  if (!connection_) return DbNotOpen;
  if (handle == kNoHandle) return DbInvalidArgument;
  const std::int64_t id = handles_.GetObjectIdForHandle(handle);
  // The bits are merged inside the UPDATE rather than read and written back, so no other change
  // can slip in between. An id without a row changes nothing and still gives XP_S_OK.
  return RunGuarded(*this, "UPDATE objects SET flags = flags | ?1 WHERE objectID = ?2", [&](sqlite3_stmt* s) {
    // Going through int32 binds bit 31 as a negative number: 0x80000000 becomes -2147483648. The
    // stored value then has its upper 32 bits set as well, which agrees with how ClearFlags and
    // DeleteObjectsByFlags bind their bits.
    BindInt64(s, 1, static_cast<std::int32_t>(bits));
    BindInt64(s, 2, id);
  });
}

XpResult ZovDBAccessorImpl::ClearFlags(std::uint32_t handle, std::uint32_t bits) {
  if (!connection_) return DbNotOpen;
  if (handle == kNoHandle) return DbInvalidArgument;
  const std::int64_t id = handles_.GetObjectIdForHandle(handle);
  return RunGuarded(*this, "UPDATE objects SET flags = flags & ~?1 WHERE objectID = ?2", [&](sqlite3_stmt* s) {
    BindInt(s, 1, static_cast<std::int32_t>(bits));
    BindInt64(s, 2, id);
  });
}

// The whole subtree is walked, so nodes below one that already holds the bits are reached too.
XpResult ZovDBAccessorImpl::ChangeFlagsRecursive(std::uint32_t handle, std::uint32_t bits, bool set) {
  if (!connection_) return DbNotOpen;
  if (handle == kNoHandle) return DbInvalidArgument;
  const std::int64_t id = handles_.GetObjectIdForHandle(handle);
  // One statement gathers the object itself and its descendants and changes them together, so the
  // tree is not left half done. UNION drops ids already collected, which ends the recursion even
  // if relations form a loop and takes a child with two parents once; UNION ALL would run on in a
  // loop.
  return RunGuarded(
      *this,
      set ? "WITH RECURSIVE subtree(id) AS (SELECT ?2 UNION SELECT childObjectID FROM objectRelations INNER JOIN "
            "subtree ON parentObjectID = subtree.id) UPDATE objects SET flags = flags | ?1 WHERE objectID IN "
            "(SELECT id FROM subtree)"
          : "WITH RECURSIVE subtree(id) AS (SELECT ?2 UNION SELECT childObjectID FROM objectRelations INNER JOIN "
            "subtree ON parentObjectID = subtree.id) UPDATE objects SET flags = flags & ~?1 WHERE objectID IN "
            "(SELECT id FROM subtree)",
      [&](sqlite3_stmt* s) {
        BindInt64(s, 1, static_cast<std::int32_t>(bits));
        BindInt64(s, 2, id);
      });
}

XpResult ZovDBAccessorImpl::SetFlagsRecursive(std::uint32_t handle, std::uint32_t bits) {
  return ChangeFlagsRecursive(handle, bits, true);
}

XpResult ZovDBAccessorImpl::ClearFlagsRecursive(std::uint32_t handle, std::uint32_t bits) {
  return ChangeFlagsRecursive(handle, bits, false);
}

// Returns the direct children that have at least one of the bits, unlike DeleteObjectsByFlags,
// which asks for all of them: bits 0x6 match flags 0x2. With bits 0 nothing matches. children is
// cleared before the checks, so it is empty after a refused call.
XpResult ZovDBAccessorImpl::GetChildrenWithFlags(std::uint32_t parent, std::uint32_t bits,
                                                 std::vector<std::uint32_t>& children) {
  children.clear();
  if (!connection_) return DbNotOpen;
  if (parent == kNoHandle) return DbInvalidArgument;
  const std::int64_t id = handles_.GetObjectIdForHandle(parent);
  return ZovDBGuarded(ZovDBFailureMapping::Other, [&]() -> XpResult {
    // Through the relations' parent index: a folder of many files is not read whole.
    auto s = GetCachedStatement(
        "SELECT o.objectID FROM objectRelations r INNER JOIN objects o ON o.objectID = r.childObjectID WHERE "
        "r.parentObjectID = ?1 AND (o.flags & ?2) != 0 ORDER BY o.objectID");
    BindInt64(s->Get(), 1, id);
    BindInt64(s->Get(), 2, static_cast<std::int32_t>(bits));
    std::vector<std::int64_t> ids;
    {
      ZovDBRowCursor rows(s);
      for (bool more = !rows.IsEnd(); more; more = rows.Step()) ids.push_back(rows.ColumnInt64(0));
    }
    for (const std::int64_t child : ids) children.push_back(handles_.GetHandleForObjectId(child));
    return XP_S_OK;
  });
}

// Hands each child that has a sources row to the visitor as plain data; children without one drop
// out through the inner join. The visitor runs while the query is still open, so it holds up the
// reading for as long as it works.
XpResult ZovDBAccessorImpl::GetChildSources(std::uint32_t parent, const ZofDBChildVisitor& each, IZofAborter* aborter) {
  if (!connection_) return DbNotOpen;
  if (parent == kNoHandle) return DbInvalidArgument;
  const std::int64_t id = handles_.GetObjectIdForHandle(parent);
  return ZovDBGuarded(ZovDBFailureMapping::Other, [&]() -> XpResult {
    // One row per child through the relations' parent index: building each child's element (a
    // query of its own) made a large folder's sync slow and deaf to a console's request.
    static const std::string sql =
        "SELECT o.objectID, o.objectType, o.flags, s.path, s.size, " + ZovDBDateColumn("s.dateLastModified") +
        " FROM objectRelations r INNER JOIN objects o ON o.objectID = r.childObjectID INNER JOIN sources s ON "
        "s.objectID = r.childObjectID WHERE r.parentObjectID = ?1";
    auto s = GetCachedStatement(sql.c_str());
    BindInt64(s->Get(), 1, id);
    ZovDBRowCursor rows(s);
    std::size_t read = 0;
    for (bool more = !rows.IsEnd(); more; more = rows.Step()) {
      // Asks about an abort before handling rows 256, 512 and so on, so the check costs little. By
      // the first check the visitor has already seen 255 rows, and a folder with fewer than 256
      // children is not interrupted at all.
      if (read++ % 256 == 255 && ZovDBAborted(aborter)) return XP_E_ABORT;
      ZofDBChildSource child;
      child.objectType = static_cast<std::uint32_t>(rows.ColumnInt(1));
      child.flags = static_cast<std::uint32_t>(rows.ColumnInt(2));
      // The top four bits of the type decide the path's kind: 0x20000001 gets a directory path,
      // 0x10000001 a file path.
      const bool folder = (child.objectType & 0xF0000000u) == 0x20000000u;
      child.path = XpPath(ZovDBReadTextColumn(rows, 3), folder ? XP_PATH_KIND_DIRECTORY : XP_PATH_KIND_FILE);
      child.size = rows.ColumnInt64(4);
      child.dateLastModified = ZovDBReadDateColumn(rows, 5);
      child.objectId = rows.ColumnInt64(0);
      // The handle table is the accessor's own memory, under its own lock: no statement runs.
      child.handle = handles_.GetHandleForObjectId(child.objectId);
      each(child);
    }
    return XP_S_OK;
  });
}

// Changes the sources row only. An object without one is left as it is, and the result is still
// XP_S_OK.
XpResult ZovDBAccessorImpl::SetDateLastModified(std::uint32_t handle, const XpDateTime& date) {
  if (!connection_) return DbNotOpen;
  if (handle == kNoHandle || !date.IsValid()) return DbInvalidArgument;
  const std::int64_t id = handles_.GetObjectIdForHandle(handle);
  return RunGuarded(*this, "UPDATE sources SET dateLastModified = julianday(?1) WHERE objectID = ?2",
                    [&](sqlite3_stmt* s) {
                      ZovDBBindDate(s, 1, date);
                      BindInt64(s, 2, id);
                    });
}
