/*
 * Carries a picture file from its path to finished table rows, and holds the buffered stream and
 * the TIFF directory walker that format readers build on. A run allocates the items, fills those
 * known from the path and file status, opens the stream and lets the format's ParsePicture add its
 * own. FillColumns then copies set items into fixed-size column tables, and the rows go out
 * through the emit callback. Items must be allocated before anything is stored in them, and the
 * tables must stay alive while emit runs because the cells point into their storage. The TIFF
 * walker hands every accepted directory entry to OnIfdEntry through the shared entry_ member.
 */
#include "photo/ImageRetriever.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace meta_gen {

namespace {

// Large enough for the header of every format read here and for a run of JPEG segment headers.
constexpr size_t kStreamBufferSize = 16384;
// Byte sizes of the TIFF field types 1 to 12.
constexpr uint8_t kTiffTypeSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

constexpr char kConsolePhotoPrefix[] = "ur0//photo/";
constexpr char kConsolePhotoRoot[] = "photo0:/";

}  // namespace

// Clearing first drops whatever another type left behind, so an item holds one value at a time.
void ImageItem::SetInt32(int32_t value) {
  Clear();
  set = true;
  type = kImageItemInt32;
  int32Value = value;
}

void ImageItem::SetInt64(int64_t value) {
  Clear();
  set = true;
  type = kImageItemInt64;
  int64Value = value;
}

// The data must not point into this item's own text, which is cleared before the copy. The set
// flag comes after the assignment, so an item whose allocation throws stays unset.
void ImageItem::SetText(const char* data, size_t length, int32_t textType) {
  Clear();
  text.assign(data, length);
  set = true;
  type = textType;
}

void ImageItem::Clear() {
  set = false;
  type = 0;
  int32Value = 0;
  int64Value = 0;
  floatValue = 0;
  doubleValue = 0;
  text.clear();
  bytes.clear();
}

bool ImageFileStream::Open(const char* path) {
  Close();
  int32_t code = -1;
  file_ = SysIoOpenShared(path, &code);
  // Both a handle and a zero code are needed; otherwise the handle is dropped, and Read and Seek
  // then answer SYSIO_E_NOTOPEN. The size is not taken here, so a reader that uses size() calls
  // TakeSize first.
  opened_ = file_ != nullptr && code == 0;
  if (!opened_) file_.reset();
  return opened_;
}

// Emptying the buffer window matters on reuse: a later file starting at position 0 would otherwise
// be served bytes of the former one.
void ImageFileStream::Close() {
  file_.reset();
  opened_ = false;
  position_ = 0;
  bufferStart_ = 0;
  bufferLength_ = 0;
}

// Copies from the buffer while the position lies inside it, else reads the file and loops. Returns
// the number of bytes read, which is short at the end of the file, and an error code just when
// nothing was read before the failure.
int64_t ImageFileStream::Read(void* buffer, size_t count) {
  if (!file_) return SYSIO_E_NOTOPEN;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    // The buffer covers the file range from bufferStart_ up to, but not including, bufferStart_ +
    // bufferLength_. After a fill at 0 with 16384 bytes, position 16383 is still served from
    // memory and 16384 is not.
    if (position_ >= bufferStart_ && position_ < bufferStart_ + static_cast<int64_t>(bufferLength_)) {
      size_t offset = static_cast<size_t>(position_ - bufferStart_);
      size_t n = std::min(count - done, bufferLength_ - offset);
      std::memcpy(out + done, buffer_.data() + offset, n);
      done += n;
      position_ += static_cast<int64_t>(n);
      continue;
    }
    // Seek moves position_ alone, so the real file has to be placed before every read.
    if (file_->Seek(position_, 0) < 0) return done > 0 ? static_cast<int64_t>(done) : SYSIO_E_FAIL;
    size_t wanted = count - done;
    // Large reads go straight to the caller's memory and leave the buffer and its window valid.
    // The cap of 1 GiB per call keeps the count within the int32_t that Read returns.
    if (wanted >= kStreamBufferSize) {
      uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(wanted, 1u << 30));
      int32_t got = file_->Read(out + done, chunk);
      if (got <= 0) return done > 0 || got == 0 ? static_cast<int64_t>(done) : got;
      done += static_cast<size_t>(got);
      position_ += got;
      continue;
    }
    try {
      buffer_.resize(kStreamBufferSize);
    } catch (const std::bad_alloc&) {
      return SYSIO_E_FAIL;
    }
    int32_t got = file_->Read(buffer_.data(), kStreamBufferSize);
    if (got <= 0) {
      // The failed read may have overwritten the buffer, so its old window must no longer be used.
      bufferLength_ = 0;
      return done > 0 || got == 0 ? static_cast<int64_t>(done) : got;
    }
    // The window is set after a successful fill; the next pass of the loop does the copying.
    bufferStart_ = position_;
    bufferLength_ = static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

// Changes the logical position without touching the file, apart from asking its size for whence 2.
// A position past the end is accepted and shows up later as a short read.
int64_t ImageFileStream::Seek(int64_t offset, int whence) {
  if (!file_) return SYSIO_E_NOTOPEN;
  int64_t base = 0;
  if (whence == 1) {
    base = position_;
  } else if (whence == 2) {
    base = file_->Size();
    if (base < 0) return base;
  } else if (whence != 0) {
    return SYSIO_E_INVALIDARG;
  }
  // The first test avoids signed overflow in the sum, the second keeps the position from becoming
  // negative. A refused seek leaves the position as it was.
  if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) || base + offset < 0) {
    return SYSIO_E_INVALIDARG;
  }
  position_ = base + offset;
  return position_;
}

// Leaves the position at the end of the file, so callers must seek back before reading.
bool ImageFileStream::TakeSize() {
  if (!opened_) return false;
  int64_t end = Seek(0, 2);
  if (end < 0) return false;
  size_ = end;
  return true;
}

// The table numbers 0 to 3 are the ones used in the promotion rows and in StoreCell.
uint32_t ImageRetriever::ColumnCount(uint32_t table) const {
  switch (table) {
    case 0: return content_.count;
    case 1: return photo_.count;
    case 2: return gps_.count;
    case 3: return icon_.count;
    default: return 0;
  }
}

// The array is longer than its content: the first ColumnCount cells are the filled ones.
const MetaGenColumn* ImageRetriever::Columns(uint32_t table) const {
  switch (table) {
    case 0: return content_.cells.data();
    case 1: return photo_.cells.data();
    case 2: return gps_.cells.data();
    case 3: return icon_.cells.data();
    default: return nullptr;
  }
}

namespace {

// 0, or the conversion's code; a full table takes nothing more.
template <size_t Capacity>
uint32_t StoreInTable(ImageColumnTable<Capacity>& table, const char* column, const ImageItem& item, bool key,
                      bool replace) {
  // Starts at the append slot; with replace, a cell of the same name takes over, so the column is
  // rewritten in place.
  size_t index = table.count;
  if (replace) {
    for (size_t i = 0; i < table.count; ++i) {
      if (table.cells[i].name != nullptr && std::strcmp(table.cells[i].name, column) == 0) {
        index = i;
        break;
      }
    }
  }
  if (index >= Capacity) return 0;
  uint32_t result = ImageItemToColumn(nullptr, &table.cells[index], &table.storage[index], column, item, key);
  // The count grows just for a successful append. After a failed conversion the slot stays outside
  // the count and is used again by the next append.
  if (result == 0 && index == table.count) ++table.count;
  return result;
}

// The first match wins, so a second row for the same item has no effect.
const ImagePromotionRow* FindRow(const ImagePromotionRow* map, size_t mapSize, uint32_t item) {
  for (size_t i = 0; i < mapSize; ++i) {
    if (map[i].item == item) return &map[i];
  }
  return nullptr;
}

}  // namespace

uint32_t ImageRetriever::StoreCell(uint32_t table, const char* column, const ImageItem& item, bool key, bool replace) {
  switch (table) {
    case 0: return StoreInTable(content_, column, item, key, replace);
    case 1: return StoreInTable(photo_, column, item, key, replace);
    case 2: return StoreInTable(gps_, column, item, key, replace);
    case 3: return StoreInTable(icon_, column, item, key, replace);
    default: return 0;
  }
}

bool ImageRetriever::PromoteByMap(const ImagePromotionRow* map, size_t mapSize, uint32_t item, uint32_t* result,
                                  bool key, bool replace) {
  if (result != nullptr) *result = 0;
  const ImagePromotionRow* row = FindRow(map, mapSize, item);
  // True tells the caller that nothing was stored, which is not an error. The IsSet test has to
  // come before items_ is indexed below, as that access has no bounds check of its own.
  if (row == nullptr || row->column == nullptr || !IsSet(item)) return true;
  const uint32_t code = StoreCell(row->table, row->column, items_[item], key, replace);
  if (result != nullptr) *result = code;
  // False is returned even if the conversion failed; the failure travels through result.
  return false;
}

uint32_t ImageRetriever::PromoteList(const uint32_t* items, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t result = 0;
    // The content path is the one item flagged as key. The return value is ignored because items
    // without a value are expected; a non-zero result ends the walk.
    PromoteItem(items[i], &result, items[i] == kItemContentPath);
    if (result != 0) return result;
  }
  return 0;
}

// Copies the value into storage and points the cell at the copy, so the item may change
// afterwards, but storage must outlive the cell and stay unmodified. The column name is not
// copied: the pointer must remain valid, as the literals in the promotion maps do.
uint32_t ImageItemToColumn(uint32_t* result, MetaGenColumn* cell, std::vector<uint8_t>* storage, const char* column,
                           const ImageItem& item, bool key) {
  if (cell == nullptr || storage == nullptr) return METAGEN_E_INVALIDARG;
  storage->clear();
  *cell = MetaGenColumn();
  cell->flag = key ? 1 : 0;
  cell->name = column;
  const void* data = nullptr;
  size_t size = 0;
  switch (item.type) {
    case kImageItemInt32:
      // Both integer widths share this value type, and so do float and double under the real type;
      // the data size of 4 or 8 bytes tells them apart.
      cell->valueType = METAGEN_VALUE_INTEGER;
      data = &item.int32Value;
      size = sizeof item.int32Value;
      break;
    case kImageItemInt64:
      cell->valueType = METAGEN_VALUE_INTEGER;
      data = &item.int64Value;
      size = sizeof item.int64Value;
      break;
    case kImageItemText:
    case kImageItemDateText:
      cell->valueType = METAGEN_VALUE_TEXT;
      data = item.text.data();
      size = item.text.size();
      break;
    case kImageItemFloat:
      cell->valueType = METAGEN_VALUE_REAL;
      data = &item.floatValue;
      size = sizeof item.floatValue;
      break;
    case kImageItemDouble:
      cell->valueType = METAGEN_VALUE_REAL;
      data = &item.doubleValue;
      size = sizeof item.doubleValue;
      break;
    case kImageItemBytes:
      cell->valueType = METAGEN_VALUE_BYTES;
      data = item.bytes.data();
      size = item.bytes.size();
      break;
    // An unknown type becomes a null cell with size 0.
    default: cell->valueType = METAGEN_VALUE_NULL; break;
  }
  uint32_t code = 0;
  try {
    // Never empty, so the cell's data pointer is valid even for an empty text.
    storage->resize(std::max<size_t>(size, 1));
    if (size > 0) std::memcpy(storage->data(), data, size);
    cell->data = storage->data();
    cell->dataSize = static_cast<uint32_t>(size);
  } catch (const std::bad_alloc&) {
    code = METAGEN_E_OUTOFMEMORY;
  }
  if (result != nullptr) *result = code;
  return code;
}

uint32_t ImageRetrieverAllocItems(uint32_t count, ImageRetriever* retriever, uint32_t codec) {
  if (retriever == nullptr) return METAGEN_E_INVALIDARG;
  try {
    // Replaces earlier items with unset ones. The count decides which item numbers exist: 46 items
    // allow numbers 0 to 45.
    retriever->items_.assign(count, ImageItem());
  } catch (const std::bad_alloc&) {
    return METAGEN_E_OUTOFMEMORY;
  }
  retriever->codec_ = codec;
  return 0;
}

void ImageRetrieverFreeItems(ImageRetriever* retriever) {
  if (retriever == nullptr) return;
  // Swapping with an empty vector releases the memory, which clear() would not promise to do.
  std::vector<ImageItem>().swap(retriever->items_);
  retriever->content_.count = 0;
  retriever->photo_.count = 0;
  retriever->gps_.count = 0;
  retriever->icon_.count = 0;
}

// Fills the items that need no parsing. The title is stored before the file status is asked for,
// so a failing status call leaves the title as the one item set here.
uint32_t ImageRetrieverSetFileItems(ImageRetriever* retriever, const char* path) {
  if (retriever == nullptr || path == nullptr) return METAGEN_E_INVALIDARG;
  try {
    const std::string fullPath = path;
    size_t slash = fullPath.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = fullPath.rfind('.');
    // A dot counts only inside the file name: "/x.y/pic" keeps the title "pic", and "/x/a.b.jpg"
    // gives "a.b".
    size_t end = (dot != std::string::npos && dot >= start) ? dot : fullPath.size();
    ImageItem* title = retriever->Item(kItemTitle);
    if (title != nullptr) title->SetText(fullPath.data() + start, end - start);

    SysIoStatRecord record;
    if (SysIoStatPath(path, &record) != 0) return METAGEN_E_INVALIDDATA;
    char created[64];
    const SysIoDateTime& born = record.creationTime;
    int length = std::snprintf(created, sizeof created, "%04d-%02d-%02dT%02d:%02d:%02d", born.year, born.month,
                               born.day, born.hour, born.minute, born.second);
    ImageItem* createdItem = retriever->Item(kItemCreatedTime);
    if (createdItem != nullptr) createdItem->SetText(created, static_cast<size_t>(length));
    // The whole size, so pictures of 2 GiB and more keep their true size in the record.
    ImageItem* sizeItem = retriever->Item(kItemFileSize);
    if (sizeItem != nullptr) sizeItem->SetInt64(static_cast<int64_t>(record.size));
    retriever->SetInt32(kItemContentType, 4);
    // Assumes success for now; ImageRetrieverRun overwrites the status when parsing fails or the
    // picture is too large.
    retriever->SetInt32(kItemStatus, kImageStatusRead);
    retriever->SetInt32(kItemCodec, static_cast<int32_t>(retriever->codec_));

    std::string contentPath = fullPath;
    // sizeof counts the closing zero, hence the - 1. One extra slash after the prefix is dropped,
    // so "ur0//photo//a.jpg" and "ur0//photo/a.jpg" both become "photo0:/a.jpg". Other paths are
    // kept unchanged.
    if (fullPath.compare(0, sizeof kConsolePhotoPrefix - 1, kConsolePhotoPrefix) == 0) {
      std::string rest = fullPath.substr(sizeof kConsolePhotoPrefix - 1);
      if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      contentPath = kConsolePhotoRoot + rest;
    }
    ImageItem* contentItem = retriever->Item(kItemContentPath);
    if (contentItem != nullptr) contentItem->SetText(contentPath.data(), contentPath.size());
    // Keeps the path as given, not the rewritten one.
    retriever->path_ = fullPath;

    size_t extensionDot = contentPath.rfind('.');
    size_t extensionStart = extensionDot == std::string::npos ? 0 : extensionDot + 1;
    ImageItem* extensionItem = retriever->Item(kItemContentPathExt);
    if (extensionItem != nullptr) {
      extensionItem->SetText(contentPath.data() + extensionStart, contentPath.size() - extensionStart);
    }
  } catch (const std::bad_alloc&) {
    return METAGEN_E_OUTOFMEMORY;
  }
  return 0;
}

// Sends the content, photo and icon rows in that order and stops at the first failure. A failure
// of the first two is reported as IMAGE_E_EMIT, while the icon row's code is passed on as it is.
uint32_t ImageRetrieverEmitRows(ImageRetriever* retriever, MetaGenContext* context, MetaGenEmitRow emit) {
  if (retriever == nullptr || emit == nullptr) return METAGEN_E_INVALIDARG;
  uint32_t result = 0;
  // The status is promoted this late because parsing and the size check can still change it.
  retriever->PromoteItem(kItemStatus, &result, false);
  if (result != 0) return result;
  uint32_t reply[2] = {0, 0};
  if (emit(context, "tbl_VPContent", retriever->content_.cells.data(), retriever->content_.count, reply) != 0) {
    return IMAGE_E_EMIT;
  }
  reply[0] = reply[1] = 0;
  if (emit(context, "tbl_Photo", retriever->photo_.cells.data(), retriever->photo_.count, reply) != 0) {
    return IMAGE_E_EMIT;
  }
  reply[0] = reply[1] = 0;
  return emit(context, "tbl_Icon", retriever->icon_.cells.data(), retriever->icon_.count, reply);
}

// Runs the fixed sequence for one file and polls for cancellation between the steps. An unreadable
// or oversized picture is not an error of the run: it still gets its rows, with a status that says
// so.
uint32_t ImageRetrieverRun(MetaGenFileRecord* file, ImageRetriever* retriever, MetaGenContext* context,
                           MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit) {
  if (cancelPoll == nullptr || file == nullptr || file->path == nullptr || retriever == nullptr) {
    return METAGEN_E_INVALIDARG;
  }
  if (cancelPoll(context)) return METAGEN_E_CANCELLED;
  uint32_t code = ImageRetrieverSetFileItems(retriever, file->path);
  if (code != 0) return code;
  if (cancelPoll(context)) return METAGEN_E_CANCELLED;

  // The result can be ignored, since reads and seeks on an unopened stream fail and the header
  // readers turn that into a parse error.
  retriever->stream().Open(file->path);
  uint32_t parsed = retriever->ParsePicture();
  // The file is closed before the rows are built, as the items hold everything needed by then.
  retriever->stream().Close();
  if (cancelPoll(context)) return METAGEN_E_CANCELLED;

  if (parsed != 0) {
    // A failed picture loses its codec as well; one that is merely too large keeps it.
    retriever->SetInt32(kItemStatus, kImageStatusFailed);
    retriever->SetInt32(kItemCodec, 0);
  } else if (!retriever->IsWithinSizeLimit()) {
    retriever->SetInt32(kItemStatus, kImageStatusTooLarge);
  }
  code = retriever->FillColumns();
  if (code != 0) return code;
  if (cancelPoll(context)) return METAGEN_E_CANCELLED;
  return ImageRetrieverEmitRows(retriever, context, emit);
}

uint32_t ImagePromoterRunObject(ImageRetriever* retriever, uint32_t itemCount, uint32_t codec, MetaGenContext* context,
                                MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit, MetaGenFileRecord* file) {
  // A null object is treated as the caller's failed allocation, hence this code and not the one
  // for a bad argument.
  if (retriever == nullptr) return METAGEN_E_OUTOFMEMORY;
  uint32_t code = ImageRetrieverAllocItems(itemCount, retriever, codec);
  if (code != 0) return code;
  code = ImageRetrieverRun(file, retriever, context, cancelPoll, emit);
  // After an error the items stay in the retriever and are released along with it.
  if (code == 0) ImageRetrieverFreeItems(retriever);
  return code;
}

// Depends on bigEndian_, which TiffRetrieverReadTiff sets from the header. The bytes 01 02 give
// 258 in big-endian order and 513 in little-endian.
uint16_t TiffRetriever::U16(const uint8_t* bytes) const {
  return bigEndian_ ? static_cast<uint16_t>((bytes[0] << 8) | bytes[1])
                    : static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t TiffRetriever::U32(const uint8_t* bytes) const {
  return bigEndian_ ? (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                          (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3]
                    : (static_cast<uint32_t>(bytes[3]) << 24) | (static_cast<uint32_t>(bytes[2]) << 16) |
                          (static_cast<uint32_t>(bytes[1]) << 8) | bytes[0];
}

uint32_t TiffRetriever::TiffRetrieverReadTiff(bool* headerBad) {
  if (headerBad != nullptr) *headerBad = false;
  // Offsets inside a TIFF count from its own header, so the starting position is kept as the base.
  // This lets the TIFF data begin in the middle of another file.
  tiffBase_ = stream().position();
  uint8_t header[8];
  bool valid = stream().ReadFull(header, sizeof header);
  if (valid) {
    if (header[0] == 'I' && header[1] == 'I') {
      bigEndian_ = false;
    } else if (header[0] == 'M' && header[1] == 'M') {
      bigEndian_ = true;
    } else {
      valid = false;
    }
  }
  // Must follow the byte order choice, since U16 depends on it. The low byte alone is compared, so
  // 0x012A passes as well as 0x002A.
  if (valid && (U16(header + 2) & 0xFF) != 42) valid = false;
  if (!valid) {
    // Lets the caller tell a bad header from a failure further in, which may return the same code.
    if (headerBad != nullptr) *headerBad = true;
    return METAGEN_E_INVALIDDATA;
  }
  currentIfdOffset_ = U32(header + 4);
  int kind = 1;
  while (currentIfdOffset_ != 0) {
    // ReadIfd moves currentIfdOffset_ on to the next directory itself. A failing directory ends
    // the chain, but its code is not returned and the sub-directories are still read.
    if (ReadIfd(kind) != 0) break;
    // Ends a chain whose offsets lead back to an earlier directory and would otherwise loop
    // forever.
    if (++ifdCounter_ > kTiffMaxIfdChain) break;
    kind = 2;
  }
  return ReadSubIfds();
}

// Loads a whole directory at once: a 2-byte count, 12 bytes per entry and the 4-byte offset of the
// next directory. As the entries sit in memory, OnIfdEntry is free to move the stream.
uint32_t TiffRetriever::ReadIfd(int kind) {
  if (currentIfdOffset_ == 0) return METAGEN_E_INVALIDDATA;
  currentIfdKind_ = kind;
  const int64_t ifdPosition = tiffBase_ + currentIfdOffset_;
  if (stream().Seek(ifdPosition, 0) < 0) return METAGEN_E_INVALIDDATA;
  uint8_t countBytes[2];
  if (!stream().ReadFull(countBytes, sizeof countBytes)) return METAGEN_E_INVALIDDATA;
  const uint32_t entryCount = U16(countBytes);
  std::unique_ptr<uint8_t[]> entries(new (std::nothrow) uint8_t[entryCount * 12 + 4]);
  if (!entries) return METAGEN_E_OUTOFMEMORY;
  if (!stream().ReadFull(entries.get(), entryCount * 12 + 4)) return METAGEN_E_INVALIDDATA;
  const uint32_t nextOffset = U32(entries.get() + entryCount * 12);
  // Stored before the entries are handled, so the chain position is already advanced if one of
  // them ends the loop early.
  currentIfdOffset_ = nextOffset;

  // A negative size is raised to 0, because its unsigned form would be huge and let every entry
  // pass the check. The size must have been taken earlier; with 0, entries that have any data are
  // refused.
  const uint64_t fileSize = static_cast<uint64_t>(std::max<int64_t>(stream().size(), 0));
  uint32_t result = 0;
  for (uint32_t i = 0; i < entryCount; ++i) {
    const uint8_t* field = entries.get() + i * 12;
    IfdEntry entry;
    entry.tag = U16(field);
    entry.type = U16(field + 2);
    entry.count = U32(field + 4);
    // Example: in a directory at 8, the entry with index 3 starts at 8 + 2 + 36 = 46.
    entry.filePosition = ifdPosition + 2 + static_cast<int64_t>(i) * 12;
    if (entry.type == 0 || entry.type > 12) continue;
    // 64-bit, so a huge count cannot wrap to a small size that passes the bounds below.
    entry.byteSize = static_cast<uint64_t>(entry.count) * kTiffTypeSizes[entry.type];
    // With 2^30 values of 8 bytes the size is 2^33, which 32 bits would have reduced to 0.
    if (entry.byteSize > fileSize || (nextOffset != 0 && entry.byteSize > nextOffset)) {
      // The code survives only if no later entry reaches OnIfdEntry, whose result overwrites it.
      result = METAGEN_E_INVALIDDATA;
      continue;
    }
    // TIFF stores values of up to 4 bytes in the entry itself; for larger ones the same 4 bytes
    // hold an offset.
    if (entry.byteSize > 4) {
      entry.valueOffset = U32(field + 8);
    } else {
      switch (entry.type) {
        case 1:
        case 2:
        case 6:
        case 7:
          std::memcpy(entry.inlineBytes, field + 8, static_cast<size_t>(entry.byteSize));
          entry.hasInline = true;
          break;
        case 3:
          // Two SHORTs also fit in the entry, but just the first is kept here.
          entry.inlineValue = U16(field + 8);
          entry.hasInline = true;
          break;
        case 4:
        case 11:
          // For type 11 these are the raw bits of the float, not a converted number.
          entry.inlineValue = U32(field + 8);
          entry.hasInline = true;
          break;
        default: break;
      }
    }
    // Must be set before the call below, because TiffRetrieverReadValue takes the offset from
    // entry_.
    entry_ = entry;
    result = OnIfdEntry(entry.tag);
    if (result != 0) return result;
  }
  return result;
}

// Meant for entries above 4 bytes, the ones that get a valueOffset. The read is capped at
// kTiffMaxValueRead, so the destination needs room for the smaller of byteCount and that cap. A
// capped read also returns 0, so callers with large values must compare the size themselves.
uint32_t TiffRetriever::TiffRetrieverReadValue(uint64_t byteCount, uint8_t* destination) {
  if (destination == nullptr) return METAGEN_E_INVALIDARG;
  if (stream().Seek(tiffBase_ + entry_.valueOffset, 0) < 0) return METAGEN_E_INVALIDDATA;
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(byteCount, kTiffMaxValueRead));
  if (!stream().ReadFull(destination, wanted)) return METAGEN_E_INVALIDDATA;
  return 0;
}

}  // namespace meta_gen
