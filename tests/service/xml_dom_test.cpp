// The parser and its tree: both ways of reading (straight into the tree, or
// through a libxml2 document when a document type declaration is present)
// must give the same tree.
#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "service/soap_exceptions.h"
#include "service/xml_dom.h"

namespace service {
namespace {

std::string Markup(XmlParser& parser, std::string_view doc) {
  XmlTree tree;
  parser.Parse(doc, tree);
  std::string out;
  tree.AppendChildrenMarkup(XmlTree::kDocument, out);
  return out;
}

// Each row: a document (without declaration) and its tree written back.
const std::pair<std::string_view, std::string_view> kTrees[] = {
    {"<a/>", "<a/>"},
    {"<a>  <b> x </b>\n\t<c/>  </a>", "<a><b> x </b><c/></a>"},
    {"<p:a xmlns:p=\"urn:p\" xmlns=\"urn:d\" p:x=\"1\" y='&lt;&amp;&quot;'><b/></p:a>",
     "<p:a xmlns:p=\"urn:p\" xmlns=\"urn:d\" p:x=\"1\" y=\"&lt;&amp;&quot;\"><b/></p:a>"},
    {"<a>1&#50;3&amp;<![CDATA[<x>]]>t<!--c--><?pi data?></a>", "<a>123&amp;<![CDATA[<x>]]>t<!--c--><?pi data?></a>"},
    {"<a b=\"  spaced\ttab  \"/>", "<a b=\"  spaced tab  \"/>"},
    {"<a>\xC3\xA9\xE2\x82\xAC</a>", "<a>\xC3\xA9\xE2\x82\xAC</a>"},
    {"<a> &#13;x</a>", "<a> &#13;x</a>"},
    {"<a>&#13;&#10; </a>", "<a/>"},  // whitespace only, however written
};

TEST(XmlParser, BothReadersBuildTheSameTree) {
  XmlParser parser;
  for (auto [doc, expected] : kTrees) {
    EXPECT_EQ(Markup(parser, doc), expected) << doc;
    EXPECT_EQ(Markup(parser, "<!DOCTYPE a>" + std::string(doc)), expected) << "with DOCTYPE: " << doc;
  }
}

// Entity content is copied where its reference stands, and what follows the
// reference (in the entity and after it) keeps its place; a document of a
// million levels (with the node bound lifted) is written back whole.
TEST(XmlParser, CopiesEntityContentInPlaceAndTreesOfAnyDepth) {
  XmlParser parser(true, SIZE_MAX);
  EXPECT_EQ(Markup(parser, "<!DOCTYPE r [<!ENTITY i \"<b>x</b>y\"><!ENTITY o \"<a>&i;z</a>&i;\">]>"
                           "<r>&o;<c>&i;</c>w</r>"),
            "<r><a><b>x</b>yz</a><b>x</b>y<c><b>x</b>y</c>w</r>");

  constexpr std::size_t kLevels = 1000000;
  std::string open = "<a>", close = "</a>";
  while (open.size() < 3 * kLevels) open += open, close += close;
  open.resize(3 * kLevels);
  close.resize(4 * kLevels);
  const std::string doc = "<r>" + open + "t" + close + "<b/></r>";
  EXPECT_TRUE(Markup(parser, doc) == doc);
  // libxml2 builds no document deeper than 256 levels, and says so.
  try {
    Markup(parser, "<!DOCTYPE r>" + doc);
    ADD_FAILURE() << "parsed";
  } catch (const EDOMParseError& e) {
    EXPECT_EQ(e.Message().rfind("Excessive depth in document: 256", 0), 0u) << e.Message();
  }
}

TEST(XmlParser, ExposesNamesNamespacesAndAttributes) {
  XmlParser parser;
  XmlTree t;
  parser.Parse("<?xml version=\"1.0\"?><e:Env xmlns:e=\"urn:e\" e:enc=\"s\" plain=\"v\"><e:B/>text<x xmlns=\"urn:x\"/></e:Env>", t);
  const XmlNodeId root = t.DocumentElement();
  ASSERT_NE(root, kNoNode);
  EXPECT_EQ(t.LocalName(root), "Env");
  EXPECT_EQ(t.Prefix(root), "e");
  EXPECT_EQ(t.NamespaceURI(root), "urn:e");
  EXPECT_EQ(t.Attribute(root, "enc", "urn:e"), "s");
  EXPECT_EQ(t.Attribute(root, "enc", ""), std::nullopt);
  EXPECT_EQ(t.Attribute(root, "plain", ""), "v");
  EXPECT_EQ(t.Attribute(root, "e", ""), std::nullopt);  // declarations are no attributes
  EXPECT_EQ(t.ElementChildCount(root), 2u);
  const XmlNodeId b = t.FirstChild(root);
  EXPECT_EQ(t.Parent(b), root);
  EXPECT_EQ(t.Kind(t.Next(b)), XmlNodeKind::Text);
  EXPECT_EQ(t.Content(t.Next(b)), "text");
  const XmlNodeId x = t.Next(t.Next(b));
  EXPECT_EQ(t.NamespaceURI(x), "urn:x");
  EXPECT_EQ(t.Prefix(x), "");
  // The parser and the tree are reused: nothing of the last document stays.
  parser.Parse("<only/>", t);
  EXPECT_EQ(t.LocalName(t.DocumentElement()), "only");
  EXPECT_EQ(t.FirstChild(t.DocumentElement()), kNoNode);
}

// A namespace is declared once and named by every element in it: the tree
// must not keep a copy per element, nor copy names out of entities beyond
// the expansion budget.
TEST(XmlParser, TheTreeGrowsWithTheDocumentNotWithWhatItRefersTo) {
  const std::string uri = "urn:" + std::string(2000, 'u');
  std::string body = "<p:r xmlns:p=\"" + uri + "\">";
  for (int i = 0; i < 20000; ++i) body += "<p:x p:a=\"1\"/>";
  body += "</p:r>";
  XmlParser parser(true, SIZE_MAX);
  for (const std::string& doc : {body, "<!DOCTYPE r>" + body}) {
    XmlTree t;
    parser.Parse(doc, t);
    EXPECT_LT(t.StoredBytes(), 2 * doc.size()) << doc.substr(0, 12);
    const XmlNodeId last = t.FirstChild(t.DocumentElement());
    EXPECT_EQ(t.NamespaceURI(last), uri);
    EXPECT_EQ(t.Attribute(last, "a", uri), "1");
  }

  const std::string name(2000, 'n');
  std::string refs;
  for (int i = 0; i < 5000; ++i) refs += "&e;";
  XmlTree t;
  try {
    parser.Parse("<!DOCTYPE r [<!ENTITY e \"<" + name + "/>\">]><r>" + refs + "</r>", t);
    ADD_FAILURE() << "expanded " << t.StoredBytes() << " bytes";
  } catch (const EDOMParseError& e) {
    EXPECT_EQ(e.Message().rfind("Entity expansion exceeds the size limit", 0), 0u) << e.Message();
  }
}

// `unit` repeated until the text has `bytes` bytes or more.
std::string Repeat(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

// How far the process's peak resident memory rises while `f` runs, in
// bytes, or nullopt where the peak cannot be reset.
template <class F>
std::optional<std::size_t> PeakGrowth(F f) {
  auto status = [](std::string_view key) -> std::size_t {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(key)) return std::stoul(line.substr(key.size())) * 1024;
    }
    return 0;
  };
  malloc_trim(0);  // freed pages would otherwise be reused unseen
  std::ofstream clear("/proc/self/clear_refs");
  if (!(clear << "5" << std::flush)) {
    f();
    return std::nullopt;
  }
  const std::size_t before = status("VmRSS:");
  f();
  const std::size_t peak = status("VmHWM:");
  return peak > before ? peak - before : 0;
}

// Bodies of tiny nodes, each 15 MB (within the body limit) or small enough
// for the plain reader, and with a type declaration (read through libxml2's
// document): each is refused once it passes the node bound, with the tree
// (and libxml2's document) never much larger than the bound, and quickly.
TEST(XmlParser, RefusesDocumentsOfMoreNodesThanTheBoundWithBoundedMemory) {
  constexpr std::size_t kBig = 15u << 20, kPlain = 60u << 10;
  const std::string nested = Repeat("<a>", kBig / 2) + Repeat("</a>", kBig / 2);
  struct Case {
    std::string_view what;
    std::string body;
  };
  const Case cases[] = {
      {"sibling elements", "<r>" + Repeat("<a/>", kBig) + "</r>"},
      {"nested elements", "<r>" + nested + "</r>"},
      {"text between comments", "<r>" + Repeat("x<!---->", kBig) + "</r>"},
      {"text between elements", "<r>" + Repeat("x<a/>", kBig) + "</r>"},
      {"attributes over many elements", "<r>" + Repeat("<a b='1' c='2' d='3' e='4'/>", kBig) + "</r>"},
      {"namespace declarations", "<r>" + Repeat("<a xmlns:p='urn:p' xmlns:q='urn:q'/>", kBig) + "</r>"},
      {"entity references", "<!DOCTYPE r [<!ENTITY e ''>]><r>" + Repeat("&e;", kBig) + "</r>"},
      // 4000 elements in an entity, referred to three times.
      {"entity content", "<!DOCTYPE r [<!ENTITY e '" + Repeat("<a/>", 4 * 4000) + "'>]><r>&e;&e;&e;</r>"},
      {"siblings, plain-reader size", "<r>" + Repeat("<a/>", kPlain) + "</r>"},
      {"attributes, plain-reader size", "<r>" + Repeat("<a b='1' c='2'/>", kPlain) + "</r>"},
  };
  XmlParser parser;
  for (const auto& c : cases) {
    for (const std::string& doc : {c.body, c.body.starts_with("<!") ? std::string() : "<!DOCTYPE r>" + c.body}) {
      if (doc.empty()) continue;
      const auto start = std::chrono::steady_clock::now();
      XmlTree tree;
      const auto growth = PeakGrowth([&] {
        try {
          parser.Parse(doc, tree);
          ADD_FAILURE() << c.what << ": parsed, " << tree.NodeCount() << " nodes";
        } catch (const EDOMParseError& e) {
          // libxml2's document stops at 256 levels first.
          const bool deep = c.what == "nested elements" && doc[1] == '!';
          EXPECT_EQ(e.Message().rfind(deep ? "Excessive depth in document"
                                           : "The document holds more than 10000 XML nodes\r\nLine: ",
                                      0),
                    0u)
              << c.what << ": " << e.Message();
        }
      });
      // A tree of all these nodes would take hundreds of megabytes.
      if (growth) {
        EXPECT_LT(*growth, std::size_t{24} << 20) << c.what << (doc[1] == '!' ? " (declared)" : "");
      }
      EXPECT_LT(tree.NodeCount(), kMaxXmlNodes + 1100) << c.what;
      EXPECT_LT(tree.HeldBytes(), std::size_t{4} << 20) << c.what << (doc[1] == '!' ? " (declared)" : "");
      // Refused early, not after a pass over the whole body that grows with
      // its nodes: a few hundred milliseconds here, the rest is room for a
      // sanitizer build on a loaded machine.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << c.what;
    }
  }
}

// Up to the bound, everything is read: one node fewer than the bound, and
// exactly the bound, in every reader; one more is refused.
TEST(XmlParser, ReadsDocumentsUpToTheNodeBound) {
  // The root and its attribute, then elements and text in turn.
  auto doc = [](std::size_t nodes) {
    std::string d = "<r k='v'>";
    for (std::size_t n = 2; n < nodes; ++n) d += n % 2 ? "t" : "<a/>";
    return d + "</r>";
  };
  XmlParser parser, libxml2_only(false);
  for (XmlParser* p : {&parser, &libxml2_only}) {
    for (const std::string prefix : {"", "<!DOCTYPE r>"}) {
      for (std::size_t nodes : {kMaxXmlNodes - 1, kMaxXmlNodes}) {
        XmlTree tree;
        p->Parse(prefix + doc(nodes), tree);
        EXPECT_EQ(tree.NodeCount(), nodes) << prefix;
      }
      XmlTree tree;
      EXPECT_THROW(p->Parse(prefix + doc(kMaxXmlNodes + 1), tree), EDOMParseError) << prefix;
    }
  }
}

TEST(XmlParser, ReportsTheFirstErrorWithItsLine) {
  XmlParser parser;
  XmlTree t;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<a>\n<b>\n</a>", "\r\nLine: 3\r\n</a>"},
      {"<a>\r<b>\r</a>", "\r\nLine: 3\r\n</a>"},  // a lone CR ends a line too
      {"<a>\r\n\r<b>\r\n</a>", "\r\nLine: 4\r\n</a>"},
      {"<a>\n<p:b/></a>", "\r\nLine: 2\r\n<p:b/></a>"},
      {"", "\r\nLine: 1\r\n"},
      {"<!DOCTYPE a [<!ENTITY e \"x\">]>\n<a>&e;&f;</a>", "\r\nLine: 2\r\n<a>&e;&f;</a>"},
      {"<a>\x01</a>", "\r\nLine: 1\r\n<a> </a>"},
      {"<a>\xFF\xFE</a>", "\r\nLine: 1\r\n<a>?\?</a>"},
      {"\xEF\xBF\xBF<a/>", "\r\nLine: 1\r\n?<a/>"},  // U+FFFF cannot travel in the fault
  };
  for (auto [doc, tail] : cases) {
    try {
      parser.Parse(doc, t);
      ADD_FAILURE() << "parsed " << doc;
    } catch (const EDOMParseError& e) {
      const std::string& m = e.Message();
      EXPECT_GT(m.size(), tail.size()) << m;
      EXPECT_EQ(m.substr(m.size() - std::min(m.size(), tail.size())), tail) << m;
      EXPECT_NE(m.rfind("\r\n", 0), 0u) << "no reason text: " << m;
    }
  }
  // A failure leaves the parser usable.
  parser.Parse("<ok/>", t);
  EXPECT_EQ(t.LocalName(t.DocumentElement()), "ok");
}

}  // namespace
}  // namespace service
