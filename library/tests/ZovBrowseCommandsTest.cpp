/*
 * Runs the browse commands against a small real database and checks what each one hands back on
 * success and on failure. SetUp builds the folders on the command thread and keeps their handles
 * in root_ and album_, which the tests then pass to the commands. Most checks share one pattern:
 * the output is filled with a recognisable value, a failing call is made, and the value must still
 * be there.
 */
#include "ZovBrowseCommands.h"

#include <gtest/gtest.h>

#include "IZofDBAccessor.h"
#include "TestApplication.h"
#include "TestElements.h"

namespace {

// A database with one root folder holding one empty folder, kept open for the test; the element
// classes are the database tests' stand-ins.
class BrowseCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTestElements();
    app_.CreateDatabase();
    // The order matters: AddFolder fills root_, which the next call needs as the parent. A failure
    // at any step ends the lambda with its code, and the fatal assertion then keeps the test body
    // from running.
    ASSERT_EQ(XP_S_OK, app_.OnCommandThread([&] {
      XpResult result = app_.source_.OpenDatabase(keeper_, nullptr);
      if (result != XP_S_OK) return result;
      IZofDBAccessor* accessor = app_.GetDBAccessor();
      result = accessor->AddFolder(u"Music", Key("m"), Key("m"), XpPath(u"/home/u/Music", XP_PATH_KIND_DIRECTORY),
                                   Date(), &root_);
      if (result != XP_S_OK) return result;
      return accessor->AddObjectUnderParent(root_, u"Album", Key("a"), Key("a"),
                                            XpPath(u"/home/u/Music/Album", XP_PATH_KIND_DIRECTORY), Date(), &album_);
    }));
  }
  void TearDown() override {
    // The keeper was opened on the command thread and is released there too, before the fixture's
    // members are destroyed.
    app_.OnCommandThread([&] {
      keeper_.Reset();
      return XP_S_OK;
    });
  }

  TestApplication app_;
  XpSharedPtr<ZovDBConnectionKeeper> keeper_;
  std::uint32_t root_ = 0;
  std::uint32_t album_ = 0;
};

TEST_F(BrowseCommandsTest, ListsAndCountsAreCopiedOnlyOnSuccess) {
  // Three empty entries to start with: the size must become 1 and not 4, so a success replaces the
  // list and does not append to it.
  ZofDBElementList children(3);
  EXPECT_EQ(XP_S_OK, ZovCommandEnumElement::Run(root_, {4}, nullptr, children));
  ASSERT_EQ(1u, children.size());
  EXPECT_EQ(album_, children[0]->GetHandle());
  // A parent without children empties the caller's list.
  EXPECT_EQ(XP_S_OK, ZovCommandEnumElement::Run(album_, {4}, nullptr, children));
  EXPECT_TRUE(children.empty());
  children.resize(2);
  // 0x7FFFFFF0 stands for a handle the database does not hold. The two entries set just before
  // must survive the failure.
  EXPECT_NE(XP_S_OK, ZovCommandEnumElement::Run(0x7FFFFFF0, {4}, nullptr, children));
  EXPECT_EQ(2u, children.size());

  // A count of -5 cannot come from the database, so it shows whether the output was written.
  std::int32_t count = -5;
  EXPECT_EQ(XP_S_OK, ZovCommandGetNumOfElement::Run(root_, {4}, nullptr, &count));
  EXPECT_EQ(1, count);
  count = -5;
  EXPECT_NE(XP_S_OK, ZovCommandGetNumOfElement::Run(0x7FFFFFF0, {4}, nullptr, &count));
  EXPECT_EQ(-5, count);
  EXPECT_EQ(0xE402u, ZovCommandGetNumOfElement::Run(root_, {4}, nullptr, nullptr));
}

TEST_F(BrowseCommandsTest, ElementsAreFoundByHandleOrPathAndNothingFoundIsNoCommandResult) {
  XpSharedPtr<IZofDBElement> element;
  EXPECT_EQ(XP_S_OK, ZovCommandGetElement::RunByHandle(album_, false, nullptr, element));
  ASSERT_FALSE(element.IsNull());
  EXPECT_EQ(album_, element->GetHandle());
  // A second reference to the same object, so the comparison below detects even a replacement by
  // an equal element.
  const XpSharedPtr<IZofDBElement> before = element;
  EXPECT_EQ(0xE402u, ZovCommandGetElement::RunByPath(u"/nothing", element));
  EXPECT_TRUE(element == before);
  // An empty path gives the same code as a path that is not in the database.
  EXPECT_EQ(0xE402u, ZovCommandGetElement::RunByPath(XpString(), element));
  EXPECT_EQ(XP_S_OK, ZovCommandGetElement::RunByPath(u"/home/u/Music", element));
  EXPECT_EQ(root_, element->GetHandle());
}

TEST_F(BrowseCommandsTest, ACollectionWithAnUnknownHandleIsCopiedWithTheOthers) {
  XpSharedPtr<IZofDBObjectCollection> collection;
  // Unlike the other failures here, this one still fills the output: the code reports that a
  // handle was missing, and the collection is handed over all the same.
  EXPECT_EQ(DbCollectionIncomplete, ZovCommandGetObjectCollection::Run(collection, nullptr, {album_, 0x7FFFFFF0}));
  EXPECT_FALSE(collection.IsNull());
  // No duplicate: the lookup's failure leaves the caller's collection as it was.
  XpSharedPtr<IZofDBObjectCollection> same = collection;
  EXPECT_EQ(DbObjectNotFound, ZovCommandEnumSameFile::Run(u"/home/u/%", 12345, nullptr, same));
  EXPECT_TRUE(same == collection);
}

TEST_F(BrowseCommandsTest, ThumbnailOfHandleMinusOneIsAnInvalidArgumentAndLeavesTheOutputAlone) {
  XpSharedPtr<IZofDBThumbnailInfo> info(new ZovDBThumbnailInfo(XpPath(u"/t", XP_PATH_KIND_FILE), 0, 1, 1, 1, 1, 17));
  const XpSharedPtr<IZofDBThumbnailInfo> before = info;
  // 0xFFFFFFFF is -1 as an unsigned 32-bit handle.
  EXPECT_EQ(DbInvalidArgument, ZovCommandGetThumbnailInfo::Run(u"", 0xFFFFFFFF, nullptr, info));
  EXPECT_TRUE(info == before);
}

TEST_F(BrowseCommandsTest, ObjectStatusAndMetadataReachTheBrowserCore) {
  // The command is built and executed directly, as its answers are read from the object itself
  // once ExecuteAndWait has returned.
  XpSharedPtr<ZovCommandGetObjectStatus> status(new ZovCommandGetObjectStatus(root_, u"Album"));
  EXPECT_EQ(XP_S_OK, app_.executor_.ExecuteAndWait(nullptr, status));
  EXPECT_EQ(300u, status->GetObjectHandle());
  EXPECT_EQ(301u, status->GetParentHandle());
  // Without a usable metadata library the reading fails and the caller's context stays.
  app_.retriever_ = std::make_unique<ZovMetadataRetriever>(1, u"/nonexistent/libQLNMetaGen.so");
  ZofRegistrationContextPtr context(new ZofRegistrationWithoutMetadataContext());
  const ZofRegistrationContextPtr before = context;
  EXPECT_EQ(0x8000u, ZovCommandGetMetadata::Run(XpPath(u"/home/u/Music/a.mp3", XP_PATH_KIND_FILE), 0x100, context));
  EXPECT_TRUE(context == before);
  // The metadata library is still unusable here, yet the code is 0xE402 and not 0x8000: an empty
  // path is refused as such.
  EXPECT_EQ(0xE402u, ZovCommandGetMetadata::Run(XpPath(XpString(), XP_PATH_KIND_FILE), 0x100, context));
}

}  // namespace
