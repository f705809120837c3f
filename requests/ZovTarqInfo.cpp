#include "ZovTarqInfo.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

bool ZovTarqInfo::ParseXml(const XpString& text) {
  ZofXmlParser parser(text);
  root_ = parser.ParseElement();
  clusterSize_ = kDefaultClusterSize;
  if (!root_) return false;
  version_ = XpString();
  if (root_->GetName().CompareNoCase(u"TARQInformation") != 0) return false;
  const XpString cluster = root_->GetAttribute(u"clusterSize");
  if (!cluster.IsEmpty()) {
    // Leading digits as strtol reads them; a size that is not positive or overflows in bytes
    // would break every size-on-disk figure, so the default stays.
    errno = 0;
    const long kib = std::strtol(cluster.ToUtf8().c_str(), nullptr, 10);
    if (errno == 0 && kib > 0 && kib <= INT32_MAX / 1024) clusterSize_ = static_cast<std::int32_t>(kib * 1024);
  }
  const XpString comVersion = root_->GetAttribute(u"comVersion");
  if (!comVersion.IsEmpty()) {
    version_ = XpString(u"0");
    version_ += comVersion;
    version_ += u"0010";
  } else {
    version_ = root_->GetAttribute(u"protocolVersion");
  }
  return true;
}

XpString ZovTarqInfo::GetOnlineId() const {
  if (!root_) return XpString();
  return root_->GetAttribute(u"onlineId");
}
