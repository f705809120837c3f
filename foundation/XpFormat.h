#pragma once

#include <cstdarg>
#include <string>

// printf-style formatting with the Windows C run-time rules: in a wide (char16_t) format %s and
// %c take wide text and %S narrow text; in a narrow format the reverse. Supports the flags
// "-+ #0", widths and precisions (also '*'), the length modifiers h, l, ll, I64, I32, I, z, j,
// t, L and the conversions d i u x X o c s S f F e E g G a A p n(refused) %. Sizes are the
// Windows ones: l takes 32 bits (%ld, %lu, %lx), L a double (%Lf); ll and I64 take 64 bits.
// Widths and zero-filling precisions above 2^20 count as invalid formats.
// Returns the number of characters produced, or -1 for an invalid format (out is then unspecified).
int XpFormatV(std::u16string& out, const char16_t* format, va_list args);
int XpFormatV(std::string& out, const char* format, va_list args);
