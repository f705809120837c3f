/*
 * Turns media files into registration contexts with the help of a metadata library loaded at run
 * time. ZovMetadataRetriever picks the kinds to ask for from the extension and the request flags,
 * ZofMetaGenWrapper lets one call at a time into the library, and ZofMetaGenInternal binds the
 * entry points and copies the library's record into a music, photo or video context.
 * CreateFileSystemContext fills a context from the file system instead of such a record. Save data
 * informers hold the wrapper and take its lock, so the library stays loaded while one of them
 * lives.
 */
#include "ZovMetadataRetriever.h"

#include <cstring>
#include <limits>
#include <string>

#include "ISaveDataInformer.h"
#include "MetadataResult.h"
#include "XpTextConv.h"
#include "XpThread.h"
#include "ZofFileClassification.h"
#include "ZofFolderListing.h"

namespace {

// Options for the library's GetSortKey: FillTitleKeys puts the key made with 0 into the second
// buffer of the title and the one made with 1 into the first.
constexpr std::uint8_t kSearchKeyOption = 0;
constexpr std::uint8_t kSortKeyOption = 1;

// The text of a record block: bytes up to the first 0 within its size.
bool ReadText(const MetadataText& text, XpString& value) {
  // On false the value is left as it was. A block whose first byte is 0 still counts as read and
  // gives an empty string, so callers that need real text must test for that too.
  if (!text.present || !text.data || text.size <= 0) return false;
  const char* bytes = reinterpret_cast<const char*>(text.data);
  // The block need not end in a 0, so the search for one stops at its size.
  value = XpStringFromUtf8StdString(std::string(bytes, strnlen(bytes, static_cast<size_t>(text.size))));
  return true;
}

// The date-format block carries no present flag: its pointer says whether it is there.
XpString DateFormat(const MetadataResult& record) {
  const MetadataText& format = record.date_format;
  if (!format.data || format.size <= 0) return XpString();
  const char* bytes = reinterpret_cast<const char*>(format.data);
  return XpStringFromUtf8StdString(std::string(bytes, strnlen(bytes, static_cast<size_t>(format.size))));
}

bool ParseDate(const MetadataResult& record, const MetadataText& text, XpDateTime& value) {
  XpString date;
  if (!ReadText(text, date)) return false;
  XpDateTime parsed;
  // Parsed into a local first, so a date that fails leaves the caller's value unchanged and the
  // caller can put a fallback there.
  if (!parsed.Parse(date, DateFormat(record)) || !parsed.IsValid()) return false;
  value = parsed;
  return true;
}

// An absent field leaves the target alone, which keeps "not known" apart from a value of 0.
void CopyInt(const MetadataInt32& field, Nullable<std::int32_t>& value) {
  if (field.present) value = field.value;
}

void CopyInt(const MetadataInt64& field, Nullable<std::int64_t>& value) {
  if (field.present) value = field.value;
}

// Bitrates come in kilobits per second; a crafted file must not overflow the bit count.
std::int32_t KilobitsToBits(std::int32_t kilobits) {
  // Multiplied in 64 bits, where no 32-bit input can overflow: 2147483 gives 2147483000, while
  // 2147484 would give 2147484000, above the 32-bit maximum of 2147483647, and is held at that
  // maximum.
  const std::int64_t bits = static_cast<std::int64_t>(kilobits) * 1000;
  if (bits > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (bits < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(bits);
}

void FillIconRange(const MetadataIconRecord& icon, ZofRegistrationThumbnail& thumbnail) {
  if (icon.offset.present) thumbnail.offset = icon.offset.value;
  if (icon.size.present) thumbnail.length = icon.size.value;
  // Width and height are taken only as a pair, so a record with just one of them never leaves a
  // half-known picture size.
  if (icon.width.present && icon.height.present) {
    thumbnail.width = icon.width.value;
    thumbnail.height = icon.height.value;
  }
}

// The icon's own picture file when the record names one (by its bytes), else the file itself.
XpString IconFile(const MetadataIconRecord& icon, const XpPath& path) {
  const MetadataText& text = icon.path;
  if (!text.present || !text.data || text.size <= 0) return path.GetString();
  const char* bytes = reinterpret_cast<const char*>(text.data);
  return XpPathFromNative(std::string_view(bytes, strnlen(bytes, static_cast<size_t>(text.size))));
}

bool IsMp4(const XpPath& path) { return path.GetExtension().CompareNoCase(u".mp4") == 0; }

}  // namespace

ZofMetaGenInternal::ZofMetaGenInternal(const XpString& libraryPath) : libraryPath_(libraryPath) {}

ZofMetaGenInternal::~ZofMetaGenInternal() {
  // Each informer holds the wrapper that owns this object, so the library is not unloaded while an
  // informer still needs its code.
  if (module_) XpFreeLibrary(module_);
}

void ZofMetaGenInternal::Load() {
  if (loaded_) return;
  // Set before the attempt, so a library that fails to load is not looked for again on every call.
  loaded_ = true;
  module_ = XpLoadLibraryBesideModule(libraryPath_);
  if (!module_) return;
  initialize_ = reinterpret_cast<InitializeFn>(XpGetProcAddress(module_, "Initialize"));
  uninitialize_ = reinterpret_cast<UninitializeFn>(XpGetProcAddress(module_, "Uninitialize"));
  getMetadata_ = reinterpret_cast<GetMetadataFn>(XpGetProcAddress(module_, "GetMetadata"));
  releaseMetadata_ = reinterpret_cast<ReleaseMetadataFn>(XpGetProcAddress(module_, "ReleaseMetadata"));
  getSortKey_ = reinterpret_cast<GetSortKeyFn>(XpGetProcAddress(module_, "GetSortKey"));
  releaseSortKey_ = reinterpret_cast<ReleaseSortKeyFn>(XpGetProcAddress(module_, "ReleaseSortKey"));
  getSaveDataInformer_ = reinterpret_cast<GetSaveDataInformerFn>(XpGetProcAddress(module_, "GetSaveDataInformer"));
  cancel_ = reinterpret_cast<CancelFn>(XpGetProcAddress(module_, "Cancel"));
}

// Loads the library on first use. One missing entry point makes the whole library count as absent,
// so code behind this check can call each pointer without testing it.
bool ZofMetaGenInternal::IsBound() {
  Load();
  return module_ && initialize_ && uninitialize_ && getMetadata_ && releaseMetadata_ && getSortKey_ &&
         releaseSortKey_ && getSaveDataInformer_ && cancel_;
}

void ZofMetaGenInternal::Initialize(int languageKey) {
  if (IsBound()) initialize_(languageKey);
}

void ZofMetaGenInternal::Uninitialize() {
  if (IsBound()) uninitialize_();
}

XpResult ZofMetaGenInternal::ProbeMetadata(const XpPath& path, int kind) {
  if (path.GetString().IsEmpty()) return XP_E_INVALIDARG;
  if (!IsBound()) return XP_E_FAIL;
  MetadataResult* record = nullptr;
  const int answer = getMetadata_(XpPathToNative(path.GetString()).c_str(), kind, &record);
  // Only the music kind looks at the status: when present it must be 1. For other kinds an answer
  // of 0 with a record is enough.
  const bool read =
      answer == 0 && record && (kind != kZofMetaGenMusic || !record->status.present || record->status.value == 1);
  // The verdict is worked out before this call, as the record belongs to the library and must not
  // be read after its release.
  releaseMetadata_(record);
  return read ? XP_S_OK : ZOF_E_METAGEN_READ_FAILED;
}

XpResult ZofMetaGenInternal::GetMetadataContext(const XpPath& path, int kind, ZofRegistrationContextPtr& context) {
  if (path.GetString().IsEmpty()) return XP_E_INVALIDARG;
  if (!IsBound()) return XP_E_FAIL;
  MetadataResult* record = nullptr;
  const int answer = getMetadata_(XpPathToNative(path.GetString()).c_str(), kind, &record);
  // Stays the result for an answer other than 0 or 2, for a missing record, for a record that
  // yields no context and for a standard exception during the copy.
  XpResult result = ZOF_E_METAGEN_READ_FAILED;
  if (answer == 2) {
    result = ZOF_E_METAGEN_UNSUPPORTED;
  } else if (answer == 0 && record) {
    // The record is the library's until released: copy it out completely first.
    try {
      // Built apart from the caller's context, which therefore changes only on success and never
      // holds a half-filled object.
      ZofRegistrationContextPtr built;
      BuildContext(path, *record, built);
      if (!built.IsNull()) {
        context = built;
        result = XP_S_OK;
      }
    } catch (const std::exception&) {
      result = ZOF_E_METAGEN_READ_FAILED;
    }
  }
  // Placed after the catch, so the record is also given back when copying it threw a standard
  // exception.
  releaseMetadata_(record);
  return result;
}

XpResult ZofMetaGenInternal::GetSortKey(const XpString& text, XpMemoryFile& key, std::uint8_t option) {
  if (text.IsEmpty()) return XP_E_INVALIDARG;
  if (!IsBound()) return XP_E_FAIL;
  const std::string bytes = text.ToUtf8();
  // The library takes the length as an int; a longer text is refused rather than passed on with a
  // wrapped length.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return XP_E_INVALIDARG;
  std::uint8_t* made = nullptr;
  int length = 0;
  getSortKey_(bytes.data(), static_cast<int>(bytes.size()), &made, &length, option);
  XpResult result = XP_E_FAIL;
  if (made && length > 0) {
    std::uint64_t written = 0;
    // A key file without a buffer takes the bytes in one exact assignment and is then positioned
    // behind them. One that has a buffer already, or whose assignment failed, gets them through
    // Write.
    if (key.GetBuffer() == nullptr && key.AssignExact(made, length)) {
      key.Seek(length, XP_SEEK_BEGIN);
      result = XP_S_OK;
    } else {
      result = key.Write(made, static_cast<std::uint64_t>(length), &written);
    }
  }
  // The key is the library's memory and goes back even when its length was 0 or the copy failed.
  if (made) releaseSortKey_(made);
  return result;
}

ISaveDataInformer* ZofMetaGenInternal::GetSaveDataInformer(const XpString& folder) {
  if (folder.IsEmpty() || !IsBound()) return nullptr;
  // This entry point takes UTF-16, unlike the metadata calls, which take the native path bytes.
  // The local string keeps the text alive during the call.
  const std::u16string text = folder.ToStd();
  return getSaveDataInformer_(text.c_str());
}

void ZofMetaGenInternal::BuildContext(const XpPath& path, const MetadataResult& record,
                                      ZofRegistrationContextPtr& context) {
  // Leaves the context null, which GetMetadataContext reports as a failed read. A record with no
  // music, photo or video part ends the same way.
  if (record.status.present && record.status.value == 0) return;
  if (record.music) {
    auto* music = new ZofMusicRegistrationContext();
    // The smart pointer owns the object before it is filled, so an exception on the way frees it;
    // the raw pointer is kept for its derived type.
    context = ZofRegistrationContextPtr(music);
    FillMusicContext(path, record, *music);
  } else if (record.photo) {
    auto* photo = new ZofPhotoRegistrationContext();
    context = ZofRegistrationContextPtr(photo);
    FillPhotoContext(path, record, *photo);
  } else if (record.video) {
    XpString profile;
    // The profile text alone decides between photo and video here: absent or empty means a video.
    if (ReadText(record.video->tarq_movie_profile, profile) && !profile.IsEmpty()) {
      // A photo that carries a movie is registered as a photo.
      auto* photo = new ZofPhotoRegistrationContext();
      context = ZofRegistrationContextPtr(photo);
      FillPhotoContext(path, record, *photo);
    } else {
      auto* video = new ZofVideoRegistrationContext();
      context = ZofRegistrationContextPtr(video);
      FillVideoContext(path, record, *video);
    }
  }
}

// Makes both title keys independently, so if one fails the other is still stored. It calls this
// object's GetSortKey directly because the wrapper's lock is already held while a context is
// built.
void ZofMetaGenInternal::FillTitleKeys(ZofMetadataInfo& info) {
  if (!info.title.HasValue()) return;
  XpMemoryFile sortKey;
  if (GetSortKey(info.title.Value(), sortKey, kSortKeyOption) == XP_S_OK) info.CopyToFirstBuffer(sortKey);
  XpMemoryFile searchKey;
  if (GetSortKey(info.title.Value(), searchKey, kSearchKeyOption) == XP_S_OK) info.CopyToSecondBuffer(searchKey);
}

void ZofMetaGenInternal::FillCommon(const XpPath& path, const MetadataResult& record,
                                    ZofAbstractRegistrationContext& context, ZofMetadataInfoContent& info,
                                    XpDateTime& fileCreated) {
  context.path = path.GetString();
  // Marks a context filled from a library record; CreateFileSystemContext writes 0 here.
  info.statusType = 1;
  info.fileFormat = static_cast<std::int32_t>(ZofGetFileFormatCode(path));
  XpString title;
  // The base name stands in only when the record has no title block. A title block that starts
  // with a 0 byte gives an empty title, for which GetSortKey refuses to make keys.
  info.title = ReadText(record.title, title) ? title : XpPathGetBaseName(path.GetString());
  FillTitleKeys(info);
  XpDateTime lastWrite;
  // The creation time goes back to the caller, since each kind uses it differently. The size is
  // not asked for, as it comes from the record.
  ZofGetFileInfo(path, &fileCreated, &lastWrite, nullptr);
  context.dateLastModified = lastWrite;
  if (record.size.present) context.size = static_cast<std::uint64_t>(record.size.value);
}

// Fills a text with its two keys: the sort key is copied from the record, while the search key is
// made by the library from the text. Without the text neither key is stored, even if the record
// carries a sort key.
void ZofMetaGenInternal::FillKeyedText(const MetadataText& text, const MetadataText& sortKey, Nullable<XpString>& value,
                                       XpMemoryFile& forSort, XpMemoryFile& forSearch) {
  XpString read;
  if (!ReadText(text, read)) return;
  value = read;
  if (sortKey.present && sortKey.data && sortKey.size > 0)
    ZofMetadataInfo::CopyKey(sortKey.data, sortKey.size, forSort);
  XpMemoryFile searchKey;
  if (GetSortKey(read, searchKey, kSearchKeyOption) == XP_S_OK) ZofMetadataInfo::CopyKey(searchKey, forSearch);
}

void ZofMetaGenInternal::FillMusicContext(const XpPath& path, const MetadataResult& record,
                                          ZofMusicRegistrationContext& context) {
  ZofMetadataInfoMusic& info = context.record;
  XpDateTime fileCreated;
  FillCommon(path, record, context, info, fileCreated);
  // The record's own date wins; the file's creation time is used when that date is missing,
  // unparsable or invalid.
  if (!ParseDate(record, record.created_time, context.dateCreated)) context.dateCreated = fileCreated;
  const MetadataMusicRecord& music = *record.music;
  FillKeyedText(music.album_name, music.album_name_key1, info.album, info.albumForSort, info.albumForSearch);
  FillKeyedText(music.artist, music.artist_key1, info.artist, info.artistForSort, info.artistForSearch);
  FillKeyedText(music.album_artist, music.album_artist_key1, info.albumArtist, info.albumArtistForSort,
                info.albumArtistForSearch);
  FillKeyedText(music.genre, music.genre_key1, info.genre, info.genreForSort, info.genreForSearch);
  CopyInt(music.track_num, info.trackNumber);
  CopyInt(music.codec_type, info.audioCodec);
  // Copied as the record gives it; only the bitrates of video records go through KilobitsToBits.
  CopyInt(music.bitrate, info.audioBitrate);
  CopyInt(music.duration, info.duration);
  if (const MetadataIconRecord* icon = record.icon) {
    ZofRegistrationThumbnail& thumbnail = context.thumbnail;
    thumbnail.filePath = path.GetString();  // the picture is embedded in the file
    FillIconRange(*icon, thumbnail);
    if (icon->codec_type.present) thumbnail.codecType = icon->codec_type.value;
    if (icon->orientation_type.present) thumbnail.orientation = icon->orientation_type.value;
  }
}

// Serves real photos and also movies with a profile text, which BuildContext sends here with
// record.photo null and record.video set.
void ZofMetaGenInternal::FillPhotoContext(const XpPath& path, const MetadataResult& record,
                                          ZofPhotoRegistrationContext& context) {
  ZofMetadataInfoPhoto& info = context.record;
  XpDateTime fileCreated;
  FillCommon(path, record, context, info, fileCreated);
  // A photo keeps the file's creation time here; the date from its record goes to dateTimeOriginal
  // below.
  context.dateCreated = fileCreated;
  if (const MetadataPhotoRecord* photo = record.photo) {
    CopyInt(photo->codec_type, info.photoCodec);
    CopyInt(photo->orientation_type, info.orientation);
    CopyInt(photo->width, info.width);
    CopyInt(photo->height, info.height);
    // Unlike the fields above, an absent offset or size becomes 0 instead of staying unset.
    info.repImageOffset = photo->rep_image_offset.present ? photo->rep_image_offset.value : 0;
    info.repImageSize = photo->rep_image_size.present ? photo->rep_image_size.value : 0;
  } else if (const MetadataVideoRecord* video = record.video) {
    CopyInt(video->video_codec_type, info.photoCodec);
    CopyInt(video->orientation_type, info.orientation);
    CopyInt(video->width, info.width);
    CopyInt(video->height, info.height);
    CopyInt(video->duration, info.duration);
    XpString profile;
    if (ReadText(video->tarq_movie_profile, profile) && profile.GetLength() > 0) info.movieProfileVersion = profile;
    // Decides further down which codec type the thumbnail gets.
    info.fromMovie = true;
  }
  XpString created;
  if (ReadText(record.created_time, created)) {
    // A date text that cannot be parsed is replaced by the file's creation time, while a record
    // without any date text leaves dateTimeOriginal unset.
    if (!ParseDate(record, record.created_time, info.dateTimeOriginal)) info.dateTimeOriginal = fileCreated;
  }
  if (const MetadataIconRecord* icon = record.icon) {
    ZofRegistrationThumbnail& thumbnail = context.thumbnail;
    thumbnail.filePath = IconFile(*icon, path);
    FillIconRange(*icon, thumbnail);
    // The icon's own codec type is not used: a movie's picture is a PNG, a photo's a JPEG.
    if (thumbnail.length > 0) thumbnail.codecType = info.fromMovie ? kZofCodecPng : kZofCodecJpeg;
    // The icon's orientation comes first, then that of the photo record. A movie has no photo
    // record, so without an icon value its thumbnail orientation is not touched.
    if (icon->orientation_type.present) {
      thumbnail.orientation = icon->orientation_type.value;
    } else if (record.photo && record.photo->orientation_type.present) {
      thumbnail.orientation = record.photo->orientation_type.value;
    }
  }
}

void ZofMetaGenInternal::FillVideoContext(const XpPath& path, const MetadataResult& record,
                                          ZofVideoRegistrationContext& context) {
  ZofMetadataInfoVideo& info = context.record;
  XpDateTime fileCreated;
  FillCommon(path, record, context, info, fileCreated);
  if (!ParseDate(record, record.created_time, context.dateCreated)) context.dateCreated = fileCreated;
  // The result is ignored on purpose of the fallback-free field: without a usable date
  // dateReleased simply stays as it was.
  ParseDate(record, record.released_date, info.dateReleased);
  // BuildContext calls this only for a record whose video part is set, so the pointer can be
  // followed without a test.
  const MetadataVideoRecord& video = *record.video;
  CopyInt(video.video_codec_type, info.videoCodec);
  CopyInt(video.audio_codec_type, info.audioCodec);
  CopyInt(video.parental_level, info.parentalLevel);
  CopyInt(video.width, info.width);
  CopyInt(video.height, info.height);
  CopyInt(video.duration, info.duration);
  if (video.video_bitrate.present) info.videoBitrate = KilobitsToBits(video.video_bitrate.value);
  if (video.audio_bitrate.present) info.audioBitrate = KilobitsToBits(video.audio_bitrate.value);
  XpString text;
  if (ReadText(video.description, text)) info.explanation = text;
  if (ReadText(video.copyright, text)) info.copyright = text;
  if (const MetadataIconRecord* icon = record.icon) {
    ZofRegistrationThumbnail& thumbnail = context.thumbnail;
    thumbnail.filePath = IconFile(*icon, path);
    FillIconRange(*icon, thumbnail);
    if (icon->codec_type.present) thumbnail.codecType = icon->codec_type.value;
    if (icon->orientation_type.present) thumbnail.orientation = icon->orientation_type.value;
  }
}

ZofMetaGenWrapper::ZofMetaGenWrapper(const XpString& libraryPath)
    : binder_(std::make_unique<ZofMetaGenInternal>(libraryPath)) {}

void ZofMetaGenWrapper::Initialize(int languageKey) {
  XpSingleLock guard(lock_);
  binder_->Initialize(languageKey);
}

void ZofMetaGenWrapper::Uninitialize() {
  XpSingleLock guard(lock_);
  binder_->Uninitialize();
}

XpResult ZofMetaGenWrapper::GetMetadataContext(const XpPath& path, int kind, ZofRegistrationContextPtr& context) {
  XpSingleLock guard(lock_);
  return binder_->GetMetadataContext(path, kind, context);
}

// Finds out by trial reads what an MP4 holds, under one lock for up to three of them. Video goes
// before music, so a file that both would accept counts as video. The result is 0 when no read
// succeeds.
std::uint32_t ZofMetaGenWrapper::DetectMp4Kind(const XpPath& path) {
  XpSingleLock guard(lock_);
  if (!IsMp4(path)) return ZofContentKindOtherFile;
  if (binder_->ProbeMetadata(path, kZofMetaGenVideoAsPicture) == XP_S_OK ||
      binder_->ProbeMetadata(path, kZofMetaGenVideo) == XP_S_OK) {
    return ZofContentKindVideoFile;
  }
  if (binder_->ProbeMetadata(path, kZofMetaGenMusic) == XP_S_OK) return ZofContentKindMusicFile;
  return 0;
}

XpResult ZofMetaGenWrapper::GetSortKey(const XpString& text, XpMemoryFile& key, std::uint8_t option) {
  XpSingleLock guard(lock_);
  return binder_->GetSortKey(text, key, option);
}

XpSharedPtr<ZofLibrarySaveDataInformer> ZofMetaGenWrapper::GetLibrarySaveDataInformer(
    const XpSharedPtr<ZofMetaGenWrapper>& wrapper, const XpString& folder) {
  if (wrapper.IsNull()) return XpSharedPtr<ZofLibrarySaveDataInformer>();
  // The lock covers just the library call. The new object keeps the wrapper it was made from,
  // because its later calls and its destructor need both the lock and the loaded library.
  ISaveDataInformer* informer = nullptr;
  {
    XpSingleLock guard(wrapper->lock_);
    informer = wrapper->binder_->GetSaveDataInformer(folder);
  }
  if (!informer) return XpSharedPtr<ZofLibrarySaveDataInformer>();
  return XpMakeShared<ZofLibrarySaveDataInformer>(wrapper, informer);
}

ZofLibrarySaveDataInformer::ZofLibrarySaveDataInformer(const XpSharedPtr<ZofMetaGenWrapper>& wrapper,
                                                       ISaveDataInformer* informer)
    : wrapper_(wrapper), informer_(informer) {}

ZofLibrarySaveDataInformer::~ZofLibrarySaveDataInformer() {
  XpSingleLock guard(wrapper_->lock_);
  // Deleting runs library code, hence the lock. The guard is released at the end of this body,
  // before the wrapper_ member is destroyed, so the lock still exists at that moment.
  delete informer_;
}

bool ZofLibrarySaveDataInformer::IsSaveData() {
  XpSingleLock guard(wrapper_->lock_);
  return informer_->IsSaveData();
}

namespace {

// A library text without its terminating 0 unit.
int TrimmedText(int result, std::vector<char16_t>& text) {
  // Only a result of 0 has its text trimmed. Every 0 at the end goes, zeros in the middle stay:
  // the four units A, B, 0, 0 become two.
  if (result == 0) {
    while (!text.empty() && text.back() == u'\0') text.pop_back();
  }
  return result;
}

}  // namespace

int ZofLibrarySaveDataInformer::GetTitle(std::vector<char16_t>& text) {
  XpSingleLock guard(wrapper_->lock_);
  // The library fills the vector before TrimmedText starts, which then sees the filled text
  // through its reference. The other text getters work the same way.
  return TrimmedText(informer_->GetTitle(text), text);
}

int ZofLibrarySaveDataInformer::GetSavedataTitle(std::vector<char16_t>& text) {
  XpSingleLock guard(wrapper_->lock_);
  return TrimmedText(informer_->GetSavedataTitle(text), text);
}

int ZofLibrarySaveDataInformer::GetParentalLevel(std::uint32_t* level) {
  XpSingleLock guard(wrapper_->lock_);
  return informer_->GetParentalLevel(level);
}

int ZofLibrarySaveDataInformer::GetSavedataDetail(std::vector<char16_t>& text) {
  XpSingleLock guard(wrapper_->lock_);
  return TrimmedText(informer_->GetSavedataDetail(text), text);
}

int ZofLibrarySaveDataInformer::GetSavedataDirectory(std::vector<char16_t>& text) {
  XpSingleLock guard(wrapper_->lock_);
  return TrimmedText(informer_->GetSavedataDirectory(text), text);
}

ZovMetadataRetriever::ZovMetadataRetriever(std::int32_t languageIndex, const XpString& libraryPath)
    : wrapper_(XpMakeShared<ZofMetaGenWrapper>(libraryPath)) {
  // Loads the library on the spot. If it cannot be bound, construction still succeeds and later
  // metadata reads of a non-empty path return XP_E_FAIL.
  wrapper_->Initialize(GetLanguageKey(languageIndex));
}

ZovMetadataRetriever::~ZovMetadataRetriever() { wrapper_->Uninitialize(); }

int ZovMetadataRetriever::GetLanguageKey(std::int32_t languageIndex) {
  // Keys 0 to 18 pass unchanged and everything else becomes 1: 18 stays 18, while 19 and -1 both
  // give 1.
  return languageIndex < 0 || languageIndex > 18 ? 1 : languageIndex;
}

std::uint32_t ZovMetadataRetriever::DetectMp4Kind(const XpPath& path) { return wrapper_->DetectMp4Kind(path); }

XpResult ZovMetadataRetriever::GetSortKey(const XpString& text, XpMemoryFile& key) {
  // Despite the method's name this is the option used for search keys; GetSortKeyFlagged asks for
  // the one used for sorting.
  return wrapper_->GetSortKey(text, key, kSearchKeyOption);
}

XpResult ZovMetadataRetriever::GetSortKeyFlagged(const XpString& text, XpMemoryFile& key) {
  return wrapper_->GetSortKey(text, key, kSortKeyOption);
}

// Tries the requested kinds in the order photo, video, music and returns the first that can be
// read. When only a kind nobody asked for fits, the file may still be registered without metadata.
XpResult ZovMetadataRetriever::ReadMp4(const XpPath& path, std::uint32_t flags, ZofRegistrationContextPtr& context) {
  const bool photo = flags & kZofRequestPhoto;
  const bool video = flags & kZofRequestVideo;
  const bool music = flags & kZofRequestMusic;
  // Receives the trial reads, so the caller's context is set only once an outcome is settled.
  ZofRegistrationContextPtr read;
  if (photo) {
    if (wrapper_->GetMetadataContext(path, kZofMetaGenVideoAsPicture, read) == XP_S_OK) {
      context = read;
      return XP_S_OK;
    }
    // With photos alone requested, a failed read does not fail the file: it is registered without
    // metadata, and no other kind is tried.
    if (!video && !music) return ZofCreateRegistrationWithoutMetadataContext(path, context);
  }
  if (video) {
    if (wrapper_->GetMetadataContext(path, kZofMetaGenVideo, read) == XP_S_OK) {
      context = read;
      return XP_S_OK;
    }
    // For example, with photo and video requested and a file that reads only as music, both
    // earlier reads fail and this one leads to a plain registration.
    if (!music) {
      // Music asked for by nobody: registered as a plain file.
      if (wrapper_->GetMetadataContext(path, kZofMetaGenMusic, read) == XP_S_OK) {
        return ZofCreateRegistrationWithoutMetadataContext(path, context);
      }
      return XP_E_FAIL;
    }
  }
  if (music) {
    if (wrapper_->GetMetadataContext(path, kZofMetaGenMusic, read) == XP_S_OK) {
      context = read;
      return XP_S_OK;
    }
    // A file that is not music but reads as video is registered without metadata.
    if (wrapper_->GetMetadataContext(path, kZofMetaGenVideo, read) == XP_S_OK) {
      return ZofCreateRegistrationWithoutMetadataContext(path, context);
    }
  }
  // Reached when music was requested and neither music nor video could be read, or when none of
  // the three flags is set.
  return XP_E_FAIL;
}

XpResult ZovMetadataRetriever::CreateRegistrationContext(const XpPath& path, std::uint32_t requestFlags,
                                                         ZofRegistrationContextPtr& context) {
  if (path.GetString().IsEmpty() || path.GetKind() == XP_PATH_KIND_DIRECTORY) return XP_E_INVALIDARG;
  // The extension does not tell whether an MP4 holds a picture, a video or music, so these files
  // are settled by trial reads.
  if (IsMp4(path)) return ReadMp4(path, requestFlags, context);
  int kind = 0;
  switch (ZofClassifyFileByExtension(requestFlags, path)) {
    case ZofContentKindMusicFile:
      if (requestFlags & kZofRequestMusic) kind = kZofMetaGenMusic;
      break;
    case ZofContentKindPhotoFile:
      if (requestFlags & kZofRequestPhoto) kind = kZofMetaGenPhoto;
      break;
    case ZofContentKindVideoFile:
      if (requestFlags & kZofRequestVideo) kind = kZofMetaGenVideo;
      break;
    default: break;
  }
  // A kind of 0 stands for none chosen: the extension is of no known kind, or its request flag is
  // missing.
  if (kind == 0) return ZOF_E_METAGEN_KIND_NOT_REQUESTED;
  return wrapper_->GetMetadataContext(path, kind, context);
}

XpResult ZovMetadataRetriever::CreateRegistrationContextWithFolderName(const XpPath& path, std::uint32_t requestFlags,
                                                                       ZofRegistrationContextPtr& context) {
  ZofRegistrationContextPtr read;
  const XpResult result = CreateRegistrationContext(path, requestFlags, read);
  if (result != XP_S_OK) return result;
  // Only video contexts have the account set, to the name of the folder that holds the file:
  // /videos/trip/a.mp4 gives trip. Music, photo and other contexts fail the cast and pass
  // unchanged.
  if (auto* video = dynamic_cast<ZofVideoRegistrationContext*>(read.Get())) {
    video->record.account = path.GetParent().GetFileName();
  }
  context = read;
  return XP_S_OK;
}

XpResult ZovMetadataRetriever::CreateFileSystemContext(const XpPath& path, std::uint32_t requestFlags,
                                                       ZofRegistrationContextPtr& context, bool blankKey) {
  if (path.GetString().IsEmpty() || path.GetKind() == XP_PATH_KIND_DIRECTORY) return XP_E_INVALIDARG;
  const std::uint32_t type = ZofClassifyFileByExtension(requestFlags, path);
  std::uint32_t needed = 0;
  switch (type) {
    case ZofContentKindMusicFile: needed = kZofRequestMusic; break;
    case ZofContentKindPhotoFile: needed = kZofRequestPhoto; break;
    case ZofContentKindVideoFile: needed = kZofRequestVideo; break;
    default: return ZOF_E_METAGEN_NOT_CONTENT;
  }
  // The kind is known but was not requested; that has a different result from a file that is no
  // content at all.
  if (!(requestFlags & needed)) return ZOF_E_METAGEN_READ_FAILED;
  // An MP4 classed as a photo gets the registration without metadata, so the photo branch below
  // sees only other formats.
  if (type == ZofContentKindPhotoFile && IsMp4(path)) return ZofCreateRegistrationWithoutMetadataContext(path, context);
  XpDateTime created;
  XpDateTime modified;
  std::uint64_t size = 0;
  if (ZofGetFileInfo(path, &created, &modified, &size) != XP_S_OK) {
    // Unreadable file facts do not fail the registration. The values are reset in case the call
    // filled in some of them, and the context is made with blank dates and size 0.
    created = XpDateTime();
    modified = XpDateTime();
    size = 0;
  }
  const auto codec = static_cast<std::int32_t>(ZofGetCodecCode(path));
  const auto fileSize = static_cast<std::int64_t>(size);
  if (type == ZofContentKindMusicFile) {
    auto* music = new ZofMusicRegistrationContext();
    ZofRegistrationContextPtr made(music);
    // Tells this context apart from one filled from a library record, where FillCommon writes 1.
    music->record.statusType = 0;
    music->record.audioCodec = codec;
    ZovFillContextFromFileSystem(created, *this, path, modified, fileSize, blankKey, *music, music->record);
    // Handed over only after the filling, so an exception before this leaves the caller's context
    // as it was.
    context = made;
  } else if (type == ZofContentKindPhotoFile) {
    auto* photo = new ZofPhotoRegistrationContext();
    ZofRegistrationContextPtr made(photo);
    photo->record.statusType = 0;
    photo->record.photoCodec = codec;
    // Only photos also carry the creation time in their record, and an invalid one leaves the
    // field unset.
    if (created.IsValid()) photo->record.dateTimeOriginal = created;
    ZovFillContextFromFileSystem(created, *this, path, modified, fileSize, blankKey, *photo, photo->record);
    context = made;
  } else {
    auto* video = new ZofVideoRegistrationContext();
    ZofRegistrationContextPtr made(video);
    video->record.statusType = 0;
    video->record.videoCodec = codec;
    ZovFillContextFromFileSystem(created, *this, path, modified, fileSize, blankKey, *video, video->record);
    context = made;
  }
  return XP_S_OK;
}

ZovMetadataRetrieverHolder::ZovMetadataRetrieverHolder(std::function<std::int32_t()> languageIndex,
                                                       const XpString& libraryPath)
    : languageIndex_(std::move(languageIndex)), libraryPath_(libraryPath) {}

ZovMetadataRetriever& ZovMetadataRetrieverHolder::Get() {
  // The retriever, and with it the library, is made on the first call; other threads calling
  // meanwhile wait for it. The language is read at that moment only, so a later change has no
  // effect. If making it throws, the next call tries again.
  std::call_once(once_, [this] {
    retriever_ = std::make_unique<ZovMetadataRetriever>(languageIndex_ ? languageIndex_() : 1, libraryPath_);
  });
  return *retriever_;
}
