#pragma once
// Parsing of the XML we receive, over libxml2: namespace-aware, no
// validation, no network, nothing loaded from outside the document (no
// external DTD, no external entity: they read as empty), internal entities
// expanded within libxml2's amplification limits, nesting bounded,
// whitespace-only text nodes dropped, encoding from the byte-order mark or
// the declaration (UTF-8 otherwise). Names and text come back as UTF-8.
#include <memory>
#include <string>
#include <string_view>

struct _xmlDoc;
struct _xmlNode;
struct _xmlParserCtxt;

namespace service {

struct XmlDocFree {
  void operator()(_xmlDoc* doc) const noexcept;
};
using XmlDocPtr = std::unique_ptr<_xmlDoc, XmlDocFree>;

// A parser that keeps its libxml2 context between documents (setting one up
// costs more than parsing a small envelope). One thread at a time.
class XmlParser {
 public:
  XmlParser();
  ~XmlParser();
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  // Parses `bytes`; a document that is not well-formed fails with
  // EDOMParseError, whose message is the reason, CR LF, "Line: " and the line
  // number, CR LF, and the first 40 characters of the source line.
  XmlDocPtr Parse(std::string_view bytes);

 private:
  _xmlParserCtxt* ctxt_ = nullptr;
};

// The same with a parser of its own.
XmlDocPtr ParseXml(std::string_view bytes);

// Builds the parse-failure message ("%s%s%s: %d%s%s").
std::string ParseErrorMessage(std::string_view reason, int line, std::string_view source_line);

// Navigation helpers over the parsed tree.
_xmlNode* RootElement(_xmlDoc* doc);
std::string_view LocalName(const _xmlNode* node);
// The namespace URI of an element, or empty.
std::string_view NamespaceURI(const _xmlNode* node);
bool IsElement(const _xmlNode* node);
// The value of the attribute with that local name in that namespace (empty
// namespace: an unprefixed attribute); `found` tells presence apart from an
// empty value.
std::string AttributeValue(const _xmlNode* node, std::string_view local_name, std::string_view ns,
                           bool* found = nullptr);
// Appends the XML serialization of every child node of `node`.
void AppendChildrenMarkup(_xmlDoc* doc, const _xmlNode* node, std::string& out);

}  // namespace service
