#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Text conversions of the file layer: UTF-8, UTF-16 and the library's ANSI code page.

// Length in UTF-16 units; -1 for a null text, -2 when the string cannot take the length
// (the string is cleared in both cases). Ill-formed input becomes U+FFFD.
int SysIoUtf8ToWide(const char* text, std::u16string& out);
// Length in bytes; same failure results. An unpaired surrogate becomes U+FFFD.
int SysIoWideToUtf8(const char16_t* text, std::string& out);

// Fills *out (a new string when out is null; the caller owns it) with the UTF-8 form.
std::string* SysIoWideToUtf8String(std::string* out, const char16_t* text);
// Fills *out (a new string when out is null) with the UTF-16 form of a text in the ANSI code page;
// a text that is not valid in that code page gives an empty string.
std::u16string* SysIoAnsiToWide(std::u16string* out, const char* text);

// An 8-bit tag text (up to its first NUL within length) as UTF-8: a text that is valid UTF-8
// and holds a multi-byte sequence is what Linux tools write and is taken as it stands; any other
// is converted from the ANSI code page, and one invalid there gives an empty text.
std::string SysIoTagTextToUtf8(const char* bytes, size_t length);

// The process-wide ANSI code page: 0 at load; 0 and 1 mean UTF-8, others name a Windows code
// page converted through iconv ("CP932", "CP1252", ...).
void SysIoSetAnsiCodePage(int32_t codePage);
int32_t SysIoGetAnsiCodePage();

// Converts bytes of the given code page (0 or 1: UTF-8) to UTF-16; false for invalid input or
// an unknown code page.
bool SysIoCodePageToWide(int32_t codePage, const char* bytes, size_t length, std::u16string& out);

struct SysIoTextPair {
  explicit SysIoTextPair(const std::string& narrowText) : narrow(std::make_unique<std::string>(narrowText)) {}
  std::unique_ptr<std::string> narrow;
  std::unique_ptr<std::u16string> wide;
};

struct SysIoTextHolder {
  enum Kind : int32_t { kEmpty = 0, kWide = 2 };
  void SetWideForTesting(const char16_t* text);
  void SetWideForTesting(const std::u16string& text);
  void Clear();
  int32_t kind = kEmpty;
  std::unique_ptr<std::string> narrow;
  std::unique_ptr<std::u16string> wide;
};
