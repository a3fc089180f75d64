// The XML writer: escaping, attribute order, prefixes, both layouts.
#include <gtest/gtest.h>

#include "service/xml_writer.h"

namespace service {
namespace {

// Calls the escaping functions and the writer directly and compares the exact bytes they append to
// a plain string. Text and attribute values go through separate functions, so each input has an
// expected form for both. The writer tests then check whole documents in the compact and indented
// layouts, and which prefixes count as bound while elements open and close.
TEST(XmlEscaping, EscapesWhatXmlRequires) {
  // Input, then its text form, then its attribute form. A parser reads a literal CR LF as LF, and
  // turns tabs and line feeds in attributes into spaces, so text needs a reference for CR only and
  // attributes for all three. The row with a NUL passes its length, 5, since a view of the bare
  // literal would stop after the a.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"plain", "plain", "plain"},
      {"a<b>&c", "a&lt;b&gt;&amp;c", "a&lt;b&gt;&amp;c"},
      {"\"q\" 'a'", "\"q\" 'a'", "&quot;q&quot; 'a'"},
      {"l1\r\nl2\tx", "l1&#13;\nl2\tx", "l1&#13;&#10;l2&#9;x"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {std::string_view("a\0b\x01\x1F", 5), "a?b??", "a?b??"},
  };
  for (auto [in, text, attr] : cases) {
    std::string t, a;
    AppendEscapedText(t, in);
    AppendEscapedAttribute(a, in);
    EXPECT_EQ(t, text) << in;
    EXPECT_EQ(a, attr) << in;
  }
}

// Plain runs are skipped eight bytes at a time: a byte that needs escaping
// must be caught wherever it falls in or after such a block.
TEST(XmlEscaping, CatchesEveryPositionInLongRuns) {
  const std::tuple<std::string_view, std::string_view, std::string_view> specials[] = {
      {"&", "&amp;", "&amp;"},          {"\"", "\"", "&quot;"},
      {"\n", "\n", "&#10;"},            {"\x01", "?", "?"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (auto [special, text, attr] : specials) {
    // Up to 17 bytes in front move the special byte through every offset of two eight-byte blocks
    // and just past them; a one-byte special with 0 before and 7 after fills one block exactly.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string in = std::string(before, 'a') + std::string(special) + std::string(after, 'b');
        std::string t, a;
        AppendEscapedText(t, in);
        AppendEscapedAttribute(a, in);
        EXPECT_EQ(t, std::string(before, 'a') + std::string(text) + std::string(after, 'b')) << in;
        EXPECT_EQ(a, std::string(before, 'a') + std::string(attr) + std::string(after, 'b')) << in;
      }
    }
  }
}

TEST(XmlWriter, CompactKeepsAttributeOrderAndWritesEmptyElements) {
  std::string out;
  XmlWriter w(out);
  w.Declaration();
  w.StartElement("p:root");
  w.DeclareNamespace("p", "urn:p");
  w.Attribute("z", "1");
  w.Attribute("a", "x\"y");
  w.StartElement("empty");
  w.EndElement();
  w.TextElement("t", "1 < 2");
  w.TextElement("e", "");
  // The root is still open here; EndDocument writes its end tag.
  w.EndDocument();
  EXPECT_EQ(out, "<?xml version=\"1.0\"?><p:root xmlns:p=\"urn:p\" z=\"1\" a=\"x&quot;y\"><empty/><t>1 &lt; 2</t><e/></p:root>");
}

TEST(XmlWriter, IndentsWithTwoSpacesAndCrLf) {
  std::string out;
  XmlWriter w(out, XmlWriter::Layout::Indented);
  w.Declaration("1.0", "utf-8");
  w.StartElement("a");
  w.DeclareNamespace("", "urn:a");
  w.StartElement("b");
  w.StartElement("c");
  w.Attribute("n", "1");
  w.EndElement();
  w.TextElement("d", "text");
  w.EndElement();
  w.StartElement("e");
  w.EndElement();
  w.EndDocument();
  EXPECT_EQ(out,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<a xmlns=\"urn:a\">\r\n"
            "  <b>\r\n"
            "    <c n=\"1\"/>\r\n"
            "    <d>text</d>\r\n"
            "  </b>\r\n"
            "  <e/>\r\n"
            "</a>");
}

TEST(XmlWriter, GeneratedPrefixesSkipThoseBoundAndRestartPerDocument) {
  std::string out;
  XmlWriter w(out);
  w.StartElement("root");
  w.DeclareNamespace("NS1", "urn:taken");
  EXPECT_TRUE(w.IsPrefixBound("NS1"));
  EXPECT_FALSE(w.IsPrefixBound("NS2"));
  EXPECT_TRUE(w.IsPrefixBound("xml"));
  EXPECT_EQ(w.PrefixOf("urn:taken"), "NS1");
  EXPECT_EQ(w.NewPrefix(), "NS2");
  w.StartElement("inner");
  w.DeclareNamespace("NS3", "urn:inner");
  // NS2 was handed out but never declared, yet it is not offered again; NS3 is bound by inner, so
  // the result is NS4.
  EXPECT_EQ(w.NewPrefix(), "NS4");
  w.EndElement();
  // NS3 was bound only inside <inner>.
  EXPECT_FALSE(w.IsPrefixBound("NS3"));
  // An empty result means that no prefix in scope stands for the URI.
  EXPECT_EQ(w.PrefixOf("urn:inner"), "");
  w.EndDocument();

  std::string again;
  XmlWriter fresh(again);
  fresh.StartElement("x");
  EXPECT_EQ(fresh.NewPrefix(), "NS1");
}

}  // namespace
}  // namespace service
