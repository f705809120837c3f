#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "IZovDBSQLiteConnection.h"
#include "XpMemoryFile.h"
#include "XpString.h"

// A long listing of objects kept in memory in its statement's order, so a window deep in it costs
// what the window costs. It serves listings whose every row is one object, listed once and placed
// by values of that object's own rows (those in the tables whose row id is the object id): the
// rows a write touched then name every object that may have come, gone or moved, and the listing
// is mended by reading those objects again and putting them in their places, as SQLite orders
// them, instead of being read whole again.
class ZovDBKeptListing {
 public:
  // One term of the order: its expression, its direction and whether it compares texts as
  // COLLATE NOCASE does.
  struct Term {
    std::string expression;
    bool descending = false;
    bool noCase = false;
  };
  struct Statements {
    // "SELECT objectID, t1, ..., tn FROM ... ORDER BY <the terms>, objectID".
    std::string all;
    // The same rows, unordered, with "{ids}" standing for a condition on objectID.
    std::string ofIds;
    std::vector<Term> order;
  };
  // The statements of a listing of a table or view whose rows carry objectID, with a condition on
  // them (blank for none) and an ORDER BY clause of plain terms (" ORDER BY a, b DESC"); the
  // object id breaks ties.
  static Statements Of(const std::string& source, const std::string& condition, const std::string& orderBy);

  // Ids count from first of the listing (fewer at its end), read or mended now as needed; total is
  // the length of the listing. False when no listing can be kept in the statement's order: SQLite
  // orders texts that BINARY compares in a UTF-16 database by their bytes in some statements and
  // as UTF-8 in others.
  static bool Window(IZovDBSQLiteConnection& connection, const Statements& statements, std::size_t first,
                     std::size_t count, std::vector<std::int64_t>* ids, std::size_t* total);

  // Mends or reads again every listing kept (and every album listing), one at a time until stop
  // says so.
  static void Warm(IZovDBSQLiteConnection& connection, const std::function<bool()>& stop);
  // How often a listing was read whole since the process started; tests tell mending from reading.
  static std::uint64_t WholeReadsForTesting();
  // The bytes every listing kept now holds.
  static std::size_t KeptBytes();
  // The bytes the listing of the statements holds now (none when it is not kept).
  static std::size_t KeptBytesOf(const Statements& statements);
};

// The albums of the songs kept in memory, one row per album key as a statement grouping the songs
// by their key lists them, with the key of every song in a listed album: a write then reads again
// only the albums that the songs it wrote left or joined.
class ZovDBKeptAlbumListing {
 public:
  struct Statements {
    // The albums, rows (title, key) as "... GROUP BY albumForSort" lists them, ended by orderBy.
    std::string all;
    // Plain terms naming "album" or "albumForSort" (" ORDER BY album COLLATE NOCASE DESC"), or
    // blank for the key's order; the key breaks ties.
    std::string orderBy;
    // (objectID, key) of every song in a listed album, and the same with "{ids}" standing for a
    // condition on objectID.
    std::string songs;
    std::string songsOfIds;
    // The album row, as all lists it, of the key bound to ?1.
    std::string album;
  };
  struct Album {
    XpString title;
    XpMemoryFile key;
  };
  // Albums count from first of the listing (fewer at its end), read or mended now as needed;
  // total is the number of albums. False as for ZovDBKeptListing::Window.
  static bool Window(IZovDBSQLiteConnection& connection, const Statements& statements, std::size_t first,
                     std::size_t count, std::vector<Album>* albums, std::size_t* total);
};
