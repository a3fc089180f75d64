// The plain reader must build exactly the tree libxml2 builds, or decline.
// Every row is read both ways: by the plain reader alone, and by a parser
// that uses libxml2 only; a row the plain reader accepts must give the same
// tree (names, prefixes, namespaces, declarations, attributes, text, stored
// bytes), and a row it must decline (because libxml2 refuses it, or reads
// it in a way the plain reader does not follow) is marked so.
#include <gtest/gtest.h>

#include <string>

#include "service/soap_exceptions.h"
#include "service/xml_dom.h"
#include "service/xml_simple_reader.h"

namespace service {
namespace {

// Everything a reader of the tree can see, written out.
void Describe(const XmlTree& t, XmlNodeId n, std::string& out) {
  for (XmlNodeId c = t.FirstChild(n); c != kNoNode; c = t.Next(c)) {
    switch (t.Kind(c)) {
      case XmlNodeKind::Element:
        out += "<{" + std::string(t.NamespaceURI(c)) + "}" + std::string(t.Prefix(c)) + "|" +
               std::string(t.LocalName(c));
        for (std::size_t i = 0; i < t.AttributeCount(c); ++i) {
          const auto a = t.AttributeAt(c, i);
          out += " {" + std::string(a.uri) + "}" + std::string(a.prefix) + "|" + std::string(a.local) + "=[" +
                 std::string(a.value) + "]";
        }
        out += ">";
        Describe(t, c, out);
        out += "</>";
        break;
      case XmlNodeKind::Text: out += "T[" + std::string(t.Content(c)) + "]"; break;
      default: out += "?"; break;
    }
  }
  std::string markup;  // shows the namespace declarations, in order
  if (n == XmlTree::kDocument) {
    t.AppendChildrenMarkup(n, markup);
    out += "\n" + markup + "\nbytes=" + std::to_string(t.StoredBytes());
  }
}

std::string ViaLibxml(std::string_view doc) {
  XmlParser parser(false);
  XmlTree tree;
  parser.Parse(doc, tree);
  std::string out;
  Describe(tree, XmlTree::kDocument, out);
  return out;
}

const std::string kEchoEnvelope =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
    "  <SOAP-ENV:Body>\n"
    "    <NS1:fncRetotnaValor xmlns:NS1=\"urn:wsTarvelIntf-IwsTarvel\">\n"
    "      <pDoubleValue xsi:type=\"xsd:double\">1.5</pDoubleValue>\n"
    "    </NS1:fncRetotnaValor>\n"
    "  </SOAP-ENV:Body>\n"
    "</SOAP-ENV:Envelope>\n";

struct Row {
  std::string doc;
  bool plain;  // the plain reader takes it
};

const Row kRows[] = {
    {kEchoEnvelope, true},
    {"<a/>", true},
    {"<?xml version='1.0'?><a b='x\"y' c=\"it's\">t > u</a>", true},
    {"<?xml version=\"1.0\" encoding='utf-8' ?>\n\n<a\n x = '1' >  <b/>\t<c></c> z </a >\n ", true},
    // the same URI declared twice is stored once, as libxml2's path does
    {"<a xmlns='urn:x'><b xmlns='urn:x' xmlns:p='urn:x' p:q='1'/><p:c xmlns:p='urn:y'/></a>", true},
    {"<p:a xmlns:p='http://h.example/p' p:x='1' x='2'><p:b xmlns:p='urn:other'/><p:c/></p:a>", true},
    {"<a xmlns='urn:d' xmlns:p='urn:p' p:x='1'><b x='2'/></a>", true},
    {"<a.b-c_d xmlns:e.f='urn:e'><e.f:g1/></a.b-c_d>", true},
    // declined, and read (or refused) by libxml2
    {"<a>&amp;</a>", false},
    {"<a b='&lt;'/>", false},
    {"<a><![CDATA[x]]></a>", false},
    {"<a><!--c--></a>", false},
    {"<a><?pi x?></a>", false},
    {"<!DOCTYPE a><a/>", false},
    {"<a>\r\n</a>", false},
    {"<a b='x\ty'/>", false},
    {"<a>\xC3\xA9</a>", false},
    {"\xEF\xBB\xBF<a/>", false},
    {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", false},
    {"<?xml version=\"1.0\" standalone=\"yes\"?><a/>", false},
    {"<a xml:lang='pt'/>", false},
    {"<a xmlns=''/>", false},
    {"<a xmlns:p='urn:p%20x'/>", false},
    {"<a xmlns:p='http://h:x/'/>", false},
    {"<a>]]></a>", false},
    {"<a/><!--after-->", false},
    {"<?xml version='1.1'?><a/>", false},
};

TEST(SimpleXmlReader, AcceptsOnlyWhatItReadsAsLibxml2Does) {
  SimpleXmlReader reader;
  for (const Row& row : kRows) {
    XmlTree tree;
    const bool accepted = reader.Read(row.doc, tree);
    EXPECT_EQ(accepted, row.plain) << row.doc;
    if (!accepted) continue;
    std::string plain;
    Describe(tree, XmlTree::kDocument, plain);
    EXPECT_EQ(plain, ViaLibxml(row.doc)) << row.doc;
  }
}

// Documents libxml2 refuses: the plain reader must never accept one, so
// that every parse failure keeps libxml2's message.
TEST(SimpleXmlReader, DeclinesEveryDocumentLibxml2Refuses) {
  const char* const broken[] = {
      "", " ", "<a>", "<a></b>", "</a>", "<a/><b/>", "x<a/>", "<a/>x", "<a b='1' b='2'/>",
      "<a xmlns:p='urn:p' xmlns:q='urn:p' p:x='1' q:x='2'/>", "<p:a/>", "<a p:x='1'/>",
      "<a xmlns:p='urn:p' xmlns:p='urn:q'/>", "<a b='1'c='2'/>", "<a b=1/>", "<a b='<'/>", "<a:/>",
      "<:a/>", "<a:b:c/>", "<1a/>", "< a/>", "<a/ >", "<a", "<a b='1", "<?xml version='1.0'?>",
      "  <?xml version='1.0'?><a/>", "<?xml encoding='UTF-8'?><a/>",
      "<?xml version='1.0'encoding='UTF-8'?><a/>", "<a xmlns:xmlns='urn:x'/>",
      "<a xmlns='http://www.w3.org/2000/xmlns/'/>", "<a\x01/>",
  };
  SimpleXmlReader reader;
  XmlParser libxml(false);
  for (const std::string_view doc : broken) {
    XmlTree tree;
    EXPECT_FALSE(reader.Read(doc, tree)) << doc;
    EXPECT_THROW(libxml.Parse(doc, tree), EDOMParseError) << doc;
  }
}

TEST(SimpleXmlReader, DeclinesLargeOrDeepDocuments) {
  SimpleXmlReader reader;
  XmlTree tree;
  std::string deep;
  for (int i = 0; i < 65; ++i) deep += "<a>";
  for (int i = 0; i < 65; ++i) deep += "</a>";
  EXPECT_FALSE(reader.Read(deep, tree));
  EXPECT_TRUE(reader.Read(deep.substr(3, deep.size() - 7), tree));
  EXPECT_FALSE(reader.Read("<a>" + std::string(64 << 10, 'x') + "</a>", tree));
  std::string crowded = "<a";
  for (int i = 0; i < 33; ++i) crowded += " a" + std::to_string(i) + "='1'";
  EXPECT_FALSE(reader.Read(crowded + "/>", tree));
}

// The reader keeps its buffers between documents; nothing of one document
// may leak into the next.
TEST(SimpleXmlReader, ReusedReaderStartsAfresh) {
  SimpleXmlReader reader;
  XmlTree tree;
  ASSERT_FALSE(reader.Read("<p:a xmlns:p='urn:p'><b>", tree));
  EXPECT_FALSE(reader.Read("<p:a/>", tree));  // p is not bound here
  ASSERT_TRUE(reader.Read(kEchoEnvelope, tree));
  std::string plain;
  Describe(tree, XmlTree::kDocument, plain);
  EXPECT_EQ(plain, ViaLibxml(kEchoEnvelope));
}

}  // namespace
}  // namespace service
