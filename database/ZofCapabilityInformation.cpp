/*
 * Keeps a console's capabilities as four sets of numbers, pairs and triples, and answers
 * membership queries on them. The sets are filled either wholesale, from a firmware version or a
 * capability document, or entry by entry through the Add methods. Queries and updates hold lock_,
 * so a single query sees a rebuild either not begun or complete; two queries in a row may still
 * see different contents.
 */
#include "ZofCapabilityInformation.h"

namespace {

// Firmware versions from which the console shows the additional views.
constexpr std::uint32_t kFirstViewsVersion = 180;
constexpr std::uint32_t kAllViewsVersion = 200;

}  // namespace

bool ZofCapabilityInformation::HasFeature(std::uint32_t feature) const {
  std::lock_guard<std::mutex> guard(lock_);
  return features_.count(feature) != 0;
}

bool ZofCapabilityInformation::HasTriple(std::uint32_t first, std::uint32_t second, std::uint32_t third) const {
  std::lock_guard<std::mutex> guard(lock_);
  return triples_.count({first, second, third}) != 0;
}

// The set is ordered by the first number before the others, so {first, 0, 0} sorts ahead of any
// triple with that first number. The entry found there has to be checked, as it may belong to a
// larger first number.
bool ZofCapabilityInformation::HasTripleWithFirst(std::uint32_t first) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = triples_.lower_bound({first, 0, 0});
  return it != triples_.end() && (*it)[0] == first;
}

bool ZofCapabilityInformation::HasPair(std::uint32_t first, std::uint32_t second) const {
  std::lock_guard<std::mutex> guard(lock_);
  return pairs_.count({first, second}) != 0;
}

bool ZofCapabilityInformation::HasPairWithFirst(std::uint32_t first) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = pairs_.lower_bound({first, 0});
  return it != pairs_.end() && (*it)[0] == first;
}

bool ZofCapabilityInformation::HasExtendedFeature(std::uint32_t feature) const {
  std::lock_guard<std::mutex> guard(lock_);
  return extendedFeatures_.count(feature) != 0;
}

// The caller must hold lock_; locking it again here would deadlock, since std::mutex is not
// recursive.
void ZofCapabilityInformation::ClearLocked() {
  features_.clear();
  triples_.clear();
  extendedFeatures_.clear();
  pairs_.clear();
}

// Replaces earlier contents, including added entries. Version 190 gives extended feature 9 and
// feature 4, version 200 adds features 5 and 6, and version 179 leaves the sets empty.
XpResult ZofCapabilityInformation::SetFromFirmwareVersion(std::uint32_t version) {
  std::lock_guard<std::mutex> guard(lock_);
  ClearLocked();
  if (version >= kFirstViewsVersion) {
    extendedFeatures_.insert(9);
    features_.insert(4);
  }
  if (version >= kAllViewsVersion) {
    features_.insert(5);
    features_.insert(6);
  }
  return XP_S_OK;
}

// Gives the same contents as a firmware version of 200 or higher.
void ZofCapabilityInformation::SetFromCapabilityDocument() {
  std::lock_guard<std::mutex> guard(lock_);
  ClearLocked();
  extendedFeatures_.insert(9);
  features_.insert({4, 5, 6});
}

void ZofCapabilityInformation::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  ClearLocked();
}

void ZofCapabilityInformation::AddFeature(std::uint32_t feature) {
  std::lock_guard<std::mutex> guard(lock_);
  features_.insert(feature);
}

void ZofCapabilityInformation::AddExtendedFeature(std::uint32_t feature) {
  std::lock_guard<std::mutex> guard(lock_);
  extendedFeatures_.insert(feature);
}

void ZofCapabilityInformation::AddTriple(std::uint32_t first, std::uint32_t second, std::uint32_t third) {
  std::lock_guard<std::mutex> guard(lock_);
  triples_.insert({first, second, third});
}

void ZofCapabilityInformation::AddPair(std::uint32_t first, std::uint32_t second) {
  std::lock_guard<std::mutex> guard(lock_);
  pairs_.insert({first, second});
}
