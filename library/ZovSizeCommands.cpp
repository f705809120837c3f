/*
 * Measures files and folders, asks a web server for an object's length and date, converts images,
 * and opens a web client for a URL. The size and image commands share one pattern: a static Run
 * checks its input, builds the command, waits for it in ZovExecuteAndWait and, for sizes, copies
 * the results out on success, while Execute does the work. Sizes on disk are rounded through the
 * browser core and stay plain byte counts without one.
 */
#include "ZovSizeCommands.h"

#include <unistd.h>

#include <filesystem>
#include <new>
#include <system_error>
#include <vector>

#include "IZovApplication.h"
#include "XpFileUtil.h"
#include "XpMemoryFile.h"
#include "XpPath.h"
#include "XpTextConv.h"
#include "ZofCapabilityInformation.h"
#include "ZofImageIoPicture.h"
#include "ZofMetadataInfo.h"
#include "ZovCommandExecutor.h"
#include "ZovConfiguration.h"
#include "ZovDBPhotoVideoViews.h"

namespace {

std::int64_t RoundUp(std::int64_t size) {
  IZovBrowserCore* core = ZovGetBrowserCore();
  return core ? core->RoundUpToClusterSize(size) : size;
}

// Without a core this is 0, so a folder's own entry then adds nothing to its size on disk.
std::int64_t ClusterSize() {
  IZovBrowserCore* core = ZovGetBrowserCore();
  return core ? core->GetClusterSize() : 0;
}

// Decides whether Sum measures an object itself or lists its children. 0x10000101 is taken out of
// the range and is listed; 0x10000801, which the folder command admits, lies inside it and is
// measured as a file.
bool IsFileType(std::uint32_t type) { return type >= 0x10000000u && type <= 0x10FFFFFFu && type != 0x10000101u; }

// The rounded size of the first of "<base>.thm", ".THM", ".jpg", ".JPG" beside the file; 0 when
// there is none.
XpResult ThumbnailCompanionSize(const XpString& path, std::int64_t& size) {
  size = 0;
  XpString directory;
  XpString base;
  XpPathSplit(path, &directory, &base);
  // The first name that exists decides, so at most one companion is counted even when several lie
  // there.
  for (const char16_t* extension : {u".thm", u".THM", u".jpg", u".JPG"}) {
    const XpString companion = directory + base + extension;
    if (!XpIsExistingFile(companion)) continue;
    XpFile file(companion);
    const XpResult result = file.Open(XP_FILE_READ, XP_FILE_SHARE_READ);
    // A companion that exists but cannot be opened is an error, unlike a missing one, which counts
    // as 0.
    if (result != XP_S_OK) return result;
    size = RoundUp(file.GetSize());
    return XP_S_OK;
  }
  return XP_S_OK;
}

XpResult RelatedObjectSize(std::uint32_t handle, std::int64_t& size) {
  // Cleared before the first exit, so a caller may add the value even after a failure.
  size = 0;
  IZovBrowserCore* core = ZovGetBrowserCore();
  if (!core) return XP_E_WRONGSTATE;
  XpSharedPtr<IZofDBElement> element;
  const XpResult result = core->GetElementByHandle(handle, true, element);
  if (result != XP_S_OK) return result;
  if (!element || !element->HasFileSystemInfo()) return ZOV_E_NO_COMMAND;
  size = RoundUp(element->GetFileSystemInfo()->GetSize());
  return XP_S_OK;
}

// Decodes in one pass: "%2e" gives 2 * 16 + 14 = 46, a dot, while "%252e" gives the text "%2e",
// which is not decoded again. On failure the output holds the part decoded so far.
bool PercentDecoded(const std::string& text, std::string& decoded) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  decoded.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must be there: "%41" passes with size 3, "%4" fails.
    if (i + 2 >= text.size()) return false;
    const int high = hex(text[i + 1]);
    const int low = hex(text[i + 2]);
    // An escaped NUL is refused, since it would end the path early where it is used as a C string.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

bool StartsWithNoCase(const XpString& text, const char16_t* prefix) {
  const XpString head = text.Left(static_cast<std::int32_t>(std::char_traits<char16_t>::length(prefix)));
  return head.GetLength() == static_cast<std::int32_t>(std::char_traits<char16_t>::length(prefix)) &&
         head.CompareNoCase(prefix) == 0;
}

// The path with links and "." or ".." resolved as far as it exists; the rest taken as written.
std::string Resolved(const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  // An error gives an empty string, which the caller takes as a path that cannot be resolved.
  return error ? std::string() : resolved.lexically_normal().string();
}

}  // namespace

XpResult ZovCommandGetFileSize::Execute(IZovCommandCallback&) {
  if (!element_ || !element_->HasFileSystemInfo()) return ZOV_E_NO_COMMAND;
  try {
    size_ = element_->GetFileSystemInfo()->GetSize();
  } catch (const ZofNotImplementedException&) {
    return XP_E_NOTIMPL;
  }
  return XP_S_OK;
}

XpResult ZovCommandGetFileSize::Run(IZofAborter*, std::int64_t* size, IZofKeepAliveCallback* keepAlive,
                                    const XpSharedPtr<IZofDBElement>& element) {
  if (!element) return ZOV_E_NO_COMMAND;
  if (size) *size = 0;
  XpSharedPtr<ZovCommandGetFileSize> command(new ZovCommandGetFileSize(element));
  const XpResult result = ZovExecuteAndWait(keepAlive, command);
  // The caller's size was set to 0 above and is filled on success alone, so a failure reads as 0.
  if (result == XP_S_OK && size) *size = command->GetSize();
  return result;
}

// The client has to be open before its length and date are asked for. Both are required: an object
// without a valid date fails even though its length has been stored by then.
XpResult ZovCommandGetHttpObjectProp::Execute(IZovCommandCallback&) {
  if (!client_) return XP_E_INVALIDARG;
  if (!client_->IsSchemeSupported()) return XP_E_WEB_CANNOT_OPEN;
  XpResult result = client_->Open();
  if (result != XP_S_OK) return result;
  std::int64_t length = 0;
  result = client_->GetContentLength(length);
  if (result != XP_S_OK) return result;
  // The sign is tested first, so the cast to unsigned sees positive values. An empty object and
  // one above the client's limit are reported like a missing length.
  if (length <= 0 || static_cast<std::uint64_t>(length) > client_->GetMaxReadSize()) return XP_E_WEB_NO_LENGTH;
  contentLength_ = length;
  result = client_->GetLastModified(lastModified_);
  if (result != XP_S_OK) return result;
  return lastModified_.IsValid() ? XP_S_OK : XP_E_WEB_NO_MODIFIED;
}

XpResult ZovCommandConvertImage::Execute(IZovCommandCallback&) {
  XpResult result = Convert();
  // The size is tested after the conversion, whether it succeeded or not. An oversized destination
  // is emptied, so no partial image is left for a reader, and the result says out of memory.
  if (destination_ && destination_->GetSize() > kZovMaxConvertedImageBytes) {
    // If the file object cannot shrink itself, a destination with a path is cut by that path. The
    // cast and "!" discard the result, as nothing further could be done with it.
    if (destination_->SetSize(0) != XP_S_OK && !destination_->GetPath().IsEmpty())
      (void)!::truncate(XpPathToNative(destination_->GetPath()).c_str(), 0);
    result = XP_E_OUTOFMEMORY;
  }
  return result;
}

// A start other than 0 selects a range, which is read into memory and converted from there; a
// start of 0 converts the whole file whatever the length says.
XpResult ZovCommandConvertImage::Convert() {
  // The length must lie between 0 and 4294967295, and this is tested even when the whole file is
  // converted.
  if (rangeLength_ < 0 || rangeLength_ >= (1LL << 32)) return XP_E_OUTOFMEMORY;
  XpFile source(sourcePath_);
  XpResult result = source.Open(XP_FILE_READ, XP_FILE_SHARE_READ);
  if (result != XP_S_OK) return result;
  ZofImageIoPicture picture;
  if (rangeStart_ != 0) {
    // The range must lie inside the file and is read in full.
    const std::int64_t fileSize = source.GetSize();
    // The length is compared with what remains after the start, because adding start and length
    // could overflow. For a file of 1000 bytes and a start of 900, up to 100 bytes are accepted.
    if (rangeStart_ < 0 || rangeLength_ == 0 || fileSize < 0 || rangeStart_ > fileSize ||
        rangeLength_ > fileSize - rangeStart_)
      return XP_E_OUT_OF_RANGE;
    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[static_cast<std::size_t>(rangeLength_)]);
    if (!bytes) return XP_E_OUTOFMEMORY;
    result = source.Seek(rangeStart_, XP_SEEK_BEGIN);
    if (result != XP_S_OK) return result;
    std::uint64_t total = 0;
    // One read may return fewer bytes than asked for, so reading goes on until the range is full.
    // A read of 0 bytes ends it, for instance when the file has shrunk since its size was taken.
    while (total < static_cast<std::uint64_t>(rangeLength_)) {
      std::uint64_t read = 0;
      result = source.Read(bytes.get() + total, static_cast<std::uint64_t>(rangeLength_) - total, &read);
      if (result != XP_S_OK) return result;
      if (read == 0) return XP_E_EOF;
      total += read;
    }
    XpMemoryFile memory(bytes.get(), rangeLength_);
    return picture.Convert(&memory, destination_, format_, width_, height_, fitMode_, resultWidth_, resultHeight_);
  }
  // Cleared before the argument test, so refused arguments leave the caller with a size of 0 by 0.
  if (resultWidth_) *resultWidth_ = 0;
  if (resultHeight_) *resultHeight_ = 0;
  if (!destination_ || width_ == 0 || height_ == 0) return ZOF_E_IMAGE_ARGUMENT;
  return picture.Convert(&source, destination_, format_, width_, height_, fitMode_, resultWidth_, resultHeight_);
}

XpResult ZovCommandConvertImage::Run(const XpString& sourcePath, XpAbstractFile* destination, std::int32_t format,
                                     std::int64_t rangeStart, std::int64_t rangeLength, std::uint32_t width,
                                     std::uint32_t height, std::int32_t fitMode, std::uint32_t* resultWidth,
                                     std::uint32_t* resultHeight, IZofKeepAliveCallback* keepAlive) {
  if (sourcePath.IsEmpty()) return ZOV_E_NO_COMMAND;
  // The command works directly on the destination and the two result pointers, so they must stay
  // valid until the wait is over.
  XpSharedPtr<ZovCommandConvertImage> command(new ZovCommandConvertImage(
      sourcePath, destination, format, rangeStart, rangeLength, width, height, fitMode, resultWidth, resultHeight));
  return ZovExecuteAndWait(keepAlive, command);
}

XpResult ZovCommandGetFolderSizeOnDisk::Execute(IZovCommandCallback&) {
  size_ = 0;
  sizeOnDisk_ = 0;
  if (!element_) return ZOV_E_NO_COMMAND;
  // Anything but these types is refused before the listing starts.
  switch (element_->GetObjectType()) {
    case 0x10000801u:
    case 0x20000000u:
    case 0x20000200u:
    case 0x20000400u:
    case 0x20040000u: break;
    default: return ZOV_E_NO_COMMAND;
  }
  return Sum(*element_, size_, sizeOnDisk_);
}

// Adds up an object and what lies below it by calling itself for the children. Suppose clusters of
// 4096 bytes and a folder with files of 100 and 5000 bytes: the size is 5100, and the size on disk
// is 4096 for the folder plus 4096 and 8192, 16384 in total. A subfolder brings its own cluster in
// the same way.
XpResult ZovCommandGetFolderSizeOnDisk::Sum(IZofDBElement& element, std::int64_t& size, std::int64_t& sizeOnDisk) {
  size = 0;
  sizeOnDisk = 0;
  // The aborter is required here, even for a single file, because the loop below calls it without
  // a test.
  if (!aborter_) return DbInvalidArgument;
  if (IsFileType(element.GetObjectType())) {
    if (!element.HasFileSystemInfo()) return ZOV_E_NO_COMMAND;
    size = element.GetFileSystemInfo()->GetSize();
    sizeOnDisk = RoundUp(size);
    return XP_S_OK;
  }
  ZofDBElementList children;
  const XpResult listed = element.EnumerateChildren(ZofFullCapabilityInformation(), children, aborter_, {});
  if (listed != XP_S_OK) return listed;
  // The folder's own entry takes one cluster.
  sizeOnDisk = ClusterSize();
  for (const auto& child : children) {
    std::int64_t childSize = 0;
    std::int64_t childOnDisk = 0;
    const XpResult result = Sum(*child, childSize, childOnDisk);
    if (result != XP_S_OK) return result;
    // Tested after a child has been measured, so an abort deep in the tree ends the levels above
    // it as well. The totals are then partial, and Run does not hand them out.
    if (aborter_->IsAborted()) return XP_E_ABORT;
    size += childSize;
    sizeOnDisk += childOnDisk;
  }
  return XP_S_OK;
}

XpResult ZovCommandGetFolderSizeOnDisk::Run(IZofAborter* aborter, std::int64_t* size, IZofKeepAliveCallback* keepAlive,
                                            const XpSharedPtr<IZofDBElement>& element, std::int64_t* sizeOnDisk) {
  if (!element) return ZOV_E_NO_COMMAND;
  if (size) *size = 0;
  if (sizeOnDisk) *sizeOnDisk = 0;
  XpSharedPtr<ZovCommandGetFolderSizeOnDisk> command(new ZovCommandGetFolderSizeOnDisk(aborter, element));
  const XpResult result = ZovExecuteAndWait(keepAlive, command);
  if (result == XP_S_OK) {
    if (size) *size = command->GetSize();
    if (sizeOnDisk) *sizeOnDisk = command->GetSizeOnDisk();
  }
  return result;
}

XpResult ZovCommandGetFileSizeOnDisk::Execute(IZovCommandCallback&) {
  if (!element_) return ZOV_E_NO_COMMAND;
  // The plain size comes from the caller; the element supplies the type, the path and the related
  // objects.
  sizeOnDisk_ = RoundUp(size_);
  const std::uint32_t type = element_->GetObjectType();
  const XpString path =
      element_->HasFileSystemInfo() ? element_->GetFileSystemInfo()->GetPath().GetString() : XpString();
  std::int64_t extra = 0;
  XpResult result = XP_S_OK;
  if (type == 0x10000100u) {
    result = ThumbnailCompanionSize(path, extra);
    // On failure the extra size is still 0, so adding it before the result is looked at changes
    // nothing.
    sizeOnDisk_ += extra;
  } else if (type == 0x10000200u) {
    const auto* photo =
        element_->HasMetadataInfo() ? dynamic_cast<const ZofMetadataInfoPhoto*>(element_->GetMetadataInfo()) : nullptr;
    // A photo has a companion counted only when its metadata carries a movie profile version.
    if (photo && photo->movieProfileVersion.HasValue()) {
      result = ThumbnailCompanionSize(path, extra);
      sizeOnDisk_ += extra;
    }
  } else if (type == 0x10000400u) {
    auto* content = dynamic_cast<IZofDBContent*>(element_.Get());
    // If the element is not a content object, the license and caption are passed over and the
    // thumbnail is still counted.
    if (content && content->HasLicense()) {
      result = RelatedObjectSize(content->GetLicenseHandle(), extra);
      // A license or thumbnail that cannot be measured ends the command here; a caption's failure
      // is returned at the end.
      if (result != XP_S_OK) return result;
      sizeOnDisk_ += extra;
    }
    result = ThumbnailCompanionSize(path, extra);
    if (result != XP_S_OK) return result;
    sizeOnDisk_ += extra;
    if (content && content->HasClosedCaption()) {
      result = RelatedObjectSize(content->GetClosedCaptionHandle(), extra);
      sizeOnDisk_ += extra;
    }
  }
  return result;
}

XpResult ZovCommandGetFileSizeOnDisk::Run(std::int64_t* sizeOnDisk, IZofKeepAliveCallback* keepAlive,
                                          const XpSharedPtr<IZofDBElement>& element, std::int64_t size) {
  if (!element) return ZOV_E_NO_COMMAND;
  if (sizeOnDisk) *sizeOnDisk = 0;
  XpSharedPtr<ZovCommandGetFileSizeOnDisk> command(new ZovCommandGetFileSizeOnDisk(element, size));
  const XpResult result = ZovExecuteAndWait(keepAlive, command);
  if (result == XP_S_OK && sizeOnDisk) *sizeOnDisk = command->GetSizeOnDisk();
  return result;
}

// Without an application the home is empty, so web URLs still get a client and file URLs get none.
std::unique_ptr<XpWebClient> ZovOpenWebClientForUrl(const XpString& url) {
  IZovApplication* application = ZovGetApplication();
  const XpString home = application ? application->GetConfiguration().GetApplicationHomePath().GetString() : XpString();
  return ZovOpenWebClientForUrl(url, home);
}

// Gives web URLs an HTTP client and maps file URLs into the application home. Null means that the
// URL is refused, be it for its scheme, its escapes or the place it leads to.
std::unique_ptr<XpWebClient> ZovOpenWebClientForUrl(const XpString& url, const XpString& applicationHome) {
  switch (XpGetUrlScheme(url)) {
    case XP_URL_SCHEME_HTTP:
    case XP_URL_SCHEME_HTTPS: return std::make_unique<XpWebClientHttp>(url, XP_WEB_USER_AGENT);
    case XP_URL_SCHEME_FILE: break;
    default: return nullptr;
  }
  // Without a home every local URL would land at the root of the file system.
  if (applicationHome.IsEmpty() || url.Find(u"/../") >= 0) return nullptr;
  XpString base = applicationHome;
  // The text taken from the URL is joined with "/", so the home is brought to the same separator.
  base.Replace(u'\\', u'/');
  XpString rest = url;
  if (StartsWithNoCase(rest, u"file:///")) {
    rest = rest.Mid(8);
  } else if (StartsWithNoCase(rest, u"file://")) {
    rest = rest.Mid(7);
  }
  // Escaped characters name what they stand for, so the checks below see ".." however it was
  // written; a bad escape or an escaped NUL names nothing.
  std::string decoded;
  // The added slashes let one search find ".." at the start, in the middle and at the end: ".."
  // becomes "/../". A name such as "..b" does not match.
  if (!PercentDecoded(XpPathToNative(rest), decoded) || ("/" + decoded + "/").find("/../") != std::string::npos)
    return nullptr;
  rest = XpPathFromNative(decoded);
  XpString joined = base;
  if (joined.IsEmpty() || joined[joined.GetLength() - 1] != u'/') joined += u"/";
  // One leading slash is dropped, as the base already ends with one.
  joined += rest.GetLength() > 0 && rest[0] == u'/' ? rest.Mid(1) : rest;
  auto client = std::make_unique<XpWebClientFile>(XpString(u"file://") + joined);
  // What the client will open must stay inside the home, links and ".." resolved.
  const std::string opened = XpWebClientFile::PathFromUrl(client->GetUrl());
  // The home is resolved like the target; if it is itself reached through a link, the two would
  // otherwise not compare as related.
  const std::string home = Resolved(XpPathToNative(applicationHome));
  const std::string target = Resolved(opened);
  if (opened.empty() || home.empty() || target.empty()) return nullptr;
  const int relation = XpComparePaths(XpPathFromNative(target), XpPathFromNative(home));
  // The home folder itself is refused too, as the comparison then gives the same path and not one
  // inside.
  if (relation != XP_PATH_INSIDE) return nullptr;
  return client;
}
