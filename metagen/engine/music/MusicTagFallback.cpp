/*
 * Asks the music-tag library for texts, a picture's place and an analysis object, through a table
 * of function pointers that can be swapped. MusicTagFallbackRead opens a session, copies what it
 * needs out of it, closes it, and then runs the analysis operations on the copied bytes alone.
 * Texts and picture details are stored on the way, so they remain in the result even when the
 * return value is 2 for want of an analysis object.
 */
#include "music/MusicTagFallback.h"

#include <cctype>
#include <cstdlib>
#include <new>
#include <vector>

#include "SysIoText.h"
#include "music/MusicInfoRecord.h"
#include "music/TjxId3v2Process.h"

namespace {

// Text field ids and encodings of the music-tag library.
constexpr int32_t kFieldArtist = 0;
constexpr int32_t kFieldTitle = 1;
constexpr int32_t kFieldGenre = 2;
constexpr int32_t kFieldAlbum = 3;
constexpr int32_t kFieldExtra4 = 4;
constexpr int32_t kFieldExtra5 = 5;
constexpr int32_t kFieldYear = 6;
constexpr int32_t kFieldTrack = 7;
constexpr int32_t kEncodingUtf8 = 1;
constexpr int32_t kEncodingUtf16Be = 2;
constexpr int32_t kEncodingUtf16BeMark = 3;
// Not named in the code below, yet 4 passes the range test in ReadTextField and is read low byte
// first, with no mark to skip.
[[maybe_unused]] constexpr int32_t kEncodingUtf16Le = 4;
constexpr int32_t kEncodingUtf16LeMark = 5;
constexpr int32_t kAnyPictureKind = 255;
constexpr uint32_t kFormatJpeg = 0;
constexpr uint32_t kFormatPng = 1;
// This and kFeatureValueCount must match the sizes of moodClasses and featureValues in
// MusicTagFallback, since the library fills those arrays up to these counts.
constexpr int32_t kMoodClassCapacity = 13;
constexpr uint32_t kFeatureValueCount = 5;

const MusicTagOperations* g_operations = nullptr;

// Calls the library twice, first with a null buffer for the length and then for the bytes. On a
// failure, an empty field or an encoding outside the known ones, the text is left as it was.
void ReadTextField(const MusicTagOperations& ops, void* session, int32_t field, std::string* text) {
  uint32_t length = 0;
  int32_t encoding = 0;
  if (ops.getTextField(session, field, nullptr, &length, &encoding) != 0 || length == 0) return;
  std::vector<uint8_t> bytes;
  try {
    // Two spare zero bytes end the text whatever the library wrote; the sum is made in 64 bits so
    // that a huge length cannot wrap.
    bytes.assign(uint64_t{length} + 2, 0);
  } catch (const std::bad_alloc&) {
    return;
  }
  uint32_t got = length;
  if (ops.getTextField(session, field, bytes.data(), &got, &encoding) != 0) return;
  if (got > length) got = length;
  if (encoding == kEncodingUtf8) {
    text->assign(reinterpret_cast<const char*>(bytes.data()));
    return;
  }
  if (encoding < kEncodingUtf16Be || encoding > kEncodingUtf16LeMark) return;
  size_t start = 0;
  if (encoding == kEncodingUtf16BeMark || encoding == kEncodingUtf16LeMark) {
    if (got == 1) return;
    start = 2;
  }
  const bool bigEndian = encoding == kEncodingUtf16Be || encoding == kEncodingUtf16BeMark;
  std::u16string wide;
  // The bound reaches into the two spare zeros, so an odd last byte is paired with a zero: with
  // got 5 and start 2 the pairs are bytes 2-3 and 4-5.
  for (size_t i = start; i + 1 < size_t{got} + 2; i += 2) {
    char16_t unit = static_cast<char16_t>(bigEndian ? (bytes[i] << 8) | bytes[i + 1] : (bytes[i + 1] << 8) | bytes[i]);
    if (unit == 0) break;
    wide.push_back(unit);
  }
  std::string out;
  if (SysIoWideToUtf8(wide.c_str(), out) >= 0) *text = out;
}

}  // namespace

// The table is kept by pointer, not copied, so it must outlive its use here.
const MusicTagOperations* MusicTagSetOperationsForTesting(const MusicTagOperations* operations) {
  const MusicTagOperations* previous = g_operations;
  g_operations = operations;
  return previous;
}

int32_t MusicTagFallbackRead(const std::string& path, MusicTagFallback* fallback) {
  if (path.empty()) return 1;
  const MusicTagOperations& ops = g_operations != nullptr ? *g_operations : MusicTagLibraryOperations();
  if (ops.open == nullptr || ops.getTextField == nullptr || ops.getPicture == nullptr ||
      ops.findAnalysisObject == nullptr || ops.readBytes == nullptr || ops.close == nullptr) {
    return 2;
  }
  void* session = ops.open(path.c_str());
  if (session == nullptr) return 2;

  ReadTextField(ops, session, kFieldTitle, &fallback->title);
  ReadTextField(ops, session, kFieldArtist, &fallback->artist);
  ReadTextField(ops, session, kFieldAlbum, &fallback->album);
  ReadTextField(ops, session, kFieldGenre, &fallback->genre);
  ReadTextField(ops, session, kFieldYear, &fallback->year);
  ReadTextField(ops, session, kFieldExtra4, &fallback->textField4);
  ReadTextField(ops, session, kFieldExtra5, &fallback->textField5);
  std::string track;
  ReadTextField(ops, session, kFieldTrack, &track);
  fallback->trackNumber = MusicLeadingNumber(track);

  // A genre stored as a number becomes its name: "17" gives "Rock", while "200" has no name and
  // gives an empty text.
  if (!fallback->genre.empty() && std::isdigit(static_cast<unsigned char>(fallback->genre[0]))) {
    const char* name = Id3GenreName(std::strtoll(fallback->genre.c_str(), nullptr, 10));
    fallback->genre = name != nullptr ? name : "";
  }

  uint32_t offset = 0;
  uint32_t size = 0;
  uint8_t kind = 0;
  uint32_t format = 0;
  if (ops.getPicture(session, kAnyPictureKind, 0, &offset, &size, &kind, &format) == 0) {
    fallback->pictureOffset = static_cast<int32_t>(offset);
    fallback->pictureSize = size;
    if (size != 0) {
      if (format == kFormatJpeg) fallback->pictureCodec = kMusicIconJpeg;
      if (format == kFormatPng) fallback->pictureCodec = kMusicIconPng;
    }
  }

  std::vector<uint8_t> object;
  uint32_t objectOffset = 0;
  uint32_t objectSize = 0;
  if (ops.findAnalysisObject(session, 0, &objectOffset, &objectSize) == 0 && objectSize != 0) {
    try {
      object.resize(objectSize);
      // A failed read empties the buffer, so emptiness alone tells the code after the close that
      // there is nothing to analyse.
      if (ops.readBytes(session, objectOffset, objectSize, 0, object.data(), objectSize) != 0) object.clear();
    } catch (const std::bad_alloc&) {
      object.clear();
    }
  }
  ops.close(session);

  if (object.empty()) return 2;
  const uint8_t* data = object.data();
  const uint32_t dataSize = static_cast<uint32_t>(object.size());
  fallback->analysed = 1;
  if (ops.getTempo != nullptr) fallback->tempo = ops.getTempo(data, dataSize);
  if (ops.getHeaderValue != nullptr) fallback->headerValue = ops.getHeaderValue(data, dataSize);
  if (ops.getClassList != nullptr) {
    ops.getClassList(data, dataSize, nullptr, fallback->moodClasses, kMoodClassCapacity, &fallback->moodClassType);
  }
  if (ops.getFeatureValues != nullptr) {
    ops.getFeatureValues(data, dataSize, fallback->featureValues, kFeatureValueCount);
  }
  if (ops.readHeaderValue != nullptr) ops.readHeaderValue(data, dataSize, &fallback->readHeaderValue);
  return 0;
}
