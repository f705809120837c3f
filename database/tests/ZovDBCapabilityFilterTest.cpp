/*
 * Checks the SQL text that keeps photos of one codec out of a query, first as a bare condition,
 * then wrapped with a keyword and a suffix. A capability stub whose only changing answer is
 * extended feature 9 decides whether anything is excluded.
 */
#include <gtest/gtest.h>

#include "ZovDBCapabilityFilter.h"

namespace {

class ExtendedCaps : public IZofCapabilityInformation {
 public:
  explicit ExtendedCaps(bool hasNine) : hasNine_(hasNine) {}
  // This query and the next two answer true for both stubs, so a filter relying on one of them
  // could not tell the stubs apart.
  bool HasFeature(std::uint32_t) const override { return true; }
  bool HasTripleWithFirst(std::uint32_t) const override { return true; }
  bool HasPairWithFirst(std::uint32_t) const override { return true; }
  bool HasExtendedFeature(std::uint32_t feature) const override { return hasNine_ && feature == 9; }

 private:
  bool hasNine_;
};

TEST(ZovDBCapabilityFilterTest, OnlyPhotosOfACodecTheConsoleLacksAreExcluded) {
  const ExtendedCaps withNine(true), withoutNine(false);
  EXPECT_EQ("", ZovDBPhotoCodecFilter(withNine).ToStd());
  EXPECT_EQ("photoCodec <> 27", ZovDBPhotoCodecFilter(withoutNine).ToStd());
  EXPECT_EQ("", ZovDBEmptyFilter().ToStd());
  struct Case {
    const IZofCapabilityInformation& caps;
    std::int32_t kind;
    const char* keyword;
    const char* suffix;
    // Spaces count: a null keyword still leaves its separator, hence two leading blanks, and a
    // clause with nothing to exclude shrinks to one blank, dropping keyword and suffix.
    const char* clause;
  } cases[] = {
      {withNine, ZovDBContentKindPhoto, "WHERE", nullptr, " "},
      {withoutNine, ZovDBContentKindPhoto, "WHERE", nullptr, " WHERE photoCodec <> 27 "},
      {withoutNine, ZovDBContentKindPhoto, "AND", ")", " AND photoCodec <> 27 ) "},
      {withoutNine, ZovDBContentKindPhoto, nullptr, nullptr, "  photoCodec <> 27 "},
      {withoutNine, ZovDBContentKindMusic, "AND objectID in (SELECT", ")", " "},
      {withoutNine, ZovDBContentKindVideo, "AND", nullptr, " "},
      {withoutNine, 0, "AND", nullptr, " "},
      {withoutNine, 4, "AND", nullptr, " "},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.clause, ZovDBCapabilityFilter(c.caps, c.kind, c.keyword, c.suffix).ToStd()) << "case " << i;
  }
  EXPECT_EQ(" AND photoCodec <> 27 ", ZovDBCapabilityFilter(withoutNine, ZovDBContentKindPhoto, "AND").ToStd());
}

}  // namespace
