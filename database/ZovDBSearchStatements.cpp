/*
 * Builds and runs the SQL of the word searches over songs, albums, artists, genres, playlists and
 * videos. A builder writes text in which the words are ?1 to ?n and further parameters follow; a
 * runner fetches the statement for that text, binds the words, then the rest, and returns a
 * cursor. The unscoped music searches first look the words up in kept keys and limit the statement
 * to the rows found, while video searches and those inside one playlist, album, artist or genre
 * test their rows directly. The numbering in a builder and the binding in its runner must change
 * together.
 */
#include "ZovDBSearchStatements.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ZovDBCapabilityFilter.h"
#include "ZovDBKeptSearchKeys.h"
#include "ZovDBStatementRoutines.h"
#include "ZovDBViewFactories.h"

namespace {

constexpr std::int32_t kArtistType = 0x40000105;
constexpr std::int32_t kGenreType = 0x4000010B;
constexpr std::int32_t kAccountType = 0x40008000;

// The keys each statement tests, and how it picks the rows whose keys were found.
constexpr char kIdFound[] = "objectID IN (SELECT value FROM json_each(?%d))";
constexpr ZovDBSearchFamily kSongTitles{"SELECT objectID, titleForSearch FROM music JOIN objects USING (objectID)",
                                        kIdFound, "objects.titleForSearch"};
constexpr ZovDBSearchFamily kSongArtists{"SELECT objectID, artistForSearch FROM music", kIdFound,
                                         "music.artistForSearch"};
constexpr ZovDBSearchFamily kSongAlbums{"SELECT objectID, albumForSearch FROM music", kIdFound, "music.albumForSearch"};
// An album is found through any of its songs: the songs' album keys, kept once for both searches.
// (Through one song standing for the album, a write to that song would hide the album.)
constexpr ZovDBSearchFamily kAlbums{
    kSongAlbums.sql,
    "albumForSort IN (SELECT albumForSort FROM music WHERE objectID IN (SELECT value FROM json_each(?%d)))",
    kSongAlbums.columns};
// The type is written in decimal because the text is a constant; the assertion below ties it to
// kArtistType.
constexpr ZovDBSearchFamily kArtists{"SELECT objectID, titleForSearch FROM objects WHERE objectType = 1073742085",
                                     kIdFound, "objects.titleForSearch objects.objectType"};
constexpr ZovDBSearchFamily kGenres{"SELECT objectID, titleForSearch FROM objects WHERE objectType = 1073742091",
                                    kIdFound, "objects.titleForSearch objects.objectType"};
// The condition names parentObjectID because it is placed inside the playlist statement's join,
// where objectID belongs to the songs.
constexpr ZovDBSearchFamily kPlaylists{
    "SELECT objectID, titleForSearch FROM objects WHERE objectID IN (SELECT parentObjectID FROM playlistEntries)",
    "parentObjectID IN (SELECT value FROM json_each(?%d))", "objects.titleForSearch", "playlistEntries"};
static_assert(kArtistType == 1073742085 && kGenreType == 1073742091);

void KeyContains(sqlite3_context* context, int, sqlite3_value** values) {
  // A row without a key, such as a song with no artist, counts as not matching, and the function
  // answers 0 instead of NULL.
  if (sqlite3_value_type(values[0]) == SQLITE_NULL || sqlite3_value_type(values[1]) == SQLITE_NULL) {
    sqlite3_result_int(context, 0);
    return;
  }
  // SQLite may convert a value when its blob is asked for, so the size is read after the pointer.
  // An empty blob gives a null pointer, which the comparison does not read: an empty word matches
  // at once, and an empty key is too short for any other word.
  const auto* haystack = static_cast<const std::uint8_t*>(sqlite3_value_blob(values[0]));
  const std::int64_t haystackSize = sqlite3_value_bytes(values[0]);
  const auto* needle = static_cast<const std::uint8_t*>(sqlite3_value_blob(values[1]));
  const std::int64_t needleSize = sqlite3_value_bytes(values[1]);
  // Offsets advance by 5 bytes, one key unit: a word of 10 bytes is compared with a key of 20
  // bytes at offsets 0, 5 and 10. A match starting inside a unit does not count.
  sqlite3_result_int(context, ZovDBKeyContains(haystack, haystackSize, needle, needleSize) ? 1 : 0);
}

// Every connection opened after start-up gets the function.
const bool kKeyContainsRegistered = [] {
  // The deterministic flag lets SQLite reuse a result for equal arguments, so the function must
  // depend on nothing but its two values.
  SQLiteDB::FunctionRegistry().emplace(
      u"zov_key_contains",
      SQLiteDB::FunctionEntry{SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &KeyContains, nullptr, nullptr, 2});
  return true;
}();

// The format must hold exactly one %d, and the finished text must fit in 63 characters, as longer
// text is cut.
std::string Number(const char* format, std::int32_t value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// "(m1) AND (m2) ..." over the given columns; empty when there is no word or no column.
std::string WordConditions(const IZofDBSearchInformation& search, std::initializer_list<const char*> columns) {
  std::string all;
  // Without columns each word would become an empty pair of brackets, which is not valid SQL.
  if (columns.size() == 0) return all;
  // Counts from 1 because i is the SQL parameter number; the search's own word index starts at 0.
  for (std::int32_t i = 1; i <= search.GetWordCount(); ++i) {
    std::string word;
    for (const char* column : columns) {
      if (!word.empty()) word += " OR ";
      word += ZovDBKeyMatch(column, i);
    }
    if (!all.empty()) all += " AND ";
    // The brackets keep the ORs of one word together, since AND binds tighter. Two words over
    // title and artist give (title has ?1 OR artist has ?1) AND (title has ?2 OR artist has ?2),
    // so the words may be found in different columns, but each must be found.
    all += "(" + word + ")";
  }
  return all;
}

std::string MusicFilter(const IZofDBSearchInformation& search, const char* keyword) {
  return ZovDBCapabilityFilter(search.GetCapabilityInformation(), ZovDBContentKindMusic, keyword).ToStd();
}

std::string GroupSearchSql(const IZofDBSearchInformation& search, const char* filterPrefix,
                           const std::string& narrowing) {
  const std::int32_t n = search.GetWordCount();
  // The type takes the first number after the words: ?3 for two words.
  std::string sql = "SELECT objectID, objectType, title FROM objects WHERE objecttype = ?" + std::to_string(n + 1);
  if (!narrowing.empty()) sql += " AND " + narrowing;
  const std::string words = WordConditions(search, {"titleForSearch"});
  if (!words.empty()) sql += " AND " + words;
  // The prefix opens a subquery on music and the bracket passed last closes it, so the filter's
  // conditions are tested on the group's songs and not on the group row.
  sql += ZovDBCapabilityFilter(search.GetCapabilityInformation(), ZovDBContentKindMusic, filterPrefix, ")").ToStd();
  // No blank is added before ORDER BY, so the filter's text has to end in a way that separates the
  // two.
  return sql + "ORDER BY titleForSort";
}

// Runs the statement narrowed to the rows whose kept keys hold the words: build makes its text
// from the narrowing condition (empty when there is none), whose parameter follows the words and
// the statement's own ones.
ZovDBRowCursor RunNarrowed(IZovDBSQLiteConnection& connection, const IZofDBSearchInformation& search,
                           const std::vector<ZovDBSearchFamily>& families, std::int32_t ownParameters,
                           const std::function<std::string(const std::string&)>& build,
                           const std::function<void(sqlite3_stmt*, std::int32_t firstOwn)>& bindOwn = {}) {
  const ZovDBSearchHits hits(connection, search, families);
  // With two words and one own parameter, the words are ?1 and ?2, the own parameter is ?3 and the
  // list of found rows is ?4. A wrong ownParameters would make the list overwrite an own parameter
  // or leave a gap.
  const std::int32_t found = search.GetWordCount() + 1 + ownParameters;
  // Whether the hits narrow decides both the text and the binding below, so the list is bound only
  // when the text has a parameter for it. The lambda may refer to locals because it runs before
  // ZovDBRunSearch returns.
  return ZovDBRunSearch(connection, build(hits.Narrows() ? hits.Condition(found) : std::string()), search,
                        [&](sqlite3_stmt* s, std::int32_t firstOwn) {
                          if (bindOwn) bindOwn(s, firstOwn);
                          if (hits.Narrows()) hits.Bind(s, found);
                        });
}

ZovDBRowCursor RunGroupSearch(IZovDBSQLiteConnection& connection, const IZofDBSearchInformation& search,
                              const ZovDBSearchFamily& family, std::int32_t type,
                              std::string (*build)(const IZofDBSearchInformation&, const std::string&)) {
  // The single own parameter is the type, which GroupSearchSql numbers directly after the words.
  return RunNarrowed(
      connection, search, {family}, 1, [&](const std::string& narrowing) { return build(search, narrowing); },
      [type](sqlite3_stmt* s, std::int32_t first) { SQLiteDB::BindInt(s, first, type); });
}

// The song search over v_music, narrowed by the kept keys of the fields it searches.
ZovDBRowCursor RunSongSearch(IZovDBSQLiteConnection& connection, const IZofDBSearchInformation& search,
                             std::uint32_t excludedFields, std::int32_t orderFlags) {
  // The same mask as in ZovDBBuildMusicSearchSql. The two must agree: if a field were tested there
  // but its family were left out here, songs matching only in that field would be narrowed away.
  const std::uint32_t fields = search.GetSearchFields() & ~excludedFields;
  const auto build = [&](const std::string& narrowing) {
    return ZovDBBuildMusicSearchSql(search, excludedFields, orderFlags, narrowing, "v_music");
  };
  // For the root songs, fields 7 without artist (2) and album (4) leaves 1, so only the title
  // family is looked up.
  std::vector<ZovDBSearchFamily> families;
  if (fields & ZovDBSearchTitle) families.push_back(kSongTitles);
  if (fields & ZovDBSearchArtist) families.push_back(kSongArtists);
  if (fields & ZovDBSearchAlbum) families.push_back(kSongAlbums);
  return RunNarrowed(connection, search, families, 0, build);
}

// The text must use the number after the words for the id, as the scoped builders below do.
ZovDBRowCursor RunWithId(IZovDBSQLiteConnection& connection, const std::string& sql,
                         const IZofDBSearchInformation& search, std::int64_t id) {
  return ZovDBRunSearch(connection, sql, search,
                        [id](sqlite3_stmt* s, std::int32_t first) { SQLiteDB::BindInt64(s, first, id); });
}

}  // namespace

// The column becomes part of the SQL text, so it must be a fixed name; the word itself travels
// only as a bound parameter.
std::string ZovDBKeyMatch(const char* column, std::int32_t parameter) {
  return std::string("zov_key_contains(") + column + Number(", ?%d)", parameter);
}

std::string ZovDBSearchKeyBytes(const IZofDBSearchInformation& search, std::int32_t index) {
  // A word's key is a few dozen bytes. Written into a memory file of its own it would take the
  // 64 KiB a memory file grows by, and an allocation that large has the heap merge every small
  // block the last listing freed, which the next elements then pay for.
  std::uint8_t local[1024];
  XpMemoryFile key(local, sizeof local);
  search.WriteKey(index, key);
  // Tell gives the number of bytes written, not the size of the buffer. The explicit length keeps
  // zero bytes inside the key, and the copy outlives the local buffer.
  return std::string(reinterpret_cast<const char*>(key.GetBuffer()), static_cast<std::size_t>(key.Tell()));
}

void ZovDBBindSearchWords(sqlite3_stmt* statement, const IZofDBSearchInformation& search) {
  // A statement whose fields leave no word condition has no word parameters.
  const std::int32_t words = std::min(search.GetWordCount(), sqlite3_bind_parameter_count(statement));
  for (std::int32_t i = 0; i < words; ++i) {
    const std::string key = ZovDBSearchKeyBytes(search, i);
    SQLiteDB::BindBlob(statement, i + 1, reinterpret_cast<const std::uint8_t*>(key.data()),
                       static_cast<std::int64_t>(key.size()));
  }
}

std::string ZovDBBuildMusicSearchSql(const IZofDBSearchInformation& search, std::uint32_t excludedFields,
                                     std::int32_t orderFlags, const std::string& extraCondition, const char* source) {
  std::string sql = "SELECT objectID, objectType, title, subTitle, path, size," + ZovDBDateColumn("dateCreated") +
                    " AS dateCreatedStr," + ZovDBDateColumn("dateLastModified") +
                    " AS dateLastModifiedStr,(SELECT title FROM objects WHERE objects.objectID = genreID) AS "
                    "genreStr,artist, album,(SELECT title FROM objects WHERE objects.objectID = albumArtistID) AS "
                    "albumArtistStr,fileFormat,audioCodec,audioBitrate,duration, statusType, trackNumber FROM ";
  sql += source;
  // Removes the fields the calling view does not search, even if the request asks for them.
  const std::uint32_t fields = search.GetSearchFields() & ~excludedFields;
  // Indexed by the field bits, title 1, artist 2 and album 4: fields 5 selects title and album.
  // The order of the entries must follow those bits.
  std::initializer_list<const char*> columns[] = {{},
                                                  {"titleForSearch"},
                                                  {"artistForSearch"},
                                                  {"titleForSearch", "artistForSearch"},
                                                  {"albumForSearch"},
                                                  {"titleForSearch", "albumForSearch"},
                                                  {"artistForSearch", "albumForSearch"},
                                                  {"titleForSearch", "artistForSearch", "albumForSearch"}};
  // A scope alone is enough: without words, every song of the playlist or album that passes the
  // filter is listed.
  std::string condition = extraCondition;
  const std::string words = WordConditions(search, columns[fields & 7]);
  if (!words.empty()) condition += (condition.empty() ? "" : " AND ") + words;
  // Neither word nor scope: nothing is searched, so nothing is found.
  if (condition.empty()) condition = "0";
  condition += MusicFilter(search, "AND");
  sql += " WHERE " + condition;
  // Index order wins over the other flags. It needs a source that supplies objectIndex, which is
  // why the playlist search joins playlistEntries into its source.
  if (orderFlags & ZovDBOrderByIndex) {
    sql += " ORDER BY objectIndex";
  } else if (orderFlags & (ZovDBOrderByAlbum | ZovDBOrderByTitleKey)) {
    sql += " ORDER BY ";
    // The first term is 0 for songs with an album and 1 for those without, which puts the latter
    // last; SQLite would otherwise sort NULL first.
    if (orderFlags & ZovDBOrderByAlbum) sql += "(albumForSort is NULL), albumForSort, trackNumber";
    // Flags 3 append the title key after the track number, so it decides between songs with equal
    // album and track.
    if (orderFlags & ZovDBOrderByTitleKey) sql += (orderFlags & ZovDBOrderByAlbum) ? ",titleForSort" : "titleForSort";
  }
  return sql;
}

std::string ZovDBBuildAlbumSearchSql(const IZofDBSearchInformation& search, const std::string& extraCondition) {
  // Songs without an album key are left out, as GROUP BY would gather them all into one nameless
  // album.
  std::string sql = "SELECT album, albumForSort FROM music WHERE albumForSort IS NOT NULL";
  // Carries either the narrowing by kept keys or the scope of one artist or genre.
  if (!extraCondition.empty()) sql += " AND " + extraCondition;
  // Words must all stand in the album key of the same song. Without words, every album within the
  // condition is listed.
  for (std::int32_t i = 1; i <= search.GetWordCount(); ++i) sql += " AND " + ZovDBKeyMatch("albumForSearch", i);
  sql += MusicFilter(search, "AND");
  // Grouping by the sort key gives one row per album however many songs matched; the displayed
  // name comes from one song of the group.
  return sql + " GROUP BY albumForSort ORDER BY albumForSort";
}

std::string ZovDBBuildArtistSearchSql(const IZofDBSearchInformation& search, const std::string& narrowing) {
  return GroupSearchSql(search,
                        "AND objectID in (SELECT DISTINCT trackArtistID from music WHERE trackArtistID IS NOT NULL AND",
                        narrowing);
}

std::string ZovDBBuildGenreSearchSql(const IZofDBSearchInformation& search, const std::string& narrowing) {
  return GroupSearchSql(search, "AND objectID in (SELECT DISTINCT genreID from music WHERE ", narrowing);
}

std::string ZovDBBuildPlaylistSearchSql(const IZofDBSearchInformation& search, const std::string& narrowing) {
  // Inside the join objectID is the song and parentObjectID the playlist, which is then renamed to
  // objectID for the outer join. The inner joins drop playlists that have no song left after the
  // filter.
  std::string sql =
      "SELECT objectID, objectType FROM objects INNER JOIN (SELECT parentObjectID as objectID FROM music INNER "
      "JOIN playlistEntries ON objectID == childObjectID";
  std::string filter = MusicFilter(search, "WHERE");
  // Narrowed inside, so that only the found playlists' entries are joined.
  if (!narrowing.empty()) filter += (filter == " " ? "WHERE " : "AND ") + narrowing + " ";
  sql += filter;
  sql += "GROUP BY parentObjectID) USING (objectID)";
  // Tested outside the join, where titleForSearch is the playlist's title and not a song's.
  const std::string words = WordConditions(search, {"titleForSearch"});
  if (!words.empty()) sql += " WHERE " + words;
  return sql + " ORDER BY titleForSort";
}

std::string ZovDBBuildVideoSearchSql(const IZofDBSearchInformation& search) {
  const std::int32_t n = search.GetWordCount();
  // The left join keeps videos that have no parent of the account type; their accountID is NULL
  // and they pass. A video below an account passes only with a license row and a matching account
  // name, as AND binds tighter than OR. For two words the account type is ?3 and the name ?4.
  std::string sql =
      "SELECT tv_videos.* FROM tv_videos LEFT JOIN (SELECT parentObjectID as accountID, title as accountName, "
      "childObjectID as objectID, licenseID IS NOT NULL as licensed FROM v_groupParents LEFT JOIN (SELECT objectID "
      "as licenseID, targetObjectID FROM licenses) ON targetObjectID==childObjectID WHERE objectType==?" +
      std::to_string(n + 1) + ") USING(objectID) WHERE (accountID IS NULL OR licensed AND accountName = ?" +
      std::to_string(n + 2) + ") AND ";
  std::string words = WordConditions(search, {"titleForSearch"});
  // Without words no video is found, whereas the album, artist, genre and playlist searches then
  // list all their rows.
  if (words.empty()) words = "0";
  sql += words;
  sql += ZovDBCapabilityFilter(search.GetCapabilityInformation(), ZovDBContentKindVideo, "AND").ToStd();
  return sql + " ORDER BY titleForSort";
}

std::vector<ZovDBSearchFamily> ZovDBSearchFamilies() {
  // kSongAlbums and kAlbums read the same keys but turn the found songs into results differently,
  // so both are listed.
  return {kSongTitles, kSongArtists, kSongAlbums, kAlbums, kArtists, kGenres, kPlaylists};
}

void ZovDBWarmSearchKeys(IZovDBSQLiteConnection& connection, const std::function<bool()>& stop) {
  ZovDBKeptSearchKeys::Warm(connection, {}, stop);
}

ZovDBRowCursor ZovDBRunSearch(IZovDBSQLiteConnection& connection, const std::string& sql,
                              const IZofDBSearchInformation& search,
                              const std::function<void(sqlite3_stmt*, std::int32_t firstOwn)>& bindOwn) {
  // The text depends on the number of words and not on the words, so repeated searches of the same
  // shape can share one cached statement.
  auto statement = connection.GetCachedStatement(sql.c_str());
  ZovDBBindSearchWords(statement->Get(), search);
  // Own parameters start after the full word count even if no word was bound, which matches the
  // numbers the builders write.
  if (bindOwn) bindOwn(statement->Get(), search.GetWordCount() + 1);
  return ZovDBRowCursor(statement);
}

ZovDBRowCursor ZovDBSearchRootSongs(const IZofDBSearchInformation& search, IZovDBSQLiteConnection& connection) {
  // Only titles are searched here, and the songs come out grouped by album.
  return RunSongSearch(connection, search, ZovDBSearchArtist | ZovDBSearchAlbum, ZovDBOrderByAlbum);
}

ZovDBRowCursor ZovDBSearchAllMusic(const IZofDBSearchInformation& search, IZovDBSQLiteConnection& connection) {
  return RunSongSearch(connection, search, 0, ZovDBOrderByTitleKey);
}

ZovDBRowCursor ZovDBSearchAlbums(const IZofDBSearchInformation& search, IZovDBSQLiteConnection& connection) {
  return RunNarrowed(connection, search, {kAlbums}, 0,
                     [&](const std::string& narrowing) { return ZovDBBuildAlbumSearchSql(search, narrowing); });
}

ZovDBRowCursor ZovDBSearchArtists(const IZofDBSearchInformation& search, IZovDBSQLiteConnection& connection) {
  return RunGroupSearch(connection, search, kArtists, kArtistType, &ZovDBBuildArtistSearchSql);
}

ZovDBRowCursor ZovDBSearchGenres(const IZofDBSearchInformation& search, IZovDBSQLiteConnection& connection) {
  return RunGroupSearch(connection, search, kGenres, kGenreType, &ZovDBBuildGenreSearchSql);
}

ZovDBRowCursor ZovDBSearchPlaylists(const IZofDBSearchInformation& search, IZovDBSQLiteConnection& connection) {
  return RunNarrowed(connection, search, {kPlaylists}, 0,
                     [&](const std::string& narrowing) { return ZovDBBuildPlaylistSearchSql(search, narrowing); });
}

ZovDBRowCursor ZovDBSearchVideos(const IZofDBSearchInformation& search, IZovDBSQLiteConnection& connection) {
  // No kept keys are used: the statement tests the title of every video its other conditions
  // leave.
  return ZovDBRunSearch(connection, ZovDBBuildVideoSearchSql(search), search,
                        [&search](sqlite3_stmt* s, std::int32_t first) {
                          // The order follows the text: account type first, account name next.
                          SQLiteDB::BindInt(s, first, kAccountType);
                          ZovDBBindText(s, first + 1, search.GetAccountId());
                        });
}

void ZovDBRegisterSearchStatements() {
  (void)kKeyContainsRegistered;
  using Plain = ZovDBRowCursor (*)(const IZofDBSearchInformation&, IZovDBSQLiteConnection&);
  // Adapts a runner that has no scope: the id is dropped, and the search is dereferenced without a
  // check, so it must not be null.
  const auto plain = [](Plain runner) {
    return [runner](const XpSharedPtr<IZofDBSearchInformation>& search, std::int64_t,
                    IZovDBSQLiteConnection& connection) { return runner(*search, connection); };
  };
  ZovDBRegisterSearchStatement(ZovDBSearchStatement::RootSongs, plain(&ZovDBSearchRootSongs));
  ZovDBRegisterSearchStatement(ZovDBSearchStatement::Artists, plain(&ZovDBSearchArtists));
  ZovDBRegisterSearchStatement(ZovDBSearchStatement::Albums, plain(&ZovDBSearchAlbums));
  ZovDBRegisterSearchStatement(ZovDBSearchStatement::Genres, plain(&ZovDBSearchGenres));
  ZovDBRegisterSearchStatement(ZovDBSearchStatement::Playlists, plain(&ZovDBSearchPlaylists));
  // Adapts a builder whose text uses one scope id. The builder is captured by value because the
  // registered function is called after this one has returned.
  const auto scoped = [](std::function<std::string(const IZofDBSearchInformation&)> build) {
    return
        [build](const XpSharedPtr<IZofDBSearchInformation>& search, std::int64_t scope,
                IZovDBSQLiteConnection& connection) { return RunWithId(connection, build(*search), *search, scope); };
  };
  ZovDBRegisterSearchStatement(
      ZovDBSearchStatement::PlaylistSongs, scoped([](const IZofDBSearchInformation& s) {
        // The joined source has one row per playlist entry, so a song entered twice is listed
        // twice, each at its own index.
        return ZovDBBuildMusicSearchSql(
            s, 0, ZovDBOrderByIndex, "parentObjectID = ?" + std::to_string(s.GetWordCount() + 1),
            "(SELECT * FROM v_music INNER JOIN playlistEntries ON v_music.objectID == playlistEntries.childObjectID)");
      }));
  ZovDBRegisterSearchStatement(ZovDBSearchStatement::AlbumSongs, scoped([](const IZofDBSearchInformation& s) {
                                 // The album field is excluded, so a word that occurs only in the
                                 // album's name finds no song inside that album.
                                 return ZovDBBuildMusicSearchSql(
                                     s, ZovDBSearchAlbum, ZovDBOrderByAlbum | ZovDBOrderByTitleKey,
                                     "albumID = ?" + std::to_string(s.GetWordCount() + 1), "v_music");
                               }));
  ZovDBRegisterSearchStatement(ZovDBSearchStatement::AlbumsOfArtist, scoped([](const IZofDBSearchInformation& s) {
                                 // The artist's id takes the place a narrowing list has in the
                                 // unscoped album search: ?3 for two words.
                                 return ZovDBBuildAlbumSearchSql(
                                     s, "trackArtistID = ?" + std::to_string(s.GetWordCount() + 1));
                               }));
  ZovDBRegisterSearchStatement(ZovDBSearchStatement::AlbumsOfGenre, scoped([](const IZofDBSearchInformation& s) {
                                 return ZovDBBuildAlbumSearchSql(s,
                                                                 "genreID = ?" + std::to_string(s.GetWordCount() + 1));
                               }));
}
