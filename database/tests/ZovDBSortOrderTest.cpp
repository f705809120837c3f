/*
 * Checks how lists of numeric sort codes become an ORDER BY clause. One table pairs a builder
 * function with a code list, a default clause and the exact text expected, and a single loop runs
 * it. Codes that the builder knows replace the default in list order, repeats included, while a
 * list without a known code gives the default back.
 */
#include "ZovDBSortOrder.h"

#include <gtest/gtest.h>

namespace {

using Builder = XpStringA (*)(const std::vector<std::int32_t>&, const XpStringA&);

struct Case {
  Builder builder;
  std::vector<std::int32_t> codes;
  const char* defaultClause;
  const char* expected;
};

}  // namespace

TEST(ZovDBSortOrderTest, CodesReplaceTheDefaultOrderInListOrder) {
  const Case cases[] = {
      {ZovDBOrderByTitle, {}, " ORDER BY titleForSort", " ORDER BY titleForSort"},
      {ZovDBOrderByTitle, {99}, " ORDER BY titleForSort", " ORDER BY titleForSort"},
      {ZovDBOrderByTitle, {18, 4}, "", " ORDER BY dateCreated DESC, titleForSort ASC"},
      {ZovDBOrderByTitle, {1, 20}, "", " ORDER BY titleForSort DESC"},
      {ZovDBOrderByTitle, {4, 4}, "", " ORDER BY titleForSort ASC, titleForSort ASC"},
      {ZovDBOrderByTitle, {2}, "", " ORDER BY dateCreated ASC"},
      {ZovDBOrderByVideo, {6}, " ORDER BY titleForSort", " ORDER BY size ASC"},
      {ZovDBOrderByVideo,
       {23, 22, 7, 20},
       "",
       " ORDER BY dateLastModified DESC, size DESC, dateLastModified ASC, titleForSort DESC"},
      {ZovDBOrderByTitle, {6}, " ORDER BY titleForSort", " ORDER BY titleForSort"},
      {ZovDBOrderByAlbumName, {4}, "", " ORDER BY album COLLATE NOCASE ASC"},
      {ZovDBOrderByAlbumName, {2}, "", ""},
      {ZovDBOrderByArtistAlbumName, {20}, "", " ORDER BY album COLLATE NOCASE DESC"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const XpStringA clause = cases[i].builder(cases[i].codes, XpStringA(cases[i].defaultClause));
    // The index tells the rows apart in a failure: case 3 is the list 1, 20, where the unknown 1
    // adds nothing and 20 gives the one term.
    EXPECT_EQ(std::string(cases[i].expected), clause.ToStd()) << "case " << i;
  }
}
