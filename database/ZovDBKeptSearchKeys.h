#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "IZofDBElement.h"
#include "IZovDBSQLiteConnection.h"
#include "XpMemoryFile.h"
#include "ZovDBAnswerCache.h"

// A word search tests the search key of every row it may find. The keys of a family of rows (the
// songs' titles, the albums, the artists...) are read once, each beside the id of its row (for an
// album, of its songs), and kept. A search then tests the kept keys, and its statement reads only
// the rows of the ids found. A write through this process drops no kept keys: the keys of the rows
// it wrote are read again before the next search tests them.

// The rows of a family: "SELECT id, key FROM ...", and how a statement's condition picks the rows
// of the ids found, where "%d" stands for the parameter bound to the ids as a JSON array. The ids
// are objects' ids, and a family's keys come from its rows in "objects" and "music" alone, from
// the columns named in columns ("table.column", separated by spaces, the key's column first: a row
// updated in none of them keeps its key), and from the table named by membership when that decides
// which rows belong to the family.
struct ZovDBSearchFamily {
  const char* sql;
  const char* narrowing;
  const char* columns;
  const char* membership = nullptr;
};

class ZovDBKeptSearchKeys {
 public:
  // What a family's keys are kept in. Rows that share a key (the songs of an album) share its
  // bytes and bits: a key is kept once for the rows near each other that hold it.
  struct Storage {
    // By row: its id and the number of its key.
    std::vector<std::int64_t> ids;
    std::vector<std::uint32_t> keyOfRow;
    // By key: where its bytes end in keys.
    std::vector<std::uint32_t> keyEnds;
    // Vector, not string: its room grows as asked, a string's at least doubles.
    std::vector<char> keys;
    // Two words a key: a bit for each key unit the key holds (a unit's hash picks it), by two
    // hashes. A key whose bits lack one of the word's cannot hold it, and most keys are passed
    // over by them alone.
    std::vector<std::uint64_t> unitBits;
    // The rows of the family without a key (never found), sorted.
    std::vector<std::int64_t> keyless;
  };

  // Reads the family into the storage given (emptied first, its memory reused).
  ZovDBKeptSearchKeys(IZovDBSQLiteConnection& connection, const ZovDBSearchFamily& family, Storage storage = {});

  // The family's keys as they serve the database now: the kept ones, mended from the rows written
  // since, or else read now.
  static std::shared_ptr<const ZovDBKeptSearchKeys> Get(IZovDBSQLiteConnection& connection,
                                                        const ZovDBSearchFamily& family);
  // The family's kept keys, mended from the rows written since; none when there are none or when
  // they cannot be mended, or mending them would cost more than reading them whole.
  static std::shared_ptr<const ZovDBKeptSearchKeys> Peek(IZovDBSQLiteConnection& connection,
                                                         const ZovDBSearchFamily& family);
  // True the first time a search finds the family's keys missing at a state of the database: that
  // search runs by its whole statements rather than read them.
  static bool DeferRead(IZovDBSQLiteConnection& connection, const ZovDBSearchFamily& family);
  // Reads the families' keys that are missing or would cost more to mend than to read, one family
  // at a time until stop says so.
  static void Warm(IZovDBSQLiteConnection& connection, const std::vector<ZovDBSearchFamily>& families,
                   const std::function<bool()>& stop);
  // The bytes kept by every family read.
  static std::size_t KeptBytesOfAllFamilies();
  // How often a family's keys were read whole, and how often they were mended, since the process
  // started; tests tell mending from reading and from a search by the whole statements.
  static std::uint64_t WholeReadsForTesting();
  static std::uint64_t MendsForTesting();

  // Ids (sorted, distinct) of the rows whose key holds the word's key at a whole unit.
  std::vector<std::int64_t> Find(std::string_view word) const;
  std::size_t GetKeptBytes() const;

 private:
  // Drops the keys of the rows written and puts in the keys they have now: those told, and those of
  // the rows read again.
  void Mend(IZovDBSQLiteConnection& connection, const ZovDBSearchFamily& family, const ZovDBWrites& writes);
  void AppendRow(sqlite3_stmt* row);
  void AppendKey(std::int64_t id, const void* key, std::size_t size);
  // Shares the keys, handing their storage on to the family's next reading when they go.
  static std::shared_ptr<ZovDBKeptSearchKeys> Keep(const std::string& family, ZovDBKeptSearchKeys* keys);
  // Leaves out the rows dropped and the keys no row holds any more, keeping the room they took.
  void Compact();

  Storage kept_;
  // While rows are put in: the last key of each hash slot, so that a key met again is shared.
  std::vector<std::uint32_t> recentKeys_;
  std::size_t dropped_ = 0;
  // The first rows, in the order of their ids (but for those dropped), and the last id among them.
  std::size_t sortedRows_ = 0;
  std::int64_t lastSortedId_ = 0;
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
