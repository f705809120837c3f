#pragma once

// Builders of small picture files (TIFF/Exif blocks, JPEG segments, multi-picture files), a runner
// that captures the rows a photo promoter emits, and helpers to run the oracle tools.

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "MetaGenEngine.h"

namespace photo_test {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline Bytes operator+(Bytes left, const Bytes& right) {
  Append(left, right);
  return left;
}

// Where each picture of a file made of our header-only JPEGs starts (their SOI markers).
inline std::vector<size_t> PictureStarts(const Bytes& bytes) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xD8 && bytes[i + 2] == 0xFF) starts.push_back(i);
  }
  return starts;
}

inline void PutBe16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Output and exit status of a shell command (the tools take file names we made ourselves).
inline std::string Run(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int code = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  return output;
}

inline bool HaveTool(const std::string& name) {
  int status = 0;
  Run("command -v " + name + " >/dev/null 2>&1", &status);
  return status == 0;
}

// ImageMagick's own convert, not a wrapper that may sit in front of it on the path.
inline std::string ConvertTool() { return std::ifstream("/usr/bin/convert").good() ? "/usr/bin/convert" : "convert"; }

// TIFF blocks in either byte order, with IFDs, pointers between them and one trailing blob.
class TiffWriter {
 public:
  struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    Bytes data;         // the value in the file's byte order
    int pointsTo = -1;  // an IFD index whose offset is the value
    bool pointsToBlob = false;
  };
  struct Ifd {
    std::vector<Entry> entries;
    int next = -1;            // chained IFD index
    int64_t forcedNext = -1;  // a raw next-IFD offset instead
  };

  explicit TiffWriter(bool bigEndian) : big_(bigEndian) {}

  Bytes U16(uint32_t v) const {
    return big_ ? Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}
                : Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  }
  Bytes U32(uint32_t v) const {
    return big_ ? Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)}
                : Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  }
  Entry Short(uint16_t tag, uint32_t v, uint32_t count = 1) const {
    Entry e{tag, 3, count, U16(v)};
    for (uint32_t i = 1; i < count && i < 64; ++i) Append(e.data, U16(v));
    return e;
  }
  Entry Long(uint16_t tag, uint32_t v) const { return Entry{tag, 4, 1, U32(v)}; }
  Entry Ascii(uint16_t tag, const std::string& text) const {
    Bytes data(text.begin(), text.end());
    data.push_back(0);
    return Entry{tag, 2, static_cast<uint32_t>(data.size()), data};
  }
  Entry Undefined(uint16_t tag, const Bytes& data) const {
    return Entry{tag, 7, static_cast<uint32_t>(data.size()), data};
  }
  Entry Pointer(uint16_t tag, int ifd) const {
    Entry e = Long(tag, 0);
    e.pointsTo = ifd;
    return e;
  }
  Entry BlobPointer(uint16_t tag) const {
    Entry e = Long(tag, 0);
    e.pointsToBlob = true;
    return e;
  }
  // An entry whose declared count need not match its data (for crafted files).
  static Entry Raw(uint16_t tag, uint16_t type, uint32_t count, Bytes data) { return Entry{tag, type, count, data}; }

  // The block: header, IFDs with their out-of-line values, then the blob. offsets[i] receives
  // each IFD's offset; the blob's offset is returned through blobOffset.
  Bytes Build(const std::vector<Ifd>& ifds, const Bytes& blob = {}, uint32_t* blobOffset = nullptr,
              std::vector<uint32_t>* offsets = nullptr) const {
    std::vector<uint32_t> at(ifds.size());
    uint32_t position = 8;
    for (size_t i = 0; i < ifds.size(); ++i) {
      at[i] = position;
      position += 2 + 12 * static_cast<uint32_t>(ifds[i].entries.size()) + 4;
      for (const Entry& e : ifds[i].entries) {
        if (e.data.size() > 4) position += static_cast<uint32_t>((e.data.size() + 1) & ~size_t{1});
      }
    }
    const uint32_t blobAt = position;
    Bytes out = big_ ? Bytes{'M', 'M'} : Bytes{'I', 'I'};
    Append(out, U16(42));
    Append(out, U32(ifds.empty() ? 0 : at[0]));
    for (size_t i = 0; i < ifds.size(); ++i) {
      const Ifd& ifd = ifds[i];
      Append(out, U16(static_cast<uint32_t>(ifd.entries.size())));
      uint32_t dataAt = at[i] + 2 + 12 * static_cast<uint32_t>(ifd.entries.size()) + 4;
      Bytes outOfLine;
      for (const Entry& e : ifd.entries) {
        Append(out, U16(e.tag));
        Append(out, U16(e.type));
        Append(out, U32(e.count));
        if (e.pointsTo >= 0) {
          Append(out, U32(at[static_cast<size_t>(e.pointsTo)]));
        } else if (e.pointsToBlob) {
          Append(out, U32(blobAt));
        } else if (e.data.size() <= 4) {
          Bytes inline4 = e.data;
          inline4.resize(4, 0);
          Append(out, inline4);
        } else {
          Append(out, U32(dataAt + static_cast<uint32_t>(outOfLine.size())));
          Append(outOfLine, e.data);
          if (outOfLine.size() % 2) outOfLine.push_back(0);
        }
      }
      const uint32_t next = ifd.forcedNext >= 0 ? static_cast<uint32_t>(ifd.forcedNext)
                            : ifd.next >= 0     ? at[static_cast<size_t>(ifd.next)]
                                                : 0;
      Append(out, U32(next));
      Append(out, outOfLine);
    }
    Append(out, blob);
    if (blobOffset != nullptr) *blobOffset = blobAt;
    if (offsets != nullptr) *offsets = at;
    return out;
  }

 private:
  bool big_;
};

// A marker segment: marker, big-endian length (payload + 2), payload.
inline Bytes Segment(uint16_t marker, const Bytes& payload) {
  Bytes out;
  PutBe16(out, marker);
  PutBe16(out, static_cast<uint32_t>(payload.size() + 2));
  Append(out, payload);
  return out;
}

inline Bytes ExifSegment(const Bytes& tiff) {
  Bytes payload{'E', 'x', 'i', 'f', 0, 0};
  Append(payload, tiff);
  return Segment(0xFFE1, payload);
}

// Start-of-frame payload: precision 8, height, width, one component.
inline Bytes SofPayload(uint32_t width, uint32_t height) {
  Bytes payload{8};
  PutBe16(payload, height);
  PutBe16(payload, width);
  Append(payload, Bytes{1, 1, 0x11, 0});
  return payload;
}

// A JPEG made of headers only: SOI, the given segments, SOF, SOS, a few scan bytes, EOI.
inline Bytes HeaderJpeg(const Bytes& segments, uint32_t width, uint32_t height, bool progressive = false) {
  Bytes out{0xFF, 0xD8};
  Append(out, segments);
  Append(out, Segment(progressive ? 0xFFC2 : 0xFFC0, SofPayload(width, height)));
  Append(out, Segment(0xFFDA, Bytes{1, 1, 0, 0, 63, 0}));
  Append(out, Bytes{0x12, 0x34, 0xFF, 0xD9});
  return out;
}

// Inserts segments right after the SOI of a JPEG.
inline Bytes InsertAfterSoi(const Bytes& jpeg, const Bytes& segments) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  Append(out, segments);
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

struct MpoPicture {
  Bytes jpeg;           // a complete JPEG (SOI first)
  uint32_t mpType = 0;  // bits 0-23 of the attribute
  bool representative = false;
};

// A multi-picture file: the first picture carries an Exif APP1 (with the make) and the MP index,
// every picture an MP attribute IFD. countOverride replaces NumberOfImages when not 0.
inline Bytes MpoFile(const std::vector<MpoPicture>& pictures, const std::string& make, uint32_t countOverride = 0) {
  TiffWriter exifWriter(true);
  TiffWriter::Ifd ifd0;
  ifd0.entries.push_back(exifWriter.Ascii(271, make));
  const Bytes exif = ExifSegment(exifWriter.Build({ifd0}));

  TiffWriter le(false);
  auto attributeIfd = [&](uint32_t number) {
    TiffWriter::Ifd ifd;
    ifd.entries.push_back(le.Undefined(45056, Bytes{'0', '1', '0', '0'}));
    ifd.entries.push_back(le.Long(45313, number));
    return ifd;
  };
  // Sizes first: every MPF segment's length is known before the offsets are.
  auto indexSegment = [&](const std::vector<uint32_t>& sizes, const std::vector<uint32_t>& offsets) {
    Bytes entries;
    for (size_t i = 0; i < pictures.size(); ++i) {
      uint32_t attribute = pictures[i].mpType | (pictures[i].representative ? (1u << 29) : 0);
      Append(entries, le.U32(attribute));
      Append(entries, le.U32(sizes[i]));
      Append(entries, le.U32(offsets[i]));
      Append(entries, le.U16(0));
      Append(entries, le.U16(0));
    }
    TiffWriter::Ifd index;
    index.entries.push_back(le.Undefined(45056, Bytes{'0', '1', '0', '0'}));
    index.entries.push_back(
        le.Long(45057, countOverride != 0 ? countOverride : static_cast<uint32_t>(pictures.size())));
    index.entries.push_back(le.Undefined(45058, entries));
    index.next = 1;
    Bytes payload{'M', 'P', 'F', 0};
    Append(payload, le.Build({index, attributeIfd(1)}));
    return Segment(0xFFE2, payload);
  };
  auto otherSegment = [&](uint32_t number) {
    Bytes payload{'M', 'P', 'F', 0};
    Append(payload, le.Build({attributeIfd(number)}));
    return Segment(0xFFE2, payload);
  };
  std::vector<uint32_t> sizes(pictures.size()), offsets(pictures.size(), 0);
  std::vector<Bytes> others;
  for (size_t i = 1; i < pictures.size(); ++i) {
    others.push_back(InsertAfterSoi(pictures[i].jpeg, otherSegment(static_cast<uint32_t>(i + 1))));
    sizes[i] = static_cast<uint32_t>(others.back().size());
  }
  const size_t indexLength = indexSegment(sizes, offsets).size();
  const uint32_t firstSize = static_cast<uint32_t>(pictures[0].jpeg.size() + exif.size() + indexLength);
  sizes[0] = firstSize;
  // Offsets count from the MPF segment's byte-order field: SOI, Exif APP1, marker, length, "MPF\0".
  const uint32_t base = static_cast<uint32_t>(2 + exif.size() + 4 + 4);
  uint32_t at = firstSize;
  for (size_t i = 1; i < pictures.size(); ++i) {
    offsets[i] = at - base;
    at += sizes[i];
  }
  Bytes segments = exif;
  Append(segments, indexSegment(sizes, offsets));
  Bytes out = InsertAfterSoi(pictures[0].jpeg, segments);
  for (const Bytes& other : others) Append(out, other);
  return out;
}

// The rows one promoter run emitted: table -> column -> value as text.
struct CapturedRows {
  std::map<std::string, std::map<std::string, std::string>> tables;
  std::vector<std::string> order;  // table names in emission order

  std::optional<std::string> Get(const std::string& table, const std::string& column) const {
    auto t = tables.find(table);
    if (t == tables.end()) return std::nullopt;
    auto c = t->second.find(column);
    if (c == t->second.end()) return std::nullopt;
    return c->second;
  }
};

inline CapturedRows*& CaptureTarget() {
  static CapturedRows* target = nullptr;
  return target;
}

inline uint32_t CaptureRow(MetaGenContext*, const char* table, const MetaGenColumn* columns, uint32_t count,
                           uint32_t*) {
  CapturedRows* rows = CaptureTarget();
  rows->order.push_back(table);
  auto& cells = rows->tables[table];
  for (uint32_t i = 0; i < count; ++i) {
    const MetaGenColumn& c = columns[i];
    std::string value;
    if (c.valueType == METAGEN_VALUE_INTEGER && c.dataSize == 4) {
      int32_t v;
      std::memcpy(&v, c.data, 4);
      value = std::to_string(v);
    } else if (c.valueType == METAGEN_VALUE_INTEGER && c.dataSize == 8) {
      int64_t v;
      std::memcpy(&v, c.data, 8);
      value = std::to_string(v);
    } else if (c.valueType == METAGEN_VALUE_TEXT) {
      value.assign(static_cast<const char*>(c.data), c.dataSize);
    } else {
      value = "?";
    }
    cells[c.name] = value;
  }
  return 0;
}

inline bool NeverCancelled(MetaGenContext*) { return false; }

// Runs one promoter's entry on a path and captures its rows.
inline uint32_t RunPromoter(uint32_t (*run)(MetaGenContext*, MetaGenCancelPoll, MetaGenEmitRow, MetaGenFileRecord*),
                            const std::string& path, CapturedRows* rows) {
  MetaGenContext context;
  uint8_t flag = 0;
  context.flag = &flag;
  MetaGenFileRecord file;
  file.path = path.c_str();
  CaptureTarget() = rows;
  uint32_t code = run(&context, NeverCancelled, CaptureRow, &file);
  CaptureTarget() = nullptr;
  return code;
}

}  // namespace photo_test
