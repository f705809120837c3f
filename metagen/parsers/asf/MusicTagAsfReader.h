#pragma once

// The reader of ".wma" files: walks the ASF header objects and reports the Content Description
// texts, the Extended Content Description attributes (album, album artist, genre, year, track,
// pictures, the unique file identifier, the KRMDF analysis object) and the pictures and analysis
// objects of the Metadata Library Object.

#include <cstdint>

#include "parsers/musictag/MusicTagReader.h"

enum MusicTagAsfObjectKind : int32_t {
  MUSICTAG_ASF_HEADER = 1,
  MUSICTAG_ASF_CONTENT_DESCRIPTION = 2,
  MUSICTAG_ASF_EXTENDED_CONTENT_DESCRIPTION = 3,
  MUSICTAG_ASF_HEADER_EXTENSION = 4,
  MUSICTAG_ASF_METADATA_LIBRARY = 6,
};

// The 16 stored bytes of the object kind's GUID; all zero for any other kind.
void MusicTagAsfGuid(int32_t kind, uint8_t out[16]);
bool MusicTagAsfIsGuid(const uint8_t bytes[16], int32_t kind);

struct MusicTagAsfObjectHeader {
  // -3 when the size's low word is below 24; leaves the stream at the body.
  int32_t Read(IMusicTagSource* stream);
  int64_t BodySize() const { return int64_t{sizeLow} - 24; }

  uint8_t guid[16] = {};
  uint32_t sizeLow = 24;
  uint32_t sizeHigh = 0;
  int64_t bodyPosition = 0;
};

// One record of the Extended Content Description Object.
struct MusicTagAsfDescriptor {
  int32_t Read(IMusicTagSource* stream);
  // Writes the record up to its value.
  int32_t WriteHead(MusicTagOutputStream* out) const;
  int64_t ValuePosition() const { return valuePosition; }
  int64_t ValueLength() const { return valueLength; }

  uint16_t nameLength = 0;
  uint16_t valueType = 0;
  uint16_t valueLength = 0;
  MusicTagOwnedBuffer name;
  int64_t valuePosition = 0;
};

// One Description Record of the Metadata Library Object.
struct MusicTagAsfLibraryRecord {
  int32_t Read(IMusicTagSource* stream);
  int32_t WriteHead(MusicTagOutputStream* out) const;
  int64_t ValuePosition() const { return dataPosition; }
  int64_t ValueLength() const { return dataLength; }

  uint16_t languageIndex = 0;
  uint16_t streamNumber = 0;
  uint16_t nameLength = 0;
  uint16_t dataType = 0;
  uint32_t dataLength = 0;
  MusicTagOwnedBuffer name;
  int64_t dataPosition = 0;
};

enum MusicTagAsfAttribute : int32_t {
  MUSICTAG_ASF_ATTR_OTHER = 0,
  MUSICTAG_ASF_ATTR_ANALYSIS = 1,
  MUSICTAG_ASF_ATTR_PICTURE = 2,
  MUSICTAG_ASF_ATTR_ALBUM = 3,
  MUSICTAG_ASF_ATTR_ALBUM_ARTIST = 4,
  MUSICTAG_ASF_ATTR_GENRE = 5,
  MUSICTAG_ASF_ATTR_YEAR = 6,
  MUSICTAG_ASF_ATTR_TRACK = 7,
  MUSICTAG_ASF_ATTR_UFID = 8,
};

int32_t MusicTagAsfAttributeKind(const MusicTagAsfDescriptor& descriptor);
// Library records know only the analysis object and the picture.
int32_t MusicTagAsfLibraryAttributeKind(const MusicTagAsfLibraryRecord& record);

// Value objects: locate the bytes of one attribute value and write the record back. Record is
// MusicTagAsfDescriptor or MusicTagAsfLibraryRecord.
template <typename Record>
class MusicTagAsfValue {
 public:
  explicit MusicTagAsfValue(MusicTagOwned<Record>& record) : record_(std::move(record)) {}
  virtual ~MusicTagAsfValue() = default;
  virtual int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size);
  virtual int32_t Write(IMusicTagSource* source, MusicTagOutputStream* out);

 protected:
  MusicTagOwned<Record> record_;
};

template <typename Record>
class MusicTagAsfAnalysis : public MusicTagAsfValue<Record> {
 public:
  using MusicTagAsfValue<Record>::MusicTagAsfValue;
  int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) override;
};

template <typename Record>
class MusicTagAsfPicture : public MusicTagAsfValue<Record> {
 public:
  using MusicTagAsfValue<Record>::MusicTagAsfValue;
  int32_t BodyRange(IMusicTagSource* stream, int64_t* offset, int64_t* size) override;
  uint8_t PictureType() const { return pictureType_; }
  uint32_t PictureFormat() const { return pictureFormat_; }

 private:
  uint8_t pictureType_ = 0;
  uint32_t pictureFormat_ = MUSICTAG_FORMAT_UNKNOWN;
};

extern template class MusicTagAsfValue<MusicTagAsfDescriptor>;
extern template class MusicTagAsfValue<MusicTagAsfLibraryRecord>;
extern template class MusicTagAsfAnalysis<MusicTagAsfDescriptor>;
extern template class MusicTagAsfAnalysis<MusicTagAsfLibraryRecord>;
extern template class MusicTagAsfPicture<MusicTagAsfDescriptor>;
extern template class MusicTagAsfPicture<MusicTagAsfLibraryRecord>;

class MusicTagAsfReader : public MusicTagReader {
 public:
  // Closes any earlier stream and wraps the given one (ownership moves in) in a buffered stream.
  int32_t Open(MusicTagOwned<IMusicTagSource>& source);
  int32_t Parse() override;

 private:
  friend int32_t MusicTagAsfReportUfid(MusicTagAsfReader* reader, const MusicTagAsfDescriptor* descriptor);

  int32_t HandleHeader(const MusicTagAsfObjectHeader& object);
  int32_t HandleContentDescription(const MusicTagAsfObjectHeader& object);
  int32_t HandleExtendedContent(const MusicTagAsfObjectHeader& object);
  int32_t HandleHeaderExtension(const MusicTagAsfObjectHeader& object);
  int32_t HandleMetadataLibrary(const MusicTagAsfObjectHeader& object);
  int32_t HandleDescriptorText(const MusicTagAsfDescriptor& descriptor);
  // The analysis and picture handlers of one value, given its kind.
  int32_t HandleValue(int32_t kind, int64_t position, int64_t length);
};

// Reports a "GN/UniqueFileIdentifier" attribute to the unique-file-identifier callback.
int32_t MusicTagAsfReportUfid(MusicTagAsfReader* reader, const MusicTagAsfDescriptor* descriptor);

// The source is sought to 0; nothing is checked before the first parse.
int32_t MusicTagCreateAsfReader(IMusicTagSource* source, MusicTagReader** out, bool ownsSource);
