#include "ZovDBKeptListing.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "ZovDBAnswerCache.h"
#include "ZovDBStatementRoutines.h"

namespace {

// Listings kept at once: one per order a console asked for, each about 90 bytes an object (the
// songs' titles by their sort keys).
constexpr std::size_t kKeptListings = 4;

std::atomic<std::uint64_t> g_wholeReads{0};

std::string Trim(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t\n");
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(" \t\n") - begin + 1);
}

bool EndsWithWord(const std::string& text, const char* word) {
  const std::size_t size = std::strlen(word);
  return text.size() > size && text[text.size() - size - 1] == ' ' &&
         sqlite3_strnicmp(text.c_str() + text.size() - size, word, static_cast<int>(size)) == 0;
}

// The terms of " ORDER BY a, b DESC, c COLLATE NOCASE ASC".
std::vector<ZovDBKeptListing::Term> ParseOrder(const std::string& orderBy) {
  std::string clause = Trim(orderBy);
  if (sqlite3_strnicmp(clause.c_str(), "ORDER BY", 8) == 0) clause = clause.substr(8);
  std::vector<ZovDBKeptListing::Term> terms;
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i <= clause.size(); ++i) {
    if (i < clause.size() && clause[i] == '(') ++depth;
    if (i < clause.size() && clause[i] == ')') --depth;
    if (i < clause.size() && (clause[i] != ',' || depth > 0)) continue;
    ZovDBKeptListing::Term term;
    term.expression = Trim(clause.substr(start, i - start));
    start = i + 1;
    if (EndsWithWord(term.expression, "DESC")) {
      term.descending = true;
      term.expression = Trim(term.expression.substr(0, term.expression.size() - 4));
    } else if (EndsWithWord(term.expression, "ASC")) {
      term.expression = Trim(term.expression.substr(0, term.expression.size() - 3));
    }
    if (EndsWithWord(term.expression, "COLLATE NOCASE")) {
      term.noCase = true;
      term.expression = Trim(term.expression.substr(0, term.expression.size() - 14));
    }
    if (!term.expression.empty()) terms.push_back(term);
  }
  return terms;
}

// The text with its "{ids}" replaced by the condition.
std::string WithCondition(const std::string& text, const char* condition) {
  std::string sql = text;
  const std::size_t mark = sql.find("{ids}");
  if (mark != std::string::npos) sql.replace(mark, 5, condition);
  return sql;
}

// A value as a type byte (SQLite's numbering) and its bytes: 8 for a number, a 4-byte length and
// the bytes for a text or a blob. BINARY compares a text's bytes as the database stores them,
// which a blob read hands out unconverted; NOCASE compares its UTF-8. True for a text BINARY
// compares: SQLite compares UTF-16 texts byte by byte in some orders and as UTF-8 in others.
template <typename Bytes>
void Put(Bytes& values, const void* bytes, std::size_t size) {
  values.insert(values.end(), static_cast<const char*>(bytes), static_cast<const char*>(bytes) + size);
}

template <typename Bytes>
bool AppendValue(sqlite3_stmt* statement, int column, bool noCase, Bytes& values) {
  const int type = sqlite3_column_type(statement, column);
  values.push_back(static_cast<char>(type));
  if (type == SQLITE_INTEGER) {
    const std::int64_t value = sqlite3_column_int64(statement, column);
    Put(values, &value, sizeof value);
  } else if (type == SQLITE_FLOAT) {
    const double value = sqlite3_column_double(statement, column);
    Put(values, &value, sizeof value);
  } else if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
    const void* bytes = type == SQLITE_TEXT && noCase ? static_cast<const void*>(sqlite3_column_text(statement, column))
                                                      : sqlite3_column_blob(statement, column);
    const auto size = static_cast<std::uint32_t>(sqlite3_column_bytes(statement, column));
    Put(values, &size, sizeof size);
    if (size > 0) Put(values, bytes, size);
  }
  return type == SQLITE_TEXT && !noCase;
}

// The values of the order's terms, columns 1 on.
bool AppendValues(sqlite3_stmt* statement, const std::vector<ZovDBKeptListing::Term>& order,
                  std::vector<char>& values) {
  bool binaryText = false;
  for (std::size_t i = 0; i < order.size(); ++i) {
    binaryText = AppendValue(statement, static_cast<int>(i) + 1, order[i].noCase, values) || binaryText;
  }
  return binaryText;
}

std::size_t ValueSize(const char* value) {
  const int type = value[0];
  if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) return 9;
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return 1;
  std::uint32_t size = 0;
  std::memcpy(&size, value + 1, sizeof size);
  return 5 + size;
}

// SQLite's order of storage classes: NULL, numbers, texts, blobs.
int ClassOf(int type) {
  switch (type) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return 1;
    case SQLITE_TEXT: return 2;
    case SQLITE_BLOB: return 3;
    default: return 0;
  }
}

template <typename T>
T Read(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

int Sign(long double a, long double b) { return a < b ? -1 : (a > b ? 1 : 0); }

// One value against another as SQLite's ORDER BY compares them (sqlite3MemCompare).
int CompareValue(const char* a, const char* b, bool noCase) {
  const int classA = ClassOf(a[0]), classB = ClassOf(b[0]);
  if (classA != classB) return classA < classB ? -1 : 1;
  if (classA == 0) return 0;
  if (classA == 1) {
    if (a[0] == SQLITE_INTEGER && b[0] == SQLITE_INTEGER) {
      const auto x = Read<std::int64_t>(a + 1), y = Read<std::int64_t>(b + 1);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    const long double x = a[0] == SQLITE_INTEGER ? static_cast<long double>(Read<std::int64_t>(a + 1))
                                                 : static_cast<long double>(Read<double>(a + 1));
    const long double y = b[0] == SQLITE_INTEGER ? static_cast<long double>(Read<std::int64_t>(b + 1))
                                                 : static_cast<long double>(Read<double>(b + 1));
    return Sign(x, y);
  }
  const auto sizeA = Read<std::uint32_t>(a + 1), sizeB = Read<std::uint32_t>(b + 1);
  const std::uint32_t common = std::min(sizeA, sizeB);
  int result = 0;
  if (common > 0) {
    result = classA == 2 && noCase ? sqlite3_strnicmp(a + 5, b + 5, static_cast<int>(common))
                                   : std::memcmp(a + 5, b + 5, common);
  }
  if (result != 0) return result < 0 ? -1 : 1;
  return sizeA < sizeB ? -1 : (sizeA > sizeB ? 1 : 0);
}

// Whether the database stores its texts in UTF-16, where BINARY texts cannot be kept in order.
bool StoresUtf16(IZovDBSQLiteConnection& connection) {
  const ZovDBRowCursor encoding = connection.ExecuteSql("PRAGMA encoding");
  const unsigned char* text = sqlite3_column_text(encoding.Statement(), 0);
  return text && sqlite3_strnicmp(reinterpret_cast<const char*>(text), "UTF-16", 6) == 0;
}

// Compares value sequences term by term; 0 when all are equal.
int CompareTerms(const char* x, const char* y, const std::vector<ZovDBKeptListing::Term>& order) {
  for (const ZovDBKeptListing::Term& term : order) {
    const int result = CompareValue(x, y, term.noCase);
    if (result != 0) return term.descending ? -result : result;
    x += ValueSize(x);
    y += ValueSize(y);
  }
  return 0;
}

// An object's id and where its values lie; their size follows from them. 12 bytes, the id in two
// halves: a long listing keeps one for every object.
struct Entry {
  std::uint32_t idLow;
  std::uint32_t idHigh;
  std::uint32_t offset;

  static Entry Of(std::int64_t id, std::uint32_t offset) {
    const auto bits = static_cast<std::uint64_t>(id);
    return {static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32), offset};
  }
  std::int64_t Id() const { return static_cast<std::int64_t>((std::uint64_t{idHigh} << 32) | idLow); }
};
static_assert(sizeof(Entry) == 12);

struct Kept {
  ZovDBKeptListing::Statements statements;
  std::unique_ptr<ZovDBWriteWatch> watch;
  std::vector<Entry> entries;
  // Vector, not string: its room grows as asked, a string's at least doubles.
  std::vector<char> values;
  std::size_t garbage = 0;
  // False when this order is not one the listing can be kept in: it is then read whole each time.
  bool mendable = true;
  bool utf16 = false;
  // False when SQLite may order the rows otherwise than the listing's own statement does.
  bool orderable = true;
  std::uint64_t lastUse = 0;

  bool Before(const Entry& a, const Entry& b) const {
    const int result = CompareTerms(values.data() + a.offset, values.data() + b.offset, statements.order);
    return result != 0 ? result < 0 : a.Id() < b.Id();
  }

  // The size of the values at the offset, one for each term.
  std::size_t SizeAt(std::size_t offset) const {
    std::size_t size = 0;
    for (std::size_t term = 0; term < statements.order.size(); ++term) size += ValueSize(values.data() + offset + size);
    return size;
  }

  // False for a value the listing cannot keep in SQLite's order.
  bool Append(sqlite3_stmt* statement) {
    std::size_t offset = values.size();
    const bool binaryText = AppendValues(statement, statements.order, values);
    // Equal values lie side by side in the listing's order: an entry shares those of the one
    // before it when they are the same.
    if (!entries.empty()) {
      const std::size_t size = values.size() - offset;
      const std::size_t last = entries.back().offset;
      if (SizeAt(last) == size && std::memcmp(values.data() + last, values.data() + offset, size) == 0) {
        values.resize(offset);
        offset = last;
      }
    }
    entries.push_back(Entry::Of(sqlite3_column_int64(statement, 0), static_cast<std::uint32_t>(offset)));
    return !(binaryText && utf16);
  }

  void ReadWhole(IZovDBSQLiteConnection& connection) {
    entries.clear();
    values.clear();
    garbage = 0;
    utf16 = StoresUtf16(connection);
    orderable = true;
    for (ZovDBRowCursor rows = connection.ExecuteSql(statements.all.c_str()); !rows.IsEnd(); rows.Step()) {
      orderable = Append(rows.Statement()) && orderable;
    }
    if (values.capacity() > values.size() + values.size() / 4) values.shrink_to_fit();
    if (entries.capacity() > entries.size() + entries.size() / 4) entries.shrink_to_fit();
    // Mended entries go where these comparisons put them: only an order they agree with on every
    // row read is kept.
    mendable = orderable && values.size() <= UINT32_MAX &&
               std::is_sorted(entries.begin(), entries.end(),
                              [this](const Entry& a, const Entry& b) { return Before(a, b); }) &&
               std::adjacent_find(entries.begin(), entries.end(),
                                  [](const Entry& a, const Entry& b) { return a.Id() == b.Id(); }) == entries.end();
  }

  std::size_t Size() const { return entries.size(); }

  bool Mend(IZovDBSQLiteConnection& connection, const std::vector<std::int64_t>& ids) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry entry = entries[i];
      if (!std::binary_search(ids.begin(), ids.end(), entry.Id())) {
        entries[kept++] = entry;
        continue;
      }
      // Values shared with a neighbour stay in use.
      const bool shared = (i > 0 && entries[i - 1].offset == entry.offset) ||
                          (i + 1 < entries.size() && entries[i + 1].offset == entry.offset);
      if (!shared) garbage += SizeAt(entry.offset);
    }
    entries.resize(kept);
    // Room for the rows read again, about as long as the others, and an eighth more: the listing
    // is long, and doubling its room at every growth would keep twice its size.
    const std::size_t more = ids.size() * (values.size() / std::max<std::size_t>(kept, 1) + 1);
    if (values.capacity() < values.size() + more) values.reserve(values.size() + more + values.size() / 8);
    if (entries.capacity() < kept + ids.size()) entries.reserve(kept + ids.size() + kept / 8);
    bool placeable = true;
    ZovDBForRowsOfIds(
        connection, ids, [this](const char* condition) { return WithCondition(statements.ofIds, condition); },
        [&](const ZovDBRowCursor& row) { placeable = Append(row.Statement()) && placeable; });
    if (!placeable) return false;
    const auto compare = [this](const Entry& a, const Entry& b) { return Before(a, b); };
    const auto added = entries.begin() + static_cast<std::ptrdiff_t>(kept);
    std::sort(added, entries.end(), compare);
    std::inplace_merge(entries.begin(), added, entries.end(), compare);
    if (garbage > values.size() / 4) Compact();
    return true;
  }

  void Compact() {
    std::vector<char> compacted;
    const std::size_t live = values.size() > garbage ? values.size() - garbage : 0;
    compacted.reserve(live + live / 8);
    std::uint32_t lastOld = UINT32_MAX;
    std::uint32_t lastNew = 0;
    for (Entry& entry : entries) {
      if (entry.offset == lastOld) {
        entry.offset = lastNew;
        continue;
      }
      const std::size_t offset = compacted.size();
      const std::size_t size = SizeAt(entry.offset);
      compacted.insert(compacted.end(), values.begin() + entry.offset, values.begin() + entry.offset + size);
      lastOld = entry.offset;
      lastNew = static_cast<std::uint32_t>(offset);
      entry.offset = lastNew;
    }
    values.swap(compacted);
    garbage = 0;
  }
};

// An album of the kept album listing.
struct KeptAlbum {
  const std::string* key = nullptr;  // its key in the albums, the key's value as AppendValue writes it
  std::string numberBytes;           // the bytes a blob read hands out for a key that is a number
  XpString title;
  std::string order;  // the values of the order's terms
  std::uint32_t songs = 0;
  bool listed = false;

  // The key's bytes as the listing hands them out: a text's or blob's own bytes.
  std::string_view KeyBytes() const {
    return (*key)[0] == SQLITE_TEXT || (*key)[0] == SQLITE_BLOB ? std::string_view(*key).substr(5)
                                                                : std::string_view(numberBytes);
  }
};

struct KeptAlbums {
  ZovDBKeptAlbumListing::Statements statements;
  std::vector<ZovDBKeptListing::Term> order;
  std::vector<int> columns;  // of each term: 0 the title, 1 the key
  std::unique_ptr<ZovDBWriteWatch> watch;
  std::map<std::string, KeptAlbum> albums;
  std::vector<KeptAlbum*> listing;
  std::vector<std::pair<std::int64_t, KeptAlbum*>> songs;  // by id
  bool mendable = true;
  bool utf16 = false;
  // Cleared by a value the listing cannot keep in SQLite's order.
  bool orderable = true;
  std::uint64_t lastUse = 0;

  explicit KeptAlbums(const ZovDBKeptAlbumListing::Statements& given)
      : statements(given), order(ParseOrder(given.orderBy)) {
    for (const ZovDBKeptListing::Term& term : order) {
      columns.push_back(sqlite3_stricmp(term.expression.c_str(), "album") == 0          ? 0
                        : sqlite3_stricmp(term.expression.c_str(), "albumForSort") == 0 ? 1
                                                                                        : -1);
    }
  }

  std::size_t Size() const { return songs.size(); }

  bool Before(const KeptAlbum* a, const KeptAlbum* b) const {
    const int result = CompareTerms(a->order.data(), b->order.data(), order);
    return result != 0 ? result < 0 : CompareValue(a->key->data(), b->key->data(), false) < 0;
  }

  // The album of the key (column 1 of the row), made when there is none.
  KeptAlbum& AlbumOf(sqlite3_stmt* row) {
    std::string key;
    orderable = !AppendValue(row, 1, false, key) && orderable;
    auto [found, made] = albums.try_emplace(std::move(key));
    found->second.key = &found->first;
    return found->second;
  }

  // The album of the row the cursor stands on, its title and order values read again.
  KeptAlbum& ReadAlbum(const ZovDBRowCursor& rows) {
    sqlite3_stmt* row = rows.Statement();
    KeptAlbum& album = AlbumOf(row);
    if (sqlite3_column_type(row, 1) == SQLITE_INTEGER || sqlite3_column_type(row, 1) == SQLITE_FLOAT) {
      const void* bytes = sqlite3_column_blob(row, 1);
      album.numberBytes.assign(static_cast<const char*>(bytes), bytes ? sqlite3_column_bytes(row, 1) : 0);
    }
    album.title = ZovDBReadTextColumn(rows, 0);
    album.order.clear();
    for (std::size_t i = 0; i < order.size(); ++i) {
      orderable = !AppendValue(row, std::max(columns[i], 0), order[i].noCase, album.order) && orderable;
    }
    return album;
  }

  // Binds the key of an album (of a listing that is kept: no text in UTF-16) to ?1.
  void BindKey(sqlite3_stmt* statement, const std::string& key) const {
    std::uint32_t size = 0;
    if (key.size() >= 5) std::memcpy(&size, key.data() + 1, sizeof size);
    const int type = key[0];
    if (type == SQLITE_INTEGER) {
      SQLiteDB::BindInt64(statement, 1, Read<std::int64_t>(key.data() + 1));
    } else if (type == SQLITE_FLOAT) {
      SQLiteDB::CheckResult(statement, sqlite3_bind_double(statement, 1, Read<double>(key.data() + 1)));
    } else if (type == SQLITE_BLOB) {
      SQLiteDB::CheckResult(statement,
                            sqlite3_bind_blob(statement, 1, key.data() + 5, static_cast<int>(size), SQLITE_TRANSIENT));
    } else if (type == SQLITE_TEXT) {
      SQLiteDB::CheckResult(statement,
                            sqlite3_bind_text(statement, 1, key.data() + 5, static_cast<int>(size), SQLITE_TRANSIENT));
    }
  }

  void ReadWhole(IZovDBSQLiteConnection& connection) {
    albums.clear();
    listing.clear();
    songs.clear();
    utf16 = StoresUtf16(connection);
    orderable = true;
    mendable = std::find(columns.begin(), columns.end(), -1) == columns.end();
    for (ZovDBRowCursor rows = connection.ExecuteSql(statements.all.c_str()); !rows.IsEnd(); rows.Step()) {
      KeptAlbum& album = ReadAlbum(rows);
      // Two rows of one key are not albums as the songs' keys group them.
      if (album.listed) mendable = false;
      album.listed = true;
      listing.push_back(&album);
    }
    if (!mendable) return;
    for (ZovDBRowCursor rows = connection.ExecuteSql(statements.songs.c_str()); !rows.IsEnd(); rows.Step()) {
      KeptAlbum& album = AlbumOf(rows.Statement());
      if (!album.listed) {
        mendable = false;
        break;
      }
      songs.emplace_back(rows.ColumnInt64(0), &album);
      ++album.songs;
    }
    std::sort(songs.begin(), songs.end());
    // Mended albums go where these comparisons put them: only an order they agree with is kept.
    mendable = mendable && (orderable || !utf16) &&
               std::is_sorted(listing.begin(), listing.end(),
                              [this](const KeptAlbum* a, const KeptAlbum* b) { return Before(a, b); }) &&
               std::all_of(listing.begin(), listing.end(), [](const KeptAlbum* album) { return album->songs > 0; });
    if (!mendable) songs = {};
  }

  // False when the listing is to be read whole instead.
  bool Mend(IZovDBSQLiteConnection& connection, const std::vector<std::int64_t>& ids) {
    std::vector<KeptAlbum*> touched;
    std::vector<std::pair<std::int64_t, KeptAlbum*>> staying;
    staying.reserve(songs.size());
    for (const auto& song : songs) {
      if (std::binary_search(ids.begin(), ids.end(), song.first)) {
        --song.second->songs;
        touched.push_back(song.second);
      } else {
        staying.push_back(song);
      }
    }
    std::vector<std::pair<std::int64_t, KeptAlbum*>> joining;
    ZovDBForRowsOfIds(
        connection, ids, [this](const char* condition) { return WithCondition(statements.songsOfIds, condition); },
        [&](const ZovDBRowCursor& row) {
          KeptAlbum& album = AlbumOf(row.Statement());
          ++album.songs;
          touched.push_back(&album);
          joining.emplace_back(row.ColumnInt64(0), &album);
        });
    std::sort(joining.begin(), joining.end());
    songs.clear();
    std::merge(staying.begin(), staying.end(), joining.begin(), joining.end(), std::back_inserter(songs));
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    // Reading every album costs about what reading the albums one by one costs from here on.
    if (touched.size() > listing.size() / 4 + 64) return false;
    for (KeptAlbum* album : touched) {
      auto row = connection.GetCachedStatement(statements.album.c_str());
      BindKey(row->Get(), *album->key);
      ZovDBRowCursor rows(row);
      const bool listed = !rows.IsEnd();
      if (listed && &ReadAlbum(rows) != album) return false;
      if (listed != (album->songs > 0)) return false;
      album->listed = listed;
    }
    const auto mended = [&touched](const KeptAlbum* album) {
      return std::binary_search(touched.begin(), touched.end(), album);
    };
    if (!orderable && utf16) return false;
    listing.erase(std::remove_if(listing.begin(), listing.end(), mended), listing.end());
    std::vector<KeptAlbum*> placed;
    for (KeptAlbum* album : touched) {
      if (album->listed) placed.push_back(album);
    }
    const auto before = [this](const KeptAlbum* a, const KeptAlbum* b) { return Before(a, b); };
    std::sort(placed.begin(), placed.end(), before);
    const std::size_t kept = listing.size();
    listing.insert(listing.end(), placed.begin(), placed.end());
    std::inplace_merge(listing.begin(), listing.begin() + static_cast<std::ptrdiff_t>(kept), listing.end(), before);
    for (KeptAlbum* album : touched) {
      if (!album->listed) albums.erase(*album->key);
    }
    return true;
  }
};

// Kept listings of one kind, the one used longest ago dropped first.
template <typename Kept>
struct KeptStore {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<Kept>> byStatement;
  std::uint64_t uses = 0;

  // The listing kept for the statement, made by make when there is none. Under the lock.
  template <typename Make>
  Kept& Find(const std::string& statement, Make&& make) {
    auto found = byStatement.find(statement);
    if (found == byStatement.end()) {
      if (byStatement.size() >= kKeptListings) {
        auto oldest = std::min_element(byStatement.begin(), byStatement.end(), [](const auto& a, const auto& b) {
          return a.second->lastUse < b.second->lastUse;
        });
        byStatement.erase(oldest);
      }
      found = byStatement.emplace(statement, make()).first;
    }
    found->second->lastUse = ++uses;
    return *found->second;
  }
};

// Mends the kept listing from what was written since it was read, or reads it whole.
template <typename Kept>
void Refresh(Kept& kept, IZovDBSQLiteConnection& connection) {
  ZovDBWrites writes;
  const bool known = kept.watch && kept.watch->Take(connection, &writes);
  try {
    // Reading rows by their ids costs more than reading many in order: past half the listing's
    // length (and a few hundred rows), it is read whole.
    if (known && kept.mendable &&
        (writes.ids.empty() || (ZovDBCostOfRowsOfIds(writes.ids) <= std::max<std::size_t>(kept.Size() / 2, 256) &&
                                kept.Mend(connection, writes.ids)))) {
      return;
    }
    kept.watch.reset();
    // Watched from before the read: a commit of another connection while it reads is then seen.
    auto watch = std::make_unique<ZovDBWriteWatch>(connection, kept.Size());
    kept.ReadWhole(connection);
    g_wholeReads.fetch_add(1, std::memory_order_relaxed);
    if (kept.mendable) {
      watch->SetIdLimit(kept.Size());
      kept.watch = std::move(watch);
    }
  } catch (...) {
    // Half read or half mended: read whole next time.
    kept.watch.reset();
    throw;
  }
}

KeptStore<Kept>& Listings() {
  static KeptStore<Kept> listings;
  return listings;
}

KeptStore<KeptAlbums>& AlbumListings() {
  static KeptStore<KeptAlbums> listings;
  return listings;
}

}  // namespace

ZovDBKeptListing::Statements ZovDBKeptListing::Of(const std::string& source, const std::string& condition,
                                                  const std::string& orderBy) {
  Statements statements;
  statements.order = ParseOrder(orderBy);
  std::string columns = "SELECT objectID";
  for (const Term& term : statements.order) columns += ", " + term.expression;
  columns += " FROM " + source;
  // The order written alike for every clause of the same terms, so they share one kept listing.
  std::string order;
  for (const Term& term : statements.order) {
    order += (order.empty() ? " ORDER BY " : ", ") + term.expression + (term.noCase ? " COLLATE NOCASE" : "") +
             (term.descending ? " DESC" : "");
  }
  const std::string test = Trim(condition);
  statements.all = columns + (test.empty() ? std::string() : " WHERE " + test) + order +
                   (order.empty() ? " ORDER BY objectID" : ", objectID");
  statements.ofIds = columns + " WHERE ({ids})" + (test.empty() ? std::string() : " AND (" + test + ")");
  return statements;
}

bool ZovDBKeptListing::Window(IZovDBSQLiteConnection& connection, const Statements& statements, std::size_t first,
                              std::size_t count, std::vector<std::int64_t>* ids, std::size_t* total) {
  KeptStore<Kept>& listings = Listings();
  std::lock_guard<std::mutex> hold(listings.lock);
  Kept& kept = listings.Find(statements.all, [&statements] {
    auto made = std::make_unique<Kept>();
    made->statements = statements;
    return made;
  });
  Refresh(kept, connection);
  if (!kept.orderable) return false;
  *total = kept.entries.size();
  ids->clear();
  for (std::size_t i = std::min(first, kept.entries.size()); i < kept.entries.size() && ids->size() < count; ++i) {
    ids->push_back(kept.entries[i].Id());
  }
  return true;
}

bool ZovDBKeptAlbumListing::Window(IZovDBSQLiteConnection& connection, const Statements& statements, std::size_t first,
                                   std::size_t count, std::vector<Album>* albums, std::size_t* total) {
  KeptStore<KeptAlbums>& listings = AlbumListings();
  std::lock_guard<std::mutex> hold(listings.lock);
  KeptAlbums& kept = listings.Find(statements.all, [&statements] { return std::make_unique<KeptAlbums>(statements); });
  Refresh(kept, connection);
  if (!kept.orderable && kept.utf16) return false;
  *total = kept.listing.size();
  albums->clear();
  for (std::size_t i = std::min(first, kept.listing.size()); i < kept.listing.size() && albums->size() < count; ++i) {
    const KeptAlbum& album = *kept.listing[i];
    Album out{album.title, XpMemoryFile()};
    const std::string_view bytes = album.KeyBytes();
    if (!bytes.empty()) out.key.AssignExact(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    albums->push_back(std::move(out));
  }
  return true;
}

namespace {

template <typename Kept>
void RefreshAll(KeptStore<Kept>& listings, IZovDBSQLiteConnection& connection, const std::function<bool()>& stop) {
  std::lock_guard<std::mutex> hold(listings.lock);
  for (auto& [statement, kept] : listings.byStatement) {
    if (stop()) return;
    Refresh(*kept, connection);
  }
}

}  // namespace

void ZovDBKeptListing::Warm(IZovDBSQLiteConnection& connection, const std::function<bool()>& stop) {
  RefreshAll(Listings(), connection, stop);
  RefreshAll(AlbumListings(), connection, stop);
}

std::uint64_t ZovDBKeptListing::WholeReadsForTesting() { return g_wholeReads.load(std::memory_order_relaxed); }

namespace {

std::size_t BytesOf(const Kept& kept) { return kept.values.capacity() + kept.entries.capacity() * sizeof(Entry); }

}  // namespace

std::size_t ZovDBKeptListing::KeptBytes() {
  std::size_t bytes = 0;
  {
    KeptStore<Kept>& listings = Listings();
    std::lock_guard<std::mutex> hold(listings.lock);
    for (const auto& [statement, kept] : listings.byStatement) bytes += BytesOf(*kept);
  }
  KeptStore<KeptAlbums>& albums = AlbumListings();
  std::lock_guard<std::mutex> hold(albums.lock);
  for (const auto& [statement, kept] : albums.byStatement) {
    bytes += kept->listing.capacity() * sizeof(KeptAlbum*) + kept->songs.capacity() * sizeof(kept->songs[0]);
    for (const auto& [key, album] : kept->albums) {
      // A map node: the album and its key, and the texts' own storage.
      bytes += 64 + sizeof album + key.capacity() + album.numberBytes.capacity() + album.order.capacity() +
               static_cast<std::size_t>(album.title.GetLength()) * 2;
    }
  }
  return bytes;
}

std::size_t ZovDBKeptListing::KeptBytesOf(const Statements& statements) {
  KeptStore<Kept>& listings = Listings();
  std::lock_guard<std::mutex> hold(listings.lock);
  const auto found = listings.byStatement.find(statements.all);
  return found == listings.byStatement.end() ? 0 : BytesOf(*found->second);
}
