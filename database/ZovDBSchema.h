#pragma once

#include <cstdint>

#include "IZovDBSQLiteConnection.h"
#include "XpResult.h"

constexpr std::int32_t ZovDBSchemaVersion = 2014091000;

// The page cache every connection is opened with, and a long registration transaction hands back.
// The views read kept listings and keys and then only the rows of a page or of the ids found, and
// the file is in the system's own cache too: more than 16 MB only raised the program's peak.
constexpr const char* ZovDBViewsCachePragma = "PRAGMA cache_size = -16384";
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
