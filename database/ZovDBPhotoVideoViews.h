/*
 * Presents photos and videos as browsable elements: flat listings, date buckets, folder trees and
 * a wrapper for a file shown inside a folder. The flat views supply statements and row-to-object
 * hooks to ZovDBAbstractElement, while the date and folder classes answer the count and listing
 * calls themselves. A folder lists its sub-folders through the creator it was built with, then
 * runs its subclass's media statement and turns the ids into decorators that have the folder as
 * parent. The date and folder elements hold the connection and the handle stocker by reference, so
 * both must outlive every such element handed out.
 */
#pragma once

#include <stdexcept>

#include "XpPath.h"
#include "ZovDBAbstractElement.h"

// The views below the photo root (all photos, by month, by folder) and the video root (all
// videos, by folder), the month buckets, the folder elements and the decorator that lists a
// photo or video inside a folder.

// A folder view's size is not known.
class ZofNotImplementedException : public std::runtime_error {
 public:
  // The text is fixed and the base is std::runtime_error, so a handler for std::exception catches
  // this too, without knowing the type.
  ZofNotImplementedException() : std::runtime_error("NotImplementedException") {}
};

// Folders that report their number of sub-folders ("numOfFolders").
class IZofDBFolderCollection {
 public:
  virtual ~IZofDBFolderCollection() = default;
  // The number goes out through the pointer and the return value carries only the status, so check
  // the status before reading the number.
  virtual XpResult CountFolders(std::int32_t unused, std::int32_t* count) = 0;
};

// Folders that report their number of photos or videos ("numOfContents").
class IZofDBContentCounter {
 public:
  virtual ~IZofDBContentCounter() = default;
  virtual XpResult CountContents(const IZofCapabilityInformation& caps, std::int32_t* count) = 0;
};

// All photos in one flat list. Unlike the video view below, this class overrides no
// account-filtered hook and no search hook, so those calls get whatever ZovDBAbstractElement does
// by default.
class ZovDBAllPhotoView : public ZovDBAbstractElement, public IZovDBEnumerationCanceller {
 public:
  bool ListingIsRows() const override { return true; }
  ZovDBAllPhotoView(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
  std::uint32_t GetObjectType() override { return 0x4000020A; }

 protected:
  // Hands back statements through the out parameter instead of a cursor, where the video view uses
  // KeptListingKey and QueryListedIds. Caps and sort codes both come in, so the statements have to
  // reflect both of them.
  bool KeptOrderedListing(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes,
                          ZovDBKeptListing::Statements* statements) override;
  std::vector<XpSharedPtr<IZofDBObject>> CreateKeptChildren(const KeptRows& listed) override;
  // Has to apply the same conditions as QueryChildren for the same caps; otherwise the reported
  // count and the listed children disagree.
  std::int32_t QueryChildCount(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection) override;
  ZovDBRowCursor QueryChildren(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                               const ZovDBSortCodes& sortCodes) override;
};

// Every video outside account groups, and the account's licensed ones for the filtered forms.
// The listing's statement walks every object in title order to find the videos, so windows keep the
// listed ids, and the count its answer, until the database changes.
class ZovDBAllVideoView : public ZovDBAbstractElement, public IZovDBEnumerationCanceller {
 public:
  bool ListingIsRows() const override { return true; }
  // Declared apart from ListingIsRows because the account's listing comes from its own hook,
  // QueryChildrenFiltered. A change in the rows of one hook does not alter the answer for the
  // other.
  bool FilteredListingIsRows() const override { return true; }
  ZovDBAllVideoView(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
  std::uint32_t GetObjectType() override { return 0x40000401; }

 protected:
  // Two requests may share a key only if they list the same ids in the same order. If a sort code
  // that changes the order were left out, a window could be cut from ids kept for another order.
  // No account id comes in, so the key stands for the unfiltered listing.
  std::string KeptListingKey(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes) override;
  // Runs for the same caps and sort codes that KeptListingKey turned into a key, so whatever
  // changes this statement's rows or their order must change the key as well.
  ZovDBRowCursor QueryListedIds(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes) override;
  std::vector<XpSharedPtr<IZofDBObject>> CreateKeptChildren(const KeptRows& listed) override;
  // Belongs with QueryChildrenFiltered as QueryChildCount belongs with QueryChildren: each pair
  // needs matching conditions, so a new filter goes into both members of the pair.
  std::int32_t QueryChildCountFiltered(const XpString& accountId, std::int64_t objectId,
                                       const IZofCapabilityInformation& caps,
                                       IZovDBSQLiteConnection& connection) override;
  std::int32_t QueryChildCount(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection) override;
  ZovDBRowCursor QueryChildrenFiltered(const XpString& accountId, std::int64_t objectId,
                                       const IZofCapabilityInformation& caps, IZovDBSQLiteConnection& connection,
                                       bool& rowsAreElements, const ZovDBSortCodes& sortCodes) override;
  ZovDBRowCursor QueryChildren(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                               const ZovDBSortCodes& sortCodes) override;
  // Gets no account id and no caps, so a restriction to one account can come only from the search
  // object.
  ZovDBRowCursor QuerySearch(const XpSharedPtr<IZofDBSearchInformation>& search,
                             IZovDBSQLiteConnection& connection) override;
};

// Photos grouped by a strftime pattern of their local date-time taken (the creation date for
// photos without one); one bucket per value.
class ZovDBPhotoByDateTimeView : public ZovDBElementDefault {
 public:
  std::uint32_t GetHandle() override { return handle_; }
  XpResult GetTitle(XpString& title) override;
  // Fixed, not passed in: every view derived from this class reports the same parent unless it
  // overrides this.
  std::uint32_t GetParentHandle() override { return 2; }
  XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) override;
  XpResult EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children, IZofAborter* aborter,
                             const ZovDBSortCodes& sortCodes) override;
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results, IZofAborter* aborter,
                  std::uint32_t flags) override;
  // Lets a derived view choose the type of its buckets apart from its own type. It is pure virtual
  // here, so the constructor of this class must not call it; the derived part does not exist yet
  // at that point.
  virtual std::uint32_t GetBucketObjectType() = 0;

 protected:
  // Protected, so only a derived view can supply the title and the pattern. Both are XpString and
  // stand next to each other, so swapping them still compiles.
  ZovDBPhotoByDateTimeView(std::int64_t objectId, const XpString& title, const XpString& pattern,
                           IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
  // The buckets' texts in order, one read serving the count and the listing until the database changes.
  std::vector<XpString> BucketKeys(const IZofCapabilityInformation& caps);

  std::int64_t objectId_;
  std::uint32_t handle_;
  XpString title_;
  // Photos whose dates give the same text under this pattern share a bucket. For example, '%Y-%m'
  // gives 2015-05 for both 3 May and 28 May 2015, so the two photos land in one bucket, while
  // '%Y-%m-%d' would part them.
  XpString pattern_;
  IZovDBSQLiteConnection& connection_;
  ZofObjectHandleStocker& handles_;
};

// Adds no behaviour of its own: counting, listing and searching stay in the base class, and this
// class settles only the two types and what its constructor passes down. A view by another period
// can be added in the same way.
class ZovDBPhotoByMonthlyView : public ZovDBPhotoByDateTimeView {
 public:
  ZovDBPhotoByMonthlyView(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
  std::uint32_t GetObjectType() override { return 0x40000208; }
  std::uint32_t GetBucketObjectType() override { return 0x40000203; }
};

// The photos of one pattern value, oldest first.
class ZovDBPhotoByDateTime : public ZovDBElementDefault, public IZofDBItemCollection, public IZovDBThumbnailExtractor {
 public:
  // The only way to make a bucket, since the constructor is private. The caller passes no handle,
  // so it has to be obtained in here. The argument order differs from the constructor's, and
  // parentHandle and objectType, like key and pattern, share a type, so the compiler does not
  // notice a mix-up.
  static XpSharedPtr<IZofDBElement> Create(ZofObjectHandleStocker& handles, std::uint32_t parentHandle,
                                           const XpString& key, std::uint32_t objectType, const XpString& pattern,
                                           IZovDBSQLiteConnection& connection);

  std::uint32_t GetHandle() override { return handle_; }
  std::uint32_t GetObjectType() override { return objectType_; }
  XpResult GetTitle(XpString& title) override;
  std::uint32_t GetParentHandle() override { return parent_; }
  XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) override;
  XpResult EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children, IZofAborter* aborter,
                             const ZovDBSortCodes& sortCodes) override;
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results, IZofAborter* aborter,
                  std::uint32_t flags) override;
  // The account id stops at this level: neither Run nor NewestPhoto takes one, so what they select
  // cannot depend on it.
  XpResult CountItems(const XpString& accountId, const IZofCapabilityInformation& caps, std::int32_t* count) override;
  // The newest photo's handle.
  XpResult GetItem(const XpString& accountId, const IZofCapabilityInformation& caps, std::uint32_t* handle) override;
  XpResult ExtractThumbnail(const XpString& accountId, const IZofCapabilityInformation& caps,
                            XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) override;

 private:
  ZovDBPhotoByDateTime(IZovDBSQLiteConnection& connection, std::uint32_t handle, std::uint32_t objectType,
                       const XpString& key, const XpString& pattern, std::uint32_t parentHandle,
                       ZofObjectHandleStocker& handles);
  // Takes nothing but the SQL text, so the values that tell one bucket from another have to come
  // from the members key_ and pattern_.
  ZovDBRowCursor Run(const std::string& sql);
  // Yields a database object id, whereas GetItem answers with a handle. The two are different
  // numbers, so the id must be translated before it leaves this class.
  XpResult NewestPhoto(const IZofCapabilityInformation& caps, std::int64_t* objectId);

  IZovDBSQLiteConnection& connection_;
  std::uint32_t handle_;
  std::uint32_t objectType_;
  // Must be exactly the text that pattern_ produces for the bucket's photos. A key made with
  // another pattern matches none of them.
  XpString key_;
  XpString pattern_;
  std::uint32_t parent_;
  ZofObjectHandleStocker& handles_;
};

// A registered folder below a by-folder view: its sub-folders (down to depth 8), then its photos
// or videos, each wrapped with the folder as parent.
class ZovDBMediaFolder : public ZovDBElementDefault,
                         public IZofDBFileSystemInfo,
                         public IZofDBFolderCollection,
                         public IZofDBContentCounter,
                         public IZovDBRangedListing {
 public:
  // Bounds how far sub-folders are followed, for listing and for subtree search alike.
  // CountFolders and the listing must apply the same limit, or a folder would announce sub-folders
  // that it never shows.
  static constexpr std::int32_t kMaxDepth = 8;

  std::uint32_t GetHandle() override { return handle_; }
  std::uint32_t GetObjectType() override { return objectType_; }
  XpResult GetTitle(XpString& title) override;
  bool HasFileSystemInfo() override { return true; }
  // The folder is its own file system record, so the pointer is valid only as long as the folder
  // element lives and must not be deleted by the caller.
  IZofDBFileSystemInfo* GetFileSystemInfo() override { return this; }
  std::uint32_t GetParentHandle() override { return parent_; }
  XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) override;
  XpResult EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children, IZofAborter* aborter,
                             const ZovDBSortCodes& sortCodes) override;
  // A window builds only its own children: the sub-folders' paths are read for it, the media's ids
  // kept (8 bytes a child) until the database changes.
  XpResult EnumerateChildrenRange(const IZofCapabilityInformation& caps, std::int32_t first, std::int32_t count,
                                  ZofDBElementList& children, IZofAborter* aborter,
                                  const ZovDBSortCodes& sortCodes) override;

  XpPath GetPath() const override { return path_; }
  // The signature has no status to report failure with, so this throws. Code that reads file
  // system information from any element must be ready to catch it or must leave folders out.
  std::int64_t GetSize() const override { throw ZofNotImplementedException(); }
  // Unlike GetSize, the two dates do not throw; they give a default-constructed value, which says
  // nothing about the folder on disk.
  XpDateTime GetDateCreated() const override { return XpDateTime(); }
  XpDateTime GetDateLastModified() const override { return XpDateTime(); }

  // None at the depth limit, where none are listed.
  XpResult CountFolders(std::int32_t unused, std::int32_t* count) override;
  // Counts the media without the sub-folders, while CountFolders covers the other part. No account
  // id is passed, so this is the unfiltered number.
  XpResult CountContents(const IZofCapabilityInformation& caps, std::int32_t* count) override;

  // GetObjectType reads the field on each call, so a new type shows at once to whoever already
  // holds the element. Set it before handing the folder out.
  void SetObjectType(std::uint32_t objectType) { objectType_ = objectType; }

 protected:
  using Creator = XpSharedPtr<IZofDBElement> (*)(const XpPath&, std::uint32_t, std::int32_t, IZovDBSQLiteConnection&,
                                                 ZofObjectHandleStocker&);
  // Throws ZovDBObjectNotFoundException when the folder has no source row.
  ZovDBMediaFolder(std::uint32_t objectType, const char16_t* keyPrefix, IZovDBSQLiteConnection& connection,
                   const XpPath& path, std::uint32_t parentHandle, std::int32_t depth, ZofObjectHandleStocker& handles,
                   Creator creator);

  // As sub-folders come first in the listing, this is also the position of the first photo or
  // video. With 3 sub-folders, children 0 to 2 are folders and child 3 is the first file, so a
  // window with first 2 and count 4 takes one folder and three files.
  std::int32_t CountSubFolders();
  // The account comes as a pointer so that one hook can serve calls with an account and calls
  // without one. An override must count exactly the rows that MediaSql selects for the same
  // arguments, since listing windows are positions in that sequence.
  virtual std::int32_t CountMedia(const XpString* accountId, const IZofCapabilityInformation& caps) = 0;
  // Sub-folders then the listed media (ids in column 0).
  XpResult List(const XpString* accountId, const IZofCapabilityInformation& caps, ZofDBElementList& children,
                IZofAborter* aborter, const ZovDBSortCodes& sortCodes);
  // Children first .. first + count - 1 of what List lists.
  XpResult ListRange(const XpString* accountId, const IZofCapabilityInformation& caps, std::int32_t first,
                     std::int32_t count, ZofDBElementList& children, IZofAborter* aborter,
                     const ZovDBSortCodes& sortCodes);
  ZovDBRowCursor ListSubFolders(const XpString* accountId, const ZovDBSortCodes& sortCodes);
  // MediaSql and BindMedia must be given the same account pointer, because the SQL text decides
  // which parameters exist to be bound.
  ZovDBRowCursor ListMedia(const XpString* accountId, const IZofCapabilityInformation& caps,
                           const ZovDBSortCodes& sortCodes);
  // The media statement; ?1 the folder, then the account's values (BindMedia).
  virtual std::string MediaSql(const XpString* accountId, const IZofCapabilityInformation& caps,
                               const ZovDBSortCodes& sortCodes) = 0;
  // Binds nothing, which fits a statement whose only parameter is ?1. A subclass whose MediaSql
  // uses further parameters must override this; SQLite treats an unbound parameter as NULL, and a
  // comparison with NULL matches no row.
  virtual void BindMedia(sqlite3_stmt* statement, const XpString* accountId) { (void)statement, (void)accountId; }
  // The returned pointer may refer to text placed in storage, so storage must stay alive and
  // unchanged until the SQL that uses the order has been put together.
  virtual const char* SubFolderOrder(const XpString* accountId, const ZovDBSortCodes& sortCodes,
                                     std::string& storage) = 0;
  // Builds the child through creator_, so a photo folder yields photo folders and a video folder
  // yields video folders without this base knowing either class.
  XpSharedPtr<IZofDBElement> MakeSubFolder(const XpPath& path, std::int32_t depth);
  // Wraps the content instead of returning it directly, because the same photo or video is also
  // listed by the flat view and needs a different handle and parent here.
  XpSharedPtr<IZofDBElement> Decorate(std::int64_t objectId);

  IZovDBSQLiteConnection& connection_;
  std::int64_t objectId_;
  XpPath path_;
  std::uint32_t handle_;
  // The handle of the element that listed this folder, not a database id. It is given at
  // construction and has no setter.
  std::uint32_t parent_;
  ZofObjectHandleStocker& handles_;
  std::int32_t depth_;
  std::uint32_t objectType_;
  // Must have the exact parameter order of the subclasses' static Create functions: path, parent
  // handle, depth, connection, handles. Changing one of them means changing this type and the
  // other subclass too.
  Creator creator_;
};

// Leaves BindMedia at its default, so its media statement can rely on no bound value beyond the
// folder in ?1.
class ZovDBPhotoFolder : public ZovDBMediaFolder {
 public:
  ZovDBPhotoFolder(IZovDBSQLiteConnection& connection, const XpPath& path, std::uint32_t parentHandle,
                   std::int32_t depth, ZofObjectHandleStocker& handles);
  static XpSharedPtr<IZofDBElement> Create(const XpPath& path, std::uint32_t parentHandle, std::int32_t depth,
                                           IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
  // Photos are not searched: list cleared, 0x8001.
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results, IZofAborter* aborter,
                  std::uint32_t flags) override;

 protected:
  std::int32_t CountMedia(const XpString* accountId, const IZofCapabilityInformation& caps) override;
  std::string MediaSql(const XpString* accountId, const IZofCapabilityInformation& caps,
                       const ZovDBSortCodes& sortCodes) override;
  const char* SubFolderOrder(const XpString* accountId, const ZovDBSortCodes& sortCodes, std::string& storage) override;
};

// The account-aware kind of folder: besides the plain calls it overrides the filtered count,
// listing and window, and binds the account's values to its media statement.
class ZovDBVideoFolder : public ZovDBMediaFolder {
 public:
  ZovDBVideoFolder(IZovDBSQLiteConnection& connection, const XpPath& path, std::uint32_t parentHandle,
                   std::int32_t depth, ZofObjectHandleStocker& handles);
  static XpSharedPtr<IZofDBElement> Create(const XpPath& path, std::uint32_t parentHandle, std::int32_t depth,
                                           IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
  XpResult CountChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps, std::int32_t* count,
                                 IZofAborter* aborter) override;
  XpResult EnumerateChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps,
                                     ZofDBElementList& children, IZofAborter* aborter,
                                     const ZovDBSortCodes& sortCodes) override;
  // Announces that EnumerateChildrenRangeFiltered is implemented here. Keep the two together:
  // dropping that override means dropping this one.
  bool ReadsFilteredWindows() const override { return true; }
  XpResult EnumerateChildrenRangeFiltered(const XpString& accountId, const IZofCapabilityInformation& caps,
                                          std::int32_t first, std::int32_t count, ZofDBElementList& children,
                                          IZofAborter* aborter, const ZovDBSortCodes& sortCodes) override;
  // Sub-folders and videos below the folder whose titles hold every word, visible to the
  // search's account; with flag 1 the whole subtree down to the depth limit, else the direct
  // children only.
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results, IZofAborter* aborter,
                  std::uint32_t flags) override;

 protected:
  std::int32_t CountMedia(const XpString* accountId, const IZofCapabilityInformation& caps) override;
  std::string MediaSql(const XpString* accountId, const IZofCapabilityInformation& caps,
                       const ZovDBSortCodes& sortCodes) override;
  // Parameter numbers start after ?1, which is the folder, and must follow MediaSql for the same
  // account pointer. Any parameter added to or removed from the SQL has to be matched here.
  void BindMedia(sqlite3_stmt* statement, const XpString* accountId) override;
  const char* SubFolderOrder(const XpString* accountId, const ZovDBSortCodes& sortCodes, std::string& storage) override;
};

// A photo or video listed in a folder: its own handle and the folder as parent; everything else
// is the content's.
class ZovDBContentDecorator : public IZofDBContent, public IZovDBThumbnailExtractor {
 public:
  // std::invalid_argument("InvalidArgumentException") when the object is no content.
  static XpSharedPtr<IZofDBElement> Create(std::int64_t objectId, std::uint32_t parentHandle,
                                           IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);

  // Differs from the content's own handle, so one file has one handle per place where it is
  // listed. Comparing handles does not show whether two elements are the same file; GetContent
  // leads to the shared part.
  std::uint32_t GetHandle() override { return handle_; }
  std::uint32_t GetObjectType() override { return content_->GetObjectType(); }
  XpResult GetTitle(XpString& title) override { return content_->GetTitle(title); }
  bool HasFileSystemInfo() override { return content_->HasFileSystemInfo(); }
  IZofDBFileSystemInfo* GetFileSystemInfo() override { return content_->GetFileSystemInfo(); }
  // Fixed to true without asking the content, since a decorator always receives a parent handle
  // when it is built.
  bool HasParent() override { return true; }
  std::uint32_t GetParentHandle() override { return parent_; }
  XpResult CountChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps, std::int32_t* count,
                                 IZofAborter* aborter) override {
    return content_->CountChildrenFiltered(accountId, caps, count, aborter);
  }
  XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) override {
    return content_->CountChildren(caps, count, aborter);
  }
  XpResult EnumerateChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps,
                                     ZofDBElementList& children, IZofAborter* aborter,
                                     const ZovDBSortCodes& sortCodes) override {
    return content_->EnumerateChildrenFiltered(accountId, caps, children, aborter, sortCodes);
  }
  XpResult EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children, IZofAborter* aborter,
                             const ZovDBSortCodes& sortCodes) override {
    return content_->EnumerateChildren(caps, children, aborter, sortCodes);
  }
  bool HasMetadataInfo() override { return content_->HasMetadataInfo(); }
  ZofMetadataInfo* GetMetadataInfo() override { return content_->GetMetadataInfo(); }
  // Not forwarded, unlike the count and listing calls: a file has nothing below it to search, so
  // the caller gets an empty list and success. Results gathered earlier in the same list are lost.
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>&, ZofDBElementList& results, IZofAborter*,
                  std::uint32_t) override {
    results.clear();
    return XP_S_OK;
  }
  bool HasLicense() override { return content_->HasLicense(); }
  // Handed on unchanged, so this handle, like the closed caption's, is the one the content reports
  // and is not tied to the folder.
  std::uint32_t GetLicenseHandle() override { return content_->GetLicenseHandle(); }
  bool HasClosedCaption() override { return content_->HasClosedCaption(); }
  std::uint32_t GetClosedCaptionHandle() override { return content_->GetClosedCaptionHandle(); }
  // DbNoThumbnailExtractor when the content extracts none.
  XpResult ExtractThumbnail(const XpString& accountId, const IZofCapabilityInformation& caps,
                            XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) override;

  // Returns a reference to the member, valid only while the decorator lives. Copy the pointer to
  // keep the content for longer.
  const XpSharedPtr<IZofDBContent>& GetContent() const { return content_; }

 private:
  // Content must not be null: the forwarding methods dereference it without a check. Create
  // enforces this by throwing for an object that is no content.
  ZovDBContentDecorator(std::uint32_t handle, std::uint32_t parentHandle, XpSharedPtr<IZofDBContent> content)
      : handle_(handle), parent_(parentHandle), content_(std::move(content)) {}

  std::uint32_t handle_;
  std::uint32_t parent_;
  XpSharedPtr<IZofDBContent> content_;
};

// The by-folder views of the configured home folders: null while the folder is not registered,
// so the root leaves them out.
XpSharedPtr<IZofDBElement> ZovDBCreatePhotoByFolderView(const XpPath& homeFolder, IZovDBSQLiteConnection& connection,
                                                        ZofObjectHandleStocker& handles);
// May return null just like the photo version. The video root keeps that null in its list and
// tests for it, so a caller must not dereference the result unchecked.
XpSharedPtr<IZofDBElement> ZovDBCreateVideoByFolderView(const XpPath& homeFolder, IZovDBSQLiteConnection& connection,
                                                        ZofObjectHandleStocker& handles);

void ZovDBRegisterPhotoVideoViews();
