#include "service/xml_dom.h"

#include <libxml/parser.h>
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "service/soap_exceptions.h"
#include "service/utf8.h"
#include "service/xml_simple_reader.h"
#include "service/xml_writer.h"

namespace service {

// ---- the tree -------------------------------------------------------------

void XmlTree::Clear() {
  // Buffers are kept for the next document, unless a large one made them
  // grow: a converter lives as long as its web module.
  constexpr std::size_t kKeepBytes = std::size_t{1} << 20;
  if (chars_.capacity() > kKeepBytes) std::string().swap(chars_);
  if (nodes_.capacity() * sizeof(Node) > kKeepBytes) std::vector<Node>().swap(nodes_);
  if (attrs_.capacity() * sizeof(Attr) > kKeepBytes) std::vector<Attr>().swap(attrs_);
  if (ns_decls_.capacity() * sizeof(NsDecl) > kKeepBytes) std::vector<NsDecl>().swap(ns_decls_);
  chars_.clear();
  nodes_.clear();
  attrs_.clear();
  ns_decls_.clear();
  few_uris_.clear();
  uris_.clear();
  nodes_.emplace_back(XmlNodeKind::Document);
}

std::size_t XmlTree::HeldBytes() const noexcept {
  return chars_.capacity() + nodes_.capacity() * sizeof(Node) + attrs_.capacity() * sizeof(Attr) +
         ns_decls_.capacity() * sizeof(NsDecl) + few_uris_.capacity() * sizeof(few_uris_[0]) +
         uris_.size() * (sizeof(void*) + sizeof(Span) + 2 * sizeof(void*));
}

XmlTree::Span XmlTree::Store(std::string_view s) {
  Span span{static_cast<std::uint32_t>(chars_.size()), static_cast<std::uint32_t>(s.size())};
  chars_ += s;
  return span;
}

XmlTree::Span XmlTree::StoreUri(std::string_view uri, const void* key) {
  if (!key || uri.empty()) return Store(uri);
  // A document names a handful of namespaces: those are looked up in a
  // short list, any further ones in the map.
  Span* held = nullptr;
  for (auto& [k, span] : few_uris_) {
    if (k == key) {
      held = &span;
      break;
    }
  }
  if (!held) {
    if (few_uris_.size() < kFewUris) {
      few_uris_.emplace_back(key, Store(uri));
      return few_uris_.back().second;
    }
    auto [it, added] = uris_.try_emplace(key);
    if (added) it->second = Store(uri);
    held = &it->second;
  }
  if (held->len != uri.size()) *held = Store(uri);
  return *held;
}

XmlNodeId XmlTree::Append(XmlNodeId parent, XmlNodeKind kind) {
  const auto id = static_cast<XmlNodeId>(nodes_.size());
  Node& node = nodes_.emplace_back(kind);
  node.parent = parent;
  Node& p = nodes_[parent];
  if (p.last_child == kNoNode) {
    p.first_child = id;
  } else {
    nodes_[p.last_child].next = id;
    node.prev = p.last_child;
  }
  p.last_child = id;
  return id;
}

XmlNodeId XmlTree::AddElement(XmlNodeId parent, std::string_view local, std::string_view prefix,
                              std::string_view uri, const void* uri_key) {
  const XmlNodeId id = Append(parent, XmlNodeKind::Element);
  Node& n = nodes_[id];
  n.name = Store(local);
  n.prefix = Store(prefix);
  n.uri = StoreUri(uri, uri_key);
  n.attr_begin = n.attr_end = static_cast<std::uint32_t>(attrs_.size());
  n.ns_begin = n.ns_end = static_cast<std::uint32_t>(ns_decls_.size());
  return id;
}

void XmlTree::AddNamespaceDeclaration(XmlNodeId element, std::string_view prefix, std::string_view uri) {
  ns_decls_.push_back({Store(prefix), Store(uri)});
  nodes_[element].ns_end = static_cast<std::uint32_t>(ns_decls_.size());
}

void XmlTree::AddAttribute(XmlNodeId element, std::string_view local, std::string_view prefix,
                           std::string_view uri, std::string_view value, const void* uri_key) {
  attrs_.push_back({Store(local), Store(prefix), StoreUri(uri, uri_key), Store(value)});
  nodes_[element].attr_end = static_cast<std::uint32_t>(attrs_.size());
}

void XmlTree::AddText(XmlNodeId parent, std::string_view text) {
  const XmlNodeId last = nodes_[parent].last_child;
  if (last != kNoNode && nodes_[last].kind == XmlNodeKind::Text &&
      nodes_[last].text.off + nodes_[last].text.len == chars_.size()) {
    chars_ += text;
    nodes_[last].text.len += static_cast<std::uint32_t>(text.size());
    return;
  }
  const XmlNodeId id = Append(parent, XmlNodeKind::Text);
  nodes_[id].text = Store(text);
}

XmlNodeId XmlTree::AddLeaf(XmlNodeId parent, XmlNodeKind kind, std::string_view name, std::string_view content) {
  const XmlNodeId id = Append(parent, kind);
  nodes_[id].name = Store(name);
  nodes_[id].text = Store(content);
  return id;
}

void XmlTree::DropWhitespaceText() {
  for (XmlNodeId id = 1; id < nodes_.size(); ++id) {
    Node& n = nodes_[id];
    if (n.kind != XmlNodeKind::Text || n.parent == kNoNode) continue;
    const std::string_view t = Str(n.text);
    if (!std::all_of(t.begin(), t.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; })) {
      continue;
    }
    Node& p = nodes_[n.parent];
    if (n.prev != kNoNode) nodes_[n.prev].next = n.next; else p.first_child = n.next;
    if (n.next != kNoNode) nodes_[n.next].prev = n.prev; else p.last_child = n.prev;
    n.parent = n.prev = n.next = kNoNode;
  }
}

XmlNodeId XmlTree::DocumentElement() const {
  for (XmlNodeId c = nodes_[kDocument].first_child; c != kNoNode; c = nodes_[c].next) {
    if (nodes_[c].kind == XmlNodeKind::Element) return c;
  }
  return kNoNode;
}

XmlNodeId XmlTree::FirstElementChild(XmlNodeId n) const {
  for (XmlNodeId c = nodes_[n].first_child; c != kNoNode; c = nodes_[c].next) {
    if (nodes_[c].kind == XmlNodeKind::Element) return c;
  }
  return kNoNode;
}

std::size_t XmlTree::ElementChildCount(XmlNodeId n) const {
  std::size_t count = 0;
  for (XmlNodeId c = nodes_[n].first_child; c != kNoNode; c = nodes_[c].next) {
    count += nodes_[c].kind == XmlNodeKind::Element;
  }
  return count;
}

std::optional<std::string_view> XmlTree::Attribute(XmlNodeId element, std::string_view local_name,
                                                   std::string_view ns) const {
  const Node& n = nodes_[element];
  for (std::uint32_t i = n.attr_begin; i < n.attr_end; ++i) {
    if (Str(attrs_[i].local) == local_name && Str(attrs_[i].uri) == ns) return Str(attrs_[i].value);
  }
  return std::nullopt;
}

void XmlTree::AppendQName(Span prefix, Span local, std::string& out) const {
  if (prefix.len) {
    out += Str(prefix);
    out += ':';
  }
  out += Str(local);
}

void XmlTree::AppendNodeMarkup(XmlNodeId id, std::string& out) const {
  const Node& n = nodes_[id];
  switch (n.kind) {
    case XmlNodeKind::Text: AppendEscapedText(out, Str(n.text)); return;
    case XmlNodeKind::CData:
      out += "<![CDATA[";
      out += Str(n.text);
      out += "]]>";
      return;
    case XmlNodeKind::Comment:
      out += "<!--";
      out += Str(n.text);
      out += "-->";
      return;
    case XmlNodeKind::ProcessingInstruction:
      out += "<?";
      out += Str(n.name);
      if (n.text.len) {
        out += ' ';
        out += Str(n.text);
      }
      out += "?>";
      return;
    case XmlNodeKind::Document: return;  // never a child
    case XmlNodeKind::Element: break;
  }
  out += '<';
  AppendQName(n.prefix, n.name, out);
  for (std::uint32_t i = n.ns_begin; i < n.ns_end; ++i) {
    out += " xmlns";
    if (ns_decls_[i].prefix.len) {
      out += ':';
      out += Str(ns_decls_[i].prefix);
    }
    out += "=\"";
    AppendEscapedAttribute(out, Str(ns_decls_[i].uri));
    out += '"';
  }
  for (std::uint32_t i = n.attr_begin; i < n.attr_end; ++i) {
    out += ' ';
    AppendQName(attrs_[i].prefix, attrs_[i].local, out);
    out += "=\"";
    AppendEscapedAttribute(out, Str(attrs_[i].value));
    out += '"';
  }
  out += n.first_child == kNoNode ? "/>" : ">";
}

void XmlTree::AppendChildrenMarkup(XmlNodeId top, std::string& out, std::size_t limit) const {
  // Walks down through first children and back up through parents, so that
  // a value nested a million elements deep costs no stack.
  XmlNodeId c = nodes_[top].first_child;
  while (c != kNoNode) {
    if (nodes_[c].kind == XmlNodeKind::Text && limit != SIZE_MAX) {
      // Escaping can make text five times longer: a prefix of it passes
      // the limit already.
      AppendEscapedText(out, Str(nodes_[c].text).substr(0, limit - std::min(limit, out.size()) + 1));
    } else {
      AppendNodeMarkup(c, out);  // an element with children: its start tag
    }
    if (out.size() > limit) return;
    if (nodes_[c].kind == XmlNodeKind::Element && nodes_[c].first_child != kNoNode) {
      c = nodes_[c].first_child;
      continue;
    }
    while (nodes_[c].next == kNoNode) {
      c = nodes_[c].parent;
      if (c == top) return;
      out += "</";
      AppendQName(nodes_[c].prefix, nodes_[c].name, out);
      out += '>';
    }
    c = nodes_[c].next;
  }
}

// ---- the parser -----------------------------------------------------------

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

// The first `count` characters of the line, without its line break, as
// characters XML can carry (malformed bytes and U+FFFE/U+FFFF become "?",
// control characters other than TAB a blank). Blanks and tabs are kept as
// they stand.
std::string SourceLinePrefix(std::string_view bytes, int line, std::size_t count) {
  std::size_t begin = 0;
  for (int l = 1; l < line && begin < bytes.size(); ++l) {
    auto nl = bytes.find('\n', begin);
    if (nl == std::string_view::npos) return {};
    begin = nl + 1;
  }
  std::string_view rest = bytes.substr(std::min(begin, bytes.size()));
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < rest.size() && chars < count; ++chars) {
    auto b = static_cast<unsigned char>(rest[i]);
    if (b < 0x80) {
      out += b < 0x20 && b != '\t' ? ' ' : static_cast<char>(b);
      ++i;
      continue;
    }
    const Utf8Sequence c = read_utf8_sequence(rest.substr(i));
    if (c.size == 0) {
      out += '?';
      ++i;
      continue;
    }
    // A whole sequence that XML cannot hold is one "?".
    if (!c.xml_char) {
      out += '?';
      i += c.size;
      continue;
    }
    out.append(rest.substr(i, c.size));
    i += c.size;
  }
  return out;
}

// libxml2 checks each attribute of a start tag against all those before it,
// so one tag with a hundred thousand attributes keeps it busy for minutes.
// No message of ours has more than a handful; a document with a start tag
// (or a literal of its document type declaration, which may hold markup)
// of more than kMaxAttributes is refused before it is parsed. The scan reads
// code units: bytes, or 16-bit units of a UTF-16 document.
constexpr std::size_t kMaxAttributes = 1000;

template <class Unit>
class TagScanner {
 public:
  explicit TagScanner(Unit unit, std::size_t n) : at_(std::move(unit)), n_(n) {}

  // The unit offset of the first start tag or literal with too many
  // attributes, or npos.
  std::size_t Find() {
    std::size_t i = 0;
    while (i < n_) {
      if (at_(i) != '<') {
        ++i;
        continue;
      }
      const std::size_t start = i;
      if (Starts(i, "<!--")) {
        i = SkipPast(i + 4, "-->");
      } else if (Starts(i, "<![CDATA[")) {
        i = SkipPast(i + 9, "]]>");
      } else if (Starts(i, "<?")) {
        i = SkipPast(i + 2, "?>");
      } else if (Starts(i, "<!")) {  // the document type declaration
        int depth = 0;
        for (i += 2; i < n_;) {
          const char32_t c = at_(i);
          if (c == '"' || c == '\'') {
            std::size_t equals = 0;
            for (++i; i < n_ && at_(i) != c; ++i) equals += at_(i) == '=';
            if (equals > kMaxAttributes) return start;
            ++i;
          } else if (Starts(i, "<!--")) {
            i = SkipPast(i + 4, "-->");
          } else if (Starts(i, "<?")) {
            i = SkipPast(i + 2, "?>");
          } else {
            ++i;
            if (c == '[') ++depth;
            if (c == ']') --depth;
            if (c == '>' && depth <= 0) break;
          }
        }
      } else {  // a start or end tag
        std::size_t equals = 0;
        for (++i; i < n_ && at_(i) != '>';) {
          const char32_t c = at_(i);
          if (c == '"' || c == '\'') {
            for (++i; i < n_ && at_(i) != c; ++i) {}
            ++i;
            continue;
          }
          if (c == '=' && ++equals > kMaxAttributes) return start;
          ++i;
        }
      }
    }
    return std::string_view::npos;
  }

 private:
  bool Starts(std::size_t i, std::string_view s) const {
    if (n_ - i < s.size()) return false;
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (at_(i + k) != static_cast<unsigned char>(s[k])) return false;
    }
    return true;
  }
  std::size_t SkipPast(std::size_t i, std::string_view end) const {
    for (; i < n_; ++i) {
      if (Starts(i, end)) return i + end.size();
    }
    return n_;
  }

  Unit at_;
  std::size_t n_;
};

// The byte offset of a crowded tag, or npos.
std::size_t CrowdedTag(std::string_view b) {
  // A tag or literal is crowded only when it holds more than kMaxAttributes
  // "=" signs, so a document with no more than that many bytes 0x3D in all
  // has none (in UTF-16 too, where each "=" unit holds such a byte): one
  // vectorised count instead of the scan, for every ordinary message.
  if (static_cast<std::size_t>(std::count(b.begin(), b.end(), '=')) <= kMaxAttributes) {
    return std::string_view::npos;
  }
  const auto byte = [b](std::size_t i) -> char32_t { return static_cast<unsigned char>(b[i]); };
  const bool le = b.starts_with("\xFF\xFE") || (b.size() >= 2 && b[0] == '<' && b[1] == '\0');
  const bool be = b.starts_with("\xFE\xFF") || (b.size() >= 2 && b[0] == '\0' && b[1] == '<');
  if (le || be) {
    const auto unit = [byte, le](std::size_t i) -> char32_t {
      return le ? byte(2 * i) | byte(2 * i + 1) << 8 : byte(2 * i) << 8 | byte(2 * i + 1);
    };
    const std::size_t at = TagScanner(unit, b.size() / 2).Find();
    return at == std::string_view::npos ? at : 2 * at;
  }
  return TagScanner(byte, b.size()).Find();
}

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

namespace {

// The text with every CR that no LF follows turned into an LF, when it has
// such a CR and its encoding is one in which the byte 0x0D is always a CR;
// false otherwise.
bool NormaliseLoneCR(std::string_view bytes, std::string& out) {
  if (bytes.empty()) return false;
  const auto first = static_cast<unsigned char>(bytes[0]);
  if (first == 0x00 || first == 0xFE || first == 0xFF || first == 0x4C || (bytes.size() > 1 && bytes[1] == '\0')) {
    return false;  // UTF-16, UCS-4, EBCDIC
  }
  bool lone = false;
  for (std::size_t i = 0; i < bytes.size() && !lone; ++i) {
    lone = bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n');
  }
  if (!lone) return false;
  out.assign(bytes);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n')) out[i] = '\n';
  }
  return true;
}

}  // namespace

void XmlParser::Parse(std::string_view bytes, XmlTree& tree) {
  try {
    ParseBytes(bytes, tree);
  } catch (const EDOMParseError&) {
    // libxml2 counts lines at LFs alone, XML ends a line at a lone CR too:
    // the error is found again in the text with such CRs made LFs (which
    // XML reads alike), to name the line and its text as XML counts them.
    if (std::string normalised; NormaliseLoneCR(bytes, normalised)) ParseBytes(normalised, tree);
    throw;
  }
}

void XmlParser::ParseBytes(std::string_view bytes, XmlTree& tree) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) throw EDOMParseError("Document too large");
  // The plain reader takes no tag of more than 32 attributes: the scan
  // below is needed only for what it declines.
  // A document the plain reader reads with too many nodes is refused by
  // libxml2 below, which names the line.
  if (plain_ && plain_->Read(bytes, tree) && tree.NodeCount() <= max_nodes_) return;
  InitLibxml();
  if (const std::size_t at = CrowdedTag(bytes); at != std::string_view::npos) {
    const int line = 1 + static_cast<int>(std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    throw EDOMParseError(ParseErrorMessage("Too many attributes in one element", line, SourceLinePrefix(bytes, line, 40)));
  }
  tree.Clear();
  State state;
  state.tree = &tree;
  state.max_nodes = max_nodes_;
  sax_ctxt_->_private = &state;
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

void XmlParser::ThrowTooManyNodes(std::string_view bytes, int line) const {
  throw EDOMParseError(ParseErrorMessage("The document holds more than " + std::to_string(max_nodes_) + " XML nodes",
                                         line, SourceLinePrefix(bytes, line, 40)));
}

std::string ParseErrorMessage(std::string_view reason, int line, std::string_view source_line) {
  std::string m(reason);
  m += "\r\nLine: ";
  m += std::to_string(line);
  m += "\r\n";
  m += source_line;
  return m;
}

}  // namespace service
