/*
 * Gives read access to one thumbnail's file, byte range and image properties. Callers can work
 * through the abstract interface, while ZovDBThumbnailInfo answers from values copied in at
 * construction, so its getters touch neither the database nor the file.
 */
#pragma once

#include <cstdint>

#include "XpPath.h"

// Where a thumbnail image lies: a byte range of a file, with the image's properties.
class IZofDBThumbnailInfo {
 public:
  virtual ~IZofDBThumbnailInfo() = default;
  virtual XpPath GetPath() const = 0;
  virtual std::int64_t GetOffset() const = 0;
  virtual std::int64_t GetLength() const = 0;
  virtual std::int32_t GetWidth() const = 0;
  virtual std::int32_t GetHeight() const = 0;
  virtual std::int32_t GetOrientation() const = 0;
  virtual std::int32_t GetCodecType() const = 0;
  virtual double GetScale() const = 0;
  // Goes through the virtual getters, so an override of GetWidth or GetHeight shows here as well.
  virtual void GetDimensions(std::int32_t& width, std::int32_t& height) const {
    width = GetWidth();
    height = GetHeight();
  }
  // An optional value: implementations that have none inherit 0, as ZovDBThumbnailInfo does.
  virtual std::int64_t GetExtraValue() const { return 0; }
  virtual XpString GetFilePath() const { return GetPath().GetString(); }
};

class ZovDBThumbnailInfo : public IZofDBThumbnailInfo {
 public:
  // Stores the values unchecked, so ranges and sizes are the caller's responsibility. The scale is
  // 1.0 unless given.
  ZovDBThumbnailInfo(const XpPath& path, std::int64_t offset, std::int64_t length, std::int32_t width,
                     std::int32_t height, std::int32_t orientation, std::int32_t codecType, double scale = 1.0)
      : path_(path),
        offset_(offset),
        length_(length),
        width_(width),
        height_(height),
        orientation_(orientation),
        codecType_(codecType),
        scale_(scale) {}
  XpPath GetPath() const override { return path_; }
  std::int64_t GetOffset() const override { return offset_; }
  std::int64_t GetLength() const override { return length_; }
  std::int32_t GetWidth() const override { return width_; }
  std::int32_t GetHeight() const override { return height_; }
  std::int32_t GetOrientation() const override { return orientation_; }
  std::int32_t GetCodecType() const override { return codecType_; }
  double GetScale() const override { return scale_; }

 private:
  XpPath path_;
  std::int64_t offset_, length_;
  std::int32_t width_, height_, orientation_, codecType_;
  double scale_;
};
