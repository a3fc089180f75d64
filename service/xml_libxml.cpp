// XmlParser's libxml2 paths: the SAX adapter that reads a document straight
// into the tree, and the document path for a document with a document type
// declaration (libxml2's own document, its nodes counted, then copied into
// the tree with its entity references expanded within a budget).
#include <libxml/parser.h>
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "service/detail/xml_prescan.h"
#include "service/soap_exceptions.h"
#include "service/xml_dom.h"
#include "service/xml_simple_reader.h"

namespace service {

using detail::SourceLinePrefix;

namespace {

// We never fetch anything a document points to: no DTD, no external entity.
xmlParserInputPtr RefuseExternalEntity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

// Some failures (of the encoding converters) libxml2 reports only through
// its generic error channel, which prints to stderr; what we need to know
// arrives through the context.
void IgnoreGenericError(void*, const char*, ...) {}

void InitLibxml() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(&RefuseExternalEntity);
    xmlThrDefSetGenericErrorFunc(nullptr, &IgnoreGenericError);
  });
  // The channel is per thread, and the thread may predate the default above.
  xmlSetGenericErrorFunc(nullptr, &IgnoreGenericError);
}

// Entities are never substituted by libxml2: its substitution merges text
// nodes in quadratic time (a few megabytes of small references keep it busy
// for minutes). References stay reference nodes, and the copy into our tree
// expands them, linearly and within a budget.
constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

std::string_view View(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : ""; }

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

struct XmlParser::State {
  XmlTree* tree = nullptr;
  XmlNodeId current = XmlTree::kDocument;
  bool has_doctype = false;
  std::size_t max_nodes = kMaxXmlNodes;
  // Set, with the line, when the tree (or libxml2's document) got more
  // nodes than the parser takes; the parser is stopped then.
  bool too_many_nodes = false;
  int too_many_line = 0;
  // For libxml2's document: the nodes it has made, a run of character
  // callbacks (which come in pieces) counted as one.
  std::size_t document_nodes = 0;
  bool in_text = false;
  // The first error the parser reports (libxml2 keeps only the last one).
  bool error_seen = false;
  std::string error_message;
  int error_line = 0;
};

namespace {

XmlParser::State& StateOf(void* ctx) {
  return *static_cast<XmlParser::State*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

// Stops the parser once `nodes` is past the bound: the document is refused
// without reading (or holding) the rest of it.
void CheckNodes(void* ctx, XmlParser::State& s, std::size_t nodes) {
  if (nodes <= s.max_nodes || s.too_many_nodes) return;
  s.too_many_nodes = true;
  s.too_many_line = xmlSAX2GetLineNumber(ctx);
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}
void CheckTree(void* ctx) {
  auto& s = StateOf(ctx);
  CheckNodes(ctx, s, s.tree->NodeCount());
}

void OnStartElement(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int nb_namespaces,
                    const xmlChar** namespaces, int nb_attributes, int /*nb_defaulted*/, const xmlChar** attributes) {
  auto& s = StateOf(ctx);
  // Namespace names the parser keeps in its dictionary stay put for the
  // whole document; the tree keeps one copy of each.
  const xmlDictPtr dict = static_cast<xmlParserCtxtPtr>(ctx)->dict;
  auto key = [dict](const xmlChar* name) -> const void* {
    return name && dict && xmlDictOwns(dict, name) == 1 ? name : nullptr;
  };
  const XmlNodeId el = s.tree->AddElement(s.current, View(local), View(prefix), View(uri), key(uri));
  for (int i = 0; i < nb_namespaces; ++i) {
    s.tree->AddNamespaceDeclaration(el, View(namespaces[2 * i]), View(namespaces[2 * i + 1]));
  }
  for (int i = 0; i < nb_attributes; ++i) {
    const xmlChar** a = attributes + 5 * i;  // local, prefix, URI, value, end of value
    const auto* v = reinterpret_cast<const char*>(a[3]);
    s.tree->AddAttribute(el, View(a[0]), View(a[1]), View(a[2]),
                         std::string_view(v, static_cast<std::size_t>(reinterpret_cast<const char*>(a[4]) - v)),
                         key(a[2]));
  }
  s.current = el;
  CheckTree(ctx);
}

void OnEndElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto& s = StateOf(ctx);
  if (s.current != XmlTree::kDocument) s.current = s.tree->Parent(s.current);
}

void OnCharacters(void* ctx, const xmlChar* ch, int len) {
  auto& s = StateOf(ctx);
  s.tree->AddText(s.current, std::string_view(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len)));
  CheckTree(ctx);
}

void OnCData(void* ctx, const xmlChar* ch, int len) {
  auto& s = StateOf(ctx);
  s.tree->AddLeaf(s.current, XmlNodeKind::CData, {},
                  std::string_view(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len)));
  CheckTree(ctx);
}

void OnComment(void* ctx, const xmlChar* value) {
  auto& s = StateOf(ctx);
  s.tree->AddLeaf(s.current, XmlNodeKind::Comment, {}, View(value));
  CheckTree(ctx);
}

void OnProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
  auto& s = StateOf(ctx);
  s.tree->AddLeaf(s.current, XmlNodeKind::ProcessingInstruction, View(target), View(data));
  CheckTree(ctx);
}

// A document type declaration may declare entities; such a document is read
// through a libxml2 document instead, which expands them.
void OnInternalSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  StateOf(ctx).has_doctype = true;
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

void OnError(void* ctx, xmlErrorPtr err) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* s = ctxt ? static_cast<XmlParser::State*>(ctxt->_private) : nullptr;
  if (!s || s->error_seen || s->has_doctype || !err || err->level < XML_ERR_ERROR) return;
  s->error_seen = true;
  s->error_message = err->message ? err->message : "";
  s->error_line = err->line;
}

xmlSAXHandler MakeTreeHandler() {
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = &OnStartElement;
  sax.endElementNs = &OnEndElement;
  sax.characters = &OnCharacters;
  sax.ignorableWhitespace = &OnCharacters;
  sax.cdataBlock = &OnCData;
  sax.comment = &OnComment;
  sax.processingInstruction = &OnProcessingInstruction;
  sax.internalSubset = &OnInternalSubset;
  sax.serror = &OnError;
  return sax;
}

// libxml2's own handlers build its document; these count what they make,
// so that the document is bounded like the tree. Its nodes are no more than
// the tree's (entity content aside, which the copy bounds), so the bound here
// is twice the tree's: a document the tree would take is never stopped.
// False once the parser is stopped: its input is gone then, and the node
// must not be made.
bool Count(void* ctx, std::size_t nodes, bool text = false) {
  // The content of an entity is parsed with a context of its own, which
  // may not carry our state; it is bounded by its declaration.
  if (!static_cast<xmlParserCtxtPtr>(ctx)->_private) return true;
  auto& s = StateOf(ctx);
  if (!text || !s.in_text) s.document_nodes += nodes;
  s.in_text = text;
  const std::size_t bound = s.max_nodes > SIZE_MAX / 2 ? SIZE_MAX : 2 * s.max_nodes;
  if (s.too_many_nodes) return false;
  if (s.document_nodes > bound) {
    s.too_many_nodes = true;
    s.too_many_line = xmlSAX2GetLineNumber(ctx);
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
    return false;
  }
  return true;
}
void OnDocumentStartElement(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri,
                            int nb_namespaces, const xmlChar** namespaces, int nb_attributes, int nb_defaulted,
                            const xmlChar** attributes) {
  if (!Count(ctx, 1 + static_cast<std::size_t>(nb_namespaces) + static_cast<std::size_t>(nb_attributes))) return;
  xmlSAX2StartElementNs(ctx, local, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted, attributes);
}
void OnDocumentEndElement(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri) {
  if (static_cast<xmlParserCtxtPtr>(ctx)->_private) {
    if (StateOf(ctx).too_many_nodes) return;
    StateOf(ctx).in_text = false;
  }
  xmlSAX2EndElementNs(ctx, local, prefix, uri);
}
void OnDocumentCharacters(void* ctx, const xmlChar* ch, int len) {
  if (!Count(ctx, 1, true)) return;
  xmlSAX2Characters(ctx, ch, len);
}
void OnDocumentCData(void* ctx, const xmlChar* ch, int len) {
  if (!Count(ctx, 1)) return;
  xmlSAX2CDataBlock(ctx, ch, len);
}
void OnDocumentComment(void* ctx, const xmlChar* value) {
  if (!Count(ctx, 1)) return;
  xmlSAX2Comment(ctx, value);
}
void OnDocumentProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
  if (!Count(ctx, 1)) return;
  xmlSAX2ProcessingInstruction(ctx, target, data);
}
void OnDocumentReference(void* ctx, const xmlChar* name) {
  if (!Count(ctx, 1)) return;
  xmlSAX2Reference(ctx, name);
}

// What expanding entity references may add to the tree: bytes of text
// plus a fixed charge per node.
struct ExpansionBudget {
  std::size_t left;
  int line = 0;  // of the reference being expanded
  bool Spend(std::size_t bytes) {
    if (bytes > left) return false;
    left -= bytes;
    return true;
  }
};
constexpr std::size_t kNodeCharge = 16;

const xmlNode* EntityContent(const xmlNode* ref) {
  // A reference node points at the entity declaration, whose children are
  // the parsed content (none for an external entity, which is never loaded).
  const xmlNode* decl = ref->children;
  return decl && decl->type == XML_ENTITY_DECL ? decl : nullptr;
}

// libxml2 refuses entities nested more than 40 deep; so do we, before
// following one more.
constexpr int kMaxEntityDepth = 40;

// The text of an attribute value, its entity references expanded (the
// recursion follows entity references only, so it is bounded by
// kMaxEntityDepth).
bool AppendAttributeText(const xmlNode* first, std::string& out, ExpansionBudget& budget, int depth) {
  for (const xmlNode* c = first; c; c = c->next) {
    if (c->type == XML_TEXT_NODE) {
      const std::string_view t = View(c->content);
      if (depth > 0 && !budget.Spend(t.size())) return false;
      out += t;
    } else if (c->type == XML_ENTITY_REF_NODE) {
      if (const xmlNode* decl = EntityContent(c)) {
        if (depth > kMaxEntityDepth || !AppendAttributeText(decl->children, out, budget, depth + 1)) return false;
      }
    }
  }
  return true;
}

// Copies the children of a libxml2 node into the tree, with a stack of its
// own rather than the call stack: elements nested inside entities nested
// inside elements can go as deep as the document likes. Returns false when
// the budget runs out, or the tree has more than `max_nodes` (with
// `too_many_nodes` set).
bool CopyChildren(const xmlNode* from, XmlNodeId to, XmlTree& tree, ExpansionBudget& budget, std::size_t max_nodes,
                  bool& too_many_nodes) {
  struct Level {
    const xmlNode* next;  // the next node to copy at this level
    XmlNodeId to;
    int depth;  // the entity expansions this level is inside of
  };
  std::vector<Level> levels{{from->children, to, 0}};
  std::string value;
  while (!levels.empty()) {
    const xmlNode* c = levels.back().next;
    if (!c) {
      levels.pop_back();
      continue;
    }
    levels.back().next = c->next;
    const XmlNodeId parent = levels.back().to;
    const int depth = levels.back().depth;
    if (tree.NodeCount() > max_nodes) {
      if (depth == 0) budget.line = static_cast<int>(xmlGetLineNo(c));
      too_many_nodes = true;
      return false;
    }
    if (depth > 0 && !budget.Spend(kNodeCharge)) return false;
    switch (c->type) {
      case XML_ELEMENT_NODE: {
        // Names copied out of an entity are charged like its text; a
        // namespace URI is kept once per declaration (the xmlNs lives as
        // long as the document).
        if (depth > 0 && !budget.Spend(xmlStrlen(c->name) + (c->ns ? xmlStrlen(c->ns->prefix) : 0))) return false;
        const XmlNodeId el = tree.AddElement(parent, View(c->name), c->ns ? View(c->ns->prefix) : "",
                                             c->ns ? View(c->ns->href) : "", c->ns);
        for (const xmlNs* ns = c->nsDef; ns; ns = ns->next) tree.AddNamespaceDeclaration(el, View(ns->prefix), View(ns->href));
        for (const xmlAttr* a = c->properties; a; a = a->next) {
          value.clear();
          if (depth > 0 && !budget.Spend(kNodeCharge + xmlStrlen(a->name) + (a->ns ? xmlStrlen(a->ns->prefix) : 0))) {
            return false;
          }
          if (!AppendAttributeText(a->children, value, budget, depth)) return false;
          tree.AddAttribute(el, View(a->name), a->ns ? View(a->ns->prefix) : "", a->ns ? View(a->ns->href) : "",
                            value, a->ns);
        }
        if (c->children) levels.push_back({c->children, el, depth});
        break;
      }
      case XML_TEXT_NODE:
        if (depth > 0 && !budget.Spend(xmlStrlen(c->content))) return false;
        tree.AddText(parent, View(c->content));
        break;
      case XML_CDATA_SECTION_NODE: tree.AddLeaf(parent, XmlNodeKind::CData, {}, View(c->content)); break;
      case XML_COMMENT_NODE: tree.AddLeaf(parent, XmlNodeKind::Comment, {}, View(c->content)); break;
      case XML_PI_NODE: tree.AddLeaf(parent, XmlNodeKind::ProcessingInstruction, View(c->name), View(c->content)); break;
      case XML_ENTITY_REF_NODE:
        if (const xmlNode* decl = EntityContent(c)) {
          if (depth == 0) budget.line = static_cast<int>(xmlGetLineNo(c));
          if (depth > kMaxEntityDepth) return false;
          levels.push_back({decl->children, parent, depth + 1});
        }
        break;
      default: break;  // the document type declaration itself
    }
  }
  too_many_nodes = tree.NodeCount() > max_nodes;
  return !too_many_nodes;
}

[[noreturn]] void ThrowParseError(const XmlParser::State& s, xmlParserCtxtPtr ctxt, std::string_view bytes) {
  const xmlError* last = xmlCtxtGetLastError(ctxt);
  std::string reason = s.error_seen ? s.error_message
                       : last && last->message ? std::string(last->message)
                                               : std::string("The document is not well-formed");
  while (!reason.empty() && IsXmlSpace(reason.back())) reason.pop_back();
  if (reason.empty()) reason = "The document is not well-formed";
  const int line = s.error_seen ? s.error_line : last ? last->line : 0;
  throw EDOMParseError(ParseErrorMessage(reason, line, SourceLinePrefix(bytes, line, 40)));
}

// Parses the whole body with a push parser context. The first four bytes go
// with the reset, which detects the encoding from them (byte-order mark or
// the start of the declaration).
void PushParse(xmlParserCtxtPtr ctxt, std::string_view bytes, int options) {
  const std::size_t head = bytes.size() >= 4 ? 4 : 0;
  xmlCtxtResetPush(ctxt, head ? bytes.data() : nullptr, static_cast<int>(head), nullptr, nullptr);
  xmlCtxtUseOptions(ctxt, options);
  // In pieces: libxml2 refuses to look further than 10 MB into one piece
  // ("Huge input lookup"), and a large body is no reason to fail.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string_view rest = bytes.substr(head);
  while (rest.size() > kPiece && xmlParseChunk(ctxt, rest.data(), static_cast<int>(kPiece), 0) == 0) {
    rest.remove_prefix(kPiece);
  }
  xmlParseChunk(ctxt, rest.data(), static_cast<int>(rest.size()), 1);
}

// After a large document the context lets go of its input (the parser keeps
// its context for the next document, and a pool of web modules keeps one
// each); its error and well-formedness have been read by then.
struct LetGoOfLargeInput {
  xmlParserCtxtPtr ctxt;
  std::size_t size;
  ~LetGoOfLargeInput() {
    if (size > XmlTree::kKeepBytes) xmlCtxtReset(ctxt);
  }
};

struct DocFree {
  void operator()(xmlDocPtr d) const noexcept { xmlFreeDoc(d); }
};

}  // namespace

XmlParser::XmlParser(bool plain_reader, std::size_t max_nodes) : max_nodes_(max_nodes) {
  if (plain_reader) plain_ = std::make_unique<SimpleXmlReader>();
  InitLibxml();
  xmlSAXHandler sax = MakeTreeHandler();
  // A push parser: it reads a body held in memory faster than the memory
  // reader does. The context copies the handler block.
  sax_ctxt_ = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
  if (!sax_ctxt_) throw EDOMParseError("Out of memory");
}

XmlParser::~XmlParser() {
  xmlFreeParserCtxt(sax_ctxt_);
  if (dom_ctxt_) xmlFreeParserCtxt(dom_ctxt_);
}

void XmlParser::ParseWithLibxml(std::string_view bytes, XmlTree& tree) {
  InitLibxml();
  tree.Clear();
  State state;
  state.tree = &tree;
  state.max_nodes = max_nodes_;
  sax_ctxt_->_private = &state;
  const LetGoOfLargeInput let_go{sax_ctxt_, bytes.size()};
  // Without a document type declaration there are only the predefined
  // entities; substituting them gives attribute values as they are meant.
  PushParse(sax_ctxt_, bytes, kOptions | XML_PARSE_NOENT);
  sax_ctxt_->_private = nullptr;
  if (sax_ctxt_->myDoc) {  // the handlers build no document; nothing to keep
    xmlFreeDoc(sax_ctxt_->myDoc);
    sax_ctxt_->myDoc = nullptr;
  }
  if (state.too_many_nodes) ThrowTooManyNodes(bytes, state.too_many_line);
  if (state.has_doctype) {
    ParseWithDocument(bytes, tree);
    return;
  }
  if (!sax_ctxt_->wellFormed || !sax_ctxt_->nsWellFormed) ThrowParseError(state, sax_ctxt_, bytes);
  tree.DropWhitespaceText();
}

void XmlParser::ParseWithDocument(std::string_view bytes, XmlTree& tree) {
  tree.Clear();
  if (!dom_ctxt_) {
    // The same push parser, with libxml2's own handlers building a document.
    dom_ctxt_ = xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr);
    if (!dom_ctxt_) throw EDOMParseError("Out of memory");
    dom_ctxt_->sax->serror = &OnError;
    dom_ctxt_->sax->startElementNs = &OnDocumentStartElement;
    dom_ctxt_->sax->endElementNs = &OnDocumentEndElement;
    dom_ctxt_->sax->characters = &OnDocumentCharacters;
    dom_ctxt_->sax->cdataBlock = &OnDocumentCData;
    dom_ctxt_->sax->comment = &OnDocumentComment;
    dom_ctxt_->sax->processingInstruction = &OnDocumentProcessingInstruction;
    dom_ctxt_->sax->reference = &OnDocumentReference;
  }
  State state;
  state.tree = &tree;
  state.max_nodes = max_nodes_;
  dom_ctxt_->_private = &state;
  const LetGoOfLargeInput let_go{dom_ctxt_, bytes.size()};
  PushParse(dom_ctxt_, bytes, kOptions);
  std::unique_ptr<xmlDoc, DocFree> doc(dom_ctxt_->myDoc);
  dom_ctxt_->myDoc = nullptr;
  dom_ctxt_->_private = nullptr;
  if (state.too_many_nodes) {
    doc.reset();
    ThrowTooManyNodes(bytes, state.too_many_line);
  }
  if (!doc || !dom_ctxt_->wellFormed || !dom_ctxt_->nsWellFormed) ThrowParseError(state, dom_ctxt_, bytes);
  // Expansions may add four times the document's size, and at least 1 MiB.
  ExpansionBudget budget{std::max<std::size_t>(std::size_t{1} << 20, 4 * bytes.size())};
  bool too_many_nodes = false;
  if (!CopyChildren(reinterpret_cast<const xmlNode*>(doc.get()), XmlTree::kDocument, tree, budget, max_nodes_,
                    too_many_nodes)) {
    if (too_many_nodes) {
      doc.reset();
      ThrowTooManyNodes(bytes, budget.line);
    }
    throw EDOMParseError(ParseErrorMessage("Entity expansion exceeds the size limit", budget.line,
                                           SourceLinePrefix(bytes, budget.line, 40)));
  }
  tree.DropWhitespaceText();
}

}  // namespace service
