#include "video_parser/VideoPath.h"

#include <sys/stat.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "SysIoFile.h"
#include "video_parser/VideoParserCodes.h"

namespace video_parser {

namespace {

const char* const kNoExtensions[] = {nullptr};
const char* const kMp4Extensions[] = {"THM", "JPG", "RSM", "SRT", nullptr};
const char* const kM4vExtensions[] = {"THM", "JPG", nullptr};
const char* const kMgvExtensions[] = {"MGL", "$GL", "RSM", "SRT", nullptr};
const char* const kEtsExtensions[] = {"TPG", "TSQ", "TEP", "ETH", "MTD", "ESB", "RSM", nullptr};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

cVideoPath::cVideoPath(const char* text) {
  if (text == nullptr) return;
  given_ = text;
  state_ = 0;
  std::string t = given_;
  for (char& c : t) {
    if (IsSeparator(c)) c = separator_;
  }
  // Root: only a URL scheme or a drive-style name before the first separator.
  size_t colon = t.find(':');
  size_t firstSeparator = t.find(separator_);
  std::string rest;
  if (colon != std::string::npos && (firstSeparator == std::string::npos || colon < firstSeparator)) {
    size_t at = colon + 1;
    int present = 0;
    while (present < 2 && at < t.size() && t[at] == separator_) {
      ++at;
      ++present;
    }
    missingAfterRoot_ = 2 - present;
    hasRoot_ = colon > 0;
    root_ = t.substr(0, colon);
    rest = t.substr(at);
  } else {
    size_t at = 0;
    while (at < t.size() && t[at] == separator_) ++at;
    leadingSeparator_ = at > 0;
    rest = t.substr(at);
  }
  // A second root mark or a parent reference makes the path invalid.
  if (rest.find(':') != std::string::npos && hasRoot_) {
    Invalidate(-1);
    return;
  }
  std::vector<std::string> names;
  std::string name;
  bool endsWithSeparator = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == separator_) {
      if (!name.empty()) names.push_back(name);
      name.clear();
      endsWithSeparator = true;
      continue;
    }
    endsWithSeparator = false;
    name.push_back(c);
  }
  if (!name.empty()) names.push_back(name);
  for (const std::string& n : names) {
    if (n == "..") {
      Invalidate(-1);
      return;
    }
  }
  std::string file;
  if (!endsWithSeparator && !names.empty()) {
    file = names.back();
    names.pop_back();
  }
  directories_ = names;
  directoryCount_ = static_cast<int32_t>(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) directoryPath_.push_back(separator_);
    directoryPath_ += names[i];
  }
  if (!file.empty()) {
    size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0) {
      hasBase_ = true;
      base_ = file;
    } else {
      hasBase_ = true;
      base_ = file.substr(0, dot);
      hasExtension_ = true;
      extension_ = file.substr(dot + 1);
    }
  }
  state_ = 1;
}

void cVideoPath::Invalidate(int32_t state) {
  hasRoot_ = hasBase_ = hasExtension_ = hasFullPath_ = false;
  root_.clear();
  directoryPath_.clear();
  directories_.clear();
  base_.clear();
  extension_.clear();
  directoryCount_ = -1;
  state_ = state;
}

const char* cVideoPath::GetFullPath() {
  if (!Valid()) return nullptr;
  if (!hasFullPath_ && BuildPath(nullptr, nullptr, &fullPath_) == 0) hasFullPath_ = true;
  return hasFullPath_ ? fullPath_.c_str() : nullptr;
}

const char* cVideoPath::GetRoot() const { return Valid() && hasRoot_ ? root_.c_str() : nullptr; }

const char* cVideoPath::GetDirectory(int32_t n) const {
  if (!Valid() || n < 1 || n > directoryCount_) return nullptr;
  return directories_[static_cast<size_t>(n - 1)].c_str();
}

const char* cVideoPath::GetDirectoryPath() const { return Valid() ? directoryPath_.c_str() : nullptr; }
const char* cVideoPath::GetBaseName() const { return Valid() && hasBase_ ? base_.c_str() : nullptr; }
const char* cVideoPath::GetExtension() const { return Valid() && hasExtension_ ? extension_.c_str() : nullptr; }
int32_t cVideoPath::GetDirectoryCount() const { return Valid() ? directoryCount_ : 0; }
uint32_t cVideoPath::CheckValid() const { return Valid() ? 0 : VP_E_NOTOPEN; }
const char* const* cVideoPath::GetRelatedExtensions() const { return kNoExtensions; }

uint32_t cVideoPath::BuildPath(const char* root, const char* extension, std::string* out) const {
  if (!Valid()) return VP_E_NOTOPEN;
  if (out == nullptr) return VP_E_INVALIDARG;
  std::string text;
  const char* useRoot = root != nullptr ? root : (hasRoot_ ? root_.c_str() : nullptr);
  if (useRoot != nullptr) {
    text = useRoot;
    text.push_back(':');
    text.append(static_cast<size_t>(2 - missingAfterRoot_), separator_);
  } else if (leadingSeparator_ && (!directories_.empty() || hasBase_)) {
    // POSIX paths keep their leading '/'; a relative path stays relative.
    text.push_back(separator_);
  }
  for (const std::string& directory : directories_) {
    text += directory;
    text.push_back(separator_);
  }
  if (hasBase_) text += base_;
  const char* useExtension = extension != nullptr ? extension : (hasExtension_ ? extension_.c_str() : nullptr);
  if (useExtension != nullptr) {
    text.push_back('.');
    text += useExtension;
  }
  *out = std::move(text);
  return 0;
}

const char* const* cVideoPathMp4::GetRelatedExtensions() const { return kMp4Extensions; }
const char* const* cVideoPathM4v::GetRelatedExtensions() const { return kM4vExtensions; }
const char* const* cVideoPathEts::GetRelatedExtensions() const { return kEtsExtensions; }
const char* const* cVideoPathMgv::GetRelatedExtensions() const { return kMgvExtensions; }

cVideoPathMgv::cVideoPathMgv(const char* text) : cVideoPath(text) {
  if (Valid() && !ApplyFolderRule()) Invalidate(0);
}

bool cVideoPathMgv::ApplyFolderRule() {
  size_t mark = given_.find("MPE_ROOT");
  if (mark == std::string::npos) return false;
  beforeRoot_ = given_.substr(0, mark);
  // Folders count from MPE_ROOT: MPE_ROOT/<folder>/<clip>.
  size_t index = directories_.size();
  for (size_t i = 0; i < directories_.size(); ++i) {
    if (directories_[i].rfind("MPE_ROOT", 0) == 0) {
      index = i;
      break;
    }
  }
  if (index == directories_.size() || directories_.size() - index != 2) return false;
  const std::string& folder = directories_[index + 1];
  if (folder.size() != 8) return false;
  for (int i = 0; i < 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(folder[i]))) return false;
  }
  int number = std::stoi(folder.substr(0, 3));
  if (number < 100 || number > 131 || folder[3] != 'A') return false;
  if (strcasecmp(folder.c_str() + 4, "EV01") != 0) return false;
  if (base_.size() < 6 || base_[0] != 'M' || base_[1] != 'A' || std::strchr("QSV", base_[2]) == nullptr) return false;
  unsigned char fourth = static_cast<unsigned char>(base_[3]);
  if (!(std::isalnum(fourth) || fourth == '_') || !std::isdigit(static_cast<unsigned char>(base_[4]))) return false;
  int clip = 0;
  for (size_t i = 5; i < base_.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(base_[i])) || clip > 999) return false;
    clip = clip * 10 + (base_[i] - '0');
  }
  if (clip < 1 || clip > 999) return false;
  if (!hasExtension_ || strncasecmp(extension_.c_str(), "MGV", 3) != 0) return false;
  folderNumber_ = number;
  folderLetter_ = folder[3];
  std::memcpy(folderSuffix_, folder.c_str() + 4, 4);
  std::memcpy(clipHead_, base_.c_str(), 5);
  clipNumber_ = clip;
  return true;
}

}  // namespace video_parser

namespace video_parser {

namespace {

// Beyond this many letters a suffix's spellings outnumber what a listing of an ordinary folder costs.
constexpr size_t kMostSpelledLetters = 5;

bool WasGiven(const char* spelling, std::initializer_list<const char*> suffixes) {
  for (const char* suffix : suffixes) {
    if (std::strcmp(suffix, spelling) == 0) return true;
  }
  return false;
}

// A sidecar's stem split at its last slash: the folder to look in, the name's start, and what
// goes before a listed name to make its path.
struct StemParts {
  explicit StemParts(const std::string& stem) {
    const size_t slash = stem.rfind('/');
    if (slash == std::string::npos) {
      folder = ".";
      base = stem;
      return;
    }
    folder = slash == 0 ? "/" : stem.substr(0, slash);
    base = stem.substr(slash + 1);
    prefix = stem.substr(0, slash + 1);
  }
  std::string folder, base, prefix;
};

// A folder no larger than this (as its file system counts a folder's size: blocks of entries, or
// bytes per entry) holds at most a few hundred names and is listed; a larger one has the other
// spellings tried by name. Either way the cost is bounded, however many files the folder holds.
constexpr uint64_t kListedFolderBytes = 8192;

// Whether the spelling a of a suffix comes before the spelling b (both size characters long) in the
// order the spellings are tried by name: a is in lower case where the two last differ. Listings pick
// among several spellings of one suffix by the same order, so a folder gives the same sidecar
// whether it is listed or its names are tried one by one.
bool SpelledEarlier(const char* a, const char* b, size_t size) {
  for (size_t i = size; i-- > 0;) {
    if (a[i] != b[i]) return std::islower(static_cast<unsigned char>(a[i])) != 0;
  }
  return false;
}

// stem + the first of the suffixes in any letter case, in the suffixes' order, then in the order
// the spellings are tried by name.
std::string ListedSidecar(const StemParts& parts, const char* const* first, const char* const* last) {
  const std::string& base = parts.base;
  std::vector<std::string> tails;  // what follows the stem's name in the names that begin with it
  SysIoListFolder(parts.folder.c_str(), [&](const char* name, size_t size) {
    if (size > base.size() && std::memcmp(name, base.data(), base.size()) == 0) {
      tails.emplace_back(name + base.size(), size - base.size());
    }
    return true;
  });
  SysIoStatRecord stat;
  std::vector<const std::string*> spellings;
  for (const char* const* suffix = first; suffix != last; ++suffix) {
    const size_t size = std::strlen(*suffix);
    spellings.clear();
    for (const std::string& tail : tails) {
      if (tail.size() == size && strcasecmp(tail.c_str(), *suffix) == 0) spellings.push_back(&tail);
    }
    std::sort(spellings.begin(), spellings.end(), [size](const std::string* a, const std::string* b) {
      return SpelledEarlier(a->data(), b->data(), size);
    });
    for (const std::string* tail : spellings) {
      const std::string path = parts.prefix + base + *tail;
      if (SysIoStatPath(path.c_str(), &stat) == 0) return path;
    }
  }
  return std::string();
}

bool IsSmallFolder(const StemParts& parts) {
  SysIoStatRecord stat;
  return SysIoStatPath(parts.folder.c_str(), &stat) == 0 && stat.size <= kListedFolderBytes;
}

// A scan works through a folder or a few at once (one per thread); more are listed again.
constexpr size_t kKeptListings = 8;
// All kept listings together: about 52,000 names of a camera's length (VID_20240101_120000.mp4) or
// 11,800 of 160 characters. A larger folder is not kept and its sidecars are found by name.
constexpr size_t kKeptListingBytes = size_t{2} << 20;
// Folders remembered as too large to keep: a few words each, and far more than a scan reads at once.
constexpr size_t kRememberedLargeFolders = 64;
// A folder changed less than this long before its listing may change again within the same value
// of its timestamps (coarse kernel clock; FAT keeps 2 s), so such a listing is never kept.
constexpr time_t kSettledSeconds = 3;
// The endings remembered of a folder too large to keep: a folder of videos holds a few kinds of
// file (videos, pictures, subtitles, descriptions), each in a letter case or two. Longer endings
// than a sidecar's are not remembered.
constexpr size_t kMostEndings = 32;
constexpr size_t kLongestEnding = 8;

// The endings of a folder's names (what follows their last '.', when it is short): a spelling whose
// ending no name has is not in the folder and need not be tried. Unknown endings (too many, or a
// folder not read through) let every spelling be tried.
class cNameEndings {
 public:
  static cNameEndings Empty() {
    cNameEndings endings;
    endings.known_ = true;
    return endings;
  }
  bool Known() const { return known_; }
  void Add(const char* name, size_t size) {
    if (!known_) return;
    const char* dot = static_cast<const char*>(memrchr(name, '.', size));
    if (dot == nullptr) return;
    const size_t endingSize = static_cast<size_t>(name + size - dot - 1);
    if (endingSize > kLongestEnding || Holds(dot + 1, endingSize, false)) return;
    if (count_ == kMostEndings) {
      SetUnknown();
      return;
    }
    endings_.append(dot + 1, endingSize).push_back('\0');
    ++count_;
  }
  void SetUnknown() {
    known_ = false;
    endings_.clear();
    endings_.shrink_to_fit();
  }
  // Whether a name ending in spelling may be in the folder; anyCase: in any letter case.
  bool MayHold(const char* spelling, bool anyCase) const {
    if (!known_) return true;
    const char* dot = std::strrchr(spelling, '.');
    if (dot == nullptr) return true;
    const size_t size = std::strlen(dot + 1);
    return size > kLongestEnding || Holds(dot + 1, size, anyCase);
  }

 private:
  bool Holds(const char* ending, size_t size, bool anyCase) const {
    for (size_t at = 0; at < endings_.size(); at += std::strlen(endings_.data() + at) + 1) {
      const char* held = endings_.data() + at;
      if (std::strlen(held) != size) continue;
      if (anyCase ? strncasecmp(held, ending, size) == 0 : std::memcmp(held, ending, size) == 0) return true;
    }
    return false;
  }

  std::string endings_;  // each followed by '\0'
  size_t count_ = 0;
  bool known_ = false;
};

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// A folder as it stood when it was listed, and when it was last looked in. Its modification time
// alone does not tell: tools that keep times put it back after writing into the folder, and a folder
// made again at once may get the same inode. Its change time moves with every change of its entries
// and no tool can set it.
struct FolderStamp {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified = {};
  timespec changed = {};
  uint64_t used = 0;

  static FolderStamp Of(const struct stat& info) {
    FolderStamp stamp;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.modified = info.st_mtim;
    stamp.changed = info.st_ctim;
    return stamp;
  }
  bool SameFolder(const FolderStamp& other) const { return device == other.device && inode == other.inode; }
  bool Stands(const FolderStamp& now) const {
    return SameFolder(now) && SameTime(modified, now.modified) && SameTime(changed, now.changed);
  }
  // Nanoseconds from the later of the folder's two times to now; negative when one lies ahead.
  int64_t AgeAt(const timespec& now) const {
    const bool modifiedLater =
        modified.tv_sec != changed.tv_sec ? modified.tv_sec > changed.tv_sec : modified.tv_nsec > changed.tv_nsec;
    const timespec& last = modifiedLater ? modified : changed;
    return (static_cast<int64_t>(now.tv_sec) - last.tv_sec) * 1000000000 +
           (static_cast<int64_t>(now.tv_nsec) - last.tv_nsec);
  }
};

// Drops what a list keeps of the folder, from whatever time.
template <class Kept>
void Forget(std::vector<Kept>* kept, const FolderStamp& folder) {
  kept->erase(std::remove_if(kept->begin(), kept->end(), [&](const Kept& k) { return k.SameFolder(folder); }),
              kept->end());
}

template <class Kept>
typename std::vector<Kept>::iterator LeastRecentlyUsed(std::vector<Kept>* kept) {
  return std::min_element(kept->begin(), kept->end(), [](const Kept& a, const Kept& b) { return a.used < b.used; });
}

// Listings of the last few folders looked in, kept while the folder's times stay as they were, so a
// video's sidecar lookup costs one stat of its folder however many files the folder holds. A folder
// too large to keep is remembered as such while its times stand: it is not listed again for each of
// its videos.
class cFolderListings {
 public:
  enum Answer {
    kListed,    // *name is the listed name of the sidecar, "" when the folder has none
    kTooLarge,  // the folder holds more names than a listing may keep; *endings are its names' endings
    kUnknown,   // unreadable, or changed too recently to trust a listing
  };
  Answer Find(const StemParts& parts, std::initializer_list<const char*> suffixes, std::string* name,
              cNameEndings* endings);
  // 0 restores the default; everything kept is forgotten.
  void SetKeptBytes(size_t bytes);
  void SetClockAhead(time_t seconds) { clockAhead_ = seconds; }

 private:
  struct Listing : FolderStamp {
    std::string names;                                // each ends in '\0', in the folder's order
    std::vector<std::pair<uint64_t, uint32_t>> keys;  // case-folded name's hash, offset in names
    size_t Bytes() const { return names.size() + keys.size() * sizeof(keys[0]); }
  };

  struct LargeFolder : FolderStamp {
    cNameEndings endings;
  };

  static Answer List(const std::string& folder, size_t keptBytes, Listing* listing, cNameEndings* endings);
  static void Search(const Listing& listing, const std::string& base, std::initializer_list<const char*> suffixes,
                     std::string* name);
  void Keep(Listing&& listing);
  void RememberLarge(const FolderStamp& folder, const cNameEndings& endings);

  std::mutex mutex_;
  std::vector<Listing> listings_;
  std::vector<LargeFolder> large_;
  size_t keptBytes_ = kKeptListingBytes;
  uint64_t clock_ = 0;
  std::atomic<time_t> clockAhead_{0};
};

uint64_t FoldedHash(uint64_t hash, const char* text, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(text[i])));
    hash *= 1099511628211ull;
  }
  return hash;
}
constexpr uint64_t kHashStart = 14695981039346656037ull;

// A folder too large to keep is read to its end for the endings of its names.
cFolderListings::Answer cFolderListings::List(const std::string& folder, size_t keptBytes, Listing* listing,
                                              cNameEndings* endings) {
  bool fits = true;
  *endings = cNameEndings::Empty();
  const bool read = SysIoListFolder(folder.c_str(), [&](const char* name, size_t size) {
    if (fits && listing->names.size() + size + 1 + (listing->keys.size() + 1) * sizeof(listing->keys[0]) > keptBytes) {
      fits = false;
      for (size_t at = 0; at < listing->names.size(); at += std::strlen(listing->names.data() + at) + 1) {
        endings->Add(listing->names.data() + at, std::strlen(listing->names.data() + at));
      }
      listing->names = std::string();
      listing->keys = {};
    }
    if (!fits) {
      endings->Add(name, size);
      return endings->Known();
    }
    listing->keys.emplace_back(FoldedHash(kHashStart, name, size), static_cast<uint32_t>(listing->names.size()));
    listing->names.append(name, size + 1);
    return true;
  });
  if (!fits) {
    if (!read) endings->SetUnknown();
    return kTooLarge;
  }
  if (!read) return kUnknown;
  std::sort(listing->keys.begin(), listing->keys.end());
  listing->names.shrink_to_fit();
  listing->keys.shrink_to_fit();
  return kListed;
}

// The exact spellings in the suffixes' order first, then each suffix in any case, in the order the
// spellings are tried by name.
void cFolderListings::Search(const Listing& listing, const std::string& base,
                             std::initializer_list<const char*> suffixes, std::string* name) {
  const uint64_t baseHash = FoldedHash(kHashStart, base.data(), base.size());
  for (const bool exact : {true, false}) {
    for (const char* suffix : suffixes) {
      const size_t suffixSize = std::strlen(suffix);
      const uint64_t hash = FoldedHash(baseHash, suffix, suffixSize);
      const char* found = nullptr;
      auto at = std::lower_bound(listing.keys.begin(), listing.keys.end(), std::make_pair(hash, uint32_t{0}));
      for (; at != listing.keys.end() && at->first == hash; ++at) {
        const char* candidate = listing.names.data() + at->second;
        if (std::strlen(candidate) != base.size() + suffixSize) continue;
        if (std::memcmp(candidate, base.data(), base.size()) != 0) continue;
        const char* tail = candidate + base.size();
        if (exact ? std::memcmp(tail, suffix, suffixSize) != 0 : strcasecmp(tail, suffix) != 0) continue;
        if (found == nullptr || SpelledEarlier(tail, found + base.size(), suffixSize)) found = candidate;
      }
      if (found != nullptr) {
        name->assign(found);
        return;
      }
    }
  }
  name->clear();
}

void cFolderListings::Keep(Listing&& listing) {
  Forget(&listings_, listing);
  Forget(&large_, listing);
  size_t bytes = listing.Bytes();
  for (const Listing& kept : listings_) bytes += kept.Bytes();
  while (!listings_.empty() && (listings_.size() >= kKeptListings || bytes > keptBytes_)) {
    auto oldest = LeastRecentlyUsed(&listings_);
    bytes -= oldest->Bytes();
    listings_.erase(oldest);
  }
  listing.used = ++clock_;
  listings_.push_back(std::move(listing));
}

void cFolderListings::RememberLarge(const FolderStamp& folder, const cNameEndings& endings) {
  Forget(&listings_, folder);
  Forget(&large_, folder);
  if (large_.size() >= kRememberedLargeFolders) large_.erase(LeastRecentlyUsed(&large_));
  LargeFolder large;
  static_cast<FolderStamp&>(large) = folder;
  large.endings = endings;
  large.used = ++clock_;
  large_.push_back(std::move(large));
}

void cFolderListings::SetKeptBytes(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  keptBytes_ = bytes != 0 ? bytes : kKeptListingBytes;
  listings_.clear();
  large_.clear();
}

cFolderListings::Answer cFolderListings::Find(const StemParts& parts, std::initializer_list<const char*> suffixes,
                                              std::string* name, cNameEndings* endings) {
  // The clock is read before the folder: a listing is kept only when both the folder's times lie well
  // before that instant, so any change made since gives the folder another change time.
  timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return kUnknown;
  now.tv_sec += clockAhead_.load();
  struct stat info;
  if (stat(parts.folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return kUnknown;
  const FolderStamp folder = FolderStamp::Of(info);
  size_t keptBytes = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Listing& listing : listings_) {
      if (!listing.Stands(folder)) continue;
      listing.used = ++clock_;
      Search(listing, parts.base, suffixes, name);
      return kListed;
    }
    for (LargeFolder& large : large_) {
      if (!large.Stands(folder)) continue;
      large.used = ++clock_;
      *endings = large.endings;
      return kTooLarge;
    }
    keptBytes = keptBytes_;
  }
  if (folder.AgeAt(now) < static_cast<int64_t>(kSettledSeconds) * 1000000000) return kUnknown;
  Listing listing;
  static_cast<FolderStamp&>(listing) = folder;
  cNameEndings read;
  const Answer listed = List(parts.folder, keptBytes, &listing, &read);
  if (listed == kListed) Search(listing, parts.base, suffixes, name);
  std::lock_guard<std::mutex> lock(mutex_);
  if (listed == kListed) Keep(std::move(listing));
  if (listed == kTooLarge) {
    RememberLarge(folder, read);
    *endings = std::move(read);
  }
  return listed;
}

cFolderListings& FolderListings() {
  static cFolderListings listings;
  return listings;
}

}  // namespace

void VideoSetKeptListingBytesForTesting(size_t bytes) { FolderListings().SetKeptBytes(bytes); }

void VideoSetListingClockAheadForTesting(time_t seconds) { FolderListings().SetClockAhead(seconds); }

std::string VideoFindSidecar(const std::string& stem, std::initializer_list<const char*> suffixes) {
  const StemParts parts(stem);
  SysIoStatRecord stat;
  std::string candidate;
  cNameEndings endings;  // unknown unless the folder is too large to keep
  const cFolderListings::Answer answer = FolderListings().Find(parts, suffixes, &candidate, &endings);
  if (answer == cFolderListings::kListed) {
    if (candidate.empty()) return std::string();
    candidate.insert(0, parts.prefix);
    if (SysIoStatPath(candidate.c_str(), &stat) == 0) return candidate;
  }
  for (const char* suffix : suffixes) {
    if (!endings.MayHold(suffix, false)) continue;
    candidate.assign(stem).append(suffix);
    if (SysIoStatPath(candidate.c_str(), &stat) == 0 && (stat.mode & 0x3000) != 0) return candidate;
  }
  // A folder known to hold too many names is never listed for one video, whatever size it reports.
  if (answer != cFolderListings::kTooLarge && IsSmallFolder(parts)) {
    return ListedSidecar(parts, suffixes.begin(), suffixes.end());
  }
  // Suffix order decides; spellings that differ only in case are one suffix.
  for (auto suffix = suffixes.begin(); suffix != suffixes.end(); ++suffix) {
    bool seen = false;
    for (auto earlier = suffixes.begin(); earlier != suffix && !seen; ++earlier) {
      seen = strcasecmp(*earlier, *suffix) == 0;
    }
    if (seen || !endings.MayHold(*suffix, true)) continue;
    size_t letters[kMostSpelledLetters];
    size_t letterCount = 0;
    for (size_t i = 0; (*suffix)[i] != '\0' && letterCount <= kMostSpelledLetters; ++i) {
      if (!std::isalpha(static_cast<unsigned char>((*suffix)[i]))) continue;
      if (letterCount < kMostSpelledLetters) letters[letterCount] = i;
      ++letterCount;
    }
    if (letterCount > kMostSpelledLetters) {
      std::string listed = ListedSidecar(parts, suffix, suffix + 1);
      if (!listed.empty()) return listed;
      continue;
    }
    std::string spelling = *suffix;
    for (uint32_t upper = 0; upper < (1u << letterCount); ++upper) {
      for (size_t bit = 0; bit < letterCount; ++bit) {
        const auto c = static_cast<unsigned char>(spelling[letters[bit]]);
        spelling[letters[bit]] = static_cast<char>((upper >> bit) & 1 ? std::toupper(c) : std::tolower(c));
      }
      if (WasGiven(spelling.c_str(), suffixes) || !endings.MayHold(spelling.c_str(), false)) continue;
      candidate.assign(stem).append(spelling);
      if (SysIoStatPath(candidate.c_str(), &stat) == 0) return candidate;
    }
  }
  return std::string();
}

}  // namespace video_parser

namespace video_parser {

cVideoOperator::~cVideoOperator() { delete path_; }

const char* const* cVideoOperator::GetRelatedExtensions() const {
  return path_ != nullptr ? path_->GetRelatedExtensions() : kNoExtensions;
}

int32_t cVideoOperator::GetRelatedCount() const {
  int32_t count = 0;
  for (const char* const* extension = GetRelatedExtensions(); *extension != nullptr; ++extension) ++count;
  return count;
}

uint32_t cVideoOperator::BuildRelatedPath(int32_t index, std::string* out) const {
  if (out == nullptr) return VP_E_INVALIDARG;
  if (index < 0 || index >= GetRelatedCount()) return VP_E_INVALIDARG;
  return BuildPathWithExtension(GetRelatedExtensions()[index], out);
}

uint32_t cVideoOperator::BuildPathWithExtension(const char* extension, std::string* out) const {
  if (out == nullptr) return VP_E_INVALIDARG;
  if (path_ == nullptr) return VP_E_NOTOPEN;
  return path_->BuildPath(nullptr, extension, out);
}

uint32_t VideoCreateOperator(const char* path, bool transportStream, iVideoOperator** out) {
  if (out == nullptr) return VP_E_INVALIDARG;
  *out = nullptr;
  cVideoPath probe(path);
  if (probe.CheckValid() != 0) return VP_E_NOTOPEN;
  const char* extension = probe.GetExtension();
  auto is = [extension](const char* name) { return extension != nullptr && strcasecmp(extension, name) == 0; };
  cVideoOperator* made = nullptr;
  if (transportStream && is("ETS")) {
    made = new (std::nothrow) cVideoOperatorEts(path);
  } else if (!transportStream && is("MP4")) {
    made = new (std::nothrow) cVideoOperatorMp4(path);
  } else if (!transportStream && is("MGV")) {
    made = new (std::nothrow) cVideoOperatorMgv(path);
  } else if (!transportStream && is("MNV")) {
    made = new (std::nothrow) cVideoOperatorMnv(path);
  } else if (!transportStream && is("M4V")) {
    made = new (std::nothrow) cVideoOperatorM4v(path);
  } else {
    return VP_E_NOTSUPPORTED;
  }
  if (made == nullptr) return VP_E_OUTOFMEMORY;
  uint32_t code = made->Init();
  if (code != 0) {
    delete made;
    return code;
  }
  *out = made;
  return 0;
}

}  // namespace video_parser
