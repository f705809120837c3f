#pragma once

// The BMP, GIF, PNG and TIFF promoters: each reads only its format's header.

#include "photo/ImageRetriever.h"

namespace meta_gen {

// Items the header readers write.
enum ImageHeaderItem : uint32_t {
  kHeaderItemWidth = 44,
  kHeaderItemHeight = 45,
  kHeaderItemDetail = 46,  // BMP bits per pixel, PNG colour type, TIFF orientation
  kHeaderItemMode = 47,    // PNG interlace method, TIFF photometric interpretation
};

class BmpPromoter : public ImageRetriever {
 public:
  uint32_t ParsePicture() override;
  bool IsWithinSizeLimit() override;
  uint32_t FillColumns() override;
  bool PromoteItem(uint32_t item, uint32_t* result, bool key) override;
};

class GifPromoter : public ImageRetriever {
 public:
  uint32_t ParsePicture() override;
  bool IsWithinSizeLimit() override;
  uint32_t FillColumns() override;
  bool PromoteItem(uint32_t item, uint32_t* result, bool key) override;
};

class PngRetriever : public ImageRetriever {
 public:
  uint32_t ParsePicture() override;
  bool IsWithinSizeLimit() override;
};

class PngPromoter : public PngRetriever {
 public:
  uint32_t FillColumns() override;
  bool PromoteItem(uint32_t item, uint32_t* result, bool key) override;
};

class TiffPromoter : public ImageRetriever {
 public:
  uint32_t ParsePicture() override;
  bool IsWithinSizeLimit() override;
  uint32_t FillColumns() override;
  bool PromoteItem(uint32_t item, uint32_t* result, bool key) override;
};

uint32_t BmpPromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                        MetaGenFileRecord* file);
uint32_t GifPromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                        MetaGenFileRecord* file);
uint32_t PngPromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                        MetaGenFileRecord* file);
uint32_t TiffPromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                         MetaGenFileRecord* file);

// Size limits in pixels (width times height).
inline constexpr uint64_t kPaletteOrInterlacedPixelLimit = 522240;  // 960 x 544
inline constexpr uint64_t kTrueColourPixelLimit = 1966080;          // 1920 x 1024

}  // namespace meta_gen
