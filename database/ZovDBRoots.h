#pragma once

#include <vector>

#include "IZofConfiguration.h"
#include "ZovDBAbstractElement.h"

// The four roots the console starts every browse at: handles 1 (music), 2 (photos), 3 (videos)
// and 14 (saved data). Built fresh per request; the three media roots create their child views
// in the constructor and hand out shared references to them.

// A media root over a fixed list of views, the last of which is listed only for consoles that
// hold its capability.
class ZovDBMediaRoot {
 protected:
  explicit ZovDBMediaRoot(std::uint32_t lastViewFeature) : lastViewFeature_(lastViewFeature) {}
  XpResult CountViews(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) const;
  XpResult ListViews(const IZofCapabilityInformation& caps, ZofDBElementList& children, IZofAborter* aborter) const;
  size_t ListedViews(const IZofCapabilityInformation& caps) const;

  std::vector<XpSharedPtr<IZofDBElement>> views_;

 private:
  std::uint32_t lastViewFeature_;
};

class ZovDBMusicRoot : public ZovDBAbstractElementSearch, private ZovDBMediaRoot {
 public:
  ZovDBMusicRoot(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);

  std::uint32_t GetHandle() override { return 1; }
  std::uint32_t GetObjectType() override { return 0x400001FF; }
  XpResult GetTitle(XpString& title) override;
  bool HasParent() override { return false; }
  std::uint32_t GetParentHandle() override;
  XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) override;
  XpResult EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children, IZofAborter* aborter,
                             const ZovDBSortCodes& sortCodes) override;
  // Artists, albums, songs, genres and playlists, in this order.
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results, IZofAborter* aborter,
                  std::uint32_t flags) override;
  // The song search over v_music.
  ZovDBRowCursor BuildSearchStatement(const XpSharedPtr<IZofDBSearchInformation>& search,
                                      IZovDBSQLiteConnection& connection) override;

 private:
  IZovDBSQLiteConnection& connection_;
  ZofObjectHandleStocker& handles_;
};

class ZovDBPhotoRoot : public ZovDBElementDefault, private ZovDBMediaRoot {
 public:
  ZovDBPhotoRoot(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles, IZofConfiguration& configuration);

  std::uint32_t GetHandle() override { return 2; }
  std::uint32_t GetObjectType() override { return 0x400002FF; }
  XpResult GetTitle(XpString& title) override;
  bool HasParent() override { return false; }
  std::uint32_t GetParentHandle() override;
  XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) override;
  XpResult EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children, IZofAborter* aborter,
                             const ZovDBSortCodes& sortCodes) override;
  // Photos are not searched: the list is emptied, 0x8001.
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results, IZofAborter* aborter,
                  std::uint32_t flags) override;
};

class ZovDBVideoRoot : public ZovDBElementDefault, private ZovDBMediaRoot {
 public:
  ZovDBVideoRoot(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles, IZofConfiguration& configuration);

  std::uint32_t GetHandle() override { return 3; }
  std::uint32_t GetObjectType() override { return 0x400004FF; }
  XpResult GetTitle(XpString& title) override;
  bool HasParent() override { return false; }
  std::uint32_t GetParentHandle() override;
  XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) override;
  XpResult EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children, IZofAborter* aborter,
                             const ZovDBSortCodes& sortCodes) override;
  // The folder view's search, held whether or not it is listed.
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results, IZofAborter* aborter,
                  std::uint32_t flags) override;
};

// Lists save-data objects: all of them oldest first, or one account's newest first.
class ZovDBZrnSaveDataRoot : public ZovDBElementDefault {
 public:
  ZovDBZrnSaveDataRoot(IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles);

  std::uint32_t GetHandle() override { return 14; }
  std::uint32_t GetObjectType() override { return 0x20040003; }
  XpResult GetTitle(XpString& title) override;
  bool HasParent() override { return false; }
  std::uint32_t GetParentHandle() override;
  XpResult CountChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps, std::int32_t* count,
                                 IZofAborter* aborter) override;
  XpResult CountChildren(const IZofCapabilityInformation& caps, std::int32_t* count, IZofAborter* aborter) override;
  XpResult EnumerateChildrenFiltered(const XpString& accountId, const IZofCapabilityInformation& caps,
                                     ZofDBElementList& children, IZofAborter* aborter,
                                     const ZovDBSortCodes& sortCodes) override;
  XpResult EnumerateChildren(const IZofCapabilityInformation& caps, ZofDBElementList& children, IZofAborter* aborter,
                             const ZovDBSortCodes& sortCodes) override;
  XpResult Search(const XpSharedPtr<IZofDBSearchInformation>& search, ZofDBElementList& results, IZofAborter* aborter,
                  std::uint32_t flags) override;

 private:
  XpResult Count(const XpString* accountId, std::int32_t* count, IZofAborter* aborter);
  XpResult List(const XpString* accountId, ZofDBElementList& children, IZofAborter* aborter);

  IZovDBSQLiteConnection& connection_;
  ZofObjectHandleStocker& handles_;
};
