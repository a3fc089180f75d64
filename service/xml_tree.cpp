// XmlTree: the compact tree the parsers build, and the markup of its nodes.
#include <algorithm>

#include "service/xml_dom.h"
#include "service/xml_writer.h"

namespace service {

void XmlTree::Clear() {
  // Buffers are kept for the next document, unless a large one made them
  // grow: a converter lives as long as its web module.
  if (chars_.capacity() > kKeepBytes) std::string().swap(chars_);
  // clear() keeps the capacity, so swapping with an empty vector is what gives the memory back.
  if (nodes_.capacity() * sizeof(Node) > kKeepBytes) std::vector<Node>().swap(nodes_);
  if (attrs_.capacity() * sizeof(Attr) > kKeepBytes) std::vector<Attr>().swap(attrs_);
  if (ns_decls_.capacity() * sizeof(NsDecl) > kKeepBytes) std::vector<NsDecl>().swap(ns_decls_);
  chars_.clear();
  nodes_.clear();
  attrs_.clear();
  ns_decls_.clear();
  few_uris_.clear();
  uris_.clear();
  // The document node comes first, so it has id 0 and is there as a parent for the first Append.
  nodes_.emplace_back(XmlNodeKind::Document);
}

// Counts capacity, not use, because Clear keeps the buffers. The map's share is an estimate: key,
// span and two pointers for each entry.
std::size_t XmlTree::HeldBytes() const noexcept {
  return chars_.capacity() + nodes_.capacity() * sizeof(Node) + attrs_.capacity() * sizeof(Attr) +
         ns_decls_.capacity() * sizeof(NsDecl) + few_uris_.capacity() * sizeof(few_uris_[0]) +
         uris_.size() * (sizeof(void*) + sizeof(Span) + 2 * sizeof(void*));
}

// A span is an offset and a length, so it stays valid when chars_ grows and moves; a pointer into
// chars_ would not.
XmlTree::Span XmlTree::Store(std::string_view s) {
  Span span{static_cast<std::uint32_t>(chars_.size()), static_cast<std::uint32_t>(s.size())};
  chars_ += s;
  return span;
}

// Stores a namespace name once per key and hands out the same span again. Keys are compared as
// pointers, so between two calls of Clear a key must stand for one text. Without a key, each call
// stores its own copy.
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
    // A new entry starts with an empty span, which is filled at once; a known key costs a single
    // lookup.
    auto [it, added] = uris_.try_emplace(key);
    if (added) it->second = Store(uri);
    held = &it->second;
  }
  // A length that differs shows that the key now comes with another name: that name is stored and
  // replaces the held span. Spans given out earlier still point at their old text.
  if (held->len != uri.size()) *held = Store(uri);
  return *held;
}

// Links the new node in as the last child of parent, which must already exist. Ids are indexes in
// order of creation.
XmlNodeId XmlTree::Append(XmlNodeId parent, XmlNodeKind kind) {
  const auto id = static_cast<XmlNodeId>(nodes_.size());
  Node& node = nodes_.emplace_back(kind);
  node.parent = parent;
  // Both references are taken after emplace_back, which may move the whole vector; a reference to
  // the parent taken earlier would dangle.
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
  // Both ranges start empty at the current ends of the shared arrays and grow as entries are
  // added.
  n.attr_begin = n.attr_end = static_cast<std::uint32_t>(attrs_.size());
  n.ns_begin = n.ns_end = static_cast<std::uint32_t>(ns_decls_.size());
  return id;
}

void XmlTree::AddNamespaceDeclaration(XmlNodeId element, std::string_view prefix, std::string_view uri) {
  ns_decls_.push_back({Store(prefix), Store(uri)});
  // The range is stretched to the end of the array, so an element's declarations must be added
  // before those of a later element, or it would take in the other's entries. AddAttribute depends
  // on the same order.
  nodes_[element].ns_end = static_cast<std::uint32_t>(ns_decls_.size());
}

void XmlTree::AddAttribute(XmlNodeId element, std::string_view local, std::string_view prefix,
                           std::string_view uri, std::string_view value, const void* uri_key) {
  attrs_.push_back({Store(local), Store(prefix), StoreUri(uri, uri_key), Store(value)});
  nodes_[element].attr_end = static_cast<std::uint32_t>(attrs_.size());
}

void XmlTree::AddText(XmlNodeId parent, std::string_view text) {
  const XmlNodeId last = nodes_[parent].last_child;
  // Adjacent text is merged in place if its bytes are the last ones stored: with offset 10, length
  // 3 and 13 bytes held, adding "ab" makes the length 5. If anything was stored in between, a new
  // node is needed, since a span must be contiguous.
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

// Unlinks blank text nodes but leaves them in nodes_, so the ids of other nodes do not change.
// Blanks between elements go even in mixed content, and an element holding nothing but blanks
// becomes childless. Empty text counts as blank.
void XmlTree::DropWhitespaceText() {
  for (XmlNodeId id = 1; id < nodes_.size(); ++id) {
    Node& n = nodes_[id];
    if (n.kind != XmlNodeKind::Text || n.parent == kNoNode) continue;
    const std::string_view t = Str(n.text);
    if (!std::all_of(t.begin(), t.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; })) {
      continue;
    }
    Node& p = nodes_[n.parent];
    // The neighbours, or the parent's ends where there is no neighbour, are joined around the node
    // before its own links are cleared.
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

// Matches the namespace name, not the prefix. An attribute with an empty value returns an empty
// view, which differs from nullopt for an absent one.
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

// Writes a node without its descendants. For an element with children that is just the start tag;
// AppendChildrenMarkup adds the end tag when it climbs back.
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

// Writes what is inside top, without top's own tags. The limit applies to the whole of out,
// including what it held before; once exceeded, the walk stops with elements possibly left
// unclosed, so a size above limit tells the caller that the markup is cut off.
void XmlTree::AppendChildrenMarkup(XmlNodeId top, std::string& out, std::size_t limit) const {
  // Walks down through first children and back up through parents, so that
  // a value nested a million elements deep costs no stack.
  XmlNodeId c = nodes_[top].first_child;
  while (c != kNoNode) {
    // SIZE_MAX means no limit and must skip the cut: with an empty out, SIZE_MAX - 0 + 1 wraps to
    // 0 and would drop the text. With limit 100 and 90 bytes written, 100 - 90 + 1 = 11 characters
    // are enough to pass it.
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
    // Climbs while there is no next sibling, closing each parent it leaves. A childless element
    // was already closed by "/>", so its own name is not written again.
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

}  // namespace service
