#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <set>

#include "IZofDBElement.h"
#include "XpResult.h"

// The connected console's capability sets. The connection sequence rewrites them while the
// command executor may read them, so every access holds one lock.
class ZofCapabilityInformation : public IZofCapabilityInformation {
 public:
  ZofCapabilityInformation() = default;
  ZofCapabilityInformation(const ZofCapabilityInformation&) = delete;
  ZofCapabilityInformation& operator=(const ZofCapabilityInformation&) = delete;

  bool HasFeature(std::uint32_t feature) const override;
  bool HasTriple(std::uint32_t first, std::uint32_t second, std::uint32_t third) const override;
  bool HasTripleWithFirst(std::uint32_t first) const override;
  bool HasPair(std::uint32_t first, std::uint32_t second) const override;
  bool HasPairWithFirst(std::uint32_t first) const override;
  bool HasExtendedFeature(std::uint32_t feature) const override;

  // Empties every set; 180 and above: 9 in the second set and 4 in the first; 200 and above
  // also 5 and 6 in the first. Returns 0.
  XpResult SetFromFirmwareVersion(std::uint32_t version);
  // What a console that returned a capability document supports: {4, 5, 6} and {9}.
  void SetFromCapabilityDocument();
  void Clear();

  void AddFeature(std::uint32_t feature);
  void AddExtendedFeature(std::uint32_t feature);
  void AddTriple(std::uint32_t first, std::uint32_t second, std::uint32_t third);
  void AddPair(std::uint32_t first, std::uint32_t second);

 private:
  void ClearLocked();

  mutable std::mutex lock_;
  std::set<std::uint32_t> features_;
  std::set<std::array<std::uint32_t, 3>> triples_;
  std::set<std::uint32_t> extendedFeatures_;
  std::set<std::array<std::uint32_t, 2>> pairs_;
};

// Answers yes to every question (used to enumerate everything regardless of the console).
class ZofFullCapabilityInformation : public IZofCapabilityInformation {
 public:
  bool HasFeature(std::uint32_t) const override { return true; }
  bool HasTriple(std::uint32_t, std::uint32_t, std::uint32_t) const override { return true; }
  bool HasTripleWithFirst(std::uint32_t) const override { return true; }
  bool HasPair(std::uint32_t, std::uint32_t) const override { return true; }
  bool HasPairWithFirst(std::uint32_t) const override { return true; }
  bool HasExtendedFeature(std::uint32_t) const override { return true; }
};
