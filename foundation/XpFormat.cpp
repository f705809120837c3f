/*
 * Formats printf-style text into a UTF-16 or narrow string, following Windows conventions such as
 * a 32-bit long and %S for the opposite character width. XpFormatV picks the Formatter for the
 * output type; its Run walks the format, parses each field into a Spec and lets Convert fetch the
 * argument and write it padded. Arguments are taken strictly in format order: a starred width, a
 * starred precision, then the value. A malformed or unknown field stops the walk and the result is
 * -1, otherwise it is the length written.
 */
#include "XpFormat.h"

#include <cfenv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "XpUtf.h"

namespace {

// Widths and zero-filling precisions above this are format errors: no message or file name pads a
// field anywhere near a million characters, and a format must not be able to fill gigabytes.
constexpr int kMaxFieldWidth = 1 << 20;

// The modifier decides which type va_arg takes, so a wrong mapping would also misread later
// arguments. Integers with None, Int32, LongDouble or Wide are read as int; Floating ignores the
// modifier.
enum class Length { None, Char, Short, Long, LongLong, Int64, Int32, Size, IntMax, PtrDiff, LongDouble, Wide };

// Precision -1 means none was given, which differs from 0: for an integer 0 hides a zero value,
// for a text it takes no characters.
struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  int width = 0;
  int precision = -1;
  Length length = Length::None;
};

// C is the output unit. The format and the text arguments must not point into the output string,
// because Run clears it before reading them.
template <typename C>
class Formatter {
 public:
  explicit Formatter(std::basic_string<C>& out) : out_(out) {}

  // Works on a copy of args, so the caller's list is not advanced. After an error the output keeps
  // what was written before the bad field, so callers must go by the result.
  int Run(const C* format, va_list args) {
    out_.clear();
    va_list ap;
    va_copy(ap, args);
    const bool ok = Walk(format, ap);
    va_end(ap);
    if (!ok || out_.size() >= 0x7FFFFFFF) return -1;
    return static_cast<int>(out_.size());
  }

 private:
  static constexpr bool kWide = std::is_same_v<C, char16_t>;

  bool Walk(const C* p, va_list& ap) {
    while (*p) {
      if (*p != C('%')) {
        out_.push_back(*p++);
        continue;
      }
      // Only an immediate second '%' is a literal percent sign. "%5%" goes on as a field and fails
      // in Convert as an unknown conversion.
      ++p;
      if (*p == C('%')) {
        out_.push_back(C('%'));
        ++p;
        continue;
      }
      Spec spec;
      // Flags may come in any order and repeat. Leading zeros are used up here: "%05d" gives the
      // zero flag and width 5.
      for (;; ++p) {
        if (*p == C('-')) spec.left = true;
        else if (*p == C('+')) spec.plus = true;
        else if (*p == C(' ')) spec.space = true;
        else if (*p == C('#')) spec.alternate = true;
        else if (*p == C('0')) spec.zero = true;
        else break;
      }
      if (*p == C('*')) {
        spec.width = va_arg(ap, int);
        // A negative starred width means left alignment, so -8 becomes left with width 8.
        // INT32_MIN has no positive counterpart in an int and becomes 0.
        if (spec.width < 0) {
          spec.left = true;
          spec.width = spec.width == INT32_MIN ? 0 : -spec.width;
        }
        ++p;
      } else {
        if (!ReadNumber(p, spec.width)) return false;
      }
      if (spec.width > kMaxFieldWidth) return false;
      if (*p == C('.')) {
        ++p;
        if (*p == C('*')) {
          spec.precision = va_arg(ap, int);
          if (spec.precision < 0) spec.precision = -1;
          ++p;
        } else {
          // A lone '.' counts as precision 0, while a negative starred precision counts as none
          // given.
          spec.precision = 0;
          if (!ReadNumber(p, spec.precision)) return false;
        }
      }
      p = ReadLength(p, spec.length);
      const C conversion = *p;
      // Narrowing a wider unit would turn, say, U+0164 into 'd' and read an argument never passed.
      if (conversion == C(0) || static_cast<std::make_unsigned_t<C>>(conversion) > 0x7F) return false;
      ++p;
      // "%.2000000s" is accepted because it only caps the text; "%.2000000d" would write that many
      // digits and fails.
      if (spec.precision > kMaxFieldWidth && !IsTextConversion(static_cast<char>(conversion))) return false;
      if (!Convert(static_cast<char>(conversion), spec, ap)) return false;
    }
    return true;
  }

  // Leaves value alone when there are no digits. The 64-bit sum is checked after every digit, so
  // 2147483647 passes and 2147483648 fails before anything can overflow.
  static bool ReadNumber(const C*& p, int& value) {
    std::int64_t n = 0;
    bool any = false;
    while (*p >= C('0') && *p <= C('9')) {
      n = n * 10 + (*p - C('0'));
      if (n > INT32_MAX) return false;
      ++p;
      any = true;
    }
    if (any) value = static_cast<int>(n);
    return true;
  }

  // A precision only limits how much of a text is taken; elsewhere it is a fill of zeros.
  static bool IsTextConversion(char conversion) {
    return conversion == 's' || conversion == 'S' || conversion == 'c' || conversion == 'C';
  }

  // Longer forms are tried first, so "I64" is not taken for a plain "I" (size). Each further
  // character is looked at only when the one before it matched, which keeps the reads within the
  // terminator.
  static const C* ReadLength(const C* p, Length& length) {
    switch (*p) {
      case C('h'):
        if (p[1] == C('h')) {
          length = Length::Char;
          return p + 2;
        }
        length = Length::Short;
        return p + 1;
      case C('l'):
        if (p[1] == C('l')) {
          length = Length::LongLong;
          return p + 2;
        }
        length = Length::Long;
        return p + 1;
      case C('w'): length = Length::Wide; return p + 1;
      case C('L'): length = Length::LongDouble; return p + 1;
      case C('z'): length = Length::Size; return p + 1;
      case C('j'): length = Length::IntMax; return p + 1;
      case C('t'): length = Length::PtrDiff; return p + 1;
      case C('q'): length = Length::LongLong; return p + 1;
      case C('I'):
        if (p[1] == C('6') && p[2] == C('4')) {
          length = Length::Int64;
          return p + 3;
        }
        if (p[1] == C('3') && p[2] == C('2')) {
          length = Length::Int32;
          return p + 3;
        }
        length = Length::Size;
        return p + 1;
      default: return p;
    }
  }

  bool Convert(char conversion, const Spec& spec, va_list& ap) {
    switch (conversion) {
      case 'd':
      case 'i': return Signed(spec, ap);
      case 'u':
      case 'x':
      case 'X':
      case 'o': return Unsigned(conversion, spec, ap);
      case 'c':
      case 'C': return Character(conversion, spec, ap);
      case 's':
      case 'S': return Text(conversion, spec, ap);
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A': return Floating(conversion, spec, ap);
      case 'p': {
        const void* pointer = va_arg(ap, void*);
        char digits[32];
        // Pointers print as 16 upper-case digits without a prefix, such as 0000000000001234.
        // Precision has no effect, and with the zero flag cleared a larger width is filled with
        // spaces.
        std::snprintf(digits, sizeof digits, "%016llX",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
        Spec plain = spec;
        plain.zero = false;
        PadAscii(plain, "", digits);
        return true;
      }
      default: return false;  // unknown conversions (and %n) are format errors
    }
  }

  // Variadic calls promote char and short to int, so these are read as int and then narrowed: %hhd
  // with 300 prints 44.
  bool Signed(const Spec& spec, va_list& ap) {
    long long value;
    switch (spec.length) {
      case Length::Char: value = static_cast<signed char>(va_arg(ap, int)); break;
      case Length::Short: value = static_cast<short>(va_arg(ap, int)); break;
      case Length::Long: value = va_arg(ap, std::int32_t); break;  // a Windows long is 32 bits
      case Length::LongLong:
      case Length::Int64: value = va_arg(ap, long long); break;
      case Length::Size:
      case Length::PtrDiff: value = va_arg(ap, std::ptrdiff_t); break;
      case Length::IntMax: value = va_arg(ap, std::intmax_t); break;
      default: value = va_arg(ap, int); break;
    }
    const bool negative = value < 0;
    // Subtracting in unsigned arithmetic also works for the smallest long long, whose negation
    // would overflow as a signed value.
    unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    const char* sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
    Integer(spec, sign, magnitude, 10, false);
    return true;
  }

  bool Unsigned(char conversion, const Spec& spec, va_list& ap) {
    unsigned long long value;
    switch (spec.length) {
      case Length::Char: value = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
      case Length::Short: value = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
      case Length::Long: value = va_arg(ap, std::uint32_t); break;
      case Length::LongLong:
      case Length::Int64: value = va_arg(ap, unsigned long long); break;
      case Length::Size:
      case Length::PtrDiff: value = va_arg(ap, size_t); break;
      case Length::IntMax: value = va_arg(ap, std::uintmax_t); break;
      default: value = va_arg(ap, unsigned); break;
    }
    const int base = conversion == 'o' ? 8 : conversion == 'u' ? 10 : 16;
    const char* prefix = "";
    // Zero gets no prefix: "%#x" prints 255 as 0xff but 0 as 0. The octal form is handled in
    // Integer, because its 0 counts as a digit.
    if (spec.alternate && value != 0) prefix = conversion == 'x' ? "0x" : conversion == 'X' ? "0X" : "";
    Integer(spec, prefix, value, base, conversion == 'X', spec.alternate && conversion == 'o');
    return true;
  }

  // leadingZero: the octal '#' form, whose digits always start with a 0.
  void Integer(const Spec& spec, const char* prefix, unsigned long long value, int base, bool upper,
               bool leadingZero = false) {
    // Digits are collected lowest first and copied in reverse; a 64-bit value needs at most 22 of
    // them, in octal.
    char digits[72];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
      digits[n++] = set[value % static_cast<unsigned>(base)];
      value /= static_cast<unsigned>(base);
    } while (value != 0);
    std::string body;
    // An explicit precision of 0 prints the value 0 as no digits at all.
    if (spec.precision == 0 && n == 1 && digits[0] == '0') n = 0;
    for (int i = n; i < spec.precision; ++i) body.push_back('0');
    for (int i = n - 1; i >= 0; --i) body.push_back(digits[i]);
    // Adds a 0 only where none leads yet: "%#o" prints 8 as 010, and "%#.3o" gives 010 too, since
    // the precision has already filled it.
    if (leadingZero && (body.empty() || body[0] != '0')) body.insert(body.begin(), '0');
    Spec padded = spec;
    // A precision switches off zero padding: "%08.3d" prints 5 as five spaces and 005.
    if (spec.precision >= 0) padded.zero = false;
    PadAscii(padded, prefix, body.c_str());
  }

  // Writes prefix + body padded to the width; zero padding goes between them.
  void PadAscii(const Spec& spec, const char* prefix, const char* body) {
    // For "%08d" and -42 the sign and digits use 3, so 5 zeros go after the sign: -0000042. Left
    // alignment overrides the zero flag.
    const int used = static_cast<int>(std::strlen(prefix) + std::strlen(body));
    const int pad = spec.width > used ? spec.width - used : 0;
    if (!spec.left && !spec.zero) AppendRepeat(C(' '), pad);
    AppendAscii(prefix);
    if (!spec.left && spec.zero) AppendRepeat(C('0'), pad);
    AppendAscii(body);
    if (spec.left) AppendRepeat(C(' '), pad);
  }

  bool Floating(char conversion, const Spec& spec, va_list& ap) {
    // Rebuilds the field for snprintf, with width and precision passed as arguments. The longest
    // form is 10 characters plus the terminator.
    char fmt[32];
    int k = 0;
    fmt[k++] = '%';
    if (spec.left) fmt[k++] = '-';
    if (spec.plus) fmt[k++] = '+';
    if (spec.space) fmt[k++] = ' ';
    if (spec.alternate) fmt[k++] = '#';
    if (spec.zero) fmt[k++] = '0';
    fmt[k++] = '*';
    fmt[k++] = '.';
    fmt[k++] = '*';
    fmt[k++] = conversion;
    fmt[k] = 0;
    // The default is 6 decimals; for %a the -1 is passed on, which snprintf treats as no precision
    // and prints as many digits as the value needs.
    const int precision = spec.precision < 0 ? (conversion == 'a' || conversion == 'A' ? -1 : 6) : spec.precision;
    int n;
    std::string buffer(64, '\0');
    // Worker threads round toward zero; printed decimals must not depend on that.
    const int rounding = std::fegetround();
    if (rounding != FE_TONEAREST) std::fesetround(FE_TONEAREST);
    // The Windows run-time's long double is a double: %Lf takes a double.
    const double value = va_arg(ap, double);
    n = std::snprintf(buffer.data(), buffer.size(), fmt, spec.width, precision, value);
    // n leaves out the terminator, so a result of exactly 64 characters does not fit either and is
    // printed again into a larger buffer.
    if (n >= static_cast<int>(buffer.size())) {
      buffer.resize(static_cast<size_t>(n) + 1);
      n = std::snprintf(buffer.data(), buffer.size(), fmt, spec.width, precision, value);
    }
    // Restored before the error return, so the thread keeps its rounding mode on either way out.
    if (rounding != FE_TONEAREST) std::fesetround(rounding);
    if (n < 0) return false;
    buffer.resize(static_cast<size_t>(n));
    AppendAscii(buffer.c_str());
    return true;
  }

  // In a wide format %c is wide and %C narrow; in a narrow format the reverse. h and l/w force.
  bool ArgumentIsWide(char conversion, Length length) const {
    if (length == Length::Short) return false;
    if (length == Length::Long || length == Length::Wide) return true;
    const bool upper = conversion == 'C' || conversion == 'S';
    return kWide ? !upper : upper;
  }

  // Both kinds of character arrive promoted to int. The width applies, a precision does not.
  bool Character(char conversion, const Spec& spec, va_list& ap) {
    const int value = va_arg(ap, int);
    std::basic_string<C> text;
    if (ArgumentIsWide(conversion, spec.length)) {
      const char16_t c = static_cast<char16_t>(value);
      Append(text, std::u16string_view(&c, 1));
    } else {
      const char c = static_cast<char>(value);
      Append(text, std::string_view(&c, 1));
    }
    PadText(spec, text);
    return true;
  }

  // Precision counts units of the argument before conversion, not units of the output. A null
  // pointer prints as (null) and is cut as well: "%.3s" gives "(nu".
  bool Text(char conversion, const Spec& spec, va_list& ap) {
    std::basic_string<C> text;
    if (ArgumentIsWide(conversion, spec.length)) {
      const char16_t* s = va_arg(ap, const char16_t*);
      if (!s) s = u"(null)";
      size_t n = 0;
      while (s[n] && (spec.precision < 0 || n < static_cast<size_t>(spec.precision))) ++n;
      Append(text, std::u16string_view(s, n));
    } else {
      const char* s = va_arg(ap, const char*);
      if (!s) s = "(null)";
      size_t n = 0;
      while (s[n] && (spec.precision < 0 || n < static_cast<size_t>(spec.precision))) ++n;
      Append(text, std::string_view(s, n));
    }
    PadText(spec, text);
    return true;
  }

  // Text is converted only when its width differs from the output's. The choice must be if
  // constexpr, as the other branch does not compile for this C.
  static void Append(std::basic_string<C>& out, std::u16string_view wide) {
    if constexpr (kWide) out.append(wide);
    else out.append(XpUtf16ToUtf8Bytes(wide));
  }
  static void Append(std::basic_string<C>& out, std::string_view narrow) {
    if constexpr (kWide) out.append(XpUtf8ToUtf16(narrow));
    else out.append(narrow);
  }

  // Width is measured in output units, so a two-byte UTF-8 character in narrow output counts as 2.
  // The zero flag applies to text too: "%05s" with "ab" gives 000ab.
  void PadText(const Spec& spec, const std::basic_string<C>& text) {
    const int used = static_cast<int>(text.size());
    const int pad = spec.width > used ? spec.width - used : 0;
    if (!spec.left) AppendRepeat(spec.zero ? C('0') : C(' '), pad);
    out_.append(text);
    if (spec.left) AppendRepeat(C(' '), pad);
  }

  void AppendAscii(const char* text) {
    while (*text) out_.push_back(static_cast<C>(static_cast<unsigned char>(*text++)));
  }
  void AppendRepeat(C c, int count) {
    if (count > 0) out_.append(static_cast<size_t>(count), c);
  }

  std::basic_string<C>& out_;
};

}  // namespace

// A null format returns -1 and leaves out untouched, unlike other errors, which come after it was
// cleared.
int XpFormatV(std::u16string& out, const char16_t* format, va_list args) {
  if (!format) return -1;
  return Formatter<char16_t>(out).Run(format, args);
}

int XpFormatV(std::string& out, const char* format, va_list args) {
  if (!format) return -1;
  return Formatter<char>(out).Run(format, args);
}
