/*
 * Keeps a tree of typed values (booleans, integers, reals, strings, data, dates, arrays,
 * dictionaries) and converts it to and from an XML property list with libxml2. Loading clears the
 * dictionary, parses the bytes, finds the top dictionary and walks it with ReadDict, ReadValue and
 * ReadArray, which call one another for nested containers. Saving runs the other way: WriteDict
 * and WriteValue build a libxml2 document, and SerializeDocument turns it into bytes for SaveText
 * or SaveFile. Containers own their children through unique_ptr, so the pointers that lookups
 * return are borrowed. Slash-separated paths are resolved one component at a time, each container
 * passing the rest of the path to its child.
 */
#include "XpIni.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "XpFileUtil.h"
#include "XpPath.h"
#include "XpReplaceFile.h"
#include "XpTextConv.h"

namespace {

// Network access, entity substitution and DTD loading stay off: the reader sees only the
// document's own bytes. libxml2 also caps element nesting (256 levels) without XML_PARSE_HUGE,
// which bounds the recursion of the readers below.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Freeing the document frees the nodes linked into it, so an xmlNode pointer must not be used
// after its DocPtr is gone.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// Only a cast: libxml2 takes its UTF-8 text as unsigned char, and the result points at the
// caller's bytes.
const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// The type is tested first because a text or comment node also has a name in libxml2 and must not
// match as an element.
bool IsNamed(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, X(name)) == 0;
}

// xmlIsBlankNode also accepts blank CDATA sections; the type test keeps those significant.
bool IsBlankText(const xmlNode* node) {
  return node->type == XML_TEXT_NODE && xmlIsBlankNode(const_cast<xmlNode*>(node));
}

// Comments and white space between elements carry nothing.
bool IsIgnorable(const xmlNode* node) { return node->type == XML_COMMENT_NODE || IsBlankText(node); }

// Returns the node itself when it is significant, so a caller that wants to move on must pass
// node->next. Null is accepted and gives null, which ends the loops of the readers.
const xmlNode* NextSignificant(const xmlNode* node) {
  while (node && IsIgnorable(node)) node = node->next;
  return node;
}

// The value of the element's first text node ("" when it has none); CDATA is not read.
std::u16string TextOf(const xmlNode* element) {
  // Reading stops at the first text node, so a comment inside the text cuts it: "ab", a comment,
  // then "cd" gives "ab".
  for (const xmlNode* child = element->children; child; child = child->next) {
    if (child->type == XML_TEXT_NODE) {
      return XpStringFromUtf8StdString(reinterpret_cast<const char*>(child->content ? child->content : X(""))).ToStd();
    }
  }
  return std::u16string();
}

// Reads leading white space, one optional sign and then digits, stopping at the first other
// character. Text without digits gives 0, and "12abc" gives 12.
std::int64_t ParseInt64(const std::u16string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    std::uint64_t digit = static_cast<std::uint64_t>(text[i] - u'0');
    // Tests before multiplying that magnitude * 10 + digit stays within 2^63, the size of
    // INT64_MIN. For 9223372036854775808 the last step compares 922337203685477580 with (2^63 - 8)
    // / 10, which is equal, so the digit is still taken. Once overflow is set the magnitude is
    // frozen, and the remaining digits are only skipped.
    if (magnitude > (static_cast<std::uint64_t>(INT64_MAX) + 1 - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  // Out-of-range texts saturate, as the C run-time's reader does.
  if (overflow) return negative ? INT64_MIN : INT64_MAX;
  // 2^63 passes the loop's limit but fits only as a negative number, so without a minus sign it is
  // lowered to INT64_MAX.
  if (!negative && magnitude > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
  // The negation is done in unsigned arithmetic, because 2^63 has no positive int64 form to
  // negate.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// Made once on first use and kept for the life of the process. It is null if newlocale fails, and
// ParseReal then falls back to strtod under the current locale.
locale_t NumberLocale() {
  static locale_t locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// Always '.' as decimal point, whatever the user's locale says.
double ParseReal(const std::u16string& text) {
  // A number is plain ASCII, so the copy ends at the first other character. strtod then reads the
  // longest valid prefix: "1.5abc" gives 1.5, and text with no number gives 0.
  std::string narrow;
  for (char16_t c : text) {
    if (c > 0x7F) break;
    narrow.push_back(static_cast<char>(c));
  }
  locale_t locale = NumberLocale();
  return locale ? strtod_l(narrow.c_str(), nullptr, locale) : std::strtod(narrow.c_str(), nullptr);
}

std::string FormatReal(double value) {
  // The largest double has 309 digits before the point; with a sign, the point and 15 decimals
  // that makes 326 characters, so 400 are enough.
  char buffer[400];
  // Fixed notation with 15 decimals does not depend on the locale: 0.1 becomes 0.100000000000000.
  // Magnitudes below about 5e-16 are written as zero, so very small values do not survive a save.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 15);
  if (result.ec != std::errc()) return "0.000000000000000";
  // to_chars writes no terminating NUL, so the end has to come from result.ptr.
  return std::string(buffer, result.ptr);
}

// Six numbers, each separated from the next by exactly one non-digit; a trailing 'Z' marks UTC.
XpDateTime ParseDate(const std::u16string& text) {
  int parts[6] = {};
  size_t i = 0;
  for (int k = 0; k < 6; ++k) {
    if (k > 0) {
      // The separator may be any non-digit, so "2024-01-02T03:04:05" and "2024/01/02 03:04:05"
      // read alike. Two separators in a row fail below, where no digit follows.
      if (i >= text.size() || (text[i] >= u'0' && text[i] <= u'9')) return XpDateTime();
      ++i;
    }
    size_t start = i;
    long value = 0;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
      // A tenth digit is refused, which keeps the value at 999999999 or less and so within int.
      if (i - start >= 9) return XpDateTime();
      value = value * 10 + (text[i] - u'0');
      ++i;
    }
    if (i == start) return XpDateTime();
    parts[k] = static_cast<int>(value);
  }
  // Only a 'Z' directly after the seconds counts. Such a date is converted to local time, the form
  // WriteValue expects when it turns a date back into UTC; other trailing text is ignored.
  bool utc = i < text.size() && text[i] == u'Z';
  XpDateTime date(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]);
  if (date.IsValid() && utc) date.UtcToLocal();
  return date;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits them as four 6-bit indexes, with '=' in place of the
// missing bytes at the end. The single byte 0x4D gives the chunk 0x4D0000, the indexes 19 and 16,
// and so "TQ==".
std::string Base64(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t chunk = bytes[i] << 16;
    if (i + 1 < bytes.size()) chunk |= bytes[i + 1] << 8;
    if (i + 2 < bytes.size()) chunk |= bytes[i + 2];
    out.push_back(kBase64[(chunk >> 18) & 63]);
    out.push_back(kBase64[(chunk >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kBase64[(chunk >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kBase64[chunk & 63] : '=');
  }
  return out;
}

// Maps an element's name to its value type, or -1 for other elements and for nodes that are not
// elements. "true" and "false" share one type, so ReadValue has to look at the name again to get
// the value.
std::int32_t TypeOfElementName(const xmlNode* node) {
  static const struct {
    const char* name;
    std::int32_t type;
  } kNames[] = {{"true", XP_INI_BOOL}, {"false", XP_INI_BOOL},    {"integer", XP_INI_INT},
                {"real", XP_INI_REAL}, {"string", XP_INI_STRING}, {"data", XP_INI_DATA},
                {"date", XP_INI_DATE}, {"array", XP_INI_ARRAY},   {"dict", XP_INI_DICT}};
  if (node->type != XML_ELEMENT_NODE) return -1;
  for (const auto& entry : kNames) {
    if (xmlStrcmp(node->name, X(entry.name)) == 0) return entry.type;
  }
  return -1;
}

XpResult ReadDict(const xmlNode* node, XpIniDict& dict);

void ReadArray(const xmlNode* node, XpIniArray& array);

// A new element holding the value node's contents. Errors inside the value leave it partly read;
// an element that is no value kind gives 0x8504 and no element.
XpResult ReadValue(const xmlNode* node, std::unique_ptr<XpIniElement>& element) {
  std::int32_t type = TypeOfElementName(node);
  if (type < 0) return XP_E_INI_NOT_PLIST;
  XpResult result = XpIniCreateElement(type, 0, element);
  if (result != XP_S_OK) return result;
  std::u16string text;
  if (type != XP_INI_ARRAY && type != XP_INI_DICT) text = TextOf(node);
  switch (type) {
    // The casts in this switch rely on XpIniCreateElement having made the class that belongs to
    // the type.
    case XP_INI_BOOL: static_cast<XpIniBool*>(element.get())->SetBool(IsNamed(node, "true")); return XP_S_OK;
    case XP_INI_INT: return element->SetInt(ParseInt64(text));
    case XP_INI_REAL: return element->SetReal(ParseReal(text));
    case XP_INI_STRING: return element->SetString(XpString(std::u16string_view(text)));
    case XP_INI_DATA: {
      // The characters themselves, low byte of each unit: callers decode Base64 on their own.
      std::vector<std::uint8_t> bytes;
      bytes.reserve(text.size());
      for (char16_t c : text) bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
      static_cast<XpIniMemChunk*>(element.get())->SetBytes(std::move(bytes));
      return XP_S_OK;
    }
    case XP_INI_DATE:
      // The element already exists at this point, so the containers still store it, holding its
      // default date. That keeps the key of a date that WriteValue saved without text.
      if (text.empty()) return XP_E_INI_FAIL;
      return static_cast<XpIniDate*>(element.get())->SetDate(ParseDate(text));
    case XP_INI_ARRAY: ReadArray(node, *static_cast<XpIniArray*>(element.get())); return XP_S_OK;
    default: return ReadDict(node, *static_cast<XpIniDict*>(element.get()));
  }
}

void ReadArray(const xmlNode* node, XpIniArray& array) {
  for (const xmlNode* child = NextSignificant(node->children); child; child = NextSignificant(child->next)) {
    std::unique_ptr<XpIniElement> element;
    // The result is ignored on purpose: the element pointer alone decides. An unknown child adds
    // nothing, so the elements after it get lower indexes than their position in the file.
    ReadValue(child, element);
    if (element) array.Append(std::move(element));
  }
}

// Expects alternating key and value elements. On an error the entries read so far stay in the
// dictionary. An error inside a nested value is not passed up, so a broken inner dictionary is
// kept partly filled and reading goes on.
XpResult ReadDict(const xmlNode* node, XpIniDict& dict) {
  for (const xmlNode* child = NextSignificant(node->children); child; child = NextSignificant(child->next)) {
    if (!IsNamed(child, "key")) return XP_E_INI_NOT_PLIST;
    std::u16string key = TextOf(child);
    if (key.empty()) return XP_E_INI_NOT_PLIST;
    const xmlNode* valueNode = NextSignificant(child->next);
    // A last key without a value is dropped and does not count as an error.
    if (!valueNode) break;
    std::unique_ptr<XpIniElement> element;
    ReadValue(valueNode, element);
    // A repeated key keeps its first value.
    if (element) dict.AddElement(key, std::move(element));
    // Steps over the value, so that the loop's own advance lands on the next key. A key followed
    // by another key takes that one as its value, drops the pair as no value kind, and then fails
    // on the real value because it is not a key.
    child = valueNode;
  }
  return XP_S_OK;
}

XpResult ReadDocument(xmlDoc* doc, XpIniDict& dict) {
  const xmlNode* root = xmlDocGetRootElement(doc);
  if (!root) return XP_E_INI_FAIL;
  if (!IsNamed(root, "plist")) return XP_E_INI_NOT_PLIST;
  // Takes the first dict child of the root; what stands before or after it is not looked at.
  for (const xmlNode* child = root->children; child; child = child->next) {
    if (IsNamed(child, "dict")) return ReadDict(child, dict);
  }
  return XP_E_INI_NOT_PLIST;
}

std::string Utf8(const std::u16string& text) { return XpString(std::u16string_view(text)).ToUtf8(); }

// XML 1.0 has no way to carry NUL, most other control characters, U+FFFE or U+FFFF (not even as
// character references): a document holding them could be read back by nobody, this reader
// included.
bool XmlCanCarry(std::u16string_view text) {
  for (char16_t c : text) {
    if ((c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c == 0xFFFE || c == 0xFFFF) return false;
  }
  return true;
}

XpResult WriteValue(xmlNode* parent, const XpIniElement& element);

XpResult WriteDict(xmlNode* node, const XpIniDict& dict) {
  for (const auto& [key, value] : dict.Items()) {
    if (!XmlCanCarry(key)) return XP_E_INI_FAIL;
    if (!xmlNewTextChild(node, nullptr, X("key"), X(Utf8(key).c_str()))) return XP_E_OUTOFMEMORY;
    // The value is dereferenced without a test, so the dictionary must not hold null elements.
    XpResult result = WriteValue(node, *value);
    if (result != XP_S_OK) return result;
  }
  return XP_S_OK;
}

XpResult WriteValue(xmlNode* parent, const XpIniElement& element) {
  // xmlNewTextChild escapes characters such as '&' and '<'; xmlNewChild would treat its content as
  // markup with entities. It also copies the text, so temporary strings may be passed.
  auto textChild = [parent](const char* name, const std::string& text) {
    return xmlNewTextChild(parent, nullptr, X(name), X(text.c_str())) ? XP_S_OK : XP_E_OUTOFMEMORY;
  };
  switch (element.GetType()) {
    case XP_INI_BOOL: {
      bool value = false;
      element.GetBool(value);
      return xmlNewChild(parent, nullptr, X(value ? "true" : "false"), nullptr) ? XP_S_OK : XP_E_OUTOFMEMORY;
    }
    case XP_INI_INT: {
      std::int64_t value = 0;
      element.GetInt64(value);
      return textChild("integer", std::to_string(value));
    }
    case XP_INI_REAL: {
      double value = 0;
      element.GetReal(value);
      return textChild("real", FormatReal(value));
    }
    case XP_INI_STRING: {
      XpString value;
      element.GetString(value);
      if (!XmlCanCarry(value.View())) return XP_E_INI_FAIL;
      return textChild("string", value.ToUtf8());
    }
    case XP_INI_DATA: {
      return textChild("data", Base64(static_cast<const XpIniMemChunk&>(element).GetBytes()));
    }
    case XP_INI_DATE: {
      // The standard form, in UTC; an invalid date has no text.
      XpDateTime local;
      // Dates are held in local time. The validity test comes before the conversion, and an
      // invalid date produces an empty date element instead of failing the whole save.
      element.GetDate(local);
      XpDateTime utc = local.IsValid() ? XpDateTime::LocalToUtc(local) : XpDateTime();
      XpDateTimeComponents c;
      std::string text;
      if (utc.IsValid() && utc.GetComponents(c)) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour, c.minute,
                      c.second);
        text = buffer;
      }
      return textChild("date", text);
    }
    case XP_INI_ARRAY: {
      xmlNode* node = xmlNewChild(parent, nullptr, X("array"), nullptr);
      if (!node) return XP_E_OUTOFMEMORY;
      // GetAt is not a const method, hence the cast; the array is not changed here.
      auto& array = const_cast<XpIniElement&>(element);
      for (std::int32_t i = 0; i < array.GetCount(); ++i) {
        XpResult result = WriteValue(node, *array.GetAt(i));
        if (result != XP_S_OK) return result;
      }
      return XP_S_OK;
    }
    case XP_INI_DICT: {
      xmlNode* node = xmlNewChild(parent, nullptr, X("dict"), nullptr);
      return node ? WriteDict(node, static_cast<const XpIniDict&>(element)) : XP_E_OUTOFMEMORY;
    }
    default: return XP_E_INI_BAD_TYPE;
  }
}

// The document's UTF-8 bytes: declaration, then plist version 1.0 holding the dictionary.
XpResult SerializeDocument(const XpIniDict& dict, std::string& bytes) {
  DocPtr doc(xmlNewDoc(X("1.0")));
  if (!doc) return XP_E_OUTOFMEMORY;
  xmlNode* plist = xmlNewDocNode(doc.get(), nullptr, X("plist"), nullptr);
  if (!plist) return XP_E_OUTOFMEMORY;
  // Until this call the plist node does not belong to the document's tree; afterwards DocPtr frees
  // it with everything added below it, on the error returns too.
  xmlDocSetRootElement(doc.get(), plist);
  if (!xmlNewProp(plist, X("version"), X("1.0"))) return XP_E_OUTOFMEMORY;
  xmlNode* top = xmlNewChild(plist, nullptr, X("dict"), nullptr);
  if (!top) return XP_E_OUTOFMEMORY;
  XpResult result = WriteDict(top, dict);
  if (result != XP_S_OK) return result;
  xmlChar* memory = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc.get(), &memory, &size, "utf-8");
  // libxml2 reports a failed dump by leaving the pointer null. On success the buffer belongs to
  // the caller and must go back through xmlFree.
  if (!memory) return XP_E_INI_FAIL;
  bytes.assign(reinterpret_cast<const char*>(memory), static_cast<size_t>(size));
  xmlFree(memory);
  return XP_S_OK;
}

// Path components: the text before the first '/' and the rest (empty when there is no '/').
bool SplitPath(const XpString& path, std::u16string& head, XpString& rest) {
  std::u16string_view view = path.View();
  size_t slash = view.find(u'/');
  if (slash == std::u16string_view::npos) {
    head = std::u16string(view);
    rest = XpString();
    return false;
  }
  head = std::u16string(view.substr(0, slash));
  rest = XpString(view.substr(slash + 1));
  return true;
}

// Like the C run-time's _wtoi: leading blanks, a sign, then digits; anything else reads as 0.
std::int32_t ParseIndex(const std::u16string& text) {
  std::int64_t value = ParseInt64(text);
  // Clamping instead of truncating matters: 4294967295 cut to 32 bits would be -1, which Insert
  // takes as "append". Clamped, it is an index beyond the end.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

}  // namespace

// How value is read depends on the type: a boolean tests its low 32 bits, an integer takes it
// whole, and a string takes it as the address of NUL-terminated char16_t text, or 0 for an empty
// string. The other types ignore it and start with their defaults. On failure element is null,
// which the readers use as their sign to skip.
XpResult XpIniCreateElement(std::int32_t type, XpIniValue value, std::unique_ptr<XpIniElement>& element) {
  element.reset();
  XpIniElement* created = nullptr;
  switch (type) {
    case XP_INI_BOOL: created = new (std::nothrow) XpIniBool(static_cast<std::uint32_t>(value) != 0); break;
    case XP_INI_INT: created = new (std::nothrow) XpIniInt(value); break;
    case XP_INI_REAL: created = new (std::nothrow) XpIniReal(); break;
    case XP_INI_STRING: {
      const auto* text = reinterpret_cast<const char16_t*>(static_cast<std::intptr_t>(value));
      created = new (std::nothrow) XpIniString(text ? XpString(text) : XpString());
      break;
    }
    case XP_INI_DATA: created = new (std::nothrow) XpIniMemChunk(); break;
    case XP_INI_DATE: created = new (std::nothrow) XpIniDate(); break;
    case XP_INI_ARRAY: created = new (std::nothrow) XpIniArray(); break;
    case XP_INI_DICT: created = new (std::nothrow) XpIniDict(); break;
    default: return XP_E_INI_BAD_TYPE;
  }
  if (!created) return XP_E_OUTOFMEMORY;
  element.reset(created);
  return XP_S_OK;
}

// Defaults for the operations a value type does not override. They leave the output argument
// untouched, so a caller must check the result before using it.
XpResult XpIniElement::Add(const XpString&, std::int32_t, XpIniValue) { return XP_E_INI_NOT_SUPPORTED; }
XpResult XpIniElement::Insert(std::int32_t, std::int32_t, XpIniValue) { return XP_E_INI_NOT_SUPPORTED; }
XpResult XpIniElement::GetData(XpMemoryFile&) const { return XP_E_INI_NOT_SUPPORTED; }
XpResult XpIniElement::GetDate(XpDateTime&) const { return XP_E_INI_NOT_SUPPORTED; }
XpResult XpIniElement::GetString(XpString&) const { return XP_E_INI_NOT_SUPPORTED; }
XpResult XpIniElement::GetReal(double&) const { return XP_E_INI_NOT_SUPPORTED; }
XpResult XpIniElement::GetInt64(std::int64_t&) const { return XP_E_INI_NOT_SUPPORTED; }
XpResult XpIniElement::GetInt32(std::int32_t&) const { return XP_E_INI_NOT_SUPPORTED; }
XpResult XpIniElement::GetBool(bool&) const { return XP_E_INI_NOT_SUPPORTED; }
XpResult XpIniElement::SetString(const XpString&) { return XP_E_INI_NOT_SUPPORTED; }
XpResult XpIniElement::SetReal(double) { return XP_E_INI_NOT_SUPPORTED; }
XpResult XpIniElement::SetInt(std::int64_t) { return XP_E_INI_NOT_SUPPORTED; }

XpResult XpIniBool::GetBool(bool& value) const {
  value = value_;
  return XP_S_OK;
}
XpResult XpIniBool::SetBool(bool value) {
  value_ = value;
  return XP_S_OK;
}

XpResult XpIniInt::GetInt64(std::int64_t& value) const {
  value = value_;
  return XP_S_OK;
}
XpResult XpIniInt::GetInt32(std::int32_t& value) const {
  // The low 32 bits are stored even when the result is XP_E_INI_RANGE: 4294967297 gives 1 together
  // with that error.
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value_));
  return value_ < INT32_MIN || value_ > INT32_MAX ? XP_E_INI_RANGE : XP_S_OK;
}
XpResult XpIniInt::SetInt(std::int64_t value) {
  value_ = value;
  return XP_S_OK;
}

XpResult XpIniReal::GetReal(double& value) const {
  value = value_;
  return XP_S_OK;
}
XpResult XpIniReal::SetReal(double value) {
  value_ = value;
  return XP_S_OK;
}

XpResult XpIniString::GetString(XpString& text) const {
  text = value_;
  return XP_S_OK;
}
XpResult XpIniString::SetString(const XpString& text) {
  value_ = text;
  return XP_S_OK;
}

// Replaces the contents of the memory file. It is cut to nothing first, so that shorter data
// leaves no old bytes behind, and the position is set back to the start so that the caller can
// read at once.
XpResult XpIniMemChunk::GetData(XpMemoryFile& memoryFile) const {
  // A memory file without a buffer is already empty (and refuses SetSize).
  XpResult result = memoryFile.GetBuffer() ? memoryFile.SetSize(0) : XP_S_OK;
  if (result != XP_S_OK) return result;
  memoryFile.Seek(0, 0);
  std::uint64_t written = 0;
  if (!bytes_.empty()) result = memoryFile.Write(bytes_.data(), bytes_.size(), &written);
  if (result != XP_S_OK) return result;
  return memoryFile.Seek(0, 0);
}

XpResult XpIniMemChunk::SetData(const XpMemoryFile& memoryFile) {
  const unsigned char* data = memoryFile.GetBuffer();
  // GetSize is not a const method, hence the cast. The bytes are copied from the start of the
  // buffer, whatever the file's current position.
  auto size = const_cast<XpMemoryFile&>(memoryFile).GetSize();
  if (data && size > 0) bytes_.assign(data, data + size);
  else bytes_.clear();
  return XP_S_OK;
}

XpResult XpIniDate::GetDate(XpDateTime& dateTime) const {
  dateTime = value_;
  return XP_S_OK;
}
XpResult XpIniDate::SetDate(const XpDateTime& dateTime) {
  value_ = dateTime;
  return XP_S_OK;
}

// The array keeps ownership. Inserting or removing other elements moves only the owning pointers,
// so the returned one stays valid until its own element is removed.
XpIniElement* XpIniArray::GetAt(std::int32_t index) {
  if (index < 0 || index >= GetCount()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

XpIniElement* XpIniArray::Find(const XpString& path) {
  std::u16string head;
  XpString rest;
  bool nested = SplitPath(path, head, rest);
  // Text that is no number reads as index 0, so "abc" finds the first element; a negative or too
  // large index finds nothing.
  XpIniElement* child = GetAt(ParseIndex(head));
  if (!nested || !child) return child;
  return child->Find(rest);
}

XpResult XpIniArray::Remove(const XpString& path) {
  std::u16string head;
  XpString rest;
  if (!SplitPath(path, head, rest)) return RemoveAt(ParseIndex(head));
  XpIniElement* child = GetAt(ParseIndex(head));
  return child ? child->Remove(rest) : XP_E_INI_NOT_FOUND;
}

// Later elements move down by one, so a caller that removes several by index should start with the
// highest.
XpResult XpIniArray::RemoveAt(std::int32_t index) {
  if (index < 0 || index >= GetCount()) return XP_E_INI_NOT_FOUND;
  items_.erase(items_.begin() + index);
  return XP_S_OK;
}

// The last component is a position to insert at, not an element to replace: for an array under
// "list", "list/0" puts the new element first and "list/-1" appends it. Missing containers along
// the path are not created.
XpResult XpIniArray::Add(const XpString& path, std::int32_t type, XpIniValue value) {
  std::u16string head;
  XpString rest;
  if (!SplitPath(path, head, rest)) return Insert(ParseIndex(head), type, value);
  XpIniElement* child = GetAt(ParseIndex(head));
  return child ? child->Add(rest, type, value) : XP_E_INI_NOT_FOUND;
}

XpResult XpIniArray::Insert(std::int32_t index, std::int32_t type, XpIniValue value) {
  if (index == -1) index = GetCount();
  // An index equal to the count is allowed and appends, just as -1 does.
  if (index < 0 || index > GetCount()) return XP_E_INI_NOT_FOUND;
  std::unique_ptr<XpIniElement> element;
  XpResult result = XpIniCreateElement(type, value, element);
  if (result != XP_S_OK) return result;
  items_.insert(items_.begin() + index, std::move(element));
  return XP_S_OK;
}

// Marks the dictionary as one that Release may delete. Returns null when memory runs out.
XpIniDict* XpIniDict::Create() {
  auto* dict = new (std::nothrow) XpIniDict();
  if (dict) dict->created_ = true;
  return dict;
}

// Deletes only dictionaries made by Create. For one that a container owns or that lives on the
// stack this does nothing, which prevents a second deletion. After releasing a created dictionary
// the pointer must not be used again.
void XpIniDict::Release() {
  if (created_) delete this;
}

XpIniElement* XpIniDict::FindKey(const std::u16string& key) {
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second.get();
}

// Takes ownership in both cases: when the key exists, the stored value stays and the new element
// is destroyed on return. The element must not be null, since WriteDict dereferences it.
XpResult XpIniDict::AddElement(const std::u16string& key, std::unique_ptr<XpIniElement> element) {
  if (items_.count(key)) return XP_E_INI_KEY_EXISTS;
  items_.emplace(key, std::move(element));
  return XP_S_OK;
}

std::vector<XpString> XpIniDict::GetKeys() const {
  std::vector<XpString> keys;
  for (const auto& item : items_) keys.emplace_back(std::u16string_view(item.first));
  return keys;
}

XpIniElement* XpIniDict::Find(const XpString& path) {
  std::u16string head;
  XpString rest;
  bool nested = SplitPath(path, head, rest);
  XpIniElement* child = FindKey(head);
  if (!nested || !child) return child;
  return child->Find(rest);
}

XpResult XpIniDict::Remove(const XpString& path) {
  std::u16string head;
  XpString rest;
  if (!SplitPath(path, head, rest)) return items_.erase(head) ? XP_S_OK : XP_E_INI_NOT_FOUND;
  XpIniElement* child = FindKey(head);
  return child ? child->Remove(rest) : XP_E_INI_NOT_FOUND;
}

// Adds a new key but does not overwrite one; an existing value is changed by finding it and
// calling its setter. With "a/b", "a" must already exist, and its element decides what "b" means.
XpResult XpIniDict::Add(const XpString& path, std::int32_t type, XpIniValue value) {
  std::u16string head;
  XpString rest;
  if (SplitPath(path, head, rest)) {
    XpIniElement* child = FindKey(head);
    return child ? child->Add(rest, type, value) : XP_E_INI_NOT_FOUND;
  }
  if (items_.count(head)) return XP_E_INI_KEY_EXISTS;
  std::unique_ptr<XpIniElement> element;
  XpResult result = XpIniCreateElement(type, value, element);
  if (result != XP_S_OK) return result;
  return AddElement(head, std::move(element));
}

XpResult XpIniDict::LoadFile(const XpString& path) {
  // The old contents go before the file is even opened, so a failed load leaves the dictionary
  // empty or partly filled, not as it was.
  Clear();
  xmlInitParser();
  int fd = open(XpPathToNative(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved at once, because later calls may change it.
    const int err = errno;
    const XpResult result = XpSystemErrorToResult(err);
    return err == ENOENT || err == ENOTDIR ? XpMissingPathResult(path, result) : result;
  }
  DocPtr doc(xmlReadFd(fd, nullptr, nullptr, kParseOptions));
  // xmlReadFd does not close the descriptor. Closing it before the test for null covers both
  // outcomes.
  close(fd);
  if (!doc) return XP_E_INI_PARSE;
  return ReadDocument(doc.get(), *this);
}

XpResult XpIniDict::LoadText(const XpString& text) {
  Clear();
  xmlInitParser();
  std::string bytes = text.ToUtf8();
  // xmlReadMemory takes its size as an int, so a longer text would not fit.
  if (bytes.size() > INT_MAX) return XP_E_INI_PARSE;
  // The text is already decoded: whatever encoding its declaration names is not applied again.
  DocPtr doc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8", kParseOptions));
  if (!doc) return XP_E_INI_PARSE;
  return ReadDocument(doc.get(), *this);
}

// The declaration in the text names utf-8 although the string itself holds UTF-16; LoadText
// overrides the declared encoding, so it can read the result back. On failure the caller's text is
// unchanged.
XpResult XpIniDict::SaveText(XpString& text) {
  std::string bytes;
  XpResult result = SerializeDocument(*this, bytes);
  if (result != XP_S_OK) return result;
  text = XpStringFromUtf8StdString(bytes);
  return XP_S_OK;
}

XpResult XpIniDict::SaveFile(const XpString& path) {
  std::string bytes;
  // The whole document is built in memory first, so a value that cannot be written fails here,
  // before the file at the path is touched.
  XpResult result = SerializeDocument(*this, bytes);
  if (result != XP_S_OK) return result;
  // A failed save leaves no partial document.
  int error = XpReplaceFile(XpPathToNative(path), bytes);
  if (error != 0) {
    XpResult mapped = XpSystemErrorToResult(error);
    if (error == ENOENT || error == ENOTDIR) return XpMissingPathResult(path, mapped);
    // The general failure code is replaced by this class's own; more specific codes pass through
    // unchanged.
    return mapped == XP_E_FAIL ? XP_E_INI_FAIL : mapped;
  }
  return XP_S_OK;
}

XpResult XpIniDict::ImportFromClipboard(std::uint32_t) { return XP_E_FAIL; }

XpResult XpIniDict::ExportToClipboard(std::uint32_t) {
  XpString text;
  XpResult result = SaveText(text);
  if (result != XP_S_OK) return result;
  return text.IsEmpty() ? XP_S_OK : XP_E_FAIL;
}
