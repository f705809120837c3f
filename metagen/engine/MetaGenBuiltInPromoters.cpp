#include "MetaGenEngine.h"

#include "music/MusicPromoters.h"
#include "photo/PhotoPromoters.h"

// One line per family of promoters built into the library.
void MetaGenRegisterBuiltInPromoters() {
  MetaGenRegisterPhotoPromoters();
  MetaGenRegisterMusicPromoters();
}
