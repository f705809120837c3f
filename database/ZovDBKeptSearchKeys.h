#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "IZofDBElement.h"
#include "IZovDBSQLiteConnection.h"
#include "XpMemoryFile.h"

// A word search tests the search key of every row it may find. The keys of a family of rows (the
// songs' titles, the albums, the artists...) are read once, each beside the id of its row (for an
// album, of its songs), and kept. A search then tests the kept keys, and its statement reads only
// the rows of the ids found. A write through this process drops no kept keys: the rows it wrote
// are searched as well, until their number or another kind of change has the keys read again.

// The rows of a family: "SELECT id, key FROM ...", and how a statement's condition picks the rows
// of the ids found, where "%d" stands for the parameter bound to the ids as a JSON array. The ids
// are objects' ids, and a family's keys come from its rows in "objects" and "music" alone (a row
// written there is a row whose key may have changed), and from the table named by membership when
// that decides which rows belong to the family.
struct ZovDBSearchFamily {
  const char* sql;
  const char* narrowing;
  const char* membership = nullptr;
};

class ZovDBKeptSearchKeys {
 public:
  // What a family's keys are kept in.
  struct Storage {
    std::vector<std::int64_t> ids;
    std::vector<std::size_t> keyEnds;
    std::string keys;
    // Two words a row: a bit for each key unit the row's key holds (a unit's hash picks it), by
    // two hashes. A row whose bits lack one of the word's cannot hold it, and most rows are passed
    // over by them alone.
    std::vector<std::uint64_t> unitBits;
  };

  // Reads the family into the storage given (emptied first, its memory reused).
  ZovDBKeptSearchKeys(IZovDBSQLiteConnection& connection, const ZovDBSearchFamily& family, Storage storage = {});

  // Kept keys as they serve the database as it is now: the ids of the rows written since they were
  // read (sorted, distinct) may hold any word.
  struct Usable {
    std::shared_ptr<const ZovDBKeptSearchKeys> keys;
    std::vector<std::int64_t> written;
  };
  // The family's keys, read now when the kept ones (if any) cannot be mended.
  static Usable Get(IZovDBSQLiteConnection& connection, const ZovDBSearchFamily& family);
  // The family's kept keys when they serve the database as it is now, else no keys; reads nothing.
  static Usable Peek(IZovDBSQLiteConnection& connection, const ZovDBSearchFamily& family);
  // The bytes kept by every family read.
  static std::size_t KeptBytesOfAllFamilies();

  // Ids (sorted, distinct) of the rows whose key holds the word's key at a whole unit.
  std::vector<std::int64_t> Find(std::string_view word) const;
  std::size_t GetKeptBytes() const;

 private:
  Storage kept_;
};

// The ids of the rows a search may find: for every word, a row of one of the families (one per
// searched field, all narrowing alike) whose key holds the word. A statement narrowed to them
// finds what it finds without, as long as it still tests the words itself.
class ZovDBSearchHits {
 public:
  ZovDBSearchHits(IZovDBSQLiteConnection& connection, const IZofDBSearchInformation& search,
                  const std::vector<ZovDBSearchFamily>& families);
  // False when there is no word or no family to narrow the statement by.
  bool Narrows() const { return narrowing_ != nullptr; }
  // The families' narrowing condition on the given parameter.
  std::string Condition(std::int32_t parameter) const;
  // Binds the ids as a JSON array.
  void Bind(sqlite3_stmt* statement, std::int32_t parameter) const;

 private:
  const char* narrowing_ = nullptr;
  std::vector<std::int64_t> hits_;
};
