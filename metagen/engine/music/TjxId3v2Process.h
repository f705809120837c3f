#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "music/MusicInfoRecord.h"

// ID3v2 tags read by the music promoters themselves: whole tags at the start of an MP3 file and
// single frames from the maker's MP4 boxes, applied to a MusicInfoRecord.

// The genre name of an ID3v1 genre number (0-147, 248-255); null for any other number.
const char* Id3GenreName(int64_t number);

class TjxId3v2Process;

class TjxId3v2Frame {
 public:
  // Total frame length to advance by; below -1: the length of a frame to skip; 0 or -1: end.
  static int64_t ReadV22(TjxId3v2Frame* frame, const uint8_t* bytes, uint64_t bytesLeft);
  static int64_t ReadV23(TjxId3v2Frame* frame, const uint8_t* bytes, uint64_t bytesLeft);
  static int64_t ReadV24(TjxId3v2Frame* frame, const uint8_t* bytes, uint64_t bytesLeft);
  static void ApplyTo(TjxId3v2Frame* frame, TjxId3v2Process* process);

  // The body is viewed where it lies, in the caller's tag bytes, which outlive the frame's use.
  void SetBody(const uint8_t* bytes, uint32_t size);
  bool DecodeText();
  bool ParsePicture(TjxId3v2Process* process, uint32_t headerLength);

  const uint8_t* body = nullptr;
  uint32_t bodySize = 0;
  uint16_t flags = 0;
  char id[5] = {};
  std::string text;
  // Results of ParsePicture.
  uint64_t pictureOffset = 0;
  uint64_t pictureSize = 0;
  uint32_t pictureCodec = 0;
  uint32_t pictureWidth = 0;
  uint32_t pictureHeight = 0;
};

class TjxId3v2Process {
 public:
  TjxId3v2Process(const std::string* path, MusicInfoRecord* record) : path_(path), record_(record) {}

  // Reads the tag body from the file's position (just after the 10 header bytes) and applies it.
  static bool ReadTag(uint64_t* tagSize, TjxId3v2Process* process, const uint8_t* header, PromoterCommonFileIF* file);
  // Applies the frames of a tag body already in memory (header bytes 3-5 give version and flags).
  // An unsynchronised body is decoded in place.
  bool ApplyTagBody(const uint8_t* header, uint8_t* body, size_t size);
  // One frame from the maker's MP4 box: id, flags and a body that lies at bodyFileOffset.
  void ApplySingleFrame(const uint8_t* payload, uint32_t size, uint64_t bodyFileOffset);

  const std::string* path_;
  MusicInfoRecord* record_;
  uint16_t version_ = 0x0300;
  bool unsynchronised_ = false;
  int64_t position_ = 10;
  uint32_t pictureCount_ = 0;
  uint64_t tagBaseOffset_ = 0;
};

// 0 on success with the tag's whole size; non-zero on any failure.
uint32_t Id3v2ReadTagAt(const uint8_t* header, MusicInfoRecord* record, PromoterCommonFileIF* file,
                        const std::string& path, uint64_t* tagSize);

// Replaces a leading "(n)" genre number by its name; "((" loses the first "(".
void Id3v2ResolveGenre(std::string* text);

// Picture dimensions; false when the walk finds no marker where one should begin.
bool ProbeJpegSize(const uint8_t* bytes, uint64_t size, uint32_t* width, uint32_t* height);
bool ProbePngSize(const uint8_t* bytes, uint64_t size, uint32_t* width, uint32_t* height);
