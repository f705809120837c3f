/*
 * Tells the element factory how to build the objects stored in the database. One call of
 * ZovDBRegisterElements hands over creators keyed by object type, then root builders keyed by
 * number, then the search view creator, and last runs the registrations of the views and search
 * statements. The object creators go through Register, which adapts plain function pointers to the
 * callables the factory takes, while the roots are given directly as lambdas.
 */
#include "ZovDBElementRegistration.h"

#include "ZovDBAbstractContent.h"
#include "ZovDBElementFactory.h"
#include "ZovDBFile.h"
#include "ZovDBFileSystemObject.h"
#include "ZovDBMusicArtist.h"
#include "ZovDBMusicGroupViews.h"
#include "ZovDBMusicPlaylist.h"
#include "ZovDBMusicViews.h"
#include "ZovDBPhotoVideoViews.h"
#include "ZovDBRoots.h"
#include "ZovDBSearchResultView.h"
#include "ZovDBSearchStatements.h"
#include "ZovDBZrnSaveData.h"

namespace {

using CreateById = XpSharedPtr<IZofDBElement> (*)(IZovDBSQLiteConnection&, std::int64_t, ZofObjectHandleStocker&);
using CreateFromRow = XpSharedPtr<IZofDBElement> (*)(IZovDBSQLiteConnection&, const ZovDBRowCursor&,
                                                     ZofObjectHandleStocker&);

// The creators return IZofDBElement pointers but the factory's callables return IZofDBObject ones,
// so each is wrapped in a lambda whose declared return type makes the conversion.
void Register(std::uint32_t objectType, CreateById byId, CreateFromRow fromRow = nullptr) {
  ZovDBElementFromRow rowBuilder;
  // Wrapping a null fromRow would give a builder that looks set and calls through a null pointer;
  // a class without one passes rowBuilder on as default-constructed.
  if (fromRow) {
    // Captured by value, since a reference to this parameter would dangle once Register returns.
    rowBuilder = [fromRow](IZovDBSQLiteConnection& connection, const ZovDBRowCursor& row,
                           ZofObjectHandleStocker& handles) -> XpSharedPtr<IZofDBObject> {
      return fromRow(connection, row, handles);
    };
  }
  // byId gets no null test, so every type must come with a creator by id.
  ZovDBRegisterElementClass(
      objectType,
      [byId](IZovDBSQLiteConnection& connection, std::int64_t objectId, ZofObjectHandleStocker& handles)
          -> XpSharedPtr<IZofDBObject> { return byId(connection, objectId, handles); },
      std::move(rowBuilder));
}

}  // namespace

void ZovDBRegisterElements() {
  Register(ZovDBTypeFile, &ZovDBFile::Create);
  Register(ZovDBTypeLicense, &ZovDBLicense::Create);
  Register(ZovDBTypeClosedCaption, &ZovDBClosedCaption::Create);
  Register(ZovDBTypeFolder, &ZovDBFolder::Create);
  // Music, photo and video also pass a creator that works from a row cursor instead of an id.
  Register(ZovDBTypeMusic, &ZovDBMusic::Create, &ZovDBMusic::CreateFromRow);
  Register(ZovDBTypePhoto, &ZovDBPhoto::Create, &ZovDBPhoto::CreateFromRow);
  Register(ZovDBTypeVideo, &ZovDBVideo::Create, &ZovDBVideo::CreateFromRow);
  Register(ZovDBTypePlaylist, &ZovDBMusicPlaylist::Create);
  Register(ZovDBTypeAlbum, &ZovDBMusicAlbum::Create);
  Register(ZovDBTypeArtist, &ZovDBMusicArtist::Create);
  Register(ZovDBTypeGenre, &ZovDBMusicGenre::Create);
  Register(ZovDBTypeSaveData, &ZovDBZrnSaveData::Create);
  Register(ZovDBTypeSaveDataFolder, &ZovDBZrnSaveDataSubFolder::Create);
  Register(ZovDBTypeSaveDataFile, &ZovDBZrnSaveDataSubFile::Create);

  // Roots are keyed by their own numbers, not by object type. All builders share one signature, so
  // this one accepts the configuration and ignores it.
  ZovDBRegisterRootFactory(1,
                           [](IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles, IZofConfiguration&) {
                             return XpSharedPtr<IZofDBElement>(new ZovDBMusicRoot(connection, handles));
                           });
  // The photo and video roots need the configuration and pass it to their constructors.
  ZovDBRegisterRootFactory(
      2, [](IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles, IZofConfiguration& configuration) {
        return XpSharedPtr<IZofDBElement>(new ZovDBPhotoRoot(connection, handles, configuration));
      });
  ZovDBRegisterRootFactory(
      3, [](IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles, IZofConfiguration& configuration) {
        return XpSharedPtr<IZofDBElement>(new ZovDBVideoRoot(connection, handles, configuration));
      });
  ZovDBRegisterRootFactory(14,
                           [](IZovDBSQLiteConnection& connection, ZofObjectHandleStocker& handles, IZofConfiguration&) {
                             return XpSharedPtr<IZofDBElement>(new ZovDBZrnSaveDataRoot(connection, handles));
                           });
  // Registered without a key, unlike the types and roots above.
  ZovDBRegisterSearchViewFactory(&ZovDBSearchResultView::Create);

  ZovDBRegisterMusicViews();
  ZovDBRegisterMusicGroupViews();
  ZovDBRegisterPhotoVideoViews();
  ZovDBRegisterSearchStatements();
}
