#pragma once

// The base of the photo promoters: numbered value slots filled by a format reader, promoted into
// three rows (tbl_VPContent, tbl_Photo, tbl_Icon) for the engine's emit function.

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "MetaGenEngine.h"
#include "SysIoFile.h"

namespace meta_gen {

inline constexpr uint32_t IMAGE_E_EMIT = 0x80101AF1;
inline constexpr uint32_t IMAGE_E_PARSE = 0x80101AF2;

// Item numbers every photo promoter shares.
enum ImageBaseItem : uint32_t {
  kItemTitle = 0,
  kItemCreatedTime = 3,
  kItemFileSize = 6,
  kItemContentType = 7,
  kItemContentPath = 9,
  kItemContentPathExt = 10,
  kItemStatus = 15,
  kItemCodec = 18,
};

enum ImageStatus : int32_t {
  kImageStatusFailed = 1,
  kImageStatusRead = 2,
  kImageStatusTooLarge = 7,
};

enum ImageItemType : int32_t {
  kImageItemInt32 = 1,
  kImageItemInt64 = 2,
  kImageItemText = 3,
  kImageItemDateText = 4,
  kImageItemFloat = 5,
  kImageItemDouble = 6,
  kImageItemBytes = 7,
};

struct ImageItem {
  bool set = false;
  int32_t type = 0;
  int32_t int32Value = 0;
  int64_t int64Value = 0;
  float floatValue = 0;
  double doubleValue = 0;
  std::string text;            // types 3 and 4
  std::vector<uint8_t> bytes;  // type 7

  void SetInt32(int32_t value);
  void SetInt64(int64_t value);
  void SetText(const char* data, size_t length, int32_t textType = kImageItemText);
  void Clear();
};

// The file read by a format reader. Reads go through a small buffer so that walking many short
// segments costs few system calls; the position is always the logical one.
class ImageFileStream {
 public:
  bool Open(const char* path);
  void Close();
  bool opened() const { return opened_; }
  int64_t size() const { return size_; }
  int64_t position() const { return position_; }

  // Bytes read (short at the end of the file), or a negative code.
  int64_t Read(void* buffer, size_t count);
  // The new position, or a negative code. whence: 0 start, 1 current, 2 end.
  int64_t Seek(int64_t offset, int whence);
  // True when exactly count bytes were read.
  bool ReadFull(void* buffer, size_t count) { return Read(buffer, count) == static_cast<int64_t>(count); }
  // Takes the file size into size() (a seek to the end); false when it cannot.
  bool TakeSize();

 private:
  SysIoSharedFile file_;
  bool opened_ = false;
  int64_t size_ = 0;
  int64_t position_ = 0;
  std::vector<uint8_t> buffer_;
  int64_t bufferStart_ = 0;
  size_t bufferLength_ = 0;
};

// One column table: cells lent to the emit function plus the storage behind their data.
template <size_t Capacity>
struct ImageColumnTable {
  std::array<MetaGenColumn, Capacity> cells{};
  std::array<std::vector<uint8_t>, Capacity> storage{};
  uint32_t count = 0;
};

struct ImagePromotionRow {
  uint32_t item;
  uint32_t table;
  const char* column;
};

class ImageRetriever {
 public:
  ImageRetriever() = default;
  ImageRetriever(const ImageRetriever&) = delete;
  ImageRetriever& operator=(const ImageRetriever&) = delete;
  virtual ~ImageRetriever() = default;

  virtual uint32_t ParsePicture() = 0;
  virtual bool IsWithinSizeLimit() = 0;
  virtual uint32_t FillColumns() = 0;
  // True when the item produced no column.
  virtual bool PromoteItem(uint32_t item, uint32_t* result, bool key) = 0;

  ImageItem* Item(uint32_t number) { return number < items_.size() ? &items_[number] : nullptr; }
  bool IsSet(uint32_t number) const { return number < items_.size() && items_[number].set; }
  // The 32-bit value of an item, 0 when unset.
  int32_t Int32Of(uint32_t number) const { return IsSet(number) ? items_[number].int32Value : 0; }
  void SetInt32(uint32_t number, int32_t value) {
    if (number < items_.size()) items_[number].SetInt32(value);
  }

  ImageFileStream& stream() { return stream_; }
  const std::string& path() const { return path_; }
  uint32_t codec() const { return codec_; }
  uint32_t ColumnCount(uint32_t table) const;
  const MetaGenColumn* Columns(uint32_t table) const;

  // Promotes an item through a promotion map: appended to its table, or (replace) overwriting the
  // cell of the same column name. True when the item produced no column.
  bool PromoteByMap(const ImagePromotionRow* map, size_t mapSize, uint32_t item, uint32_t* result, bool key,
                    bool replace);
  // Calls PromoteItem for each number in order; only item 9 carries the key flag.
  uint32_t PromoteList(const uint32_t* items, size_t count);

 private:
  friend uint32_t ImageRetrieverAllocItems(uint32_t count, ImageRetriever* retriever, uint32_t codec);
  friend void ImageRetrieverFreeItems(ImageRetriever* retriever);
  friend uint32_t ImageRetrieverSetFileItems(ImageRetriever* retriever, const char* path);
  friend uint32_t ImageRetrieverEmitRows(ImageRetriever* retriever, MetaGenContext* context, MetaGenEmitRow emit);

  // Appends or overwrites a cell of a table; 0 or an allocation failure.
  uint32_t StoreCell(uint32_t table, const char* column, const ImageItem& item, bool key, bool replace);

  ImageFileStream stream_;
  std::vector<ImageItem> items_;
  uint32_t codec_ = 0;
  ImageColumnTable<23> content_;
  ImageColumnTable<8> photo_;
  ImageColumnTable<8> gps_;  // never filled by a photo promoter, never emitted
  ImageColumnTable<12> icon_;
  std::string path_;
};

// The rows every photo promoter's map holds for the base items.
#define META_GEN_IMAGE_BASE_ROWS                                                               \
  {kItemTitle, 0, "title"}, {kItemCreatedTime, 0, "created_time"}, {kItemFileSize, 0, "size"}, \
      {kItemContentType, 0, "content_type"}, {kItemContentPath, 0, "content_path"},            \
      {kItemContentPathExt, 0, "content_path_ext"}, {kItemStatus, 0, "status"}, {              \
    kItemCodec, 1, "codec_type"                                                                \
  }

uint32_t ImageRetrieverRun(MetaGenFileRecord* file, ImageRetriever* retriever, MetaGenContext* context,
                           MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit);
uint32_t ImageRetrieverAllocItems(uint32_t count, ImageRetriever* retriever, uint32_t codec);
void ImageRetrieverFreeItems(ImageRetriever* retriever);
uint32_t ImageRetrieverSetFileItems(ImageRetriever* retriever, const char* path);
uint32_t ImageItemToColumn(uint32_t* result, MetaGenColumn* cell, std::vector<uint8_t>* storage, const char* column,
                           const ImageItem& item, bool key);
uint32_t ImageRetrieverEmitRows(ImageRetriever* retriever, MetaGenContext* context, MetaGenEmitRow emit);

// The run entry body shared by every photo promoter: allocates the items, runs, frees.
uint32_t ImagePromoterRunObject(ImageRetriever* retriever, uint32_t itemCount, uint32_t codec, MetaGenContext* context,
                                MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit, MetaGenFileRecord* file);

template <class Promoter>
uint32_t ImagePromoterRun(uint32_t itemCount, uint32_t codec, MetaGenContext* context, MetaGenCancelPoll cancelPoll,
                          MetaGenEmitRow emit, MetaGenFileRecord* file) {
  std::unique_ptr<Promoter> promoter(new (std::nothrow) Promoter());
  if (!promoter) return METAGEN_E_OUTOFMEMORY;
  return ImagePromoterRunObject(promoter.get(), itemCount, codec, context, cancelPoll, emit, file);
}

// Reads the TIFF header and IFD chain of Exif data, handing each entry to OnIfdEntry.
class TiffRetriever : public ImageRetriever {
 public:
  struct IfdEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    bool hasInline = false;
    uint32_t inlineValue = 0;  // SHORT: the first value; LONG: the value
    uint8_t inlineBytes[4] = {};
    uint32_t valueOffset = 0;  // relative to the TIFF base, when byteSize > 4
    uint64_t byteSize = 0;
    int64_t filePosition = 0;
  };

  virtual uint32_t ReadSubIfds() { return 0; }
  virtual uint32_t OnIfdEntry(uint16_t tag) {
    (void)tag;
    return 0;
  }

  uint32_t TiffRetrieverReadTiff(bool* headerBad);
  // Reads the IFD at the current IFD offset with the given kind.
  uint32_t ReadIfd(int kind);
  // Reads at most 8192 bytes of the current entry's value at its offset.
  uint32_t TiffRetrieverReadValue(uint64_t byteCount, uint8_t* destination);

 protected:
  uint16_t U16(const uint8_t* bytes) const;
  uint32_t U32(const uint8_t* bytes) const;

  int64_t tiffBase_ = 0;
  bool bigEndian_ = false;
  uint32_t currentIfdOffset_ = 0;
  int currentIfdKind_ = 0;
  uint32_t ifdCounter_ = 0;
  IfdEntry entry_;
};

inline constexpr uint32_t kTiffMaxValueRead = 8192;  // the most of one value a reader takes
inline constexpr uint32_t kTiffMaxIfdChain = 20;     // IFDs read along one chain before giving up

}  // namespace meta_gen
