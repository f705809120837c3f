/*
 * Gives the engine one entry per picture format, BMP, GIF, JPEG, PNG and TIFF, with that format's
 * run function between two MetaGenNoOp slots, under numbers 4 to 8.
 */
#include "photo/PhotoPromoters.h"

#include "MetaGenEngine.h"
#include "photo/ImagePromoters.h"
#include "photo/JpegPromoter.h"

namespace {

// Constants at namespace scope have static storage, so the addresses passed to
// MetaGenRegisterPromoter stay valid.
constexpr MetaGenPromoterEntry kBmpEntry = {MetaGenNoOp, meta_gen::BmpPromoterRun, MetaGenNoOp};
constexpr MetaGenPromoterEntry kGifEntry = {MetaGenNoOp, meta_gen::GifPromoterRun, MetaGenNoOp};
constexpr MetaGenPromoterEntry kJpegEntry = {MetaGenNoOp, meta_gen::JpegPromoterRun, MetaGenNoOp};
constexpr MetaGenPromoterEntry kPngEntry = {MetaGenNoOp, meta_gen::PngPromoterRun, MetaGenNoOp};
constexpr MetaGenPromoterEntry kTiffEntry = {MetaGenNoOp, meta_gen::TiffPromoterRun, MetaGenNoOp};

}  // namespace

void MetaGenRegisterPhotoPromoters() {
  MetaGenRegisterPromoter(4, &kBmpEntry);
  MetaGenRegisterPromoter(5, &kGifEntry);
  MetaGenRegisterPromoter(6, &kJpegEntry);
  MetaGenRegisterPromoter(7, &kPngEntry);
  MetaGenRegisterPromoter(8, &kTiffEntry);
}
