#include "service/xml_writer.h"

namespace service {

namespace {
template <bool kAttribute>
void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view rep;
    switch (text[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '\r': rep = "&#13;"; break;
      case '"':
        if (kAttribute) rep = "&quot;";
        break;
      case '\n':
        if (kAttribute) rep = "&#10;";
        break;
      case '\t':
        if (kAttribute) rep = "&#9;";
        break;
      default: break;
    }
    if (rep.empty()) continue;
    out.append(text.data() + run, i - run);
    out += rep;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}
}  // namespace

void AppendEscapedText(std::string& out, std::string_view text) { AppendEscaped<false>(out, text); }
void AppendEscapedAttribute(std::string& out, std::string_view text) { AppendEscaped<true>(out, text); }

std::string EscapeText(std::string_view text) {
  std::string s;
  AppendEscapedText(s, text);
  return s;
}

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
  open_.push_back({names_.size(), qname.size(), bindings_.size()});
  names_ += qname;
  start_tag_open_ = true;
  wrote_anything_ = true;
}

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
  bindings_.push_back({std::string(prefix), std::string(uri)});
}

void XmlWriter::Text(std::string_view text) {
  CloseStartTag();
  if (!open_.empty()) open_.back().has_content = true;
  AppendEscapedText(out_, text);
}

void XmlWriter::Raw(std::string_view markup) {
  CloseStartTag();
  if (!open_.empty()) open_.back().has_content = true;
  out_ += markup;
}

void XmlWriter::EndElement() {
  if (open_.empty()) return;
  Open top = open_.back();
  open_.pop_back();
  bindings_.resize(top.bindings_before);
  if (start_tag_open_) {
    out_ += "/>";
    start_tag_open_ = false;
  } else {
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
  if (!text.empty()) Text(text);
  EndElement();
}

bool XmlWriter::IsPrefixBound(std::string_view prefix) const {
  if (prefix == "xml" || prefix == "xmlns") return true;
  for (const auto& b : bindings_) {
    if (b.prefix == prefix) return true;
  }
  return false;
}

std::string_view XmlWriter::PrefixOf(std::string_view uri) const {
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    if (it->uri == uri) {
      // Only if the prefix is not redeclared further in.
      bool shadowed = false;
      for (auto jt = bindings_.rbegin(); jt != it; ++jt) shadowed = shadowed || jt->prefix == it->prefix;
      if (!shadowed) return it->prefix;
    }
  }
  return {};
}

std::string XmlWriter::NewPrefix() {
  std::string prefix;
  do {
    prefix = "NS" + std::to_string(++prefix_counter_);
  } while (IsPrefixBound(prefix));
  return prefix;
}

}  // namespace service
