/*
 * Turns a caller's list of sort codes into an SQL ORDER BY clause. Each kind of listing has its
 * own table from code to column and direction, and the public functions pair a table with the
 * shared builder. Codes a table lacks are skipped, and the caller's default applies when none is
 * left.
 */
#include "ZovDBSortOrder.h"

namespace {

const ZovDBSortCodeTable& TitleTable() {
  // A descending code is its ascending one plus 16: 4 and 20 are both the title.
  static const ZovDBSortCodeTable table{
      {2, "dateCreated ASC"}, {4, "titleForSort ASC"}, {18, "dateCreated DESC"}, {20, "titleForSort DESC"}};
  return table;
}

// Group objects (artists, genres, playlists) have no creation date: their rows are made as their
// first member is registered, so the row order stands in for it.
const ZovDBSortCodeTable& GroupTable() {
  static const ZovDBSortCodeTable table{
      {2, "objectID ASC"}, {4, "titleForSort ASC"}, {18, "objectID DESC"}, {20, "titleForSort DESC"}};
  return table;
}

const ZovDBSortCodeTable& AlbumNameTable() {
  // Creation date codes have no entry here, so a request of only 2 or 18 falls back to the
  // default. NOCASE folds ASCII letters only.
  static const ZovDBSortCodeTable table{{4, "album COLLATE NOCASE ASC"}, {20, "album COLLATE NOCASE DESC"}};
  return table;
}

const ZovDBSortCodeTable& ArtistAlbumNameTable() {
  static const ZovDBSortCodeTable table{{4, "album COLLATE NOCASE ASC"}, {20, "album COLLATE NOCASE DESC"}};
  return table;
}

const ZovDBSortCodeTable& VideoTable() {
  static const ZovDBSortCodeTable table{{4, "titleForSort ASC"},   {6, "size ASC"},   {7, "dateLastModified ASC"},
                                        {20, "titleForSort DESC"}, {22, "size DESC"}, {23, "dateLastModified DESC"}};
  return table;
}

}  // namespace

XpStringA ZovDBBuildOrderBy(const std::vector<std::int32_t>& codes, const ZovDBSortCodeTable& table,
                            const XpStringA& defaultClause) {
  XpStringA clause(" ORDER BY ");
  bool appended = false;
  // The caller's order sets the priority: title codes 18, 4 give dateCreated DESC, titleForSort
  // ASC.
  for (std::int32_t code : codes) {
    auto found = table.find(code);
    if (found == table.end()) continue;
    // Depends on what was appended, not on the position, so a skipped first code leaves no stray
    // comma.
    if (appended) clause += ", ";
    clause += found->second;
    appended = true;
  }
  // The default is returned as it stands, so it must bring its own ORDER BY and leading blank.
  return appended ? clause : defaultClause;
}

XpStringA ZovDBOrderByTitle(const std::vector<std::int32_t>& codes, const XpStringA& defaultClause) {
  return ZovDBBuildOrderBy(codes, TitleTable(), defaultClause);
}

XpStringA ZovDBOrderByGroup(const std::vector<std::int32_t>& codes, const XpStringA& defaultClause) {
  return ZovDBBuildOrderBy(codes, GroupTable(), defaultClause);
}

XpStringA ZovDBOrderByAlbumName(const std::vector<std::int32_t>& codes, const XpStringA& defaultClause) {
  return ZovDBBuildOrderBy(codes, AlbumNameTable(), defaultClause);
}

XpStringA ZovDBOrderByArtistAlbumName(const std::vector<std::int32_t>& codes, const XpStringA& defaultClause) {
  return ZovDBBuildOrderBy(codes, ArtistAlbumNameTable(), defaultClause);
}

XpStringA ZovDBOrderByVideo(const std::vector<std::int32_t>& codes, const XpStringA& defaultClause) {
  return ZovDBBuildOrderBy(codes, VideoTable(), defaultClause);
}
