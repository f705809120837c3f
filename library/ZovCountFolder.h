#pragma once

#include <cstdint>

#include "XpPath.h"
#include "XpResult.h"

// Items of the application home's backup folders, counted for the usage report: the accepted
// folders two levels below (one per account, then one per item). A listing error is returned
// with the total counted so far.
XpResult ZovCountFolderEntries(const XpPath& folder, std::int32_t* count);
// As above; an item counts only when the metadata library recognises it as save data, and one
// named "_temp" never does.
XpResult ZovCountSaveDataFolders(const XpPath& folder, std::int32_t* count);
