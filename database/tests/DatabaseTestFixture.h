/*
 * Provides two GoogleTest fixtures over a real database file in a temporary folder, along with the
 * inputs their tests feed in. SuiteDatabaseTest opens one file per suite and keeps its state in
 * statics, so its tests share what BuildLibrary wrote. AccessorTest opens a new file for each test
 * and inspects it from outside with the sqlite3 tool. In both, the accessor is built from a handle
 * stocker and a configuration and is destroyed before them and before the folder.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DatabaseTestUtil.h"
#include "IZofConfiguration.h"
#include "IZofDBAccessor.h"
#include "XpMemoryFile.h"
#include "XpTextConv.h"
#include "ZofObjectHandleStocker.h"
#include "ZovDBAccessorImpl.h"
#include "ZovDBAccessorZovDB.h"
#include "ZovDBElementFactory.h"
#include "ZovDBStatementRoutines.h"

class TestConfiguration : public IZofConfiguration {
 public:
  XpPath GetPhotoHomePath() override { return XpPath(u"/home/u/Pictures", XP_PATH_KIND_DIRECTORY); }
  XpPath GetMusicHomePath() override { return XpPath(u"/home/u/Music", XP_PATH_KIND_DIRECTORY); }
  XpPath GetVideoHomePath() override { return XpPath(u"/home/u/Videos", XP_PATH_KIND_DIRECTORY); }
  void SetPhotoHomePath(const XpPath&) override {}
  void SetMusicHomePath(const XpPath&) override {}
  void SetVideoHomePath(const XpPath&) override {}
};

// A console's capability sets: the features given, nothing else; without any, like a console that
// reported nothing.
class TestCaps : public IZofCapabilityInformation {
 public:
  explicit TestCaps(std::vector<std::uint32_t> features = {}) : features_(std::move(features)) {}
  bool HasFeature(std::uint32_t feature) const override {
    return std::find(features_.begin(), features_.end(), feature) != features_.end();
  }
  bool HasTripleWithFirst(std::uint32_t) const override { return false; }
  bool HasPairWithFirst(std::uint32_t) const override { return false; }
  bool HasExtendedFeature(std::uint32_t) const override { return false; }

 private:
  std::vector<std::uint32_t> features_;
};

// The key is the text's bytes without the terminating zero: Key("ab") holds 0x61 0x62. An empty
// string writes nothing, and a null pointer is not allowed because strlen reads it.
inline XpMemoryFile Key(const char* bytes) {
  XpMemoryFile key;
  std::uint64_t written = 0;
  key.Write(bytes, std::strlen(bytes), &written);
  return key;
}

inline XpDateTime Date(int day = 10) { return XpDateTime(2014, 9, day, 12, 34, 56); }

class TestFileSystemInfo : public IZofDBFileSystemInfo {
 public:
  TestFileSystemInfo(const XpString& path, std::int64_t size) : path_(path, XP_PATH_KIND_FILE), size_(size) {}
  XpPath GetPath() const override { return path_; }
  std::int64_t GetSize() const override { return size_; }
  // Created and modified lie a day apart, so a test can tell if the two were swapped.
  XpDateTime GetDateCreated() const override { return Date(1); }
  XpDateTime GetDateLastModified() const override { return Date(2); }

 private:
  XpPath path_;
  std::int64_t size_;
};

// A file to register, with or without a metadata record and thumbnail.
class TestContext : public IZofDBRegistrationContext {
 public:
  TestContext(const XpString& path, std::int64_t size, std::shared_ptr<ZofMetadataInfo> metadata = nullptr)
      : info_(path, size), metadata_(std::move(metadata)) {}
  const IZofDBFileSystemInfo& GetFileSystemInfo() override { return info_; }
  bool HasMetadataInfo() override { return metadata_ != nullptr; }
  // Call only when HasMetadataInfo is true, since the pointer is null otherwise; GetThumbnailInfo
  // depends on HasThumbnailInfo in the same way.
  ZofMetadataInfo& GetMetadataInfo() override { return *metadata_; }
  bool HasThumbnailInfo() override { return thumbnail_ != nullptr; }
  const IZofDBThumbnailInfo& GetThumbnailInfo() override { return *thumbnail_; }
  void SetExtraValue(std::int64_t) override {}
  // A second call frees the earlier thumbnail, so a reference taken from GetThumbnailInfo must not
  // be kept across it.
  void SetThumbnail(std::int64_t offset, std::int32_t width) {
    thumbnail_ = std::make_unique<ZovDBThumbnailInfo>(XpPath(u"/t/thumbs.bin", XP_PATH_KIND_FILE), offset, 100, width,
                                                      width, 1, 2);
  }

 private:
  TestFileSystemInfo info_;
  std::shared_ptr<ZofMetadataInfo> metadata_;
  std::unique_ptr<ZovDBThumbnailInfo> thumbnail_;
};

// The title is required, while a null artist, album or genre leaves both the text and its sort key
// as the record was constructed. Sort keys are raw UTF-8 bytes without case folding, so "a" (0x61)
// and "A" (0x41) get different keys.
inline std::shared_ptr<ZofMetadataInfoMusic> Song(const char* title, const char* artist, const char* album,
                                                  const char* genre = nullptr) {
  auto song = std::make_shared<ZofMetadataInfoMusic>();
  song->title = XpStringFromUtf8StdString(title);
  song->titleForSort = Key(title);
  if (artist) {
    song->artist = XpStringFromUtf8StdString(artist);
    song->artistForSort = Key(artist);
  }
  if (album) {
    song->album = XpStringFromUtf8StdString(album);
    song->albumForSort = Key(album);
  }
  if (genre) {
    song->genre = XpStringFromUtf8StdString(genre);
    song->genreForSort = Key(genre);
  }
  return song;
}

// One database file for a whole suite, opened empty before its first test; the suite's
// BuildLibrary writes what its tests read. Each suite has its own.
template <typename Suite>
class SuiteDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    file_ = folder_->File("QLN.db");
    handles_ = new ZofObjectHandleStocker();
    accessor_ = new ZovDBAccessorImpl(*handles_, configuration_);
    bool created;
    // ASSERT_EQ returns from this function on failure, so BuildLibrary does not run on a database
    // that failed to open.
    ASSERT_EQ(XP_S_OK, accessor_->Open(XpPath(XpStringFromUtf8StdString(file_.string()), 0), 1033, &created));
    Suite::BuildLibrary();
  }
  // The accessor goes before the stocker it was constructed with, and the folder goes last because
  // it removes the database file.
  static void TearDownTestSuite() {
    ZovDBClearVirtualObjects();
    delete accessor_;
    delete handles_;
    delete folder_;
  }
  void TearDown() override { ZovDBClearVirtualObjects(); }

  // Each instantiation of the template has its own copy of these statics, which is why a suite
  // passes its own type as Suite.
  static inline TempFolder* folder_ = nullptr;
  static inline std::filesystem::path file_;
  static inline TestConfiguration configuration_;
  static inline ZofObjectHandleStocker* handles_ = nullptr;
  static inline ZovDBAccessorImpl* accessor_ = nullptr;
  // The handles of the library's objects by name.
  static inline std::map<std::string, std::uint32_t> named_;
};

// Opens a new database file through the facade; every test ends with the sqlite3 tool's integrity
// and foreign-key checks on the file.
class AccessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = folder_.File("QLN.db");
    accessor_ = std::make_unique<ZovDBAccessorZovDB>(configuration_, handles_);
    bool created = false;
    ASSERT_EQ(XP_S_OK, accessor_->Open(DbPath(), 1033, &created));
    ASSERT_TRUE(created);
  }
  void TearDown() override {
    // The accessor is released before the tool runs, so the checks see the file as the test left
    // it. Without the tool or the file they are skipped silently.
    accessor_.reset();
    if (!HaveSqliteTool() || !std::filesystem::exists(file_)) return;
    // integrity_check prints a single ok line for a sound file, while foreign_key_check prints a
    // row per violation, so there no output means success.
    EXPECT_EQ("ok\n", RunSqliteTool(file_, "PRAGMA integrity_check"));
    EXPECT_EQ("", RunSqliteTool(file_, "PRAGMA foreign_key_check"));
  }

  XpPath DbPath() const { return XpPath(XpStringFromUtf8StdString(file_.string()), XP_PATH_KIND_FILE); }
  // Runs in a separate process, so it sees only committed data. The text sits inside double quotes
  // on a shell command line, so write SQL strings in single quotes; tool errors come back in the
  // returned text.
  std::string Sql(const std::string& sql) { return RunSqliteTool(file_, sql); }
  std::int64_t IdOf(std::uint32_t handle) { return handles_.GetObjectIdForHandle(handle); }

  std::uint32_t AddRootFolder(const char16_t* path) {
    std::uint32_t handle = 0;
    // EXPECT is used because ASSERT needs a function returning void, so the test goes on after a
    // failure here.
    EXPECT_EQ(XP_S_OK, accessor_->AddFolder(XpPathGetFileName(path), Key("f"), Key("f"),
                                            XpPath(path, XP_PATH_KIND_DIRECTORY), Date(), &handle));
    return handle;
  }
  std::uint32_t AddSubFolder(std::uint32_t parent, const char16_t* path) {
    std::uint32_t handle = 0;
    EXPECT_EQ(XP_S_OK, accessor_->AddObjectUnderParent(parent, XpPathGetFileName(path), Key("f"), Key("f"),
                                                       XpPath(path, XP_PATH_KIND_DIRECTORY), Date(), &handle));
    return handle;
  }

  // Members are destroyed in reverse order: accessor_ first, then the stocker and configuration it
  // was built with, and folder_ last. Keep this order when adding members.
  TempFolder folder_;
  std::filesystem::path file_;
  TestConfiguration configuration_;
  ZofObjectHandleStocker handles_;
  std::unique_ptr<ZovDBAccessorZovDB> accessor_;
};
