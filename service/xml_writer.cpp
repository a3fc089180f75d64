/*
 * Writes XML straight into the caller's string, escaping values and optionally indenting.
 * StartElement leaves its tag open so that attributes and namespace declarations can follow; the
 * first text or child closes it, and EndElement turns a tag still open into "/>". The open_ stack
 * holds offsets into names_ and bindings_, so ending an element trims its name and bindings off
 * the ends of those buffers. Calls must therefore nest like the elements themselves.
 */
#include "service/xml_writer.h"

#include <array>
#include <cstdint>

#include "service/utf8.h"

namespace service {

namespace {
// For each byte: 0 plain, 1 escaped in text and attributes, 2 escaped in
// attributes only, 3 the start of a multi-byte sequence (or a stray byte).
// The C0 controls other than TAB, LF and CR cannot appear in an XML 1.0
// document at all, not even as references: they become "?".
constexpr auto kEscapeClass = [] {
  // Later lines override earlier ones: TAB and LF start in class 1 with the other controls and
  // move to class 2. CR stays in class 1 but has its own reference in the switch below.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['&'] = t['<'] = t['>'] = t['\r'] = 1;
  t['"'] = t['\n'] = t['\t'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
  return t;
}();

template <bool kAttribute>
void AppendEscaped(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  // Bytes that need nothing: classes 0, and 2 in text (the needing ones are
  // 1 and 3, the odd ones, in text; all but 0 in attributes).
  constexpr std::uint8_t kNeeds = kAttribute ? 3 : 1;
  // Classes can be tested by mask: in text kNeeds is 1, which picks out 1 and 3 and passes quotes,
  // tabs and LFs (2). OR-ing eight classes first lets one test cover them all.
  const auto at = [](const char* q) { return kEscapeClass[static_cast<unsigned char>(*q)]; };
  for (; p != end; ++p) {
    // Eight at a time through runs that need nothing.
    while (end - p >= 8 &&
           ((at(p) | at(p + 1) | at(p + 2) | at(p + 3) | at(p + 4) | at(p + 5) | at(p + 6) | at(p + 7)) & kNeeds) == 0) {
      p += 8;
    }
    if (p == end) break;
    const std::uint8_t cls = kEscapeClass[static_cast<unsigned char>(*p)];
    if (cls == 0 || (cls == 2 && !kAttribute)) continue;
    if (cls == 3) {
      // The document is UTF-8: a byte that does not begin a well-formed
      // character is written as U+FFFD.
      if (const Utf8Sequence c = read_utf8_sequence({p, static_cast<std::size_t>(end - p)}); c.xml_char) {
        // The loop's own ++p steps over the last byte. The character stays part of the pending run
        // and is copied with it later.
        p += c.size - 1;
        continue;
      }
      out.append(run, static_cast<std::size_t>(p - run));
      out += "\xEF\xBF\xBD";
      // Only this one byte is replaced; the next is judged afresh.
      run = p + 1;
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    // A parser turns a raw CR into LF, and raw tabs and LFs in attribute values into spaces;
    // written as references they survive.
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;
      case '"': out += "&quot;"; break;
      case '\n': out += "&#10;"; break;
      case '\t': out += "&#9;"; break;
      default: out += '?'; break;
    }
    run = p + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}
}  // namespace

void AppendEscapedText(std::string& out, std::string_view text) { AppendEscaped<false>(out, text); }
void AppendEscapedAttribute(std::string& out, std::string_view text) { AppendEscaped<true>(out, text); }

XmlWriter::XmlWriter(std::string& out, Layout layout) : XmlWriter(out, own_, layout) {}

XmlWriter::XmlWriter(std::string& out, Buffers& buffers, Layout layout)
    : out_(out),
      layout_(layout),
      names_(buffers.names),
      open_(buffers.open),
      bindings_(buffers.bindings),
      bound_text_(buffers.bound_text) {
  // An entry left in open_ would count towards the indentation and be closed by EndDocument as if
  // it belonged to this document.
  names_.clear();
  open_.clear();
  bindings_.clear();
  bound_text_.clear();
  names_.reserve(128);
  open_.reserve(8);
  bindings_.reserve(8);
  bound_text_.reserve(256);
}

// Indents by the current size of open_, so StartElement calls it before pushing and EndElement
// after popping: a child of the root gets two spaces, and its end tag the same. Nothing is written
// at the very start, as an XML declaration must come first in a document.
void XmlWriter::NewLine() {
  if (layout_ != Layout::Indented || !wrote_anything_) return;
  out_ += "\r\n";
  out_.append(2 * open_.size(), ' ');
}

void XmlWriter::Declaration(std::string_view version, std::string_view encoding) {
  out_ += "<?xml version=\"";
  out_ += version;
  out_ += '"';
  if (!encoding.empty()) {
    out_ += " encoding=\"";
    out_ += encoding;
    out_ += '"';
  }
  out_ += "?>";
  wrote_anything_ = true;
}

void XmlWriter::CloseStartTag() {
  if (start_tag_open_) {
    out_ += '>';
    start_tag_open_ = false;
  }
}

void XmlWriter::StartElement(std::string_view qname) {
  CloseStartTag();
  if (!open_.empty()) {
    open_.back().has_content = true;
    open_.back().has_child_elements = true;
  }
  NewLine();
  out_ += '<';
  out_ += qname;
  // Records where the name starts in names_ and how many bindings existed before this element,
  // which is what EndElement cuts back to.
  open_.push_back({names_.size(), qname.size(), bindings_.size()});
  names_ += qname;
  start_tag_open_ = true;
  wrote_anything_ = true;
}

// Valid only between StartElement and the first text or child, while the start tag is open. The
// name goes out as given; only the value is escaped.
void XmlWriter::Attribute(std::string_view qname, std::string_view value) {
  out_ += ' ';
  out_ += qname;
  out_ += "=\"";
  AppendEscapedAttribute(out_, value);
  out_ += '"';
}

void XmlWriter::DeclareNamespace(std::string_view prefix, std::string_view uri) {
  if (prefix.empty()) {
    Attribute("xmlns", uri);
  } else {
    out_ += " xmlns:";
    out_ += prefix;
    out_ += "=\"";
    AppendEscapedAttribute(out_, uri);
    out_ += '"';
  }
  // Bindings are kept as offsets because bound_text_ may move when it grows. They belong to the
  // innermost open element and end with it.
  const std::size_t at = bound_text_.size();
  bound_text_ += prefix;
  bound_text_ += uri;
  bindings_.push_back({at, prefix.size(), at + prefix.size(), uri.size()});
}

// Even an empty text closes the start tag, giving <a></a> instead of <a/>.
void XmlWriter::Text(std::string_view text) {
  CloseStartTag();
  if (!open_.empty()) open_.back().has_content = true;
  AppendEscapedText(out_, text);
}

void XmlWriter::EndElement() {
  if (open_.empty()) return;
  Open top = open_.back();
  open_.pop_back();
  if (top.bindings_before < bindings_.size()) {
    // The first binding of this element marks where its text begins, so one resize drops the text
    // of all of them.
    bound_text_.resize(bindings_[top.bindings_before].prefix_begin);
    bindings_.resize(top.bindings_before);
  }
  if (start_tag_open_) {
    out_ += "/>";
    start_tag_open_ = false;
  } else {
    // An element holding only text closes on the same line, since a line break there would become
    // part of its content.
    if (top.has_child_elements) NewLine();
    out_ += "</";
    out_.append(names_, top.name_begin, top.name_len);
    out_ += '>';
  }
  names_.resize(top.name_begin);
}

void XmlWriter::EndDocument() {
  while (!open_.empty()) EndElement();
}

void XmlWriter::TextElement(std::string_view qname, std::string_view text) {
  StartElement(qname);
  // Skipping the empty text keeps the start tag open, so the element comes out as <a/>.
  if (!text.empty()) Text(text);
  EndElement();
}

bool XmlWriter::IsPrefixBound(std::string_view prefix) const {
  if (prefix == "xml" || prefix == "xmlns") return true;
  for (const auto& b : bindings_) {
    if (PrefixAt(b) == prefix) return true;
  }
  return false;
}

// Looks from the innermost binding outwards. If p is bound to A and further in to B, asking for A
// skips p, because p now means B. An empty result can also mean the default namespace.
std::string_view XmlWriter::PrefixOf(std::string_view uri) const {
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    if (UriAt(*it) == uri) {
      // Only if the prefix is not redeclared further in.
      bool shadowed = false;
      for (auto jt = bindings_.rbegin(); jt != it; ++jt) shadowed = shadowed || PrefixAt(*jt) == PrefixAt(*it);
      if (!shadowed) return PrefixAt(*it);
    }
  }
  return {};
}

// The counter is not reset between calls, so a later call gives a new name even if the earlier one
// was not declared. With NS1 already bound by the caller, the first result is NS2.
std::string XmlWriter::NewPrefix() {
  std::string prefix;
  do {
    prefix = "NS" + std::to_string(++prefix_counter_);
  } while (IsPrefixBound(prefix));
  return prefix;
}

}  // namespace service
