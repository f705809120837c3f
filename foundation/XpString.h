#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

// Shared record of the text of one or more strings.
template <typename T>
struct XpStringData {
  T* buffer = nullptr;
  std::int32_t length = 0;
  std::int32_t capacity = 0;
  std::atomic<std::int32_t> refCount{1};

  // Grows or shrinks the buffer for a text of n characters (steps of 64, shrink under half).
  void Reserve(std::int32_t n);
  void Init(const T* text, std::int32_t n);
  void SetText(const T* text, std::int32_t n);
  void AppendText(const T* text, std::int32_t n);
  static XpStringData* Create(const T* text, std::int32_t n);
  void AddRef() { refCount.fetch_add(1, std::memory_order_relaxed); }
  void Release();
};

// Reference-counted copy-on-write string. XpString (char16_t) carries UTF-16 text, XpStringA
// (char) carries UTF-8 bytes. Lengths and indexes count code units.
template <typename T>
class XpStringT {
 public:
  using CharType = T;

  XpStringT();
  XpStringT(const T* text);  // NOLINT: implicit, like the text it holds
  XpStringT(const T* text, std::int32_t count);
  XpStringT(std::basic_string_view<T> text);
  XpStringT(const XpStringT& other);
  XpStringT(XpStringT&& other) noexcept;
  // Conversions between the character types (UTF-8 is the narrow code page).
  template <typename U, typename = std::enable_if_t<!std::is_same_v<U, T>>>
  explicit XpStringT(const XpStringT<U>& other);
  ~XpStringT();

  XpStringT& operator=(const XpStringT& other) {
    Share(other);
    return *this;
  }
  XpStringT& operator=(XpStringT&& other) noexcept;
  XpStringT& operator=(const T* text) {
    SetText(text);
    return *this;
  }

  // Sharing (no characters are copied).
  void Share(const XpStringT& other);
  void Assign(const XpStringT& other) { Share(other); }
  XpStringT MakeCopy() const { return *this; }
  XpStringT Clone() const { return *this; }
  XpStringT Duplicate() const { return *this; }
  void InitCopy(const XpStringT& source) { Share(source); }
  void CloneInto(XpStringT& target) const { target.Share(*this); }
  // Explicit release used by containers; afterwards both pointers are null.
  void Release();

  // Access.
  const T* GetBuffer() const { return chars_; }
  std::int32_t GetLength() const { return rep_ ? rep_->length : 0; }
  bool IsEmpty() const { return GetLength() == 0; }
  T GetAt(std::int32_t index) const { return chars_[index]; }
  T operator[](std::int32_t index) const { return chars_[index]; }
  std::basic_string_view<T> View() const { return {chars_ ? chars_ : EmptyText(), static_cast<size_t>(GetLength())}; }
  std::basic_string<T> ToStd() const { return std::basic_string<T>(View()); }
  operator std::basic_string_view<T>() const { return View(); }  // NOLINT

  // Changing the text.
  void MakeUnique();
  void SetText(const T* text);
  void SetText(const T* text, std::int32_t count);
  void Assign(const T* text) { SetText(text); }
  // Like SetText, but the text may point into this string's own buffer.
  void AssignUtf16(const T* text);
  void AppendText(const T* text);
  void AppendText(const T* text, std::int32_t count);
  void Append(const T* text) { AppendText(text); }
  void Append(const XpStringT& other) { AppendText(other.GetBuffer(), other.GetLength()); }
  void AppendChar(T c) { AppendText(&c, 1); }
  XpStringT& operator+=(const XpStringT& other) {
    Append(other);
    return *this;
  }
  XpStringT& operator+=(const T* text) {
    AppendText(text);
    return *this;
  }
  XpStringT& operator+=(T c) {
    AppendChar(c);
    return *this;
  }
  void Empty() { SetText(EmptyText(), 0); }

  std::int32_t Replace(T from, T to);
  std::int32_t Replace(const T* pattern, const T* replacement);

  // printf-style formatting; an invalid format leaves the text unchanged.
  void Format(const T* format, ...);
  void FormatV(const T* format, va_list args);
  // Returns the formatted length, or the negative count of an invalid format.
  int AppendFormat(const T* format, ...);
  int AppendFormatV(const T* format, va_list args);
  static XpStringT Formatted(const T* format, ...);

  // Comparison.
  int Compare(const T* text) const;
  int CompareNoCase(const T* text) const;
  bool Equals(const XpStringT& other) const;
  bool Equals(const T* text) const;
  bool Differs(const XpStringT& other) const { return !Equals(other); }

  // Search: character indexes, -1 when absent.
  std::int32_t Find(const T* pattern, std::int32_t start = 0) const;
  std::int32_t Find(T c, std::int32_t start = 0) const;
  std::int32_t ReverseFind(T c) const;

  // Extraction.
  XpStringT Left(std::int32_t n) const;
  XpStringT Right(std::int32_t n) const;
  XpStringT Mid(std::int32_t start, std::int32_t count) const;
  XpStringT Mid(std::int32_t start) const { return Mid(start, 0x7FFFFFFF); }

  // Concatenation.
  static XpStringT Concat(const XpStringT& a, const XpStringT& b);
  static XpStringT Concat(const XpStringT& a, const T* b);
  static XpStringT Concat(const T* a, const XpStringT& b);

  // UTF-16 from bytes in a code page (65001 or 0 = UTF-8; others through iconv).
  void AssignMultiByte(const char* text, unsigned codePage);
  // UTF-8 bytes of the text (wide strings only).
  std::string ToUtf8() const;

  // Capacity of the representation (tests and diagnostics).
  std::int32_t GetCapacity() const { return rep_ ? rep_->capacity : 0; }
  // Reference count of the representation (tests and diagnostics).
  std::int32_t GetRefCount() const { return rep_ ? rep_->refCount.load() : 0; }
  const XpStringData<T>* GetData() const { return rep_; }

 private:
  template <typename U>
  friend class XpStringT;
  static const T* EmptyText();
  static XpStringData<T>* ThreadEmptyData();
  void Refresh() { chars_ = rep_ ? rep_->buffer : nullptr; }
  void SetFrom(XpStringData<T>* data) {
    rep_ = data;
    Refresh();
  }

  T* chars_;
  XpStringData<T>* rep_;
};

using XpString = XpStringT<char16_t>;
using XpStringA = XpStringT<char>;

void XpConvertText(XpStringT<char16_t>& out, const XpStringT<char>& in);
void XpConvertText(XpStringT<char>& out, const XpStringT<char16_t>& in);

template <typename T>
template <typename U, typename>
XpStringT<T>::XpStringT(const XpStringT<U>& other) : XpStringT() {
  XpConvertText(*this, other);
}

template <typename T>
inline bool operator==(const XpStringT<T>& a, const XpStringT<T>& b) {
  return a.Equals(b);
}
template <typename T>
inline bool operator==(const XpStringT<T>& a, const T* b) {
  return a.Equals(b);
}
template <typename T>
inline bool operator<(const XpStringT<T>& a, const XpStringT<T>& b) {
  return a.View() < b.View();
}
template <typename T>
inline XpStringT<T> operator+(const XpStringT<T>& a, const XpStringT<T>& b) {
  return XpStringT<T>::Concat(a, b);
}
template <typename T>
inline XpStringT<T> operator+(const XpStringT<T>& a, const T* b) {
  return XpStringT<T>::Concat(a, b);
}
template <typename T>
inline XpStringT<T> operator+(const T* a, const XpStringT<T>& b) {
  return XpStringT<T>::Concat(a, b);
}

// Conversions between the character types; UTF-8 is the narrow code page.
XpString XpNarrowToWide(const XpStringA& narrow);
XpStringA XpWideToNarrow(const XpString& wide);

// Length of a 0-terminated text of either character type.
template <typename T>
inline std::int32_t XpTextLength(const T* text) {
  if (!text) return 0;
  const T* p = text;
  while (*p) ++p;
  return static_cast<std::int32_t>(p - text);
}

// Hash support so strings can key unordered containers.
template <typename T>
struct std::hash<XpStringT<T>> {
  size_t operator()(const XpStringT<T>& s) const noexcept { return std::hash<std::basic_string_view<T>>()(s.View()); }
};
