#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "IZofDBElement.h"
#include "IZovDBSQLiteConnection.h"
#include "XpMemoryFile.h"
#include "ZovDBKeptSearchKeys.h"

// The console's word search. Each word is matched by its search key against the "ForSearch"
// columns in whole key units, through the SQL function "zov_key_contains"; word i binds its key to
// ?i, a statement's own parameters follow the words.

constexpr std::uint32_t ZovDBSearchTitle = 0x1;
constexpr std::uint32_t ZovDBSearchArtist = 0x2;
constexpr std::uint32_t ZovDBSearchAlbum = 0x4;
constexpr std::int32_t ZovDBOrderByAlbum = 1;
constexpr std::int32_t ZovDBOrderByTitleKey = 2;
constexpr std::int32_t ZovDBOrderByIndex = 4;

// Bytes per character in a search key.
constexpr std::int64_t ZovDBSearchKeyUnit = 5;
// True when the needle's bytes stand in the haystack at a whole-unit offset. Inline: the search
// tests every kept key with it.
inline bool ZovDBKeyContains(const std::uint8_t* haystack, std::int64_t haystackSize, const std::uint8_t* needle,
                             std::int64_t needleSize) {
  if (needleSize == 0) return true;
  if (needleSize < 8) {
    for (std::int64_t offset = 0; offset + needleSize <= haystackSize; offset += ZovDBSearchKeyUnit) {
      if (std::memcmp(haystack + offset, needle, static_cast<size_t>(needleSize)) == 0) return true;
    }
    return false;
  }
  // Every kept key is tested, so the first eight bytes are compared as one word before the rest.
  std::uint64_t head = 0;
  std::memcpy(&head, needle, sizeof head);
  for (std::int64_t offset = 0; offset + needleSize <= haystackSize; offset += ZovDBSearchKeyUnit) {
    std::uint64_t candidate = 0;
    std::memcpy(&candidate, haystack + offset, sizeof candidate);
    if (candidate == head && std::memcmp(haystack + offset + 8, needle + 8, static_cast<size_t>(needleSize - 8)) == 0) {
      return true;
    }
  }
  return false;
}

// The bytes of the search's word at index as its key.
std::string ZovDBSearchKeyBytes(const IZofDBSearchInformation& search, std::int32_t index);
// "zov_key_contains(column, ?parameter)".
std::string ZovDBKeyMatch(const char* column, std::int32_t parameter);
// The words' keys to ?1 ... ?n.
void ZovDBBindSearchWords(sqlite3_stmt* statement, const IZofDBSearchInformation& search);

// The song search over a source; the extra condition may number its parameters after the words.
std::string ZovDBBuildMusicSearchSql(const IZofDBSearchInformation& search, std::uint32_t excludedFields,
                                     std::int32_t orderFlags, const std::string& extraCondition, const char* source);
// Album rows (title, sort key).
std::string ZovDBBuildAlbumSearchSql(const IZofDBSearchInformation& search, const std::string& extraCondition);
// A narrowing condition, when given, limits the rows the statement tests (it keeps its own tests).
std::string ZovDBBuildArtistSearchSql(const IZofDBSearchInformation& search, const std::string& narrowing = "");
std::string ZovDBBuildGenreSearchSql(const IZofDBSearchInformation& search, const std::string& narrowing = "");
std::string ZovDBBuildPlaylistSearchSql(const IZofDBSearchInformation& search, const std::string& narrowing = "");
// Videos the search's account may see.
std::string ZovDBBuildVideoSearchSql(const IZofDBSearchInformation& search);

// Every family of search keys the statements test.
std::vector<ZovDBSearchFamily> ZovDBSearchFamilies();
// Reads the search keys of every family a search asked for that are missing or stale, family by
// family until stop says so. No family is read before a console searches it: at 200,000 songs the
// music root's families keep about 15 MB.
void ZovDBWarmSearchKeys(IZovDBSQLiteConnection& connection, const std::function<bool()>& stop);

// Prepares a statement from the cache, binds the words and then the caller's own parameters.
ZovDBRowCursor ZovDBRunSearch(IZovDBSQLiteConnection& connection, const std::string& sql,
                              const IZofDBSearchInformation& search,
                              const std::function<void(sqlite3_stmt*, std::int32_t firstOwn)>& bindOwn = {});

ZovDBRowCursor ZovDBSearchRootSongs(const IZofDBSearchInformation& search, IZovDBSQLiteConnection& connection);
ZovDBRowCursor ZovDBSearchAllMusic(const IZofDBSearchInformation& search, IZovDBSQLiteConnection& connection);
ZovDBRowCursor ZovDBSearchAlbums(const IZofDBSearchInformation& search, IZovDBSQLiteConnection& connection);
ZovDBRowCursor ZovDBSearchArtists(const IZofDBSearchInformation& search, IZovDBSQLiteConnection& connection);
ZovDBRowCursor ZovDBSearchGenres(const IZofDBSearchInformation& search, IZovDBSQLiteConnection& connection);
ZovDBRowCursor ZovDBSearchPlaylists(const IZofDBSearchInformation& search, IZovDBSQLiteConnection& connection);
ZovDBRowCursor ZovDBSearchVideos(const IZofDBSearchInformation& search, IZovDBSQLiteConnection& connection);

// Registers the runners the roots and music groups take from the view factories.
void ZovDBRegisterSearchStatements();
