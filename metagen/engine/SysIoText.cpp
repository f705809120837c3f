/*
 * Converts text between UTF-8, UTF-16 and a process-wide ANSI code page held in an atomic, which
 * each ANSI conversion loads once. SysIoCodePageToWide does the code page work and lets
 * std::bad_alloc through; SysIoAnsiToWide and SysIoTagTextToUtf8 call it, catch that and answer
 * with an empty text.
 */
#include "SysIoText.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "XpUtf.h"

namespace {

std::atomic<int32_t> g_ansiCodePage{0};

}  // namespace

int SysIoUtf8ToWide(const char* text, std::u16string& out) {
  out.clear();
  if (text == nullptr) return -1;
  try {
    out = XpUtf8ToUtf16(text, XpUtf8Errors::kWholeSequence);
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
    out = XpUtf16ToUtf8Bytes(text);
  } catch (const std::bad_alloc&) {
    out.clear();
    return -2;
  }
  return static_cast<int>(out.size());
}

std::string* SysIoWideToUtf8String(std::string* out, const char16_t* text) {
  // The caller's string is filled in place; null comes back only when a new one cannot be
  // allocated.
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
  // The length is only ever shortened: ten bytes that start with "abc" and a NUL become three.
  if (nul != nullptr) length = static_cast<size_t>(static_cast<const char*>(nul) - bytes);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  bool ascii = true;
  for (size_t i = 0; i < length && ascii; ++i) ascii = p[i] < 0x80;
  try {
    // ASCII reads the same in every code page this library names.
    if (ascii || XpIsWellFormedUtf8(std::string_view(bytes, length))) return std::string(bytes, length);
    std::u16string wide;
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
    // Strict, unlike SysIoUtf8ToWide: ill-formed UTF-8 fails the whole text instead of being
    // replaced.
    if (!XpIsWellFormedUtf8(std::string_view(bytes, length))) return false;
    out = XpUtf8ToUtf16(std::string_view(bytes, length));
    return true;
  }
  if (codePage < 0) return false;
  std::string name = "CP" + std::to_string(codePage);
  // The byte order is named so that iconv writes no byte order mark ahead of the text.
  iconv_t converter = iconv_open("UTF-16LE", name.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  // Room for two UTF-16 units per input byte, plus four bytes so that an empty input still has a
  // buffer.
  std::vector<char> buffer(length * 4 + 4);
  char* in = const_cast<char*>(bytes);
  size_t inLeft = length;
  char* outPtr = buffer.data();
  size_t outLeft = buffer.size();
  size_t converted = iconv(converter, &in, &inLeft, &outPtr, &outLeft);
  iconv_close(converter);
  // One bad sequence fails the whole conversion, and out stays empty from the clear above.
  if (converted == static_cast<size_t>(-1)) return false;
  size_t produced = (buffer.size() - outLeft) / 2;
  out.resize(produced);
  for (size_t i = 0; i < produced; ++i) {
    // Built from single bytes, low byte first, so the host's byte order does not matter: 0x42 0x30
    // gives U+3042.
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(buffer[2 * i]) |
                                   (static_cast<unsigned char>(buffer[2 * i + 1]) << 8));
  }
  return true;
}

// A null text still leaves an empty wide string and kWide, not kEmpty.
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
