/*
 * Turns playlist files into database records, starting from text whose encoding is not known. The
 * first block decides the encoding, ZovTextFile then cuts the text into lines block by block, and
 * ReadLines trims them, drops comments and resolves the rest to paths. Registration stores the
 * playlist object first, under a parent folder that must already be registered, and then maps the
 * paths to song handles and sets them on the playlist in one call. The transaction countdown is
 * passed through the whole walk, so a commit can fall in the middle of a playlist.
 */
#include "ZovPlaylistFile.h"

#include <algorithm>
#include <cstring>

#include "IZofDBAccessor.h"
#include "IZovApplication.h"
#include "XpTextConv.h"
#include "ZofFileClassification.h"
#include "ZofFolderListing.h"
#include "ZovCommandRegistFolder.h"
#include "ZovConfiguration.h"
#include "ZovDBStatementRoutines.h"
#include "ZovMetadataRetriever.h"
#include "ZovTransferFolders.h"

namespace {

// Is bytes[at..] one well-formed UTF-8 sequence? Its length in *length; a sequence cut by the end
// of a block that goes on counts as well-formed.
bool WellFormedUtf8At(const std::uint8_t* bytes, std::size_t size, std::size_t at, bool cutAllowed,
                      std::size_t* length) {
  const std::uint8_t lead = bytes[at];
  if (lead <= 0x7F) {
    *length = 1;
    return true;
  }
  // These bounds apply to the first byte after the lead; later ones take the full 0x80 to 0xBF.
  // The narrowed cases keep out overlong forms (E0 and F0), surrogates (ED) and values above
  // U+10FFFF (F4). For example E0 80 80 fails, because after E0 the next byte must be at least A0.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  std::size_t count = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1;
  } else if (lead == 0xE0) {
    count = 2, low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    count = 2;
  } else if (lead == 0xED) {
    count = 2, high = 0x9F;
  } else if (lead == 0xF0) {
    count = 3, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    count = 3;
  } else if (lead == 0xF4) {
    count = 3, high = 0x8F;
  } else {
    // 0x80 to 0xC1 and 0xF5 to 0xFF cannot begin a sequence.
    return false;
  }
  for (std::size_t i = 1; i <= count; ++i) {
    // The bytes present have already passed the range check here. The length covers what is left,
    // so the caller's loop ends exactly at the size.
    if (at + i >= size) {
      *length = size - at;
      return cutAllowed;
    }
    const std::uint8_t next = bytes[at + i];
    const std::uint8_t from = i == 1 ? low : 0x80;
    const std::uint8_t to = i == 1 ? high : 0xBF;
    if (next < from || next > to) return false;
  }
  *length = count + 1;
  return true;
}

// The size is compared first, so a text shorter than the mark is not read past its end.
bool StartsWith(const std::uint8_t* bytes, std::size_t size, std::initializer_list<std::uint8_t> mark) {
  return size >= mark.size() && std::equal(mark.begin(), mark.end(), bytes);
}

IZofDBAccessor* Accessor() {
  IZovBrowserCore* core = ZovGetBrowserCore();
  return core ? core->GetDBAccessor() : nullptr;
}

ZovMetadataRetriever* Retriever() {
  IZovBrowserCore* core = ZovGetBrowserCore();
  return core ? core->GetMetadataRetriever() : nullptr;
}

// Uses the line reader that fits the detected encoding and turns the end of the text into success.
// On a read error the entries gathered so far stay in the vector.
XpResult ReadLines(ZovTextFile& text, const XpString& folder, std::vector<XpString>& entries) {
  const bool wide = text.GetEncoding() == ZovTextEncodingUtf16;
  const std::uint32_t codePage = text.GetCodePage();
  for (;;) {
    XpString line;
    XpResult result;
    if (wide) {
      const char16_t* units = nullptr;
      result = text.ReadLineWide(&units);
      if (result == XP_S_OK) line = XpString(units);
    } else {
      const char* bytes = nullptr;
      result = text.ReadLineNarrow(&bytes);
      if (result == XP_S_OK) line.AssignMultiByte(bytes, codePage);
    }
    if (result == XP_E_EOF) return XP_S_OK;
    if (result != XP_S_OK) return result;
    // Trimming comes before the test, so an indented "#" still marks a comment and a line of
    // blanks counts as empty. Extended lines such as "#EXTINF" are dropped here too.
    line = XpTrim(line);
    if (line.IsEmpty() || line.GetAt(0) == u'#') continue;
    XpString resolved;
    if (ZovResolvePlaylistEntryPath(line, folder, resolved) == XP_S_OK) entries.push_back(resolved);
  }
}

}  // namespace

// The handle is written on success alone; on failure the caller's value stays as it was.
XpResult ZovGetHandleOfPath(IZofDBAccessor& accessor, const XpString& path, std::uint32_t* handle) {
  XpSharedPtr<IZofDBElement> element;
  const XpResult result = accessor.GetElementByPath(path, element);
  if (result != XP_S_OK) return result;
  if (element.IsNull()) return DbObjectNotFound;
  *handle = element->GetHandle();
  return XP_S_OK;
}

// Counts one registration. Starting from 1000, the first 999 calls only lower the count and the
// 1000th commits. Nothing is returned, so the owner of the countdown has to look at failure
// itself.
void ZovTransactionCountdown::Tick() {
  if (--count > 0) return;
  const XpResult committed = accessor->CommitTransaction();
  // A new transaction is begun even when the commit failed, so the walk can go on; the first
  // failure is kept and later ones do not replace it.
  const XpResult begun = accessor->BeginTransaction();
  if (failure == XP_S_OK) failure = committed != XP_S_OK ? committed : begun;
  count = kRegistrationsPerTransaction;
}

XpResult ZovDetectTextEncodingOfBytes(const std::uint8_t* bytes, std::size_t size, bool wholeText, int* encoding,
                                      std::uint32_t* markLength) {
  *markLength = 0;
  // The little-endian UTF-32 mark FF FE 00 00 begins with the UTF-16 mark FF FE, so it has to be
  // tested before it.
  if (StartsWith(bytes, size, {0xFF, 0xFE, 0x00, 0x00}) || StartsWith(bytes, size, {0x00, 0x00, 0xFE, 0xFF})) {
    return XP_E_INVALID_FILE;
  }
  if (StartsWith(bytes, size, {0xEF, 0xBB, 0xBF})) {
    *encoding = ZovTextEncodingUtf8;
    *markLength = 3;
    return XP_S_OK;
  }
  if (StartsWith(bytes, size, {0xFF, 0xFE})) {
    *encoding = ZovTextEncodingUtf16;
    *markLength = 2;
    return XP_S_OK;
  }
  if (StartsWith(bytes, size, {0xFE, 0xFF})) return XP_E_INVALID_FILE;
  *encoding = ZovTextEncodingUtf8;
  // Without a mark the text counts as UTF-8 until a sequence breaks the rules; plain ASCII and an
  // empty text therefore stay UTF-8. An accented letter stored as the single byte E9 and followed
  // by an ASCII letter is malformed and makes the text ANSI.
  for (std::size_t at = 0; at < size;) {
    std::size_t length = 0;
    if (!WellFormedUtf8At(bytes, size, at, !wholeText, &length)) {
      *encoding = ZovTextEncodingAnsi;
      break;
    }
    at += length;
  }
  return XP_S_OK;
}

XpResult ZovDetectTextEncoding(const XpPath& path, int* encoding, std::uint32_t* markLength) {
  XpFile file(path.GetString());
  XpResult result = file.Open(XP_FILE_READ, XP_FILE_SHARE_READ);
  if (result != XP_S_OK) return result;
  std::vector<std::uint8_t> head(ZovTextFile::kBlockSize);
  std::uint64_t read = 0;
  result = file.Read(head.data(), head.size(), &read);
  file.Close();
  // A block cut short by the end of the file is good as long as it holds something; an end of file
  // with no bytes is handed back as the result.
  if (result != XP_S_OK && (result != XP_E_EOF || read == 0)) return result;
  // Fewer bytes than the buffer holds means the whole text was seen, so a sequence cut at its end
  // is then malformed. A full block may go on, and such a cut is accepted.
  return ZovDetectTextEncodingOfBytes(head.data(), static_cast<std::size_t>(read), read < head.size(), encoding,
                                      markLength);
}

std::uint32_t ZovCodePageOfLanguage(std::int32_t langId) {
  // The whole id is matched, so 1028 and 2052, both Chinese, give different pages, and 1033 falls
  // to 1252.
  switch (langId) {
    case 1028: return 950;
    case 1041: return 932;
    case 1042: return 949;
    case 1045: return 1250;
    case 1049: return 1251;
    case 1055: return 1254;
    case 2052: return 936;
    default: return 1252;
  }
}

ZovTextFile::~ZovTextFile() {
  if (fileOpen_) file_.Close();
}

void ZovTextFile::ChooseCodePage() {
  if (encoding_ == ZovTextEncodingUtf16) {
    codePage_ = 1200;
  } else if (encoding_ == ZovTextEncodingUtf8) {
    codePage_ = 65001;
  } else {
    IZovApplication* application = ZovGetApplication();
    // Without an application the language is 0, which gives 1252.
    codePage_ = ZovCodePageOfLanguage(application ? application->GetConfiguration().GetLcid() : 0);
  }
}

XpResult ZovTextFile::Open(const XpPath& path) {
  position_ = 0;
  bytesRead_ = 0;
  // Detection opens and closes the file through its own XpFile. Reading then starts at position 0
  // again, and ReadLine steps over the mark.
  const XpResult result = ZovDetectTextEncoding(path, &encoding_, &markLength_);
  if (result != XP_S_OK) return result;
  ChooseCodePage();
  if (fileOpen_) file_.Close();
  file_.SetPath(path.GetString());
  const XpResult opened = file_.Open(XP_FILE_READ, XP_FILE_SHARE_READ);
  fileOpen_ = opened == XP_S_OK;
  return opened;
}

XpResult ZovTextFile::OpenBytes(const std::uint8_t* bytes, std::size_t size) {
  position_ = 0;
  bytesRead_ = 0;
  // ZovReadPlaylistBytes takes this end of text as a playlist without entries.
  if (size == 0) return XP_E_EOF;
  const std::size_t head = std::min<std::size_t>(size, kBlockSize);
  const XpResult result = ZovDetectTextEncodingOfBytes(bytes, head, head == size, &encoding_, &markLength_);
  if (result != XP_S_OK) return result;
  ChooseCodePage();
  memory_ = bytes;
  memorySize_ = size;
  return XP_S_OK;
}

// Fills the block from position_, out of memory when bytes were given, else from the file. A count
// of 0 tells ReadLine that nothing came.
XpResult ZovTextFile::ReadBlock(std::uint64_t* count) {
  *count = 0;
  if (memory_) {
    if (position_ >= memorySize_) return XP_E_EOF;
    const std::size_t available = memorySize_ - static_cast<std::size_t>(position_);
    *count = std::min<std::size_t>(available, kBlockSize);
    // The bytes are copied because ReadLine writes terminators into the block, and the caller's
    // bytes must not change.
    std::memcpy(block_.data(), memory_ + position_, static_cast<std::size_t>(*count));
    return XP_S_OK;
  }
  if (!fileOpen_) return XP_E_NOT_OPEN;
  // ReadLine may move position_ back to the start of an unfinished line, short of where the last
  // read ended, so the seek is needed before each read.
  const XpResult sought = file_.Seek(static_cast<std::int64_t>(position_), XP_SEEK_BEGIN);
  if (sought != XP_S_OK) return sought;
  return file_.Read(block_.data(), kBlockSize, count);
}

// Hands out queued lines first and loads a block when the queue is empty, because loading
// overwrites the text the queued pointers refer to. Unit must fit the encoding: char for ANSI and
// UTF-8, char16_t for UTF-16.
template <typename Unit>
XpResult ZovTextFile::ReadLine(const Unit** line) {
  // The extra unit holds the terminator of a full block: 4096 narrow characters put it at index
  // 4096.
  if (block_.empty()) block_.assign(kBlockSize + sizeof(char16_t), 0);
  for (;;) {
    if (!pendingLines_.empty()) {
      *line = static_cast<const Unit*>(pendingLines_.front());
      pendingLines_.pop_front();
      return XP_S_OK;
    }
    std::fill(block_.begin(), block_.end(), 0);
    const XpResult result = ReadBlock(&bytesRead_);
    if (bytesRead_ == 0) return result == XP_S_OK ? XP_E_EOF : result;
    const bool endOfText = bytesRead_ < kBlockSize;
    Unit* units = reinterpret_cast<Unit*>(block_.data());
    const std::size_t unitCount = static_cast<std::size_t>(bytesRead_) / sizeof(Unit);
    units[unitCount] = 0;  // an odd byte at the end of a wide text is dropped
    // The mark is stepped over in the first block alone: 3 units for UTF-8, 1 unit (2 bytes) for
    // UTF-16.
    std::size_t lineStart = position_ == 0 ? markLength_ / sizeof(Unit) : 0;
    bool sawBreak = false;
    auto queue = [&](std::size_t end) {
      if (skippingLine_) {
        // An empty stretch is not queued, so the gap between "\r" and "\n" yields no extra line
        // and both kinds of break can be handled alike.
        skippingLine_ = false;  // the tail of an over-long line
      } else if (end > lineStart) {
        pendingLines_.push_back(units + lineStart);
      }
    };
    for (std::size_t i = lineStart; i < unitCount; ++i) {
      if (units[i] != Unit('\r') && units[i] != Unit('\n')) continue;
      units[i] = 0;
      queue(i);
      sawBreak = true;
      lineStart = i + 1;
    }
    std::uint64_t consumed;
    if (endOfText) {
      // The last line may lack a break; the terminator set after the final unit closes it.
      if (lineStart < unitCount) queue(unitCount);
      skippingLine_ = false;
      consumed = bytesRead_;
    } else if (!sawBreak) {
      // No break in a whole block: the line is longer than the block; pass over it.
      skippingLine_ = true;
      consumed = bytesRead_;
    } else {
      // The unfinished line is read again at the head of the next block. With the last break at
      // byte 4000, 4001 bytes are consumed and the remaining 95 return, so a line is whole as long
      // as it and its break fit into one block.
      consumed = lineStart * sizeof(Unit);
    }
    position_ += consumed;
    // A block without usable lines, such as one of blank lines, does not end the reading; the loop
    // loads the next one unless the text is over.
    if (pendingLines_.empty() && endOfText) return XP_E_EOF;
  }
}

XpResult ZovTextFile::ReadLineNarrow(const char** line) { return ReadLine<char>(line); }

XpResult ZovTextFile::ReadLineWide(const char16_t** line) { return ReadLine<char16_t>(line); }

XpResult ZovReadPlaylistFile(XpPath& playlistPathOut, const XpPath& playlistPath, XpString& title,
                             std::vector<XpString>& entries) {
  entries.clear();
  if (playlistPath.GetKind() != XP_PATH_KIND_FILE) return XP_E_INVALIDARG;
  playlistPathOut = playlistPath;
  ZovTextFile text;
  XpResult result = text.Open(playlistPath);
  if (result != XP_S_OK) return result;
  result = ReadLines(text, playlistPath.GetParent().GetString(), entries);
  // The title is set once the file has been opened, even if reading it failed later; a file that
  // cannot be opened leaves it unchanged.
  title = playlistPath.GetBaseName();
  return result;
}

XpResult ZovReadPlaylistBytes(const std::uint8_t* bytes, std::size_t size, const XpString& playlistFolder,
                              std::vector<XpString>& entries) {
  entries.clear();
  ZovTextFile text;
  const XpResult result = text.OpenBytes(bytes, size);
  if (result == XP_E_EOF) return XP_S_OK;
  if (result != XP_S_OK) return result;
  return ReadLines(text, playlistFolder, entries);
}

bool ZovPlaylistRegister::Accepts(const XpPath& path) {
  const XpString extension = path.GetExtension();
  return extension.CompareNoCase(u".m3u") == 0 || extension.CompareNoCase(u".m3u8") == 0;
}

// Stores the playlist under its parent folder, then its entries. A parent that is not registered
// ends the call before the file is read.
XpResult ZovPlaylistRegister::Register(const XpPath& path, IZofAborter* aborter, ZovTransactionCountdown& countdown) {
  IZofDBAccessor& accessor = *countdown.accessor;
  std::uint32_t folder = 0;
  XpResult result = ZovGetHandleOfPath(accessor, path.GetParent().GetString(), &folder);
  if (result != XP_S_OK) return result;

  XpPath read;
  XpString title;
  std::vector<XpString> entries;
  // An unreadable playlist is still registered, and keeps the entries it had.
  const bool readable = ZovReadPlaylistFile(read, path, title, entries) == XP_S_OK;
  // Covers the playlist that could not be opened, for which no title was set.
  if (title.IsEmpty()) title = path.GetBaseName();

  ZofMetadataInfoPlaylist record;
  record.title = title;
  ZofRegistrationContextPtr context;
  result = ZovCreatePlaylistContext(record, path, context);
  if (result != XP_S_OK) return result;
  std::uint32_t playlist = 0;
  result = accessor.RegisterFileContent(folder, *context, &playlist);
  context.Reset();
  if (result != XP_S_OK) return result;
  if (!readable) return XP_S_OK;
  // Lines that are later left out as not being songs count too. With 100 left and 250 entries, the
  // 100th tick commits the playlist object before its entries are set, and 850 remain.
  for (std::size_t i = 0; i < entries.size(); ++i) countdown.Tick();
  return ZovRegisterPlaylistEntries(aborter, playlist, entries);
}

XpResult ZovRegisterPlaylistFile(ZovAbstractPlaylistRegister& playlistRegister, const XpPath& path,
                                 IZofAborter* aborter, ZovTransactionCountdown& countdown) {
  if (aborter && aborter->IsAborted()) return XP_E_ABORT;
  if (!playlistRegister.Accepts(path)) return XP_E_INVALIDARG;
  return playlistRegister.Register(path, aborter, countdown);
}

XpResult ZovCreatePlaylistContext(const ZofMetadataInfoPlaylist& record, const XpPath& playlistPath,
                                  ZofRegistrationContextPtr& context) {
  auto* playlist = new (std::nothrow) ZofPlaylistRegistrationContext();
  if (!playlist) return XP_E_OUTOFMEMORY;
  // From here the pointer owns the context, and the caller's one is assigned at the very end, so a
  // failure leaves it untouched.
  ZofRegistrationContextPtr made(playlist);
  if (record.title.HasValue()) {
    const XpString title = record.title.Value();
    playlist->record.title = title;
    // The keys are optional: without a retriever, or when making one fails, the playlist keeps its
    // title and goes without that key.
    if (ZovMetadataRetriever* retriever = Retriever()) {
      XpMemoryFile sortKey;
      XpMemoryFile searchKey;
      if (retriever->GetSortKeyFlagged(title, sortKey) == XP_S_OK) playlist->record.CopyToFirstBuffer(sortKey);
      if (retriever->GetSortKey(title, searchKey) == XP_S_OK) playlist->record.CopyToSecondBuffer(searchKey);
    }
  }
  playlist->path = playlistPath.GetString();
  XpDateTime created;
  XpDateTime modified;
  std::uint64_t size = 0;
  // Dates and size are left unset when the file's facts cannot be read; the context is still made.
  if (ZofGetFileInfo(playlistPath, &created, &modified, &size) == XP_S_OK) {
    playlist->dateCreated = created;
    playlist->dateLastModified = modified;
    playlist->size = size;
  }
  context = made;
  return XP_S_OK;
}

// Maps paths to handles in playlist order, and a song listed twice is kept twice. The old entries
// are replaced by the single call at the end, so an abort or a write failure leaves them as they
// were, though placeholder objects may have been added by then.
XpResult ZovRegisterPlaylistEntries(IZofAborter* aborter, std::uint32_t playlist, const std::vector<XpString>& paths) {
  IZovApplication* application = ZovGetApplication();
  IZofDBAccessor* accessor = Accessor();
  if (!application || !accessor) return XP_E_FAIL;
  const XpString musicHome = application->GetConfiguration().GetMusicHomePath().GetString();
  std::vector<std::uint32_t> handles;
  for (const XpString& path : paths) {
    if (aborter && aborter->IsAborted()) return XP_E_ABORT;
    const XpPath file(path, XP_PATH_KIND_FILE);
    if (!ZofIsMusicExtension(file)) continue;
    const int relation = XpComparePaths(path, musicHome);
    // With no music home configured no path qualifies, and the playlist is set to an empty list.
    if (musicHome.IsEmpty() || (relation != XP_PATH_INSIDE && relation != XP_PATH_SAME)) continue;
    std::uint32_t handle = 0;
    // Three attempts follow one another: the exact path, the escaped pattern, and a new object for
    // the file.
    if (ZovGetHandleOfPath(*accessor, path, &handle) != XP_S_OK) {
      // A file name never acts as a pattern: its own wildcards are escaped.
      XpSharedPtr<IZofDBElement> element;
      if (accessor->GetElementByPathPattern(ZovDBEscapeLike(path), element) == XP_S_OK && !element.IsNull()) {
        handle = element->GetHandle();
      } else if (const XpResult added = accessor->AddObject(file, &handle); added != XP_S_OK) {
        // An entry the database could not store fails the playlist, which is registered again.
        if (ZovIsDatabaseWriteFailure(added)) return added;
        continue;
      }
    }
    handles.push_back(handle);
  }
  return accessor->SetPlaylistEntries(playlist, handles);
}
