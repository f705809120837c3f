#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "XpString.h"

// Sort codes of a browse request come in ascending/descending pairs 16 apart.
using ZovDBSortCodeTable = std::map<std::int32_t, const char*>;

// " ORDER BY " and the clauses of the known codes joined by ", "; the default clause when the list
// is empty or holds no known code.
XpStringA ZovDBBuildOrderBy(const std::vector<std::int32_t>& codes, const ZovDBSortCodeTable& table,
                            const XpStringA& defaultClause);

XpStringA ZovDBOrderByTitle(const std::vector<std::int32_t>& codes, const XpStringA& defaultClause);
// The title table with the row order standing in for the creation date.
XpStringA ZovDBOrderByGroup(const std::vector<std::int32_t>& codes, const XpStringA& defaultClause);
XpStringA ZovDBOrderByAlbumName(const std::vector<std::int32_t>& codes, const XpStringA& defaultClause);
XpStringA ZovDBOrderByArtistAlbumName(const std::vector<std::int32_t>& codes, const XpStringA& defaultClause);
XpStringA ZovDBOrderByVideo(const std::vector<std::int32_t>& codes, const XpStringA& defaultClause);
