#pragma once

#include "XpPath.h"

// Decides which folders a listing or a scan leaves out.
class ZofExcludedFolderChecker {
 public:
  virtual ~ZofExcludedFolderChecker() = default;
  virtual bool IsExcluded(const XpPath& folder) const = 0;
};

// Excludes nothing.
class ZofExcludedFolderCheckerNull : public ZofExcludedFolderChecker {
 public:
  bool IsExcluded(const XpPath&) const override { return false; }
};
