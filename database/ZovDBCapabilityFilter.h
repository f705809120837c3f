#pragma once

#include <cstdint>

#include "IZofDBElement.h"
#include "XpString.h"

// Content kinds of the capability clause.
enum ZovDBContentKind : std::int32_t {
  ZovDBContentKindMusic = 1,
  ZovDBContentKindPhoto = 2,
  ZovDBContentKindVideo = 3,
};

// "photoCodec <> %d" for every photo codec the console lacks, joined by " AND "; empty when it
// lacks none.
XpStringA ZovDBPhotoCodecFilter(const IZofCapabilityInformation& caps);
// The filter of music and video: no condition exists for them.
XpStringA ZovDBEmptyFilter();
// The condition of a content kind spliced into a view's SQL: a single blank when there is none,
// else " keyword condition " followed by "suffix " when a suffix is given, so the caller's text
// stays valid either way.
XpStringA ZovDBCapabilityFilter(const IZofCapabilityInformation& caps, std::int32_t kind, const char* keyword,
                                const char* suffix);
XpStringA ZovDBCapabilityFilter(const IZofCapabilityInformation& caps, std::int32_t kind, const char* keyword);
