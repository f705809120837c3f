#include "ZovDBSchema.h"

#include <string>

#include "IZofDBAccessor.h"
#include "ZovDBAnswerCache.h"

namespace {

// AUTOINCREMENT continues one above the stored sequence value, so 259 gives 260. Ids handed out by
// SQLite thus stay above the fixed root handles 1, 2, 3 and 14.
constexpr std::int64_t kObjectSequenceSeed = 259;  // the first stored object gets id 260
// ZovDBCreateTempViews has the same number written out in the text of TV_Licenses, so the two have
// to change together.
constexpr std::int32_t kAccountType = 1073774592;  // 0x40008000

// Run from top to bottom: SQLITE_SEQUENCE exists only once a table with AUTOINCREMENT does, so its
// row follows the objects table. The counts in objects belong to the triggers and are not to be
// written by hand. An album related to two songs has childCount 2; deleting one relation leaves 1,
// deleting the other leaves 0 and removes the album as well. A child goes in the same way when its
// referenceCount, which playlist entries raise too, falls to 0.
const char* const kSchema[] = {
    "CREATE TABLE settings(langID INTEGER)",
    "INSERT INTO settings (langID) VALUES (?1)",
    "CREATE TABLE objects( objectID INTEGER PRIMARY KEY AUTOINCREMENT, objectType INTEGER, title TEXT, titleForSort "
    "BLOB, titleForSearch BLOB, childCount INTEGER NOT NULL DEFAULT 0, referenceCount INTEGER NOT NULL DEFAULT 0, "
    "flags INTEGER NOT NULL DEFAULT 0)",
    "INSERT INTO SQLITE_SEQUENCE VALUES ('objects', ?1)",
    "CREATE INDEX IDX_Objects_ObjectID_ObjectType ON objects (objectID, objectType)",
    "CREATE INDEX IDX_Objects_TitleForSort ON objects (titleForSort)",
    "CREATE INDEX IDX_Objects_TitleForSearch ON objects (titleForSearch)",
    "CREATE TABLE sources( objectID INTEGER PRIMARY KEY REFERENCES objects(objectID) ON DELETE CASCADE, path TEXT "
    "UNIQUE NOT NULL CHECK (LENGTH(path) > 0), size INTEGER, dateCreated REAL, dateLastModified REAL)",
    "CREATE INDEX IDX_sources_objectID_sourcePath ON sources (objectID, path)",
    "CREATE INDEX IDX_sources_objectID_sourceLength ON sources (objectID, size)",
    "CREATE INDEX IDX_sources_objectID_lastModifiedDate ON sources (objectID, dateLastModified)",
    "CREATE TABLE objectRelations( parentObjectID INTEGER NOT NULL REFERENCES objects(objectID) ON DELETE CASCADE, "
    "childObjectID INTEGER NOT NULL REFERENCES objects(objectID) ON DELETE CASCADE, objectIndex INTEGER)",
    "CREATE INDEX IDX_ObjectRelations_ParentObjectID_ChildNumber ON objectRelations (parentObjectID, objectIndex)",
    "CREATE INDEX IDX_ObjectRelations_ChildObjectID ON objectRelations (childObjectID)",
    "CREATE TABLE playlistEntries( parentObjectID INTEGER NOT NULL REFERENCES objects(objectID) ON DELETE CASCADE, "
    "childObjectID INTEGER NOT NULL, objectIndex INTEGER)",
    "CREATE INDEX IDX_PlaylistEntries_ParentObjectID_ChildNumber ON playlistEntries (parentObjectID, objectIndex)",
    "CREATE INDEX IDX_PlaylistEntries_ChildObjectID ON playlistEntries (childObjectID)",
    "CREATE TABLE thumbnailImages( targetObjectID INTEGER NOT NULL REFERENCES objects(objectID) ON DELETE CASCADE, "
    "filePath TEXT, offset INTEGER, length INTEGER, width INTEGER, height INTEGER, orientation INTEGER, codecType "
    "INTEGER)",
    "CREATE INDEX IDX_ThumbnailImages_TargetObjectID ON ThumbnailImages (TargetObjectID)",
    "CREATE TABLE licenses( objectID INTEGER PRIMARY KEY REFERENCES objects (objectID) ON DELETE CASCADE, "
    "targetObjectID INTEGER NOT NULL REFERENCES objects (objectID) ON DELETE CASCADE)",
    "CREATE INDEX IDX_LICENSES_TARGETOBJECTID ON licenses (TargetObjectID)",
    "CREATE TABLE music( objectID INTEGER PRIMARY KEY REFERENCES objects(objectID) ON DELETE CASCADE, fileFormat "
    "INTEGER, subTitle TEXT, statusType INTEGER, audioBitrate INTEGER, audioCodec INTEGER, duration INTEGER, genreID "
    "INTEGER REFERENCES objects (objectID) ON DELETE SET NULL, trackArtistID INTEGER REFERENCES objects (objectID) ON "
    "DELETE SET NULL, albumArtistID INTEGER REFERENCES objects (objectID) ON DELETE SET NULL, albumID INTEGER "
    "REFERENCES objects (objectID) ON DELETE SET NULL, artist TEXT, artistForSort BLOB, artistForSearch BLOB, album "
    "TEXT, albumForSort BLOB, albumForSearch BLOB, trackNumber INTEGER)",
    "CREATE INDEX IDX_MUSIC_GENREID ON Music (genreID)",
    "CREATE INDEX IDX_MUSIC_TRACKARTISTID ON Music (trackArtistID)",
    "CREATE INDEX IDX_MUSIC_ALBUMARTISTID ON Music (albumArtistID)",
    "CREATE INDEX IDX_MUSIC_ALBUMID ON Music (albumID)",
    "CREATE TABLE videos( objectID INTEGER PRIMARY KEY REFERENCES objects (objectID) ON DELETE CASCADE, fileFormat "
    "INTEGER, subTitle TEXT, parentalLevel INTEGER, statusType INTEGER, explanation TEXT, dateReleased REAL, "
    "copyright TEXT, width INTEGER, height INTEGER, videoCodec INTEGER, videoBitrate INTEGER, audioCodec INTEGER, "
    "audioBitrate INTEGER, duration INTEGER, closedCaptionID INTEGER REFERENCES objects (objectID) ON DELETE SET "
    "NULL)",
    "CREATE TABLE photos( objectID INTEGER PRIMARY KEY REFERENCES objects (objectID) ON DELETE CASCADE, "
    "dateTimeOriginal REAL, fileFormat INTEGER, subTitle TEXT, statusType INTEGER, photoCodec INTEGER, orientation "
    "INTEGER, width INTEGER, height INTEGER, movieProfileVersion TEXT, duration INTEGER)",
    "CREATE TABLE saveData( objectID INTEGER PRIMARY KEY REFERENCES objects (objectID) ON DELETE CASCADE, detail "
    "TEXT, dirName TEXT, saveDataTitle TEXT, dateUpdated REAL, statusType INTEGER)",
    "CREATE VIEW v_sources AS SELECT * FROM objects NATURAL JOIN sources",
    "CREATE VIEW v_music AS SELECT * FROM v_sources NATURAL JOIN music",
    "CREATE VIEW v_videos AS SELECT * FROM v_sources NATURAL JOIN videos",
    "CREATE VIEW v_photos AS SELECT * FROM v_sources NATURAL JOIN photos",
    "CREATE VIEW v_groupParents AS SELECT objects.*, objectRelations.* FROM objects INNER JOIN objectRelations ON "
    "objectRelations.ParentObjectID = objects.objectID",
    "CREATE VIEW v_groupChildren AS SELECT objects.*, objectRelations.* FROM objects INNER JOIN objectRelations ON "
    "objectRelations.childObjectID = objects.objectID",
    "CREATE VIEW v_playlists AS SELECT objects.*, playlistEntries.* FROM objects INNER JOIN playlistEntries ON "
    "playlistEntries.childObjectID = objects.objectID",
    // Save data without an account is listed too, so listing, element and count agree.
    "CREATE VIEW v_saveData AS SELECT * FROM v_sources NATURAL JOIN saveData NATURAL LEFT JOIN (SELECT childObjectID "
    "as objectID, title as account FROM v_groupParents WHERE objectType = %d)",
    "CREATE TRIGGER trg_objectRelations_ins AFTER INSERT ON objectRelations FOR EACH ROW  BEGIN   UPDATE objects SET "
    "childCount = childCount + 1 WHERE objectID = NEW.parentObjectID;   UPDATE objects SET referenceCount = "
    "referenceCount + 1 WHERE objectID = NEW.childObjectID;  END",
    "CREATE TRIGGER trg_objectRelations_del AFTER DELETE ON objectRelations FOR EACH ROW BEGIN  UPDATE objects SET "
    "childCount = childCount - 1 WHERE objectID = OLD.parentObjectID;  UPDATE objects SET referenceCount = "
    "referenceCount - 1 WHERE objectID = OLD.childObjectID;  DELETE FROM objects WHERE objectID = OLD.parentObjectID "
    "AND childCount <= 0;  DELETE FROM objects WHERE objectID = OLD.childObjectID AND referenceCount <= 0; END",
    "CREATE TRIGGER trg_objects_deleteDescendant BEFORE DELETE ON objects FOR EACH ROW BEGIN  DELETE FROM objects   "
    "WHERE objectID IN (SELECT childObjectID FROM objectRelations WHERE parentObjectID == OLD.objectID); END",
    "CREATE TRIGGER trg_playlistEntries_ins AFTER INSERT ON playlistEntries FOR EACH ROW  BEGIN   UPDATE objects SET "
    "referenceCount = referenceCount + 1 WHERE objectID = NEW.childObjectID;  END",
    "CREATE TRIGGER trg_playlistEntries_del AFTER DELETE ON playlistEntries FOR EACH ROW BEGIN  UPDATE objects SET "
    "referenceCount = referenceCount - 1 WHERE objectID = OLD.childObjectID;  DELETE FROM objects WHERE objectID = "
    "OLD.childObjectID AND referenceCount <= 0; END",
    "CREATE TRIGGER trg_on_license_deleted AFTER DELETE ON licenses FOR EACH ROW BEGIN  DELETE FROM objects WHERE "
    "objectID = OLD.objectID; END",
    "CREATE TRIGGER trg_on_music_deleted AFTER DELETE ON music FOR EACH ROW BEGIN  DELETE FROM objectRelations WHERE "
    "objectRelations.parentObjectID = OLD.trackArtistID AND objectRelations.childObjectID = OLD.objectID;  DELETE "
    "FROM objectRelations WHERE objectRelations.parentObjectID = OLD.albumArtistID AND objectRelations.childObjectID "
    "= OLD.objectID;  DELETE FROM objectRelations WHERE objectRelations.parentObjectID = OLD.albumID AND "
    "objectRelations.childObjectID = OLD.objectID;  DELETE FROM objectRelations WHERE objectRelations.parentObjectID "
    "= OLD.genreID AND objectRelations.childObjectID = OLD.objectID;END",
    "PRAGMA user_version = %d",
};

// Indexes the views' listings and counts walk; made on every open, so older files get them too.
const char* const kViewIndexes[] = {
    "CREATE INDEX IF NOT EXISTS IDX_Objects_ObjectType_TitleForSort ON objects (objectType, titleForSort)",
    "CREATE INDEX IF NOT EXISTS IDX_MUSIC_ALBUMFORSORT_ALBUMFORSEARCH_ALBUM ON Music (albumForSort, albumForSearch, "
    "album)",
    "CREATE INDEX IF NOT EXISTS IDX_PlaylistEntries_ParentObjectID_ChildObjectID ON playlistEntries (parentObjectID, "
    "childObjectID)",
    "CREATE INDEX IF NOT EXISTS IDX_Photos_DateTimeOriginal ON photos (dateTimeOriginal)",
};

std::string WithNumber(const char* sql, std::int32_t number) {
  std::string text(sql);
  const auto at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(number));
  return text;
}

void Run(IZovDBSQLiteConnection& connection, const char* sql) { connection.ExecuteSql(sql); }

}  // namespace

// Returns false both for an empty settings table and for an SQL error, and leaves *languageId
// untouched in either case.
bool ZovDBReadLanguageId(IZovDBSQLiteConnection& connection, std::uint32_t* languageId) {
  try {
    ZovDBRowCursor cursor = connection.ExecuteSql("SELECT langID FROM settings");
    if (cursor.IsEnd()) return false;
    *languageId = static_cast<std::uint32_t>(cursor.ColumnInt(0));
    return true;
  } catch (const SQLiteDB::SQLiteException&) {
    return false;
  }
}

// Creates everything or nothing: a failure rolls back to user_version 0, so the next open starts
// over. Call it outside a transaction, because BEGIN fails inside one and the handler would then
// roll back the caller's work.
bool ZovDBCreateSchema(IZovDBSQLiteConnection& connection, std::uint32_t languageId) {
  try {
    Run(connection, "BEGIN");
    for (size_t i = 0; i < std::size(kSchema); ++i) {
      const char* sql = kSchema[i];
      // rfind with position 0 can match only at the very start, so each comparison below asks
      // whether the statement begins with that text. The entries needing a value are therefore
      // found wherever they stand in kSchema. If the beginning of one is reworded there but not
      // here, it falls to the last branch and runs with its ?1 unbound or its %d still in place.
      if (i == 0) {
        Run(connection, sql);
      } else if (std::string(sql).rfind("INSERT INTO settings", 0) == 0) {
        auto statement = connection.GetCachedStatement(sql);
        // Stored as a signed number and cast back in ZovDBReadLanguageId, so an id above
        // 0x7FFFFFFF still compares equal later.
        SQLiteDB::BindInt(statement->Get(), 1, static_cast<std::int32_t>(languageId));
        ZovDBRowCursor run(statement);
      } else if (std::string(sql).rfind("INSERT INTO SQLITE_SEQUENCE", 0) == 0) {
        auto statement = connection.GetCachedStatement(sql);
        // SQLite adds a table's sequence row with its first insert, so the row can be placed here
        // by hand while objects is still empty.
        SQLiteDB::BindInt64(statement->Get(), 1, kObjectSequenceSeed);
        ZovDBRowCursor run(statement);
      } else if (std::string(sql).rfind("CREATE VIEW v_saveData", 0) == 0) {
        Run(connection, WithNumber(sql, kAccountType).c_str());
      } else if (std::string(sql).rfind("PRAGMA user_version", 0) == 0) {
        // The version is part of the transaction like the tables, so a file that shows it also
        // holds the complete schema.
        Run(connection, WithNumber(sql, ZovDBSchemaVersion).c_str());
      } else {
        Run(connection, sql);
      }
    }
    Run(connection, "COMMIT");
    return true;
  } catch (const SQLiteDB::SQLiteException&) {
    try {
      Run(connection, "ROLLBACK");
    } catch (const SQLiteDB::SQLiteException&) {
      // Nothing was begun, or SQLite already rolled back.
    }
    return false;
  }
}

// Temporary views belong to one connection and are not stored in the file, so each open has to
// make them again. There is no IF NOT EXISTS: a second call on the same connection throws.
void ZovDBCreateTempViews(IZovDBSQLiteConnection& connection) {
  // Only the account parent names a license's account, so a video gets one row, not one per
  // parent of its license.
  Run(connection,
      "CREATE TEMP VIEW TV_Licenses AS SELECT DISTINCT licenses.objectID as licenseID, targetObjectID, title as "
      "account FROM licenses INNER JOIN v_groupParents ON licenses.objectID = v_groupParents.childObjectID WHERE "
      "v_groupParents.objectType = 1073774592");
  // The left join keeps videos without a license, with account and licenseID null; a video
  // licensed to two accounts gives two rows. strftime reads the stored dates as Julian day
  // numbers, so 2456658.5 becomes 2014-01-01T00:00:00, and a null date stays null.
  Run(connection,
      "CREATE TEMP VIEW tv_videos AS SELECT v_videos.objectID, v_videos.objectType, v_videos.title, "
      "v_videos.subTitle, v_videos.path, v_videos.size, strftime('%Y-%m-%dT%H:%M:%S', v_videos.dateCreated) as "
      "dateCreated, strftime('%Y-%m-%dT%H:%M:%S', v_videos.dateLastModified) as dateLastModified, "
      "v_videos.fileFormat, v_videos.videoCodec, v_videos.videoBitrate, v_videos.audioCodec, v_videos.audioBitrate, "
      "v_videos.width, v_videos.height, v_videos.duration, v_videos.parentalLevel, v_videos.statusType, account, "
      "strftime('%Y-%m-%dT%H:%M:%S', v_videos.dateReleased) as dateReleased, explanation, copyright, licenseID, "
      "closedCaptionID, v_videos.titleForSort, v_videos.titleForSearch FROM v_videos LEFT JOIN TV_Licenses ON "
      "v_videos.objectID = TV_Licenses.targetObjectID");
}

// *created is set before the schema is made, so it is also true beside DbCreateSchemaFailed; look
// at the result first. Any result other than 0 leaves the connection without its temporary views.
XpResult ZovDBInitializeConnection(IZovDBSQLiteConnection& connection, std::uint32_t languageId, bool* created,
                                   bool skipLanguageCheck) {
  *created = false;
  Run(connection, "PRAGMA foreign_keys = ON");
  // Deleting an object deletes its children from a trigger on the same table. That trigger has to
  // fire again for the children's own children, which SQLite does only with this setting.
  Run(connection, "PRAGMA recursive_triggers = true");
  // A write-ahead log with normal syncing survives a crash or power loss mid-write; an in-memory
  // journal without syncing does not.
  Run(connection, "PRAGMA journal_mode = WAL");
  // The journal mode is remembered in the file, but this setting holds for one connection and has
  // to be made at each open.
  Run(connection, "PRAGMA synchronous = NORMAL");
  // The work's page cache (16 MB instead of SQLite's 2 MB); a console's requests and a scan's long
  // transactions use their own (ZovDBAccessorImpl::SetCacheUse, SetSmallCache).
  Run(connection, ZovDBWorkCachePragma);
  // Statement journals and temporary tables stay in memory: in a transaction of many files a
  // spilled statement journal turned every later statement's page copies into file writes.
  Run(connection, "PRAGMA temp_store = MEMORY");
  // SQLite reports 0 for a file whose version was never set, a new empty one included.
  const std::int32_t version = connection.ExecuteSql("PRAGMA user_version").ColumnInt(0);
  if (version == 0) {
    *created = true;
    if (!ZovDBCreateSchema(connection, languageId)) return DbCreateSchemaFailed;
  } else {
    // Older and newer files are refused alike; nothing here converts one.
    if (version != ZovDBSchemaVersion) return DbSchemaVersionMismatch;
    // A file created above has just been given languageId, so only existing files are compared.
    if (!skipLanguageCheck) {
      std::uint32_t stored = 0;
      // A missing language row is reported as an SQL error, not as a mismatch.
      if (!ZovDBReadLanguageId(connection, &stored)) return DbSqlError;
      if (stored != languageId) return DbLanguageMismatch;
    }
  }
  // New files get these here too, since kSchema does not hold them. Each has its own try, so one
  // that fails does not keep the next from being made.
  for (const char* sql : kViewIndexes) {
    try {
      Run(connection, sql);
    } catch (const SQLiteDB::SQLiteException&) {
      // A file that cannot be written is still read, only slower.
    }
  }
  ZovDBCreateTempViews(connection);
  // Reached only by a connection that is fully set up; the error returns above skip it.
  ZovDBNoteConnectionOpened(connection);
  return 0;
}
