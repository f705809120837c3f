#include "SysIoText.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace {

std::atomic<int32_t> g_ansiCodePage{0};

constexpr char32_t kReplacement = 0xFFFD;

// Strict UTF-8 decoding; returns false on the first ill-formed sequence.
bool DecodeUtf8(const unsigned char* p, size_t length, std::u16string& out, bool replaceInvalid) {
  size_t i = 0;
  while (i < length) {
    unsigned char lead = p[i];
    char32_t value = 0;
    size_t count = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      value = lead & 0x1F; count = 1; minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      value = lead & 0x0F; count = 2; minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      value = lead & 0x07; count = 3; minimum = 0x10000;
    } else {
      if (!replaceInvalid) return false;
      out.push_back(static_cast<char16_t>(kReplacement));
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j <= count; ++j) {
      if (i + j >= length || (p[i + j] & 0xC0) != 0x80) break;
      value = (value << 6) | (p[i + j] & 0x3F);
    }
    bool complete = j > count;
    if (!complete || value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      if (!replaceInvalid) return false;
      out.push_back(static_cast<char16_t>(kReplacement));
      i += complete ? count + 1 : j;
      continue;
    }
    if (value >= 0x10000) {
      value -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(value));
    }
    i += count + 1;
  }
  return true;
}

void EncodeUtf8(const char16_t* text, size_t length, std::string& out) {
  for (size_t i = 0; i < length; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

size_t WideLength(const char16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace

int SysIoUtf8ToWide(const char* text, std::u16string& out) {
  out.clear();
  if (text == nullptr) return -1;
  try {
    DecodeUtf8(reinterpret_cast<const unsigned char*>(text), std::strlen(text), out, true);
  } catch (const std::bad_alloc&) {
    out.clear();
    return -2;
  }
  return static_cast<int>(out.size());
}

int SysIoWideToUtf8(const char16_t* text, std::string& out) {
  out.clear();
  if (text == nullptr) return -1;
  try {
    EncodeUtf8(text, WideLength(text), out);
  } catch (const std::bad_alloc&) {
    out.clear();
    return -2;
  }
  return static_cast<int>(out.size());
}

std::string* SysIoWideToUtf8String(std::string* out, const char16_t* text) {
  if (out == nullptr) out = new (std::nothrow) std::string();
  if (out == nullptr) return nullptr;
  if (SysIoWideToUtf8(text, *out) < 0) out->clear();
  return out;
}

std::u16string* SysIoAnsiToWide(std::u16string* out, const char* text) {
  if (out == nullptr) out = new (std::nothrow) std::u16string();
  if (out == nullptr) return nullptr;
  out->clear();
  if (text == nullptr) return out;
  try {
    if (!SysIoCodePageToWide(g_ansiCodePage.load(), text, std::strlen(text), *out)) out->clear();
  } catch (const std::bad_alloc&) {
    out->clear();
  }
  return out;
}

std::string SysIoTagTextToUtf8(const char* bytes, size_t length) {
  if (bytes == nullptr) return std::string();
  const void* nul = std::memchr(bytes, 0, length);
  if (nul != nullptr) length = static_cast<size_t>(static_cast<const char*>(nul) - bytes);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  bool ascii = true;
  for (size_t i = 0; i < length && ascii; ++i) ascii = p[i] < 0x80;
  try {
    std::u16string wide;
    // ASCII reads the same in every code page this library names.
    if (ascii || DecodeUtf8(p, length, wide, false)) return std::string(bytes, length);
    if (!SysIoCodePageToWide(g_ansiCodePage.load(), bytes, length, wide)) return std::string();
    std::string out;
    if (SysIoWideToUtf8(wide.c_str(), out) < 0) out.clear();
    return out;
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

void SysIoSetAnsiCodePage(int32_t codePage) { g_ansiCodePage.store(codePage); }

int32_t SysIoGetAnsiCodePage() { return g_ansiCodePage.load(); }

bool SysIoCodePageToWide(int32_t codePage, const char* bytes, size_t length, std::u16string& out) {
  out.clear();
  if (bytes == nullptr) return false;
  if (codePage == 0 || codePage == 1) {
    if (DecodeUtf8(reinterpret_cast<const unsigned char*>(bytes), length, out, false)) return true;
    out.clear();
    return false;
  }
  if (codePage < 0) return false;
  std::string name = "CP" + std::to_string(codePage);
  iconv_t converter = iconv_open("UTF-16LE", name.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  std::vector<char> buffer(length * 4 + 4);
  char* in = const_cast<char*>(bytes);
  size_t inLeft = length;
  char* outPtr = buffer.data();
  size_t outLeft = buffer.size();
  size_t converted = iconv(converter, &in, &inLeft, &outPtr, &outLeft);
  iconv_close(converter);
  if (converted == static_cast<size_t>(-1)) return false;
  size_t produced = (buffer.size() - outLeft) / 2;
  out.resize(produced);
  for (size_t i = 0; i < produced; ++i) {
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(buffer[2 * i]) |
                                   (static_cast<unsigned char>(buffer[2 * i + 1]) << 8));
  }
  return true;
}

void SysIoTextHolder::SetWideForTesting(const char16_t* text) {
  Clear();
  wide = std::make_unique<std::u16string>(text != nullptr ? text : u"");
  kind = kWide;
}

void SysIoTextHolder::SetWideForTesting(const std::u16string& text) {
  Clear();
  wide = std::make_unique<std::u16string>(text);
  kind = kWide;
}

void SysIoTextHolder::Clear() {
  narrow.reset();
  wide.reset();
  kind = kEmpty;
}
