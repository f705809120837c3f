/*
 * Turns a small XML dialect into a tree of elements by recursive descent. NextToken reads markup
 * and ReadText reads character data, both moving the one shared position_, so text must be read
 * only between tags, where quotes and '=' are ordinary characters. ParseElementAt builds one
 * element per call and calls itself for each child. A failure at any depth comes back as an empty
 * pointer that every caller passes up, so no partial tree is returned.
 */
#include "ZofXml.h"

#include <cwctype>

namespace {

bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

bool IsNameChar(char16_t c) { return IsAsciiLetter(c) || (c >= u'0' && c <= u'9') || c == u'_'; }

std::u16string TrimSpace(std::u16string_view text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && ZofXmlIsSpace(text[start])) ++start;
  while (end > start && ZofXmlIsSpace(text[end - 1])) --end;
  return std::u16string(text.substr(start, end - start));
}

// Decodes in one pass into a separate string, so output is not scanned again ("&amp;lt;" becomes
// "&lt;", not "<") and a failure leaves the text as it was.
bool DecodeEntities(std::u16string& text) {
  static const struct {
    const char16_t* name;
    char16_t character;
  } kEntities[] = {{u"LT", u'<'}, {u"GT", u'>'}, {u"AMP", u'&'}, {u"APOS", u'\''}, {u"QUOT", u'"'}};
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'&') {
      out.push_back(text[i]);
      continue;
    }
    size_t semicolon = text.find(u';', i + 1);
    if (semicolon == std::u16string::npos) return false;
    // Blanks around the name are dropped and case is ignored: "& Amp ;" also gives '&'.
    XpString name(TrimSpace(std::u16string_view(text).substr(i + 1, semicolon - i - 1)));
    bool known = false;
    for (const auto& entity : kEntities) {
      if (name.CompareNoCase(entity.name) == 0) {
        out.push_back(entity.character);
        known = true;
        break;
      }
    }
    if (!known) return false;
    i = semicolon;
  }
  text = std::move(out);
  return true;
}

}  // namespace

XpSharedPtr<ZofXmlElement> ZofXmlElement::Create(const XpString& name) {
  return XpSharedPtr<ZofXmlElement>(new ZofXmlElement(name));
}

void ZofXmlElement::AppendText(const XpString& piece) {
  if (!text_.IsEmpty()) text_ += u" ";
  text_ += piece;
}

XpString ZofXmlElement::GetAttribute(const XpString& name) const {
  for (const auto& attribute : attributes_) {
    if (attribute->GetName().CompareNoCase(name.GetBuffer()) == 0) return attribute->GetValue();
  }
  return XpString();
}

XpSharedPtr<ZofXmlElement> ZofXmlElement::FindChild(const XpString& name) const {
  for (const auto& child : children_) {
    if (child->GetName().CompareNoCase(name.GetBuffer()) == 0) return child;
  }
  return XpSharedPtr<ZofXmlElement>();
}

bool ZofXmlIsSpace(char16_t c) { return c == u'\t' || c == u'\n' || c == u' '; }

bool ZofXmlDecodeEntities(XpString& text) {
  std::u16string work = text.ToStd();
  if (!DecodeEntities(work)) return false;
  text = XpString(std::u16string_view(work));
  return true;
}

ZofXmlParser::ZofXmlParser(const XpString& text) : text_(text.ToStd()), length_(text_.size()) {}

void ZofXmlParser::SkipSpace() {
  while (position_ < length_ && ZofXmlIsSpace(text_[position_])) ++position_;
}

ZofXmlParser::Token ZofXmlParser::NextToken(std::u16string& tokenText) {
  tokenText.clear();
  // kTokenError doubles as "nothing pushed back". A pushed-back token comes with empty text, which
  // is enough for kTokenOpen.
  if (pushedBack_ != kTokenError) {
    Token token = pushedBack_;
    pushedBack_ = kTokenError;
    return token;
  }
  // The declaration is skipped only at the very start; after a leading blank, "<?" reads as
  // kTokenOpen and then an error. Without its "?>" it swallows the whole text and the result is
  // kTokenEnd.
  if (position_ == 0 && length_ > 3 && text_.compare(0, 2, u"<?") == 0) {
    size_t end = text_.find(u"?>", 2);
    position_ = end == std::u16string::npos ? length_ : end + 2;
  }
  SkipSpace();
  if (position_ >= length_) return kTokenEnd;
  char16_t c = text_[position_];
  switch (c) {
    case u'"': {
      size_t close = text_.find(u'"', position_ + 1);
      // A value without its closing quote runs to the end of the text; the parse then fails
      // because no '>' can follow.
      size_t end = close == std::u16string::npos ? length_ : close;
      tokenText = text_.substr(position_ + 1, end - position_ - 1);
      position_ = close == std::u16string::npos ? length_ : close + 1;
      return DecodeEntities(tokenText) ? kTokenValue : kTokenError;
    }
    case u'/':
      ++position_;
      if (position_ < length_ && text_[position_] == u'>') {
        ++position_;
        return kTokenCloseEmpty;
      }
      return kTokenError;
    case u'<':
      ++position_;
      if (position_ < length_ && text_[position_] == u'/') {
        ++position_;
        return kTokenOpenEnd;
      }
      return kTokenOpen;
    case u'=': ++position_; return kTokenEquals;
    case u'>': ++position_; return kTokenClose;
    default: break;
  }
  // A name starts with a letter; digits and '_' may only follow. Any other character ends it, so
  // "a:b" gives the name "a" and then an error.
  if (!IsAsciiLetter(c)) return kTokenError;
  size_t start = position_;
  while (position_ < length_ && IsNameChar(text_[position_])) ++position_;
  tokenText = text_.substr(start, position_ - start);
  return kTokenName;
}

// Leaves the '<' or '>' it stops at unread, for NextToken to take.
std::u16string ZofXmlParser::ReadText() {
  SkipSpace();
  size_t start = position_;
  while (position_ < length_ && text_[position_] != u'<' && text_[position_] != u'>') ++position_;
  size_t end = position_;
  while (end > start && ZofXmlIsSpace(text_[end - 1])) --end;
  return text_.substr(start, end - start);
}

XpSharedPtr<ZofXmlElement> ZofXmlParser::ParseElement() { return ParseElementAt(1); }

// The root has depth 1, so 64 levels parse and a 65th fails the whole document. For example, <a
// x="1">hi<b/>yo</a> gives element a with one attribute, child b and the text "hi yo".
XpSharedPtr<ZofXmlElement> ZofXmlParser::ParseElementAt(int depth) {
  const XpSharedPtr<ZofXmlElement> failed;
  if (depth > kMaxDepth) return failed;
  std::u16string token;
  if (NextToken(token) != kTokenOpen || NextToken(token) != kTokenName) return failed;
  auto element = ZofXmlElement::Create(XpString(std::u16string_view(token)));

  Token next = NextToken(token);
  while (next == kTokenName) {
    XpString name{std::u16string_view(token)};
    // Duplicate names are all kept; GetAttribute then answers with the first.
    if (NextToken(token) != kTokenEquals || NextToken(token) != kTokenValue) return failed;
    element->AddAttribute(
        XpSharedPtr<ZofXmlAttribute>(new ZofXmlAttribute(name, XpString(std::u16string_view(token)))));
    next = NextToken(token);
  }
  if (next == kTokenCloseEmpty) return element;
  if (next != kTokenClose) return failed;

  // Gathered here and set once: appending piece by piece to the element's string would cost
  // time quadratic in the length of a text split by many stray '>'.
  std::u16string text;
  for (;;) {
    if (position_ >= length_) return failed;
    std::u16string piece = ReadText();
    // A piece with an unknown entity is dropped; the element still parses.
    if (!piece.empty() && DecodeEntities(piece)) {
      if (!text.empty()) text += u' ';
      text += piece;
    }
    next = NextToken(token);
    if (next == kTokenOpenEnd) {
      // The order matters: the name must be compared before the third NextToken clears token.
      // Unlike the lookups, this comparison respects case.
      if (NextToken(token) != kTokenName || token != element->GetName().View() || NextToken(token) != kTokenClose) {
        return failed;
      }
      element->SetText(XpString(std::u16string_view(text)));
      return element;
    }
    if (next == kTokenOpen) {
      // The child's parse begins by expecting '<', which has just been consumed here, so it is
      // handed back through pushedBack_.
      pushedBack_ = kTokenOpen;
      auto child = ParseElementAt(depth + 1);
      if (!child) return failed;
      element->AddChild(child);
      continue;
    }
    // Only a stray '>' or the end of the text gets here, since ReadText stops nowhere else. The
    // '>' is dropped and splits the text, so "a > b" becomes "a b"; the end fails at the top of
    // the loop.
    SkipSpace();
  }
}

XpSharedPtr<ZofXmlElement> ZofXmlParse(const XpString& text) {
  ZofXmlParser parser(text);
  return parser.ParseElement();
}
