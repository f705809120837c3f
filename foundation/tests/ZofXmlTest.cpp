/*
 * Runs documents through ZofXmlParse and compares the resulting trees with short text pictures, so
 * one string covers names, attributes, text and children. Dump draws the picture by walking the
 * tree recursively, and turns an empty pointer into "fail", which lets accepted and rejected
 * documents share one table. Further tests cover lookups by name, entity decoding on its own, and
 * the nesting limit, for which Nested builds the input.
 */
#include "ZofXml.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Compact picture of a tree: name{attr=value,...}'text'(children) ; "fail" for an empty pointer.
std::string Dump(const XpSharedPtr<ZofXmlElement>& element) {
  // This check also guards the dereferences below, so a rejected document gives a readable
  // mismatch instead of a crash.
  if (!element) return "fail";
  std::string out = element->GetName().ToUtf8();
  if (!element->GetAttributes().empty()) {
    out += "{";
    for (size_t i = 0; i < element->GetAttributes().size(); ++i) {
      const auto& attribute = element->GetAttributes()[i];
      out += (i ? "," : "") + attribute->GetName().ToUtf8() + "=" + attribute->GetValue().ToUtf8();
    }
    out += "}";
  }
  // An element holds one text string, so the picture can't show where text stood among the
  // children: "one<b/>two" becomes 'one two'(b).
  if (!element->GetText().IsEmpty()) out += "'" + element->GetText().ToUtf8() + "'";
  if (!element->GetChildren().empty()) {
    out += "(";
    for (size_t i = 0; i < element->GetChildren().size(); ++i) {
      out += (i ? " " : "") + Dump(element->GetChildren()[i]);
    }
    out += ")";
  }
  return out;
}

TEST(ZofXmlTest, DocumentsParseToTheExpectedTreeOrFail) {
  struct Case {
    const char16_t* document;
    const char* tree;
  };
  // An undecodable entity has two outcomes: in an attribute value it fails the document, in
  // element text it only drops the text.
  const Case cases[] = {
      {u"<a x=\"1\" y=\"&lt;b&gt;\"><b/><c>hello   world</c>tail</a>", "a{x=1,y=<b>}'tail'(b c'hello   world')"},
      {u"<a>one<b/>two</a>", "a'one two'(b)"},
      {u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>", "a"},
      {u" <?xml version=\"1.0\"?><a/>", "fail"},
      {u"<?xml version=\"1.0\"?><a><?pi?></a>", "fail"},
      {u"<a></A>", "fail"},
      {u"<a>x &amp; y</a>", "a'x & y'"},
      {u"<a>x &copy; y</a>", "a"},
      {u"<a v=\"&copy;\"/>", "fail"},
      {u"<a>&#65;</a>", "a"},
      {u"<a>x & y</a>", "a"},
      {u"<a>&  quot ;</a>", "a'\"'"},
      {u"<a>1 > 0</a>", "a'1 0'"},
      {u"<a>\r\n<b>x</b>\r\n</a>", "a'\r \r'(b'x')"},
      {u"<a v=1/>", "fail"},
      {u"<a v='1'/>", "fail"},
      {u"<a v=\"1\" v=\"2\"/>", "a{v=1,v=2}"},
      {u"<my-tag/>", "fail"},
      {u"<a:b/>", "fail"},
      {u"<_a/>", "fail"},
      {u"<a><!-- c --></a>", "fail"},
      {u"<a><![CDATA[x]]></a>", "fail"},
      {u"<!DOCTYPE a><a/>", "fail"},
      {u"<a><b></a>", "fail"},
      {u"<a>", "fail"},
      {u"<a", "fail"},
      {u"", "fail"},
      {u"text", "fail"},
      {u"<a/>trailing <junk", "a"},
      {u"<a\tb\n=\n\"v\"\t></a >", "a{b=v}"},
      {u"<a v=\"unterminated", "fail"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Dump(ZofXmlParse(cases[i].document)), cases[i].tree) << "case " << i;
  }
}

TEST(ZofXmlTest, LookupsIgnoreCaseAndTakeTheFirstMatch) {
  auto root = ZofXmlParse(u"<Info Version=\"2\" version=\"3\"><Name>one</Name><NAME>two</NAME></Info>");
  // ASSERT ends the test here on an empty pointer; EXPECT would carry on into the dereferences
  // below.
  ASSERT_TRUE(root);
  EXPECT_EQ(root->GetAttribute(u"VERSION"), XpString(u"2"));
  EXPECT_EQ(root->GetAttribute(u"missing"), XpString(u""));
  ASSERT_TRUE(root->FindChild(u"name"));
  EXPECT_EQ(root->FindChild(u"name")->GetText(), XpString(u"one"));
  EXPECT_FALSE(root->FindChild(u"other"));
}

TEST(ZofXmlTest, EntityDecodingTable) {
  struct Case {
    const char16_t* text;
    bool ok;
    const char16_t* decoded;
  };
  const Case cases[] = {
      {u"", true, u""},
      {u"&lt;&GT;&Amp;&apos;&quot;", true, u"<>&'\""},
      {u"a &\tlt\n; b", true, u"a < b"},
      {u"&nbsp;", false, u"&nbsp;"},
      {u"&#x41;", false, u"&#x41;"},
      {u"&lt", false, u"&lt"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Decoding works in place, so each row gets its own string; rows that return false expect the
    // text unchanged.
    XpString text(cases[i].text);
    EXPECT_EQ(ZofXmlDecodeEntities(text), cases[i].ok) << "case " << i;
    EXPECT_EQ(text, XpString(cases[i].decoded)) << "case " << i;
  }
}

std::u16string Nested(int depth) {
  std::u16string document;
  for (int i = 0; i < depth; ++i) document += u"<a>";
  for (int i = 0; i < depth; ++i) document += u"</a>";
  return document;
}

TEST(ZofXmlTest, DeepNestingFailsCleanlyBeyondTheCap) {
  // The string from Nested lives until the end of the whole statement, so the view into it stays
  // valid during the parse.
  EXPECT_TRUE(ZofXmlParse(XpString(std::u16string_view(Nested(ZofXmlParser::kMaxDepth)))));
  EXPECT_FALSE(ZofXmlParse(XpString(std::u16string_view(Nested(ZofXmlParser::kMaxDepth + 1)))));
  // Deep enough to overflow the stack of an uncapped recursive reader.
  std::u16string hostile;
  // These tags are never closed, so failure is expected at any depth; what counts is that the
  // parser returns.
  for (int i = 0; i < 1000000; ++i) hostile += u"<a>";
  EXPECT_FALSE(ZofXmlParse(XpString(std::u16string_view(hostile))));
}

}  // namespace
