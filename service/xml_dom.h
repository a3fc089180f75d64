#pragma once
// Parsing of the XML we receive, over libxml2: namespace-aware, no
// validation, no network, nothing loaded from outside the document (no
// external DTD, no external entity: they read as empty), internal entities
// expanded in linear time and within a size budget (an entity bomb fails
// with EDOMParseError in milliseconds), nesting of any depth read and walked
// without recursion, whitespace-only text nodes dropped, encoding from the byte-order mark or
// the declaration (UTF-8 otherwise).
//
// The result is a compact read-only tree (XmlTree) whose names and text are
// UTF-8. Documents without a document type declaration (every SOAP message)
// are read straight into it through libxml2's SAX interface; a document with
// one is parsed into a libxml2 document first and then copied, its entity
// references expanded on the way.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct _xmlParserCtxt;

namespace service {

enum class XmlNodeKind : std::uint8_t { Document, Element, Text, CData, Comment, ProcessingInstruction };

using XmlNodeId = std::uint32_t;
inline constexpr XmlNodeId kNoNode = UINT32_MAX;

class XmlTree {
 public:
  XmlTree() { Clear(); }

  // Node 0 is the document; its element child is the document element.
  static constexpr XmlNodeId kDocument = 0;
  XmlNodeId DocumentElement() const;

  XmlNodeKind Kind(XmlNodeId n) const { return nodes_[n].kind; }
  bool IsElement(XmlNodeId n) const { return n != kNoNode && nodes_[n].kind == XmlNodeKind::Element; }
  XmlNodeId Parent(XmlNodeId n) const { return nodes_[n].parent; }
  XmlNodeId FirstChild(XmlNodeId n) const { return nodes_[n].first_child; }
  XmlNodeId Next(XmlNodeId n) const { return nodes_[n].next; }
  XmlNodeId FirstElementChild(XmlNodeId n) const;
  std::size_t ElementChildCount(XmlNodeId n) const;

  // Element: local name; processing instruction: target.
  std::string_view LocalName(XmlNodeId n) const { return Str(nodes_[n].name); }
  std::string_view Prefix(XmlNodeId n) const { return Str(nodes_[n].prefix); }
  // The namespace URI of an element, or empty.
  std::string_view NamespaceURI(XmlNodeId n) const { return Str(nodes_[n].uri); }
  // Text, CDATA, comment: the content; processing instruction: its data.
  std::string_view Content(XmlNodeId n) const { return Str(nodes_[n].text); }

  // The value of the attribute with that local name in that namespace URI
  // (empty: an unprefixed attribute), or nullopt when there is none.
  // Namespace declarations are not attributes here.
  std::optional<std::string_view> Attribute(XmlNodeId element, std::string_view local_name,
                                            std::string_view ns) const;

  // The attributes of an element, in document order (namespace
  // declarations not among them).
  struct AttributeView {
    std::string_view local, prefix, uri, value;
  };
  std::size_t AttributeCount(XmlNodeId element) const {
    return nodes_[element].attr_end - nodes_[element].attr_begin;
  }
  AttributeView AttributeAt(XmlNodeId element, std::size_t i) const {
    const Attr& a = attrs_[nodes_[element].attr_begin + i];
    return {Str(a.local), Str(a.prefix), Str(a.uri), Str(a.value)};
  }

  // The bytes the tree holds for names, namespaces and text.
  std::size_t StoredBytes() const noexcept { return chars_.size(); }
  // Elements, attributes, namespace declarations and the other nodes
  // (text, CDATA, comments, processing instructions) added so far.
  std::size_t NodeCount() const noexcept { return nodes_.size() - 1 + attrs_.size() + ns_decls_.size(); }
  // The memory the tree holds, its reserved capacity included.
  std::size_t HeldBytes() const noexcept;
  // Clear keeps the buffers for the next document up to this size each.
  static constexpr std::size_t kKeepBytes = std::size_t{1} << 20;

  // Appends the XML serialization of every child node of `n`, or of as
  // many as it takes to make `out` longer than `limit`.
  void AppendChildrenMarkup(XmlNodeId n, std::string& out, std::size_t limit = SIZE_MAX) const;

  // Building (used by the parser).
  void Clear();
  // A namespace URI is declared once but named by every element and
  // attribute in it; `uri_key`, when given, identifies the URI's storage
  // (unchanged while this document is built), and the tree then keeps one
  // copy of the URI per key, so that the tree grows with the document.
  XmlNodeId AddElement(XmlNodeId parent, std::string_view local, std::string_view prefix, std::string_view uri,
                       const void* uri_key = nullptr);
  void AddNamespaceDeclaration(XmlNodeId element, std::string_view prefix, std::string_view uri);
  void AddAttribute(XmlNodeId element, std::string_view local, std::string_view prefix, std::string_view uri,
                    std::string_view value, const void* uri_key = nullptr);
  // Text next to text is joined into one node.
  void AddText(XmlNodeId parent, std::string_view text);
  XmlNodeId AddLeaf(XmlNodeId parent, XmlNodeKind kind, std::string_view name, std::string_view content);
  // Unlinks every text node made only of blanks, tabs, CRs and LFs.
  void DropWhitespaceText();

 private:
  struct Span {
    std::uint32_t off = 0, len = 0;
  };
  struct Node {
    explicit Node(XmlNodeKind k) : kind(k) {}
    XmlNodeKind kind;
    XmlNodeId parent = kNoNode, first_child = kNoNode, last_child = kNoNode, next = kNoNode, prev = kNoNode;
    Span name, prefix, uri, text;
    std::uint32_t attr_begin = 0, attr_end = 0, ns_begin = 0, ns_end = 0;
  };
  struct Attr {
    Span local, prefix, uri, value;
  };
  struct NsDecl {
    Span prefix, uri;
  };
  Span Store(std::string_view s);
  Span StoreUri(std::string_view uri, const void* key);
  std::string_view Str(Span s) const { return std::string_view(chars_).substr(s.off, s.len); }
  XmlNodeId Append(XmlNodeId parent, XmlNodeKind kind);
  // Text, CDATA, comment, PI: all of it; an element: its start tag, or
  // the whole of it when it is empty.
  void AppendNodeMarkup(XmlNodeId n, std::string& out) const;
  void AppendQName(Span prefix, Span local, std::string& out) const;

  std::string chars_;
  std::vector<Node> nodes_;
  std::vector<Attr> attrs_;
  std::vector<NsDecl> ns_decls_;
  static constexpr std::size_t kFewUris = 16;
  std::vector<std::pair<const void*, Span>> few_uris_;  // by uri_key, the first kFewUris
  std::unordered_map<const void*, Span> uris_;          // by uri_key, the others
};

// No request to this service needs more than a few dozen nodes (its
// operations take one scalar each); a document of more nodes than this is
// refused with EDOMParseError "The document holds more than 10000 XML
// nodes" as soon as it has them, so that a body of tiny elements cannot
// make a tree twenty times its size.
inline constexpr std::size_t kMaxXmlNodes = 10000;

// A parser that keeps its libxml2 contexts between documents (setting one up
// costs more than parsing a small envelope). One thread at a time.
class SimpleXmlReader;

class XmlParser {
 public:
  // With `plain_reader`, documents of the plain form that nearly every
  // client sends (see xml_simple_reader.h) are read without libxml2, into
  // the same tree; everything else goes through libxml2.
  // `max_nodes` bounds NodeCount() of the trees it builds.
  explicit XmlParser(bool plain_reader = true, std::size_t max_nodes = kMaxXmlNodes);
  ~XmlParser();
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  // Parses `bytes` into `tree` (cleared first). A document that is not
  // well-formed fails with EDOMParseError, whose message is the reason,
  // CR LF, "Line: " and the line number, CR LF, and the first 40 characters
  // of the source line.
  void Parse(std::string_view bytes, XmlTree& tree);

  struct State;  // what the SAX callbacks see

 private:
  void ParseBytes(std::string_view bytes, XmlTree& tree);
  // The libxml2 paths (xml_libxml.cpp): straight into the tree, or through
  // a libxml2 document when there is a document type declaration.
  void ParseWithLibxml(std::string_view bytes, XmlTree& tree);
  void ParseWithDocument(std::string_view bytes, XmlTree& tree);

  [[noreturn]] void ThrowTooManyNodes(std::string_view bytes, int line) const;

  std::size_t max_nodes_;
  _xmlParserCtxt* sax_ctxt_ = nullptr;
  _xmlParserCtxt* dom_ctxt_ = nullptr;  // made on first need
  std::unique_ptr<SimpleXmlReader> plain_;  // null: libxml2 only
};

// Builds the parse-failure message ("%s%s%s: %d%s%s").
std::string ParseErrorMessage(std::string_view reason, int line, std::string_view source_line);

}  // namespace service
