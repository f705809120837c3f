#pragma once

#include <cstdint>

#include "IZovDBSQLiteConnection.h"
#include "XpResult.h"

constexpr std::int32_t ZovDBSchemaVersion = 2014091000;

// The page cache every connection is opened with, and the one work other than a console's requests
// (updates, scans, the idle reading) may fill: the file is in the system's own cache too, and more
// only raised the program's peak.
constexpr const char* ZovDBWorkCachePragma = "PRAGMA cache_size = -16384";
constexpr std::int64_t ZovDBWorkCacheKib = 16384;
// The page cache while a console's requests are served: a search or a deep page right after a write
// reads whole statements again, which ran a third faster with it than with the work's 16 MB.
constexpr const char* ZovDBViewsCachePragma = "PRAGMA cache_size = -65536";
// The page cache of a long registration transaction, which writes a whole new library: it ran as
// fast with 16 MB as with 64 MB.
constexpr const char* ZovDBPassCachePragma = "PRAGMA cache_size = -16384";

// Pragmas, version and language checks, schema creation in an empty file, and the temporary views
// of every connection. 0 or a database result (DbCreateSchemaFailed, DbSqlError, DbSchemaVersionMismatch,
// DbLanguageMismatch).
XpResult ZovDBInitializeConnection(IZovDBSQLiteConnection& connection, std::uint32_t languageId, bool* created,
                                   bool skipLanguageCheck);
bool ZovDBReadLanguageId(IZovDBSQLiteConnection& connection, std::uint32_t* languageId);
bool ZovDBCreateSchema(IZovDBSQLiteConnection& connection, std::uint32_t languageId);
void ZovDBCreateTempViews(IZovDBSQLiteConnection& connection);
