/*
 * Builds the SQL condition that leaves out photos whose codec the console cannot show, padded with
 * blanks for splicing into a query. Just the photo kind consults the codec table; other kinds end
 * as a single blank.
 */
#include "ZovDBCapabilityFilter.h"

namespace {

struct ExcludedPhotoCodec {
  std::int32_t codec;
  std::uint32_t requiredExtendedFeature;
};

// Photo codecs a console shows only when it holds the feature in its second capability set.
constexpr ExcludedPhotoCodec kExcludedPhotoCodecs[] = {{27, 9}};

}  // namespace

XpStringA ZovDBPhotoCodecFilter(const IZofCapabilityInformation& caps) {
  XpStringA filter;
  for (const ExcludedPhotoCodec& entry : kExcludedPhotoCodecs) {
    // Without feature 9 the table's one entry gives "photoCodec <> 27"; with it the filter stays
    // empty.
    if (caps.HasExtendedFeature(entry.requiredExtendedFeature)) continue;
    if (!filter.IsEmpty()) filter += " AND ";
    filter.AppendFormat("photoCodec <> %d", entry.codec);
  }
  return filter;
}

XpStringA ZovDBEmptyFilter() { return XpStringA(); }

XpStringA ZovDBCapabilityFilter(const IZofCapabilityInformation& caps, std::int32_t kind, const char* keyword,
                                const char* suffix) {
  const XpStringA filter = kind == ZovDBContentKindPhoto ? ZovDBPhotoCodecFilter(caps) : ZovDBEmptyFilter();
  if (filter.IsEmpty()) return XpStringA(" ");
  // Keyword "AND" gives " AND photoCodec <> 27 "; a null keyword leaves two blanks, which SQL
  // reads as one.
  XpStringA clause(" ");
  if (keyword) clause += keyword;
  clause += " ";
  clause += filter;
  clause += " ";
  if (suffix) {
    clause += suffix;
    clause += " ";
  }
  return clause;
}

XpStringA ZovDBCapabilityFilter(const IZofCapabilityInformation& caps, std::int32_t kind, const char* keyword) {
  return ZovDBCapabilityFilter(caps, kind, keyword, nullptr);
}
