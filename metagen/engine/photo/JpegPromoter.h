#pragma once

// The JPEG and MPO promoters: the marker walk, the start-of-frame size, the Exif data of the first
// Exif APP1 (orientation, copyright, version, capture date, thumbnail) and, for MPO files, the
// representative picture named by the multi-picture index.

#include "photo/ExifParser.h"
#include "photo/ImageRetriever.h"

namespace meta_gen {

enum JpegItem : uint32_t {
  kJpegItemOrientation = 17,
  kJpegItemWidth = 45,
  kJpegItemHeight = 46,
  kJpegItemProgressiveWidth = 50,
  kJpegItemProgressiveHeight = 51,
  kJpegItemCopyright = 61,
  kJpegItemThumbnailOffset = 66,
  kJpegItemThumbnailSize = 67,
  kJpegItemThumbnailWidth = 69,
  kJpegItemThumbnailHeight = 70,
  kJpegItemThumbnailOrientation = 71,
  kJpegItemExifVersion = 76,
  kJpegItemCaptureTime = 77,
  kJpegItemMpoType = 102,
  kJpegItemRepresentativeOffset = 103,
  kJpegItemRepresentativeSize = 104,
};

inline constexpr uint32_t kJpegItemCount = 105;
inline constexpr uint32_t kJpegCodec = 17;
inline constexpr uint32_t kMpoCodec = 27;
inline constexpr uint32_t kJpegThumbnailSof = 17;  // JpegRetrieverReadSof kind of the thumbnail

class JpegRetriever : public TiffRetriever {
 public:
  uint32_t ReadSubIfds() override;
  uint32_t OnIfdEntry(uint16_t tag) override;
  virtual uint32_t OnOtherTag(uint16_t tag) {
    (void)tag;
    return 0;
  }

  uint32_t JpegRetrieverWalkSegments(int64_t offset, int64_t size);
  uint32_t JpegRetrieverReadSof(uint32_t kind);

  bool progressive() const { return progressive_; }
  bool exifRead() const { return exif_; }

 protected:
  uint32_t ReadExif();
  uint32_t ReadThumbnailSof();
  // The text of the current entry (inline or at its offset), cut at its first zero byte.
  uint32_t EntryText(std::string* text);

  bool progressive_ = false;
  bool exif_ = false;
  bool exifDone_ = false;
  uint16_t marker_ = 0;
  int64_t segmentStart_ = 0;  // the position after the marker
  uint32_t segmentLength_ = 0;
  uint32_t exifIfdOffset_ = 0;
  uint32_t gpsIfdOffset_ = 0;
  uint32_t thumbnailSofLength_ = 0;
  int64_t app1Start_ = 0;
  uint32_t app1Length_ = 0;
};

class JpegPromoter : public JpegRetriever {
 public:
  uint32_t ParsePicture() override;
  bool IsWithinSizeLimit() override;
  uint32_t FillColumns() override;
  bool PromoteItem(uint32_t item, uint32_t* result, bool key) override;

  uint32_t JpegPromoterConvertCaptureTime(uint32_t item);

 protected:
  // Width and height of the walked picture are present.
  bool HasPictureSize() const;
};

class MpoPromoter : public JpegPromoter {
 public:
  uint32_t ParsePicture() override;
  uint32_t FillColumns() override;
};

int32_t MpoPromoterClassify(ExifParserContext* parser, int32_t picture);
bool MpoPromoterIsMakerCamera(ExifParserContext* parser);

uint32_t JpegPromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                         MetaGenFileRecord* file);

inline constexpr uint64_t kJpegBaselinePixelLimit = 40000000;
inline constexpr uint64_t kJpegProgressivePixelLimit = 522240;  // 960 x 544

}  // namespace meta_gen
