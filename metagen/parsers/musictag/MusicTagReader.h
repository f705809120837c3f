#pragma once

// The music-tag reader: one reader object per container kind, and the procedural queries the
// metadata engine calls (text field, picture, analysis object, raw bytes). The first query parses
// the tag once and keeps what the pass reported, so later queries on the same reader read nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "parsers/musictag/MusicTagStream.h"

// Text field ids of the text callback.
enum MusicTagFieldId : int32_t {
  MUSICTAG_FIELD_ARTIST = 0,
  MUSICTAG_FIELD_TITLE = 1,
  MUSICTAG_FIELD_GENRE = 2,
  MUSICTAG_FIELD_ALBUM = 3,
  MUSICTAG_FIELD_ALBUM_ARTIST = 4,  // ASF album artist, MP4 writer
  MUSICTAG_FIELD_YEAR = 6,
  MUSICTAG_FIELD_TRACK = 7,
};

// Encodings of the text callback. 3 and 5 keep their byte-order mark in the bytes.
enum MusicTagTextEncoding : int32_t {
  MUSICTAG_ENC_LATIN1 = 0,
  MUSICTAG_ENC_UTF8 = 1,
  MUSICTAG_ENC_UTF16BE = 2,
  MUSICTAG_ENC_UTF16BE_BOM = 3,
  MUSICTAG_ENC_UTF16LE = 4,
  MUSICTAG_ENC_UTF16LE_BOM = 5,
  MUSICTAG_ENC_UNKNOWN = 255,
};

inline constexpr uint32_t MUSICTAG_FORMAT_JPEG = 0;
inline constexpr uint32_t MUSICTAG_FORMAT_PNG = 1;
inline constexpr uint32_t MUSICTAG_FORMAT_UNKNOWN = 255;

// No reader passes more than this many bytes of one text.
inline constexpr size_t kMusicTagMaxText = 1024;

// Callbacks return 0 to continue, 2 to end the pass (found), anything else to end it with that.
using MusicTagAnalysisCallback = int32_t (*)(void* user, int64_t offset, int64_t size);
using MusicTagPictureCallback = int32_t (*)(void* user, int64_t offset, int64_t size, uint8_t kind, uint32_t format);
using MusicTagTextCallback = int32_t (*)(void* user, const uint8_t* bytes, uint32_t count, int32_t field,
                                         int32_t encoding);
using MusicTagUfidCallback = int32_t (*)(void* user, int64_t offset, int64_t size);

// What the queries' passes reported (MusicTagReader.cpp).
struct MusicTagPassRecord;

template <class F>
struct MusicTagCallbackSlot {
  F function = nullptr;
  void* user = nullptr;
};

class MusicTagReader {
 public:
  MusicTagReader();
  MusicTagReader(const MusicTagReader&) = delete;
  MusicTagReader& operator=(const MusicTagReader&) = delete;
  virtual ~MusicTagReader();
  // Drops the reader's stream.
  virtual int32_t Close();
  // One pass over the tag, reporting items to the installed callbacks.
  virtual int32_t Parse() = 0;
  // Reads n bytes at an absolute offset and puts the stream position back.
  virtual int32_t ReadAt(int64_t offset, void* buffer, size_t n);

  int32_t SetAnalysisObjectCallback(MusicTagAnalysisCallback function, void* user);
  int32_t SetPictureCallback(MusicTagPictureCallback function, void* user);
  int32_t SetTextFieldCallback(MusicTagTextCallback function, void* user);
  int32_t SetUniqueFileIdCallbackForTesting(MusicTagUfidCallback function, void* user);
  // Gives another reader (the ID3 reader of an MP4 "ID32" box) this reader's callbacks.
  void ShareCallbacksWith(MusicTagReader& other) const;

  bool HasAnalysisCallback() const { return analysis_.function != nullptr; }
  bool HasPictureCallback() const { return picture_.function != nullptr; }
  bool HasTextCallback() const { return text_.function != nullptr; }
  bool HasUfidCallback() const { return ufid_.function != nullptr; }
  IMusicTagSource* Stream() const { return stream_.object; }
  // The record of the queries' passes over the current stream; null when out of memory.
  MusicTagPassRecord* PassRecord();

 protected:
  // Each gives 0 when its callback is not set.
  int32_t ReportAnalysis(int64_t offset, int64_t size);
  int32_t ReportPicture(int64_t offset, int64_t size, uint8_t kind, uint32_t format);
  int32_t ReportText(const uint8_t* bytes, uint32_t count, int32_t field, int32_t encoding);
  int32_t ReportUfid(int64_t offset, int64_t size);
  // Reads at most kMusicTagMaxText bytes of [offset, offset + size) and reports them.
  int32_t ReportTextAt(int64_t offset, int64_t size, int32_t field, int32_t encoding);
  // Reports a text made from a number, with its terminating NUL counted.
  int32_t ReportNumber(int32_t value, const char* format, int32_t field);
  int32_t ReportNumberPair(int32_t first, int32_t second, int32_t field);

  MusicTagCallbackSlot<MusicTagAnalysisCallback> analysis_;
  MusicTagCallbackSlot<MusicTagPictureCallback> picture_;
  MusicTagCallbackSlot<MusicTagTextCallback> text_;
  MusicTagCallbackSlot<MusicTagUfidCallback> ufid_;
  MusicTagOwned<IMusicTagSource> stream_;

 private:
  std::unique_ptr<MusicTagPassRecord> passes_;
};

// Wraps a source in a new buffered stream (ownership moves in); null when out of memory, the
// source then released.
IMusicTagSource* MusicTagWrapBuffered(MusicTagOwned<IMusicTagSource>& source);

// The two UFID owner identifiers of a music-recognition service (with scheme, without scheme).
// Settings without default: an empty one never matches.
void MusicTagSetUfidOwnersForTesting(const std::string& withScheme, const std::string& withoutScheme);
std::string MusicTagUfidOwner(int index);

struct MusicTagHandle {
  MusicTagReader* reader = nullptr;
  uint8_t owns = 1;
};

// Chooses the reader by the path's ending (ignoring case) and opens the file; null for an
// unknown ending, a path of 3 bytes or fewer, a file that cannot be opened or a failed check.
MusicTagReader* MusicTagOpen(const char* utf8Path);
// The same through a reader of the path's bytes that another holds open (see MusicTagFile::Borrow).
MusicTagReader* MusicTagOpenBorrowed(const char* utf8Path, MusicTagFile::PositionedReader reader, int64_t size);
MusicTagHandle* MusicTagInitHandle(MusicTagHandle* handle, MusicTagReader* reader, uint8_t owns);
void MusicTagClose(MusicTagHandle* handle);

// Offsets and sizes are file positions; an item whose offset or size exceeds 0x7FFFFFFF is not
// reported.
int32_t MusicTagGetTextField(MusicTagHandle* handle, int32_t field, void* buffer, uint32_t* length, int32_t* encoding);
int32_t MusicTagGetPicture(MusicTagHandle* handle, int32_t kind, int32_t index, uint32_t* offset, uint32_t* size,
                           uint8_t* pictureKind, uint32_t* format);
int32_t MusicTagFindAnalysisObject(MusicTagHandle* handle, int32_t index, uint32_t* offset, uint32_t* size);
int32_t MusicTagReadBytes(MusicTagHandle* handle, uint32_t objectOffset, uint32_t objectSize, uint32_t offsetInObject,
                          void* buffer, uint32_t count);
