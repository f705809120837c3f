#pragma once

#include <cstdint>

#include "XpSharedPtr.h"
#include "XpString.h"
#include "ZofXml.h"

// The console's information document ("TARQInformation"), parsed once per connection.
class ZovTarqInfo {
 public:
  // A readable cluster size gives every size on the console's disk; 32 KiB is the console's own.
  static constexpr std::int32_t kDefaultClusterSize = 32768;

  ZovTarqInfo() = default;
  // True when the root is "TARQInformation" (any case); filled as far as it got otherwise.
  bool ParseXml(const XpString& text);
  XpString GetVersion() const { return version_; }
  XpString GetOnlineId() const;
  std::int32_t GetClusterSize() const { return clusterSize_; }
  XpSharedPtr<ZofXmlElement> GetRoot() const { return root_; }

 private:
  XpSharedPtr<ZofXmlElement> root_;
  XpString version_;
  std::int32_t clusterSize_ = kDefaultClusterSize;
};
