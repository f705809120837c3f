#pragma once

#include <cstdint>
#include <memory>

#include "IZofDBElement.h"
#include "XpDateTime.h"
#include "XpFile.h"
#include "XpSharedPtr.h"
#include "XpString.h"
#include "XpWebClient.h"
#include "ZovCommand.h"

// A conversion result above this size is dropped: the console takes no larger picture.
constexpr std::int64_t kZovMaxConvertedImageBytes = 0xA00000;

// What an object will occupy, how large a URL's resource is, and a scaled picture, each run on the
// command thread. Sizes on disk are rounded up to the connected console's cluster size.

class ZovCommandGetFileSize : public ZovCommand {
 public:
  explicit ZovCommandGetFileSize(const XpSharedPtr<IZofDBElement>& element) : element_(element) {}
  std::int32_t GetType() override { return ZovCommandTypeGetFileSize; }
  // 0xE402 without file-system information; 0x8001 when the element does not know its size.
  XpResult Execute(IZovCommandCallback& callback) override;
  std::int64_t GetSize() const { return size_; }

  static XpResult Run(IZofAborter* aborter, std::int64_t* size, IZofKeepAliveCallback* keepAlive,
                      const XpSharedPtr<IZofDBElement>& element);

 private:
  XpSharedPtr<IZofDBElement> element_;
  std::int64_t size_ = 0;
};

// No runner: the URL-property request opens the client with ZovOpenWebClientForUrl.
class ZovCommandGetHttpObjectProp : public ZovCommand {
 public:
  explicit ZovCommandGetHttpObjectProp(XpWebClient* client) : client_(client) {}
  std::int32_t GetType() override { return ZovCommandTypeGetHttpObjectProp; }
  // 0x8004 no client, 0x8A08 scheme not supported, 0x8A0A length missing, 0 or too large,
  // 0x8A0B no last-modified date; the client's failures.
  XpResult Execute(IZovCommandCallback& callback) override;
  std::int64_t GetContentLength() const { return contentLength_; }
  const XpDateTime& GetLastModified() const { return lastModified_; }

 private:
  XpWebClient* client_;
  std::int64_t contentLength_ = 0;
  XpDateTime lastModified_;
};

// Scales the picture in a byte range of a file (start 0: the whole file) into the destination.
class ZovCommandConvertImage : public ZovCommand {
 public:
  ZovCommandConvertImage(const XpString& sourcePath, XpAbstractFile* destination, std::int32_t format,
                         std::int64_t rangeStart, std::int64_t rangeLength, std::uint32_t width, std::uint32_t height,
                         std::int32_t fitMode, std::uint32_t* resultWidth, std::uint32_t* resultHeight)
      : sourcePath_(sourcePath),
        destination_(destination),
        format_(format),
        rangeStart_(rangeStart),
        rangeLength_(rangeLength),
        width_(width),
        height_(height),
        fitMode_(fitMode),
        resultWidth_(resultWidth),
        resultHeight_(resultHeight) {}
  std::int32_t GetType() override { return ZovCommandTypeConvertImage; }
  // 0x8401 a range of 4 GiB or more, no memory or a result above 10 MiB (the destination is
  // then emptied); 0x8104 a range not inside the file; 0x8604 nothing to convert; the open, read
  // and image-library failures.
  XpResult Execute(IZovCommandCallback& callback) override;

  static XpResult Run(const XpString& sourcePath, XpAbstractFile* destination, std::int32_t format,
                      std::int64_t rangeStart, std::int64_t rangeLength, std::uint32_t width, std::uint32_t height,
                      std::int32_t fitMode, std::uint32_t* resultWidth, std::uint32_t* resultHeight,
                      IZofKeepAliveCallback* keepAlive);

 private:
  XpResult Convert();

  XpString sourcePath_;
  XpAbstractFile* destination_;
  std::int32_t format_;
  std::int64_t rangeStart_;
  std::int64_t rangeLength_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::int32_t fitMode_;
  std::uint32_t* resultWidth_;
  std::uint32_t* resultHeight_;
};

// Folders, game packages and legacy save data: the sum over everything below, one cluster per
// folder.
class ZovCommandGetFolderSizeOnDisk : public ZovCommand {
 public:
  ZovCommandGetFolderSizeOnDisk(IZofAborter* aborter, const XpSharedPtr<IZofDBElement>& element)
      : aborter_(aborter), element_(element) {}
  std::int32_t GetType() override { return ZovCommandTypeGetFolderSizeOnDisk; }
  XpResult Execute(IZovCommandCallback& callback) override;
  std::int64_t GetSize() const { return size_; }
  std::int64_t GetSizeOnDisk() const { return sizeOnDisk_; }

  static XpResult Run(IZofAborter* aborter, std::int64_t* size, IZofKeepAliveCallback* keepAlive,
                      const XpSharedPtr<IZofDBElement>& element, std::int64_t* sizeOnDisk);

 private:
  XpResult Sum(IZofDBElement& element, std::int64_t& size, std::int64_t& sizeOnDisk);

  IZofAborter* aborter_;
  XpSharedPtr<IZofDBElement> element_;
  std::int64_t size_ = 0;
  std::int64_t sizeOnDisk_ = 0;
};

// A file with what the console stores beside it: the thumbnail companion of music, photos that
// carry a movie, and videos, and a video's licence and closed caption.
class ZovCommandGetFileSizeOnDisk : public ZovCommand {
 public:
  ZovCommandGetFileSizeOnDisk(const XpSharedPtr<IZofDBElement>& element, std::int64_t size)
      : element_(element), size_(size) {}
  std::int32_t GetType() override { return ZovCommandTypeGetFileSizeOnDisk; }
  XpResult Execute(IZovCommandCallback& callback) override;
  std::int64_t GetSizeOnDisk() const { return sizeOnDisk_; }

  static XpResult Run(std::int64_t* sizeOnDisk, IZofKeepAliveCallback* keepAlive,
                      const XpSharedPtr<IZofDBElement>& element, std::int64_t size);

 private:
  XpSharedPtr<IZofDBElement> element_;
  std::int64_t size_;
  std::int64_t sizeOnDisk_ = 0;
};

// A client for a web or local URL, or null. A "file" URL names a file below the application
// home: it is resolved (links, "..") and refused unless it stays inside; http and https get the
// HTTP client with the user agent "QuillonW/1.0"; other schemes get none.
std::unique_ptr<XpWebClient> ZovOpenWebClientForUrl(const XpString& url);
std::unique_ptr<XpWebClient> ZovOpenWebClientForUrl(const XpString& url, const XpString& applicationHome);
