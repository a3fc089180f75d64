#pragma once
// The writer of every XML document we send. It appends to one std::string,
// keeps attributes in the order they are set, writes namespace declarations
// as the xmlns attributes they are, and knows which prefixes are bound at the
// current element so that generated prefixes can skip them.
//
// Two layouts: compact (no whitespace between markup) and indented (every
// element on its own line, two spaces per level, lines separated by CR LF,
// no line break after the last line).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace service {

// Appends `text` escaped for element content: & < > and CR. The control
// characters XML 1.0 cannot carry (U+0000 to U+001F but TAB, LF, CR) are
// written as "?", and bytes that do not form a well-formed UTF-8 character
// as U+FFFD.
void AppendEscapedText(std::string& out, std::string_view text);
// Appends `text` escaped for a double-quoted attribute value: & < > " and
// CR, LF, TAB (kept as character references so they survive parsing);
// controls as above.
void AppendEscapedAttribute(std::string& out, std::string_view text);

class XmlWriter {
 public:
  enum class Layout { Compact, Indented };

  // The writer's own working buffers. One kept beside a writer that is
  // made per document (and used by one writer at a time) lets every
  // document after the first be written without allocating them anew.
  class Buffers;

  explicit XmlWriter(std::string& out, Layout layout = Layout::Compact);
  XmlWriter(std::string& out, Buffers& buffers, Layout layout = Layout::Compact);
  XmlWriter(const XmlWriter&) = delete;
  XmlWriter& operator=(const XmlWriter&) = delete;

  // <?xml version="1.0"?> or <?xml version="1.0" encoding="utf-8"?>
  void Declaration(std::string_view version = "1.0", std::string_view encoding = {});
  // Starts an element with the qualified name (prefix:local or local).
  void StartElement(std::string_view qname);
  // An attribute of the element just started (before any content).
  void Attribute(std::string_view qname, std::string_view value);
  // xmlns:prefix="uri" (or xmlns="uri" for an empty prefix) on the element
  // just started; the prefix is bound from here to the element's end.
  void DeclareNamespace(std::string_view prefix, std::string_view uri);
  // Character content of the current element (escaped here).
  void Text(std::string_view text);
  // Ends the innermost open element (an empty element when it has no content).
  void EndElement();
  // Ends every open element.
  void EndDocument();
  // A whole element holding only text.
  void TextElement(std::string_view qname, std::string_view text);

  // Whether `prefix` is bound at the current element (the reserved xml prefix
  // always is).
  bool IsPrefixBound(std::string_view prefix) const;
  // The prefix bound to `uri` at the current element, or empty.
  std::string_view PrefixOf(std::string_view uri) const;
  // "NS1", "NS2", ...: the next counter value whose prefix is not bound at the
  // current element. The counter starts at 1 for every writer (document).
  std::string NewPrefix();

  std::size_t Depth() const { return open_.size(); }

 private:
  struct Open {
    std::size_t name_begin, name_len;  // qualified name, stored in names_
    std::size_t bindings_before;       // size of bindings_ when the element started
    bool has_content = false;
    bool has_child_elements = false;
  };
  // A prefix and its URI, both held in bound_text_.
  struct Binding {
    std::size_t prefix_begin, prefix_len, uri_begin, uri_len;
  };
  std::string_view PrefixAt(const Binding& b) const { return std::string_view(bound_text_).substr(b.prefix_begin, b.prefix_len); }
  std::string_view UriAt(const Binding& b) const { return std::string_view(bound_text_).substr(b.uri_begin, b.uri_len); }
  void CloseStartTag();
  void NewLine();

 public:
  class Buffers {
    friend class XmlWriter;
    std::string names;
    std::vector<Open> open;
    std::vector<Binding> bindings;
    std::string bound_text;
  };

 private:
  std::string& out_;
  Layout layout_;
  Buffers own_;  // unused when the writer borrows buffers
  std::string& names_;
  std::vector<Open>& open_;
  std::vector<Binding>& bindings_;
  std::string& bound_text_;
  bool start_tag_open_ = false;
  bool wrote_anything_ = false;
  int prefix_counter_ = 0;
};

}  // namespace service
