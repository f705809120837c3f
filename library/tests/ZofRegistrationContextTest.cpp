/*
 * Checks the context objects that carry a file's facts, metadata record and thumbnail into
 * registration. Optional parts follow one rule: ask the matching Has method first, because the
 * getter throws std::logic_error when the part is absent. The tests also cover failed creation,
 * folder contexts and the independence of copied records.
 */
#include "ZofRegistrationContext.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "XpTextConv.h"

namespace {

TEST(ZofRegistrationContextTest, AFreshContextHasDefaultThumbnailValuesAndNoThumbnail) {
  ZofMusicRegistrationContext context;
  EXPECT_EQ(1, context.thumbnail.GetOrientation());
  EXPECT_EQ(0, context.thumbnail.GetCodecType());
  EXPECT_EQ(1.0, context.thumbnail.GetScale());
  EXPECT_FALSE(context.HasThumbnailInfo());
  EXPECT_THROW(context.GetThumbnailInfo(), std::logic_error);
  // A path alone is no thumbnail: the length decides.
  context.thumbnail.filePath = u"/m/cover.jpg";
  EXPECT_FALSE(context.HasThumbnailInfo());
  context.thumbnail.length = 10;
  ASSERT_TRUE(context.HasThumbnailInfo());
  // Set on the context but read back through the thumbnail, so the context passes the value on.
  context.SetExtraValue(-7);
  EXPECT_EQ(-7, context.GetThumbnailInfo().GetExtraValue());
  EXPECT_TRUE(context.HasMetadataInfo());
  EXPECT_EQ(1, context.GetMetadataInfo().GetKind());
}

TEST(ZofRegistrationContextTest, ABareContextHasNoRecordAndNeedsAReadableFile) {
  ZofRegistrationContextPtr context;
  // On failure the pointer is left null, so callers must look at the result before using it.
  EXPECT_EQ(0x8105u, ZofCreateRegistrationWithoutMetadataContext(XpPath(u"/gone/a.mp4", XP_PATH_KIND_FILE), context));
  EXPECT_TRUE(context.IsNull());
  // A writable array, because mkstemp replaces the X characters in place.
  char name[] = "/tmp/qln-context-XXXXXX";
  const int descriptor = mkstemp(name);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(3, write(descriptor, "abc", 3));
  close(descriptor);
  const XpString path = XpStringFromUtf8StdString(name);
  ASSERT_EQ(XP_S_OK, ZofCreateRegistrationWithoutMetadataContext(XpPath(path, XP_PATH_KIND_FILE), context));
  // The file is gone before the checks, so size, path and date must have been taken when the
  // context was made.
  unlink(name);
  EXPECT_FALSE(context->HasMetadataInfo());
  EXPECT_THROW(context->GetMetadataInfo(), std::logic_error);
  EXPECT_EQ(3, context->GetFileSystemInfo().GetSize());
  EXPECT_EQ(path, context->GetFileSystemInfo().GetPath().GetString());
  EXPECT_TRUE(context->GetFileSystemInfo().GetDateLastModified().IsValid());
}

TEST(ZofRegistrationContextTest, ASaveDataContextAnswersItsFolderAsAFolder) {
  ZofSaveDataRegistrationContext context;
  context.folderPath = u"/apps/QSAVEDATA/GAME01";
  const XpPath path = context.GetFileSystemInfo().GetPath();
  EXPECT_EQ(XP_PATH_KIND_DIRECTORY, path.GetKind());
  EXPECT_EQ(XpString(u"/apps/QSAVEDATA/GAME01"), path.GetString());
  // The answer is built from folderPath; the context's own path stays empty.
  EXPECT_TRUE(context.path.IsEmpty());
  EXPECT_EQ(7, context.GetMetadataInfo().GetKind());
}

TEST(ZofRegistrationContextTest, RecordCopiesAreIndependentAndKeyBuffersAreReplaced) {
  ZofMetadataInfoVideo record;
  record.title = XpString(u"T");
  record.CopyToFirstBuffer("long key", 8);
  // The second key replaces the first entirely: size 1, not 8, with the position back at 0.
  record.CopyToFirstBuffer("k", 1);
  EXPECT_EQ(1, record.titleForSort.GetSize());
  EXPECT_EQ(0, record.titleForSort.Tell());
  ZofMetadataInfoVideo copy(record);
  // Writing to the copy must not reach the original, so the key buffer cannot be shared.
  copy.CopyToFirstBuffer("other", 5);
  EXPECT_EQ(1, record.titleForSort.GetSize());
  EXPECT_EQ('k', record.titleForSort.GetBuffer()[0]);
  EXPECT_FALSE(copy.statusType.HasValue());
  EXPECT_THROW(copy.statusType.Value(), std::logic_error);
}

}  // namespace
