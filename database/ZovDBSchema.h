#pragma once

#include <cstdint>

#include "IZovDBSQLiteConnection.h"
#include "XpResult.h"

constexpr std::int32_t ZovDBSchemaVersion = 2014091000;

// The page cache every connection is opened with, and a long registration transaction hands back.
constexpr const char* ZovDBViewsCachePragma = "PRAGMA cache_size = -65536";
// The page cache of work that passes over large parts of the library once, which a larger cache
// does not make faster: a long registration transaction, the idle reading of the kept answers.
constexpr const char* ZovDBPassCachePragma = "PRAGMA cache_size = -16384";

// Pragmas, version and language checks, schema creation in an empty file, and the temporary views
// of every connection. 0 or a database result (DbCreateSchemaFailed, DbSqlError, DbSchemaVersionMismatch,
// DbLanguageMismatch).
XpResult ZovDBInitializeConnection(IZovDBSQLiteConnection& connection, std::uint32_t languageId, bool* created,
                                   bool skipLanguageCheck);
bool ZovDBReadLanguageId(IZovDBSQLiteConnection& connection, std::uint32_t* languageId);
bool ZovDBCreateSchema(IZovDBSQLiteConnection& connection, std::uint32_t languageId);
void ZovDBCreateTempViews(IZovDBSQLiteConnection& connection);
