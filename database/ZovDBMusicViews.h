/*
 * Declares the browsable music lists and the album objects inside one of them; their rows come
 * from SQL run on a shared connection. The four views built on ZovDBMusicTopView supply query
 * hooks that return a count or a row cursor, while the album list and the album implement the
 * listing interfaces themselves. They take the connection and the handle stocker by reference, so
 * both must outlive them. The count, the full listing and the windows of one view have to describe
 * the same children in the same order, because a window addresses children by position.
 */
#pragma once

#include <functional>

#include "XpMemoryFile.h"
#include "ZovDBAbstractElement.h"
#include "ZovDBMusicGroupViews.h"

// The five views below the music root: Artists, Albums, Songs, Genres, Playlists, and the album
// objects of the albums view.

// A fixed view of the music root (handle 1), id from its name.
class ZovDBMusicTopView : public ZovDBAbstractElement {
 public:
  std::uint32_t GetObjectType() override { return objectType_; }

 protected:
  // Protected, so the class serves only as a base. idName and title are separate arguments: the id
  // hangs on the first, so the second can be reworded without moving the view to another id.
  ZovDBMusicTopView(std::uint32_t objectType, const char16_t* idName, const char16_t* title,
                    IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
  std::uint32_t objectType_;
};

// Artists or genres: the group objects, then the unknown group when it holds songs.
class ZovDBMusicGroupListView : public ZovDBMusicTopView {
 public:
  bool ListingIsRows() const override { return true; }

 protected:
  ZovDBMusicGroupListView(std::uint32_t objectType, const char16_t* idName, const char16_t* title,
                          std::uint32_t groupType, const char* groupColumn, IZovDBSQLiteConnection& connection,
                          ZofObjectHandleStocker& handles);
  std::int32_t QueryChildCount(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection) override;
  ZovDBRowCursor QueryChildren(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                               const ZovDBSortCodes& sortCodes) override;
  // Receives the built list by non-const reference. The unknown group is an object held in
  // unknown_ and not a row of the query, so this is where it can be added behind the children made
  // from rows.
  void OnChildrenEnumerated(const IZofCapabilityInformation& caps, ZofDBElementList& children) override;
  XpResult QueryThumbnailObjectId(const XpString& accountId, std::int64_t objectId,
                                  const IZofCapabilityInformation& caps, IZovDBSQLiteConnection& connection,
                                  std::int64_t* thumbnailObjectId) override;
  ZovDBRowCursor QuerySearch(const XpSharedPtr<IZofDBSearchInformation>& search,
                             IZovDBSQLiteConnection& connection) override;

  // Depends on the capability information, so the unknown group may show for one request and be
  // absent for another. The count and the listing have to follow the same answer; otherwise the
  // count would be one off from the children listed.
  bool UnknownHasSongs(const IZofCapabilityInformation& caps);

  std::uint32_t groupType_;
  // A bare pointer, so the text behind it is not copied: whatever is passed must stay alive as
  // long as the view, as a string literal does.
  const char* groupColumn_;
  XpSharedPtr<IZofDBElement> unknown_;
};

// Takes no type, name or column arguments: the constructor settles them and passes them to the
// group list base. The genre view has the same shape, so behaviour common to both belongs in the
// base.
class ZovDBMusicByArtistView : public ZovDBMusicGroupListView {
 public:
  ZovDBMusicByArtistView(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
};

class ZovDBMusicByGenreView : public ZovDBMusicGroupListView {
 public:
  ZovDBMusicByGenreView(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
};

class ZovDBAllMusicView : public ZovDBMusicTopView, public IZovDBEnumerationCanceller {
 public:
  bool ListingIsRows() const override { return true; }
  ZovDBAllMusicView(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);

 protected:
  // Works as a pair with CreateKeptChildren: this hook hands out the statements of a kept listing
  // through the pointer, and the other turns listed rows into objects. Both must pick the same
  // songs in the same order as QueryChildren, or a window would show other songs than the full
  // list does at those positions.
  bool KeptOrderedListing(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes,
                          ZovDBKeptListing::Statements* statements) override;
  std::vector<XpSharedPtr<IZofDBObject>> CreateKeptChildren(const KeptRows& listed) override;
  std::int32_t QueryChildCount(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection) override;
  ZovDBRowCursor QueryChildren(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                               const ZovDBSortCodes& sortCodes) override;
  XpResult QueryThumbnailObjectId(const XpString& accountId, std::int64_t objectId,
                                  const IZofCapabilityInformation& caps, IZovDBSQLiteConnection& connection,
                                  std::int64_t* thumbnailObjectId) override;
  ZovDBRowCursor QuerySearch(const XpSharedPtr<IZofDBSearchInformation>& search,
                             IZovDBSQLiteConnection& connection) override;
};

// Playlists holding songs. Finding them joins every playlist entry with the songs, so counts and
// windows keep their answers until the database changes.
class ZovDBMusicByPlayListView : public ZovDBMusicTopView {
 public:
  bool ListingIsRows() const override { return true; }
  ZovDBMusicByPlayListView(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);

 protected:
  // The key must differ whenever the rows could differ, so both inputs matter: leaving out the
  // capability information or the sort codes would let one request be answered with the list kept
  // for another.
  std::string KeptListingKey(const IZofCapabilityInformation& caps, const ZovDBSortCodes& sortCodes) override;
  std::int32_t QueryChildCount(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection) override;
  ZovDBRowCursor QueryChildren(std::int64_t objectId, const IZofCapabilityInformation& caps,
                               IZovDBSQLiteConnection& connection, bool& rowsAreElements,
                               const ZovDBSortCodes& sortCodes) override;
  ZovDBRowCursor QuerySearch(const XpSharedPtr<IZofDBSearchInformation>& search,
                             IZovDBSQLiteConnection& connection) override;
};

// Albums by their sort key, then the unknown album when it holds songs.
class ZovDBMusicByAlbumView : public ZovDBAbstractElementSearch,
                              public IZofDBAlbumCollection,
                              public IZovDBThumbnailExtractor,
                              public IZovDBRangedListing {
 public:
  ZovDBMusicByAlbumView(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
  static XpSharedPtr<IZofDBElement> Create(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);

  std::uint32_t GetHandle() override { return handle_; }
  std::uint32_t GetObjectType() override { return 0x40000115; }
  XpResult GetTitle(XpString& title) override;
  // 1 is the handle of the music root; this class states it itself because it does not derive from
  // ZovDBMusicTopView.
  std::uint32_t GetParentHandle() override { return 1; }
  // The album counter's count; its failure is returned.
  XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) override;
  // The unknown album counts as one more position behind the rows, and the window form has to
  // treat it the same way: with 12 albums read and songs in the unknown album, it sits at index
  // 12.
  XpResult EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children, IZofAborter* aborter,
                             const ZovDBSortCodes& sortCodes) override;
  // Reads only the albums of the window.
  XpResult EnumerateChildrenRange(const IZofCapabilityInformation& caps, std::int32_t first, std::int32_t count,
                                  ZofDBElementList& children, IZofAborter* aborter,
                                  const ZovDBSortCodes& sortCodes) override;
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results, IZofAborter* aborter,
                  std::uint32_t flags) override;
  XpResult CountAlbums(const IZofCapabilityInformation& caps, std::int32_t* count) override;
  XpResult ExtractThumbnail(const XpString& accountId, const IZofCapabilityInformation& caps,
                            XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) override;

 private:
  // Appends the albums of the rows; returns how many.
  std::int32_t AppendAlbums(ZovDBRowCursor& rows, ZofDBElementList& children);
  // Appends the unknown album, listed after the albums, when it holds songs.
  void AppendUnknownAlbum(const IZofCapabilityInformation& caps, ZofDBElementList& children);

  IZovDBSQLiteConnection& connection_;
  ZofObjectHandleStocker& handles_;
  std::uint32_t handle_;
  XpSharedPtr<IZofDBElement> unknownAlbum_;
  ZovDBAlbumCounter counter_;
};

// One album of the albums view (or of the music root's search), by its sort key.
class ZovDBMusicAlbumInAlbumView : public ZovDBAbstractElementSearch,
                                   public IZofDBItemCollection,
                                   public IZovDBThumbnailExtractor,
                                   public IZofDBMusicAlbum {
 public:
  // The title is for display and the key identifies the album: two albums may share a title and
  // still be separate objects because their keys differ. parentHandle is the handle of the list
  // the album is shown under.
  ZovDBMusicAlbumInAlbumView(const XpString& title, const XpMemoryFile& albumKey, std::uint32_t parentHandle,
                             IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);
  static XpSharedPtr<IZofDBElement> Create(const XpString& title, const XpMemoryFile& albumKey,
                                           std::uint32_t parentHandle, IZovDBSQLiteConnection& connection,
                                           ZofObjectHandleStocker& handles);

  std::uint32_t GetHandle() override { return handle_; }
  std::uint32_t GetObjectType() override { return 0x40000102; }
  XpResult GetTitle(XpString& title) override;
  std::uint32_t GetParentHandle() override { return parent_; }
  XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) override;
  // DbObjectNotFound when the album holds no song any more.
  XpResult EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children, IZofAborter* aborter,
                             const ZovDBSortCodes& sortCodes) override;
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results, IZofAborter* aborter,
                  std::uint32_t flags) override;
  ZovDBRowCursor BuildSearchStatement(const XpSharedPtr<IZofDBSearchInformation>& search,
                                      IZovDBSQLiteConnection& connection) override;
  XpResult CountItems(const XpString& accountId, const IZofCapabilityInformation& caps, std::int32_t* count) override;
  XpResult GetItem(const XpString& accountId, const IZofCapabilityInformation& caps, std::uint32_t* handle) override;
  XpResult ExtractThumbnail(const XpString& accountId, const IZofCapabilityInformation& caps,
                            XpSharedPtr<IZofDBThumbnailInfo>& thumbnail) override;
  XpResult GetAlbumArtist(const IZofCapabilityInformation& caps, XpString& artist) override;

 private:
  // Takes only the statement text, so a value it binds must come from the object's own fields, and
  // the statements passed here must agree on their parameter numbers.
  ZovDBRowCursor Run(const std::string& sql);

  IZovDBSQLiteConnection& connection_;
  ZofObjectHandleStocker& handles_;
  XpString title_;
  XpMemoryFile albumKey_;
  std::uint32_t handle_;
  std::uint32_t parent_;
};

// Registers the five views and the album class with the music root.
void ZovDBRegisterMusicViews();
