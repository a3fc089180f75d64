#include "service/xml_dom.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "service/soap_exceptions.h"

namespace service {

namespace {

// We never fetch anything a document points to: no DTD, no external entity.
xmlParserInputPtr RefuseExternalEntity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

void InitLibxml() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(&RefuseExternalEntity);
  });
}

// The first error the parser reports (libxml2 keeps only the last one).
struct FirstError {
  bool seen = false;
  std::string message;
  int line = 0;
};

void RecordError(void* user, xmlErrorPtr err) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(user);
  auto* first = ctxt ? static_cast<FirstError*>(ctxt->_private) : nullptr;
  if (!first || first->seen || !err || err->level < XML_ERR_ERROR) return;
  first->seen = true;
  first->message = err->message ? err->message : "";
  first->line = err->line;
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whitespace-only text nodes carry nothing the reader wants.
void DropWhitespaceText(xmlNodePtr root) {
  // Depth-first without recursion, whatever the nesting.
  std::vector<xmlNodePtr> stack{root};
  while (!stack.empty()) {
    xmlNodePtr el = stack.back();
    stack.pop_back();
    for (xmlNodePtr c = el->children; c;) {
      xmlNodePtr next = c->next;
      if (c->type == XML_TEXT_NODE) {
        const char* s = reinterpret_cast<const char*>(c->content);
        bool blank = true;
        for (; s && *s && blank; ++s) blank = IsXmlSpace(*s);
        if (blank) {
          xmlUnlinkNode(c);
          xmlFreeNode(c);
        }
      } else if (c->type == XML_ELEMENT_NODE) {
        stack.push_back(c);
      }
      c = next;
    }
  }
}

// The first `count` characters of the line, as valid UTF-8 (malformed bytes
// become "?", control characters a blank).
std::string SourceLinePrefix(std::string_view bytes, int line, std::size_t count) {
  std::size_t begin = 0;
  for (int l = 1; l < line && begin < bytes.size(); ++l) {
    auto nl = bytes.find('\n', begin);
    if (nl == std::string_view::npos) return {};
    begin = nl + 1;
  }
  std::string_view rest = bytes.substr(std::min(begin, bytes.size()));
  rest = rest.substr(0, rest.find('\n'));
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < rest.size() && chars < count; ++chars) {
    auto b = static_cast<unsigned char>(rest[i]);
    if (b < 0x80) {
      out += b < 0x20 ? ' ' : static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    bool ok = len != 0 && i + len <= rest.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(rest[i + k]) & 0xC0) == 0x80;
    if (ok && len == 3) {
      auto b1 = static_cast<unsigned char>(rest[i + 1]);
      ok = !(b == 0xE0 && b1 < 0xA0) && !(b == 0xED && b1 >= 0xA0);
    } else if (ok && len == 4) {
      auto b1 = static_cast<unsigned char>(rest[i + 1]);
      ok = !(b == 0xF0 && b1 < 0x90) && !(b == 0xF4 && b1 >= 0x90);
    }
    if (!ok) {
      out += '?';
      ++i;
      continue;
    }
    out.append(rest.substr(i, len));
    i += len;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

void XmlDocFree::operator()(_xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }

std::string ParseErrorMessage(std::string_view reason, int line, std::string_view source_line) {
  std::string m(reason);
  m += "\r\nLine: ";
  m += std::to_string(line);
  m += "\r\n";
  m += source_line;
  return m;
}

XmlParser::XmlParser() {
  InitLibxml();
  ctxt_ = xmlNewParserCtxt();
  if (!ctxt_) throw EDOMParseError("Out of memory");
}

XmlParser::~XmlParser() { xmlFreeParserCtxt(ctxt_); }

XmlDocPtr XmlParser::Parse(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) throw EDOMParseError("Document too large");
  FirstError first;
  ctxt_->_private = &first;
  ctxt_->sax->serror = &RecordError;
  constexpr int kOptions = XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  // xmlCtxtReadMemory resets the context before it parses.
  XmlDocPtr doc(xmlCtxtReadMemory(ctxt_, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, kOptions));
  const bool well_formed = doc && ctxt_->wellFormed && ctxt_->nsWellFormed;
  ctxt_->_private = nullptr;
  if (!well_formed) {
    const xmlError* last = xmlCtxtGetLastError(ctxt_);
    std::string reason = first.seen ? first.message
                         : last && last->message ? std::string(last->message)
                                                 : std::string("The document is not well-formed");
    while (!reason.empty() && IsXmlSpace(reason.back())) reason.pop_back();
    if (reason.empty()) reason = "The document is not well-formed";
    const int line = first.seen ? first.line : last ? last->line : 0;
    throw EDOMParseError(ParseErrorMessage(reason, line, SourceLinePrefix(bytes, line, 40)));
  }
  if (xmlNodePtr root = xmlDocGetRootElement(doc.get())) DropWhitespaceText(root);
  return doc;
}

XmlDocPtr ParseXml(std::string_view bytes) {
  XmlParser parser;
  return parser.Parse(bytes);
}

_xmlNode* RootElement(_xmlDoc* doc) { return xmlDocGetRootElement(doc); }

std::string_view LocalName(const _xmlNode* node) {
  return node && node->name ? std::string_view(reinterpret_cast<const char*>(node->name)) : std::string_view{};
}

std::string_view NamespaceURI(const _xmlNode* node) {
  return node && node->ns && node->ns->href ? std::string_view(reinterpret_cast<const char*>(node->ns->href))
                                            : std::string_view{};
}

bool IsElement(const _xmlNode* node) { return node && node->type == XML_ELEMENT_NODE; }

std::string AttributeValue(const _xmlNode* node, std::string_view local_name, std::string_view ns, bool* found) {
  if (found) *found = false;
  if (!IsElement(node)) return {};
  for (xmlAttrPtr a = node->properties; a; a = a->next) {
    if (LocalName(reinterpret_cast<const _xmlNode*>(a)) != local_name) continue;
    std::string_view a_ns = a->ns && a->ns->href ? reinterpret_cast<const char*>(a->ns->href) : "";
    if (a_ns != ns) continue;
    if (found) *found = true;
    xmlNodePtr v = a->children;
    if (!v) return {};
    if (!v->next && v->type == XML_TEXT_NODE && v->content) return reinterpret_cast<const char*>(v->content);
    xmlChar* s = xmlNodeListGetString(node->doc, v, 1);
    std::string out = s ? reinterpret_cast<const char*>(s) : "";
    xmlFree(s);
    return out;
  }
  return {};
}

void AppendChildrenMarkup(_xmlDoc* doc, const _xmlNode* node, std::string& out) {
  xmlBufferPtr buf = xmlBufferCreate();
  if (!buf) throw EDOMParseError("Out of memory");
  for (xmlNodePtr c = node->children; c; c = c->next) xmlNodeDump(buf, doc, c, 0, 0);
  out.append(reinterpret_cast<const char*>(xmlBufferContent(buf)), static_cast<std::size_t>(xmlBufferLength(buf)));
  xmlBufferFree(buf);
}

}  // namespace service
