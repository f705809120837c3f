/*
 * Supplies database elements whose answers come from the test instead of a database, for code that
 * writes elements into documents. A FakeElement starts with its handle and type, and chained
 * builder steps add a path, dates, title, parent, metadata or attachments. What was not set is
 * reported as absent through the matching Has method or a failed GetTitle. FakeCountingFolder adds
 * the folder interfaces with fixed answers.
 */
#pragma once

#include <memory>
#include <stdexcept>

#include "IZofDBElement.h"
#include "ZofMetadataInfo.h"
#include "ZovDBPhotoVideoViews.h"

// A database element as the document writer sees it, every answer set by the test.
class FakeElement : public IZofDBContent, public IZofDBFileSystemInfo {
 public:
  FakeElement(std::uint32_t handle, std::uint32_t type) : handle_(handle), type_(type) {}

  std::uint32_t GetHandle() override { return handle_; }
  std::uint32_t GetObjectType() override { return type_; }
  XpResult GetTitle(XpString& title) override {
    // Without a title the call fails and leaves the output untouched, so a writer's branch for
    // untitled elements can be reached.
    if (!title_.HasValue()) return XP_E_FAIL;
    title = title_.Value();
    return XP_S_OK;
  }
  // The path decides: an element that never got one has no file information, even if dates were
  // set.
  bool HasFileSystemInfo() override { return !path_.GetString().IsEmpty(); }
  // The element is its own file information, so the pointer lives as long as the element and must
  // not be deleted.
  IZofDBFileSystemInfo* GetFileSystemInfo() override { return this; }
  bool HasParent() override { return parent_.HasValue(); }
  // Ask HasParent first; there is no value to return until Parent has been called.
  std::uint32_t GetParentHandle() override { return parent_.Value(); }
  XpResult CountChildrenFiltered(const XpString&, const IZofCapabilityInformation&, std::int32_t*,
                                 IZofAborter*) override {
    return XP_E_NOTIMPL;
  }
  XpResult CountChildren(const IZofCapabilityInformation&, std::int32_t*, IZofAborter*) override {
    return XP_E_NOTIMPL;
  }
  XpResult EnumerateChildrenFiltered(const XpString&, const IZofCapabilityInformation&, ZofDBElementList&, IZofAborter*,
                                     const std::vector<std::int32_t>&) override {
    return XP_E_NOTIMPL;
  }
  XpResult EnumerateChildren(const IZofCapabilityInformation&, ZofDBElementList&, IZofAborter*,
                             const std::vector<std::int32_t>&) override {
    return XP_E_NOTIMPL;
  }
  bool HasMetadataInfo() override { return record_ != nullptr; }
  // The element shares ownership of the record, so the pointer stays good while the element lives
  // and keeps its record. It is null when none was set.
  ZofMetadataInfo* GetMetadataInfo() override { return record_.get(); }
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>&, ZofDBElementList&, IZofAborter*,
                  std::uint32_t) override {
    return XP_E_NOTIMPL;
  }
  // Handle 0 means no license, and the caption below follows the same rule.
  bool HasLicense() override { return license_ != 0; }
  std::uint32_t GetLicenseHandle() override { return license_; }
  bool HasClosedCaption() override { return caption_ != 0; }
  std::uint32_t GetClosedCaptionHandle() override { return caption_; }

  XpPath GetPath() const override { return path_; }
  std::int64_t GetSize() const override { return size_; }
  XpDateTime GetDateCreated() const override { return created_; }
  XpDateTime GetDateLastModified() const override { return modified_; }

  // Builder steps.
  FakeElement& Path(const char16_t* path, std::int64_t size) {
    // Each step changes this element and returns it, so steps can be chained in any order. The
    // return type is FakeElement, so on a FakeCountingFolder the chain continues as the base type.
    path_ = XpPath(path, XP_PATH_KIND_FILE);
    size_ = size;
    return *this;
  }
  FakeElement& Dates(const XpDateTime& created, const XpDateTime& modified) {
    created_ = created;
    modified_ = modified;
    return *this;
  }
  FakeElement& Title(const char16_t* title) {
    title_ = XpString(title);
    return *this;
  }
  FakeElement& Parent(std::uint32_t parent) {
    parent_ = parent;
    return *this;
  }
  FakeElement& Record(std::shared_ptr<ZofMetadataInfo> record) {
    record_ = std::move(record);
    return *this;
  }
  // Sets both handles at once; pass 0 for the one the element should not have. A second call
  // overwrites both.
  FakeElement& Attachments(std::uint32_t license, std::uint32_t caption) {
    license_ = license;
    caption_ = caption;
    return *this;
  }

 private:
  std::uint32_t handle_;
  std::uint32_t type_;
  Nullable<XpString> title_;
  Nullable<std::uint32_t> parent_;
  // An empty path is the starting state, which keeps HasFileSystemInfo false until Path is called.
  XpPath path_{XpString(), XP_PATH_KIND_FILE};
  std::int64_t size_ = 0;
  XpDateTime created_;
  XpDateTime modified_;
  std::shared_ptr<ZofMetadataInfo> record_;
  std::uint32_t license_ = 0;
  std::uint32_t caption_ = 0;
};

// A view that answers the folder writer's counts.
class FakeCountingFolder : public FakeElement,
                           public IZofDBFolderCollection,
                           public IZofDBContentCounter,
                           public IZofDBItemCollection,
                           public IZofDBMusicAlbum {
 public:
  using FakeElement::FakeElement;
  // The three counts differ (4 folders, 5 contents, 6 items), so a number in the written document
  // shows which counter it came from.
  XpResult CountFolders(std::int32_t, std::int32_t* count) override {
    *count = 4;
    return XP_S_OK;
  }
  XpResult CountContents(const IZofCapabilityInformation&, std::int32_t* count) override {
    *count = 5;
    return XP_S_OK;
  }
  XpResult CountItems(const XpString&, const IZofCapabilityInformation&, std::int32_t* count) override {
    *count = 6;
    return XP_S_OK;
  }
  // Fails without writing a handle, so callers take their path for an item that can't be found.
  XpResult GetItem(const XpString&, const IZofCapabilityInformation&, std::uint32_t*) override { return 0x8001; }
  XpResult GetAlbumArtist(const IZofCapabilityInformation&, XpString& artist) override {
    // The ampersand is reserved in XML, so this name shows whether a writer escapes text.
    artist = XpString(u"Kai & Lo");
    return XP_S_OK;
  }
};
