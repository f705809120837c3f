#pragma once

#include <cstdint>

#include "XpFile.h"
#include "XpResult.h"

// Results of the image layer.
constexpr XpResult ZOF_E_IMAGE_NOT_STARTED = 0x8600;
constexpr XpResult ZOF_E_IMAGE_UNREADABLE = 0x8602;
constexpr XpResult ZOF_E_IMAGE_ARGUMENT = 0x8604;
constexpr XpResult ZOF_E_IMAGE_FAILED = 0x8605;

// Output formats and fit modes.
constexpr std::int32_t ZofImageFormatJpeg = 0;
constexpr std::int32_t ZofImageFormatPng = 1;
constexpr std::int32_t ZofImageFitInside = 0;
constexpr std::int32_t ZofImageFitFill = 1;

// Largest picture read: far above any camera's, it keeps a crafted header from making the
// decoder allocate gigabytes.
constexpr std::int64_t kZofMaxSourcePixels = 1LL << 28;
// Largest picture made: the console's screens are far smaller, and a bigger result would pass
// the 10 MiB limit of a conversion anyway.
constexpr std::int64_t kZofMaxTargetPixels = 4096LL * 4096LL;

// The two fitting rules (0 by 0 when a height is 0). Products are 64-bit, so no box overflows.
void ZovScaleToFit(std::uint32_t boxWidth, std::uint32_t* width, std::uint32_t sourceHeight, std::uint32_t* height,
                   std::uint32_t sourceWidth, std::uint32_t boxHeight);
void ZovScaleToFill(std::uint32_t boxWidth, std::uint32_t* width, std::uint32_t sourceHeight, std::uint32_t* height,
                    std::uint32_t sourceWidth, std::uint32_t boxHeight);

// One scaling and encoding through libvips: JPEG at quality 95 or PNG, metadata stripped, no
// Exif rotation, the operation cache off (a changed file is never served stale). Sources are an
// XpMemoryFile (its bytes) or a readable file with a path; destinations an XpFile with a path
// (written straight to it) or any other file (filled from memory).
class ZofGdiPlusUtility {
 public:
  ZofGdiPlusUtility();
  virtual ~ZofGdiPlusUtility() = default;
  ZofGdiPlusUtility(const ZofGdiPlusUtility&) = delete;
  ZofGdiPlusUtility& operator=(const ZofGdiPlusUtility&) = delete;

  // False with the reason in the last result: 0x8600, 0x8602, 0x8604 or 0x8605.
  bool Convert(std::uint32_t* width, XpAbstractFile* destination, XpAbstractFile* source, std::int32_t format,
               std::uint32_t boxWidth, std::uint32_t boxHeight, std::int32_t fitMode, std::uint32_t* height);
  bool GetSize(XpAbstractFile* source, std::uint32_t* width, std::uint32_t* height);
  XpResult GetLastResult() const { return lastResult_; }

 private:
  bool Fail(XpResult result);

  bool started_ = false;
  XpResult lastResult_ = XP_S_OK;
};

// The picture object through which callers read a picture's size or convert it.
class ZofImageIoPicture {
 public:
  virtual ~ZofImageIoPicture() = default;

  bool GetSize(XpAbstractFile* source, std::uint32_t* width, std::uint32_t* height);
  // 0 or the utility's last result.
  XpResult Convert(XpAbstractFile* source, XpAbstractFile* destination, std::int32_t format, std::uint32_t boxWidth,
                   std::uint32_t boxHeight, std::int32_t fitMode, std::uint32_t* width, std::uint32_t* height);
  // 0x8604 unless source, destination and both box sides are given.
  XpResult ConvertIfValid(XpAbstractFile* source, XpAbstractFile* destination, std::int32_t format,
                          std::uint32_t boxWidth, std::uint32_t boxHeight, std::int32_t fitMode, std::uint32_t* width,
                          std::uint32_t* height);
  XpResult GetLastResult() const { return lastResult_; }

 private:
  XpResult lastResult_ = XP_S_OK;
};
