#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "XpSharedPtr.h"
#include "XpString.h"

// One attribute of a parsed element; the value is entity-decoded.
class ZofXmlAttribute {
 public:
  ZofXmlAttribute(const XpString& name, const XpString& value) : name_(name), value_(value) {}
  const XpString& GetName() const { return name_; }
  const XpString& GetValue() const { return value_; }

 private:
  XpString name_;
  XpString value_;
};

// One element of the small read-only DOM of the console's documents. The text is the element's
// own character data: each piece between its tags trimmed and decoded, joined by single blanks.
class ZofXmlElement {
 public:
  explicit ZofXmlElement(const XpString& name) : name_(name) {}
  static XpSharedPtr<ZofXmlElement> Create(const XpString& name);

  void AddChild(const XpSharedPtr<ZofXmlElement>& child) { children_.push_back(child); }
  void AddAttribute(const XpSharedPtr<ZofXmlAttribute>& attribute) { attributes_.push_back(attribute); }
  void AppendText(const XpString& piece);
  void SetText(const XpString& text) { text_ = text; }

  // Lookups ignore case; the first match wins. "" / an empty pointer when there is none.
  XpString GetAttribute(const XpString& name) const;
  XpSharedPtr<ZofXmlElement> FindChild(const XpString& name) const;

  const XpString& GetName() const { return name_; }
  const XpString& GetText() const { return text_; }
  const std::vector<XpSharedPtr<ZofXmlElement>>& GetChildren() const { return children_; }
  const std::vector<XpSharedPtr<ZofXmlAttribute>>& GetAttributes() const { return attributes_; }

 private:
  XpString name_;
  XpString text_;
  std::vector<XpSharedPtr<ZofXmlElement>> children_;
  std::vector<XpSharedPtr<ZofXmlAttribute>> attributes_;
};

// Tab, line feed and blank; carriage return is not white space here.
bool ZofXmlIsSpace(char16_t c);
// Decodes the five named entities (ignoring case) in place; false for any other reference or a
// missing ';' (the text is then unchanged).
bool ZofXmlDecodeEntities(XpString& text);

// Reader of the small grammar the console writes: elements, double-quoted attributes, text and
// one leading XML declaration. Anything else fails the whole parse.
class ZofXmlParser {
 public:
  enum Token {
    kTokenError = 0,
    kTokenOpen = 1,        // "<"
    kTokenOpenEnd = 2,     // "</"
    kTokenClose = 3,       // ">"
    kTokenCloseEmpty = 4,  // "/>"
    kTokenName = 5,
    kTokenEquals = 6,
    kTokenValue = 7,
    kTokenEnd = 8,
  };
  // The console's documents nest a handful of levels; the cap keeps a hostile document from
  // exhausting the stack of the recursive reader.
  static constexpr int kMaxDepth = 64;

  explicit ZofXmlParser(const XpString& text);

  // The root element, or an empty pointer when the document does not follow the grammar.
  XpSharedPtr<ZofXmlElement> ParseElement();
  Token NextToken(std::u16string& tokenText);
  std::u16string ReadText();

 private:
  XpSharedPtr<ZofXmlElement> ParseElementAt(int depth);
  void SkipSpace();

  std::u16string text_;
  std::size_t length_;
  std::size_t position_ = 0;
  Token pushedBack_ = kTokenError;
};

// Parses a whole document: the root element or an empty pointer.
XpSharedPtr<ZofXmlElement> ZofXmlParse(const XpString& text);
