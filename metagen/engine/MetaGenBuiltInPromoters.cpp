#include "MetaGenEngine.h"

#include "music/MusicPromoters.h"
#include "photo/PhotoPromoters.h"
#include "video/VideoPromoter.h"

// One line per family of promoters built into the library.
void MetaGenRegisterBuiltInPromoters() {
  MetaGenRegisterPhotoPromoters();
  MetaGenRegisterMusicPromoters();
  MetaGenRegisterVideoPromoters();
}
