/*
 * Implements a copy-on-write string for 8-bit and 16-bit characters, with formatting, searching
 * and code page conversion. Copies of a string share one counted block, and methods that edit the
 * text first make the block their own, so that other owners keep what they had. Edits can replace
 * the buffer, so the cached character pointer is refreshed after them. Text passed in may lie
 * inside the string's own buffer; it is then copied aside or handled as a special case.
 * Conversions meet in UTF-16, and narrow text is taken as UTF-8.
 */
#include "XpString.h"

#include <iconv.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cwctype>
#include <mutex>
#include <new>
#include <unordered_map>

#include "XpFormat.h"
#include "XpUtf.h"

namespace {

constexpr std::int64_t kMaxLength = 0x7FFFFFBE;  // keeps the 64-step capacity within 32 bits

template <typename T>
T* AllocateChars(std::int32_t count) {
  return static_cast<T*>(::operator new(sizeof(T) * static_cast<size_t>(count)));
}

template <typename T>
bool PointsInto(const T* text, const XpStringData<T>* rep) {
  if (!rep || !rep->buffer || !text) return false;
  // The std::less family orders pointers into unrelated blocks too, where the built-in operators
  // promise nothing.
  std::less_equal<const T*> le;
  std::less<const T*> lt;
  return le(rep->buffer, text) && lt(text, rep->buffer + rep->capacity);
}

// Decodes bytes to UTF-16 by iconv. A code page name that iconv doesn't know gives empty text, not
// an error.
std::u16string ConvertWithIconv(const char* bytes, size_t length, const char* fromCode) {
  std::u16string out;
  iconv_t cd = iconv_open("UTF-16LE", fromCode);
  if (cd == reinterpret_cast<iconv_t>(-1)) return out;
  // Four output bytes for each input byte have room for a surrogate pair, and the 2-byte
  // substitute fits as well: 10 input bytes get 56.
  std::string buffer(length * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes);
  size_t inLeft = length;
  char* outPtr = buffer.data();
  size_t outLeft = buffer.size();
  while (inLeft > 0) {
    // iconv moves both pointers past what it converted before it stops, so in stands at the
    // offending byte here.
    if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
      if (errno == E2BIG) break;
      // Unmappable or truncated input: substitute and go on, as the system conversion does.
      ++in;
      --inLeft;
      // The two bytes are U+FFFD in little-endian order, one such character for each skipped byte.
      if (outLeft >= 2) {
        *outPtr++ = static_cast<char>(0xFD);
        *outPtr++ = static_cast<char>(0xFF);
        outLeft -= 2;
      }
    }
  }
  iconv_close(cd);
  const size_t produced = buffer.size() - outLeft;
  out.resize(produced / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // Joining low and high byte by hand makes the result independent of the host's byte order: FD
    // FF gives 0xFFFD.
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(buffer[2 * i]) |
                                   (static_cast<unsigned char>(buffer[2 * i + 1]) << 8));
  }
  return out;
}

// Difference of the first pair of code units (as unsigned values, after folding) that differ.
template <typename T, typename Fold>
int CompareUnits(const T* a, const T* b, Fold fold) {
  using U = std::make_unsigned_t<T>;
  // Both texts must end with 0, as nothing else bounds the loop. The shorter text sorts first:
  // "ab" against "abc" compares 0 with 'c' and gives -99.
  for (;; ++a, ++b) {
    // The unsigned step keeps bytes above 0x7F from turning negative: 0xE9 counts as 233, not -23.
    const wint_t ca = fold(static_cast<wint_t>(static_cast<U>(*a)));
    const wint_t cb = fold(static_cast<wint_t>(static_cast<U>(*b)));
    if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
    if (ca == 0) return 0;
  }
}

}  // namespace

// ---- XpStringData ----

template <typename T>
void XpStringData<T>::Reserve(std::int32_t n) {
  if (n < 0 || n > kMaxLength) throw std::bad_alloc();
  // Rounding this way leaves room for the ending 0: 63 characters get 64 units, 64 get 128. The
  // largest n allowed gives 0x7FFFFFC0, which still fits.
  const std::int32_t target = (n / 64 + 1) * 64;
  // The buffer is kept unless it is too small or more than twice the target. For 100 characters
  // (target 128) a buffer of 256 units stays, while one of 512 is exchanged for 128. Up to 128
  // units it never shrinks.
  if (buffer && capacity >= target && (target >= capacity / 2 || capacity <= 128)) return;
  T* fresh = AllocateChars<T>(target);
  if (buffer) {
    // The extra unit carries the ending 0 along.
    const std::int32_t keep = std::min(length + 1, target);
    std::memcpy(fresh, buffer, sizeof(T) * static_cast<size_t>(keep));
    ::operator delete(buffer);
  } else {
    fresh[0] = T(0);
  }
  buffer = fresh;
  capacity = target;
}

template <typename T>
void XpStringData<T>::Init(const T* text, std::int32_t n) {
  length = 0;
  SetText(text, n);
}

template <typename T>
void XpStringData<T>::SetText(const T* text, std::int32_t n) {
  if (length > n) length = n;  // only the kept part needs to survive a reallocation
  Reserve(n);
  // memmove allows an overlap with the buffer, but text would dangle if Reserve had replaced it.
  // XpStringT::SetText therefore copies such text before it comes here.
  std::memmove(buffer, text, sizeof(T) * static_cast<size_t>(n));
  buffer[n] = T(0);
  length = n;
}

template <typename T>
void XpStringData<T>::AppendText(const T* text, std::int32_t n) {
  // The sum is taken in 64 bits because two valid 32-bit lengths can overflow together.
  const std::int64_t total = static_cast<std::int64_t>(length) + n;
  if (total > kMaxLength) throw std::bad_alloc();
  const bool ownText = text == buffer;  // doubling: the buffer may move in Reserve
  Reserve(static_cast<std::int32_t>(total));
  // When the text is our own, n must not exceed length, or source and target would overlap. The
  // caller takes this path only with n equal to length.
  std::memcpy(buffer + length, ownText ? buffer : text, sizeof(T) * static_cast<size_t>(n));
  length = static_cast<std::int32_t>(total);
  buffer[length] = T(0);
}

template <typename T>
XpStringData<T>* XpStringData<T>::Create(const T* text, std::int32_t n) {
  auto* data = new XpStringData<T>();
  data->Init(text, n);
  return data;
}

template <typename T>
void XpStringData<T>::Release() {
  // acq_rel makes the thread that drops the last reference see the writes of the former owners
  // before it frees the block.
  if (refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    ::operator delete(buffer);
    delete this;
  }
}

// ---- per-thread empty representation ----

template <typename T>
const T* XpStringT<T>::EmptyText() {
  static const T empty[1] = {T(0)};
  return empty;
}

template <typename T>
XpStringData<T>* XpStringT<T>::ThreadEmptyData() {
  // The cached pointer spares later calls on this thread the lock and the system call.
  thread_local XpStringData<T>* cached = nullptr;
  if (cached) return cached;
  // One entry per thread id, never removed: a reused id finds its old entry.
  static std::mutex* lock = new std::mutex();
  // The lock and the map are never deleted, so strings used during static destruction still find
  // them.
  static auto* map = new std::unordered_map<pid_t, XpStringData<T>*>();
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  XpStringData<T>* data;
  {
    std::lock_guard<std::mutex> guard(*lock);
    auto it = map->find(tid);
    if (it == map->end()) {
      // Each string adds a reference of its own to this block, so the one from Create stays with
      // the map and keeps the shared empty text alive.
      it = map->emplace(tid, XpStringData<T>::Create(EmptyText(), 0)).first;
    }
    data = it->second;
  }
  cached = data;
  return data;
}

// ---- XpStringT ----

template <typename T>
XpStringT<T>::XpStringT() {
  XpStringData<T>* data = ThreadEmptyData();
  data->AddRef();
  SetFrom(data);
}

template <typename T>
XpStringT<T>::XpStringT(const T* text) {
  if (!text) text = EmptyText();
  SetFrom(XpStringData<T>::Create(text, XpTextLength(text)));
}

template <typename T>
XpStringT<T>::XpStringT(const T* text, std::int32_t count) {
  // A count that isn't negative is taken at its word: text must have that many readable units.
  if (!text || count < 0) {
    text = EmptyText();
    count = 0;
  }
  SetFrom(XpStringData<T>::Create(text, count));
}

template <typename T>
XpStringT<T>::XpStringT(std::basic_string_view<T> text) {
  if (static_cast<std::int64_t>(text.size()) > kMaxLength) throw std::bad_alloc();
  // An empty view may have a null data pointer, which must not reach the copy.
  SetFrom(XpStringData<T>::Create(text.empty() ? EmptyText() : text.data(), static_cast<std::int32_t>(text.size())));
}

template <typename T>
XpStringT<T>::XpStringT(const XpStringT& other) : chars_(other.chars_), rep_(other.rep_) {
  // A string after Release has no block; its copy gets the thread's empty one, so a copy has a
  // block in either case.
  if (rep_) {
    rep_->AddRef();
  } else {
    XpStringData<T>* data = ThreadEmptyData();
    data->AddRef();
    SetFrom(data);
  }
}

// A move shares the block just as a copy does, so the source keeps its text.
template <typename T>
XpStringT<T>::XpStringT(XpStringT&& other) noexcept : XpStringT(static_cast<const XpStringT&>(other)) {}

template <typename T>
XpStringT<T>& XpStringT<T>::operator=(XpStringT&& other) noexcept {
  Share(other);
  return *this;
}

template <typename T>
XpStringT<T>::~XpStringT() {
  Release();
}

template <typename T>
void XpStringT<T>::Release() {
  if (rep_) rep_->Release();
  rep_ = nullptr;
  chars_ = nullptr;
}

template <typename T>
void XpStringT<T>::Share(const XpStringT& other) {
  if (rep_ == other.rep_) return;
  XpStringData<T>* data = other.rep_;
  if (data) data->AddRef();
  if (rep_) rep_->Release();
  SetFrom(data);
}

template <typename T>
void XpStringT<T>::MakeUnique() {
  // A count of 1 means that no other string sees this buffer, so it may be changed in place.
  if (!rep_ || rep_->refCount.load(std::memory_order_acquire) == 1) return;
  // Copy before releasing: another thread may drop its reference meanwhile, and ours would then be
  // the last one holding the buffer.
  XpStringData<T>* fresh = XpStringData<T>::Create(rep_->buffer, rep_->length);
  rep_->Release();
  SetFrom(fresh);
}

template <typename T>
void XpStringT<T>::SetText(const T* text) {
  if (!text) text = EmptyText();
  SetText(text, XpTextLength(text));
}

template <typename T>
void XpStringT<T>::SetText(const T* text, std::int32_t count) {
  if (!text || count < 0) {
    text = EmptyText();
    count = 0;
  }
  if (PointsInto(text, rep_)) {
    // Text taken from our own buffer must survive the reallocation below.
    std::basic_string<T> copy(text, static_cast<size_t>(count));
    // The copy lies outside our buffer, so this second call takes the normal path.
    SetText(copy.c_str(), count);
    return;
  }
  if (!rep_) {
    SetFrom(XpStringData<T>::Create(text, count));
    return;
  }
  MakeUnique();
  rep_->SetText(text, count);
  Refresh();
}

template <typename T>
void XpStringT<T>::AssignUtf16(const T* text) {
  XpStringT<T> temporary(text);
  SetText(temporary.GetBuffer(), temporary.GetLength());
}

template <typename T>
void XpStringT<T>::AppendText(const T* text) {
  if (!text) text = EmptyText();
  AppendText(text, XpTextLength(text));
}

template <typename T>
void XpStringT<T>::AppendText(const T* text, std::int32_t count) {
  if (!text || count <= 0) {
    // Even with nothing to append, a string without a block gets an empty one.
    if (!rep_) SetText(EmptyText(), 0);
    return;
  }
  if (!rep_) {
    SetFrom(XpStringData<T>::Create(text, count));
    return;
  }
  if (PointsInto(text, rep_)) {
    // Doubling in place needs the whole text and a sole owner, since AppendText of the block
    // writes straight into the buffer.
    if (text == rep_->buffer && count == rep_->length && rep_->refCount.load() == 1) {
      rep_->AppendText(text, count);  // the representation doubles its own text in place
      Refresh();
      return;
    }
    // A part of our own text, or text in a shared block, is copied aside, because MakeUnique or
    // the block's growth could free the buffer it lies in.
    std::basic_string<T> copy(text, static_cast<size_t>(count));
    AppendText(copy.c_str(), count);
    return;
  }
  MakeUnique();
  rep_->AppendText(text, count);
  Refresh();
}

template <typename T>
std::int32_t XpStringT<T>::Replace(T from, T to) {
  const std::int32_t length = GetLength();
  if (length == 0 || from == to) return 0;
  // Searching first means that a miss doesn't copy a shared block.
  std::int32_t first = Find(from, 0);
  if (first < 0) return 0;
  MakeUnique();
  std::int32_t count = 0;
  for (std::int32_t i = first; i < length; ++i) {
    if (rep_->buffer[i] == from) {
      rep_->buffer[i] = to;
      ++count;
    }
  }
  Refresh();
  return count;
}

template <typename T>
std::int32_t XpStringT<T>::Replace(const T* pattern, const T* replacement) {
  const std::int64_t p = XpTextLength(pattern);
  if (p == 0) return 0;
  if (!replacement) replacement = EmptyText();
  const std::int64_t r = XpTextLength(replacement);
  const std::basic_string_view<T> text = View();
  const std::basic_string_view<T> needle(pattern, static_cast<size_t>(p));
  // Count first: the exact length (in 64 bits) decides, not a bound that a rare match with a long
  // replacement would push past any allocation.
  std::int64_t count = 0;
  // Matches don't overlap, as the search goes on behind each one: "aa" is found twice in "aaaa".
  for (size_t hit = text.find(needle); hit != std::basic_string_view<T>::npos;
       hit = text.find(needle, hit + static_cast<size_t>(p))) {
    ++count;
  }
  // With 10 characters, 2 matches, a pattern of 3 and a replacement of 5, the result has 10 + 2 *
  // 2 = 14.
  const std::int64_t resultLength = static_cast<std::int64_t>(text.size()) + count * (r - p);
  // A result that is too long, like a failed allocation below, leaves the text unchanged and
  // returns 0, which the caller can't tell from no match.
  if (resultLength > kMaxLength) return 0;
  std::basic_string<T> result;
  try {
    result.reserve(static_cast<size_t>(resultLength) + 1);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  size_t pos = 0;
  // This search must step exactly as the counting loop did, or the reserved length would not
  // match.
  for (size_t hit = text.find(needle); hit != std::basic_string_view<T>::npos; hit = text.find(needle, pos)) {
    result.append(text.substr(pos, hit - pos));
    result.append(replacement, static_cast<size_t>(r));
    pos = hit + static_cast<size_t>(p);
  }
  result.append(text.substr(pos));
  // text is a view of our own buffer, so the block may change only now that the last piece has
  // been copied.
  MakeUnique();
  SetText(result.c_str(), static_cast<std::int32_t>(result.size()));
  return static_cast<std::int32_t>(count);
}

// A %c of 0 puts a 0 into the formatted text; a string never holds one, so the text ends there.
template <typename T>
std::int32_t TextEnd(const std::basic_string<T>& text) {
  return static_cast<std::int32_t>(std::char_traits<T>::length(text.c_str()));
}

template <typename T>
void XpStringT<T>::FormatV(const T* format, va_list args) {
  if (!format) return;
  // Formatting goes to a separate buffer, so an argument may point to this string's own text.
  std::basic_string<T> out;
  const int n = XpFormatV(out, format, args);
  // On failure the string keeps its old text.
  if (n < 0 || n >= 0x7FFFFFFF) return;
  SetText(out.c_str(), TextEnd(out));
}

template <typename T>
void XpStringT<T>::Format(const T* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
}

template <typename T>
int XpStringT<T>::AppendFormatV(const T* format, va_list args) {
  if (!format) return -1;
  std::basic_string<T> out;
  const int n = XpFormatV(out, format, args);
  if (n < 0 || n >= 0x7FFFFFFF) return n;
  // If the output holds a 0, only the part before it is appended, while the return value is still
  // the formatter's count.
  AppendText(out.c_str(), TextEnd(out));
  return n;
}

template <typename T>
int XpStringT<T>::AppendFormat(const T* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = AppendFormatV(format, args);
  va_end(args);
  return n;
}

template <typename T>
XpStringT<T> XpStringT<T>::Formatted(const T* format, ...) {
  // If formatting fails, the caller gets this empty string.
  XpStringT<T> result;
  va_list args;
  va_start(args, format);
  result.FormatV(format, args);
  va_end(args);
  return result;
}

template <typename T>
int XpStringT<T>::Compare(const T* text) const {
  const int difference =
      CompareUnits(chars_ ? chars_ : EmptyText(), text ? text : EmptyText(), [](wint_t c) { return c; });
  // Only the sign is passed on, as -1, 0 or 1.
  return difference < 0 ? -1 : difference > 0 ? 1 : 0;
}

template <typename T>
int XpStringT<T>::CompareNoCase(const T* text) const {
  // Unlike Compare this returns the raw difference of the folded units: "a" against "C" gives -2.
  // The folding of towlower follows the current C locale.
  return CompareUnits(chars_ ? chars_ : EmptyText(), text ? text : EmptyText(),
                      [](wint_t c) { return std::towlower(c); });
}

template <typename T>
bool XpStringT<T>::Equals(const XpStringT& other) const {
  // Strings that share a block are equal without looking at the text.
  return rep_ == other.rep_ || View() == other.View();
}

template <typename T>
bool XpStringT<T>::Equals(const T* text) const {
  return Compare(text) == 0;
}

template <typename T>
std::int32_t XpStringT<T>::Find(const T* pattern, std::int32_t start) const {
  if (!pattern) pattern = EmptyText();
  const auto view = View();
  // A start equal to the length is allowed, and an empty pattern is found there.
  if (start < 0 || start > static_cast<std::int32_t>(view.size())) return -1;
  const size_t hit = view.find(std::basic_string_view<T>(pattern), static_cast<size_t>(start));
  return hit == std::basic_string_view<T>::npos ? -1 : static_cast<std::int32_t>(hit);
}

template <typename T>
std::int32_t XpStringT<T>::Find(T c, std::int32_t start) const {
  const auto view = View();
  if (start < 0 || start > static_cast<std::int32_t>(view.size())) return -1;
  // The ending 0 counts as findable, as with strchr, so the answer is the length whatever start
  // is.
  if (c == T(0)) return static_cast<std::int32_t>(view.size());
  const size_t hit = view.find(c, static_cast<size_t>(start));
  return hit == std::basic_string_view<T>::npos ? -1 : static_cast<std::int32_t>(hit);
}

template <typename T>
std::int32_t XpStringT<T>::ReverseFind(T c) const {
  const auto view = View();
  // As in Find, a search for 0 gives the position of the ending 0.
  if (c == T(0)) return static_cast<std::int32_t>(view.size());
  const size_t hit = view.rfind(c);
  return hit == std::basic_string_view<T>::npos ? -1 : static_cast<std::int32_t>(hit);
}

template <typename T>
XpStringT<T> XpStringT<T>::Left(std::int32_t n) const {
  if (n < 0) n = 0;
  // Asking for the whole text or more shares the block instead of copying it.
  if (n >= GetLength()) return *this;
  return XpStringT<T>(chars_, n);
}

template <typename T>
XpStringT<T> XpStringT<T>::Right(std::int32_t n) const {
  if (n < 0) n = 0;
  const std::int32_t length = GetLength();
  if (n >= length) return *this;
  // For "Hello" and n = 2 the copy starts at offset 3 and gives "lo".
  return XpStringT<T>(chars_ + (length - n), n);
}

template <typename T>
XpStringT<T> XpStringT<T>::Mid(std::int32_t start, std::int32_t count) const {
  if (start < 0) start = 0;
  const std::int32_t length = GetLength();
  if (start >= length) return *this;
  // For "Hello", Mid(1, 3) takes Right(4), "ello", and then Left(3), "ell". A count past the end
  // is cut by Left, and a negative one gives empty text.
  return Right(length - start).Left(count);
}

template <typename T>
XpStringT<T> XpStringT<T>::Concat(const XpStringT& a, const XpStringT& b) {
  std::basic_string<T> joined(a.View());
  joined.append(b.View());
  return XpStringT<T>(std::basic_string_view<T>(joined));
}

template <typename T>
XpStringT<T> XpStringT<T>::Concat(const XpStringT& a, const T* b) {
  std::basic_string<T> joined(a.View());
  // A null b counts as empty; basic_string must not be given a null pointer.
  if (b) joined.append(b);
  return XpStringT<T>(std::basic_string_view<T>(joined));
}

template <typename T>
XpStringT<T> XpStringT<T>::Concat(const T* a, const XpStringT& b) {
  std::basic_string<T> joined(a ? a : EmptyText());
  joined.append(b.View());
  return XpStringT<T>(std::basic_string_view<T>(joined));
}

template <typename T>
void XpStringT<T>::AssignMultiByte(const char* text, unsigned codePage) {
  if (!text || !*text) {
    SetText(EmptyText(), 0);
    return;
  }
  const size_t length = std::strlen(text);
  std::u16string wide;
  // Pages 0 and 1 are decoded as UTF-8 just like 65001.
  if (codePage == 0 || codePage == 1 || codePage == 65001) {
    wide = XpUtf8ToUtf16(std::string_view(text, length));
  } else {
    char name[32];
    if (codePage == 1200) {
      std::snprintf(name, sizeof name, "UTF-16LE");
    } else if (codePage == 20127) {
      std::snprintf(name, sizeof name, "ASCII");
    } else {
      // Page 1252 becomes "CP1252". If iconv has no such name, the string ends up empty.
      std::snprintf(name, sizeof name, "CP%u", codePage);
    }
    wide = ConvertWithIconv(text, length, name);
  }
  if constexpr (std::is_same_v<T, char16_t>) {
    SetText(wide.c_str(), static_cast<std::int32_t>(wide.size()));
  } else {
    // A narrow string stores UTF-8, whatever page the input was in.
    const std::string utf8 = XpUtf16ToUtf8Bytes(wide);
    SetText(utf8.c_str(), static_cast<std::int32_t>(utf8.size()));
  }
}

template <typename T>
std::string XpStringT<T>::ToUtf8() const {
  if constexpr (std::is_same_v<T, char16_t>) {
    return XpUtf16ToUtf8Bytes(View());
  } else {
    // The bytes are handed out unchanged and are not checked to be valid UTF-8.
    return std::string(View());
  }
}

// The template bodies are in this source file, so only the character types instantiated here can
// be linked from elsewhere.
template struct XpStringData<char>;
template struct XpStringData<char16_t>;
template class XpStringT<char>;
template class XpStringT<char16_t>;

void XpConvertText(XpStringT<char16_t>& out, const XpStringT<char>& in) {
  const std::u16string wide = XpUtf8ToUtf16(in.View());
  // The converted text is complete before out changes, and its length is passed along, so it isn't
  // measured again.
  out.SetText(wide.c_str(), static_cast<std::int32_t>(wide.size()));
}

void XpConvertText(XpStringT<char>& out, const XpStringT<char16_t>& in) {
  const std::string narrow = XpUtf16ToUtf8Bytes(in.View());
  out.SetText(narrow.c_str(), static_cast<std::int32_t>(narrow.size()));
}

XpString XpNarrowToWide(const XpStringA& narrow) { return XpString(narrow); }
XpStringA XpWideToNarrow(const XpString& wide) { return XpStringA(wide); }
