/*
 * Parses one buffer in a single forward pass: Read sorts what stands at the cursor i_ into text,
 * end tag or start tag, and the helpers move the cursor past what they accept. StartTag pushes
 * bindings onto scope_ and an entry onto open_; EndTag checks the name against that entry and cuts
 * both stacks back. Names, values and namespace keys are views or pointers into the input, so the
 * buffer must stay unchanged during Read, while the tree stores copies of the text. A false from a
 * helper ends the parse, except for the optional encoding in Declaration.
 */
#include "service/xml_simple_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace service {

namespace {

constexpr std::size_t kMaxBytes = std::size_t{64} << 10;
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxAttributes = 32;
// Applies to the whole qualified name, with prefix and colon: 1000 bytes pass, 1001 do not.
constexpr std::size_t kMaxName = 1000;
constexpr std::size_t kMaxUris = 64;  // distinct namespace names

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// Character classes, one table lookup each.
enum : std::uint8_t { kPlain = 1, kSpace = 2, kNameStart = 4, kName = 8, kValueStop = 16 };
// A byte can have several bits: 'A' gets 1 + 4 + 8 = 13, and a double quote 1 + 16 = 17, so it is
// fine in text but halts the scan of a value.
constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0x20; c <= 0x7E; ++c) t[c] = kPlain;
  t['\t'] = t['\n'] = kPlain | kSpace | kValueStop;
  t[' '] |= kSpace;
  // The loop above made "&" plain; clearing it here lets the last loop turn it into a value stop.
  t['&'] = 0;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kNameStart | kName;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kNameStart | kName;
  t['_'] |= kNameStart | kName;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kName;
  t['-'] |= kName;
  t['.'] |= kName;
  // Printable ASCII, tab and LF only ("&" is not: references need
  // libxml2); a value stops at anything else too.
  for (auto& c : t) {
    // Must run after the plain bits are settled, since it marks whatever lacks them.
    if (!(c & kPlain)) c |= kValueStop;
  }
  t['<'] |= kValueStop;
  t['"'] |= kValueStop;
  t['\''] |= kValueStop;
  return t;
}();
// The cast matters where char is signed: a byte above 0x7F would otherwise give a negative index.
bool Is(char c, std::uint8_t cls) { return kClass[static_cast<unsigned char>(c)] & cls; }

bool IsSpace(char c) { return Is(c, kSpace); }
bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) { return Is(c, kNameStart); }
bool IsNameChar(char c) { return Is(c, kName); }

// A namespace name of the plainest absolute form, which libxml2's URI check
// accepts: scheme ":" and either "//" a host name and a path, or a path; of
// letters, digits and "-._~/" only.
bool PlainUri(std::string_view u) {
  if (u.empty() || !IsAlpha(u[0])) return false;
  std::size_t i = 1;
  while (i < u.size() && (IsAlpha(u[i]) || IsDigit(u[i]) || u[i] == '+' || u[i] == '-' || u[i] == '.')) ++i;
  if (i == u.size() || u[i] != ':') return false;
  std::string_view rest = u.substr(i + 1);
  // No ":" here, so "urn:a:b" is declined although "urn:a" passes; "?", "#" and "%" are declined
  // too.
  const auto path_char = [](char c) {
    return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
  };
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t h = 0;
    while (h < rest.size() && (IsAlpha(rest[h]) || IsDigit(rest[h]) || rest[h] == '-' || rest[h] == '.')) ++h;
    if (h == 0 || (h < rest.size() && rest[h] != '/')) return false;
    rest.remove_prefix(h);
  } else if (rest.empty() || rest.starts_with("//")) {
    return false;
  }
  return std::all_of(rest.begin(), rest.end(), path_char);
}

bool Reserved(std::string_view prefix) { return prefix == "xml" || prefix == "xmlns"; }

}  // namespace

void SimpleXmlReader::SkipSpace() {
  while (i_ < b_.size() && IsSpace(b_[i_])) ++i_;
}

// Leaves the cursor on the first byte that cannot belong to the name; the caller decides whether
// that byte is allowed. For "soap:Body" at 0, colon is 4 and i_ ends at 9, so prefix is "soap" and
// local takes 9 - 4 - 1 = 4 bytes, "Body".
bool SimpleXmlReader::QName(std::string_view& qname, std::string_view& prefix, std::string_view& local) {
  const std::size_t start = i_;
  std::size_t colon = std::string_view::npos;
  if (i_ >= b_.size() || !IsNameStart(b_[i_])) return false;
  for (++i_; i_ < b_.size(); ++i_) {
    const char c = b_[i_];
    if (c == ':') {
      // Looking one byte ahead refuses "a:", "a:1" and, with the test for an earlier colon,
      // "a:b:c".
      if (colon != std::string_view::npos || i_ + 1 >= b_.size() || !IsNameStart(b_[i_ + 1])) return false;
      colon = i_;
    } else if (!IsNameChar(c)) {
      break;
    }
  }
  if (i_ - start > kMaxName) return false;
  qname = b_.substr(start, i_ - start);
  if (colon == std::string_view::npos) {
    prefix = {};
    local = qname;
  } else {
    prefix = b_.substr(start, colon - start);
    local = b_.substr(colon + 1, i_ - colon - 1);
  }
  return true;
}

// Searches backwards so that an inner declaration hides an outer one of the same prefix. An
// unknown prefix fails, while an unprefixed name without a default namespace succeeds with an
// empty uri and a null key.
bool SimpleXmlReader::Resolve(std::string_view prefix, std::string_view& uri, const void*& key) const {
  for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
    if (it->prefix == prefix) {
      uri = it->uri;
      key = it->key;
      return true;
    }
  }
  uri = {};
  key = nullptr;
  return prefix.empty();  // no default namespace: none
}

// Gives equal names the same pointer, the address of the first occurrence in the input, so the
// tree can compare keys instead of text. Null means that the table is full, and StartTag then
// declines.
const void* SimpleXmlReader::UriKey(std::string_view uri) {
  for (const std::string_view u : uris_) {
    if (u == uri) return u.data();
  }
  if (uris_.size() == kMaxUris) return nullptr;
  uris_.push_back(uri);
  return uri.data();
}

// After an attribute's or pseudo-attribute's name: blanks, "=", blanks and
// a value in either quote, which ends at its quote; "<" (refused by
// libxml2), tabs and LFs (which it normalises) make the document not plain.
bool SimpleXmlReader::QuotedValue(std::string_view& value) {
  SkipSpace();
  if (i_ >= b_.size() || b_[i_] != '=') return false;
  ++i_;
  SkipSpace();
  if (i_ >= b_.size() || (b_[i_] != '"' && b_[i_] != '\'')) return false;
  const char quote = b_[i_++];
  std::size_t end = i_;
  while (end < b_.size() && !Is(b_[end], kValueStop)) ++end;
  while (end < b_.size() && b_[end] != quote) {
    const char c = b_[end];
    // Both quotes are value stops, so the scan also halts at the one that did not open the value:
    // in "it's" it resumes after the apostrophe. Any other stop byte declines.
    if (c != '"' && c != '\'') return false;
    for (++end; end < b_.size() && !Is(b_[end], kValueStop); ++end) {}
  }
  if (end >= b_.size()) return false;
  value = b_.substr(i_, end - i_);
  i_ = end + 1;
  return true;
}

// <?xml version="1.0"?> or <?xml version="1.0" encoding="UTF-8"?>, either
// quote, "utf-8" also.
bool SimpleXmlReader::Declaration() {
  // Requires at least one blank before the name. On failure the cursor may already have moved, so
  // a caller that wants to go on must restore it.
  const auto literal = [this](std::string_view name, auto accept) {
    const std::size_t before = i_;
    SkipSpace();
    if (i_ == before || b_.substr(i_, name.size()) != name) return false;
    i_ += name.size();
    std::string_view value;
    return QuotedValue(value) && accept(value);
  };
  i_ = 5;  // "<?xml"
  if (!literal("version", [](std::string_view v) { return v == "1.0"; })) return false;
  const std::size_t after_version = i_;
  // A missing or different encoding rewinds to just after the version. If it was a different one,
  // the "?>" test below then meets its name and declines.
  if (!literal("encoding", [](std::string_view v) { return v == "UTF-8" || v == "utf-8"; })) i_ = after_version;
  SkipSpace();
  if (b_.substr(i_, 2) != "?>") return false;
  i_ += 2;
  return true;
}

bool SimpleXmlReader::StartTag(XmlTree& tree) {
  ++i_;  // '<'
  std::string_view qname, prefix, local;
  if (!QName(qname, prefix, local) || Reserved(prefix)) return false;
  attrs_.clear();
  // Bindings from this index on belong to this tag; cutting scope_ back to it ends their scope.
  const std::size_t scope_mark = scope_.size();
  bool empty = false;
  for (;;) {
    const std::size_t before = i_;
    SkipSpace();
    if (i_ >= b_.size()) return false;
    if (b_[i_] == '>') {
      ++i_;
      break;
    }
    if (b_[i_] == '/') {
      if (i_ + 1 >= b_.size() || b_[i_ + 1] != '>') return false;
      i_ += 2;
      empty = true;
      break;
    }
    if (i_ == before) return false;  // attributes are set apart by blanks
    std::string_view aq, ap, al, value;
    if (!QName(aq, ap, al) || !QuotedValue(value)) return false;
    if (aq == "xmlns" || ap == "xmlns") {
      // Plain "xmlns" declares the empty prefix, the default namespace; "xmlns:p" declares "p".
      const std::string_view declared = ap.empty() ? std::string_view{} : al;
      if (Reserved(declared) || !PlainUri(value) || value == kXmlNamespace || value == kXmlnsNamespace) return false;
      // Looks at this tag's bindings alone, since redeclaring a prefix of an outer element is
      // allowed.
      for (std::size_t k = scope_mark; k < scope_.size(); ++k) {
        if (scope_[k].prefix == declared) return false;
      }
      const void* key = UriKey(value);
      // Declarations and attributes share one limit: when 32 are held, the next one declines.
      if (!key || scope_.size() - scope_mark + attrs_.size() == kMaxAttributes) return false;
      scope_.push_back({declared, value, key});
      continue;
    }
    if (Reserved(ap) || al == "xmlns" || scope_.size() - scope_mark + attrs_.size() == kMaxAttributes) return false;
    attrs_.push_back({ap, al, value, {}});
  }

  std::string_view uri;
  const void* key = nullptr;
  if (!Resolve(prefix, uri, key)) return false;
  const XmlNodeId parent = open_.empty() ? XmlTree::kDocument : open_.back().node;
  const XmlNodeId el = tree.AddElement(parent, local, prefix, uri, key);
  for (std::size_t k = scope_mark; k < scope_.size(); ++k) {
    tree.AddNamespaceDeclaration(el, scope_[k].prefix, scope_[k].uri);
  }
  for (std::size_t k = 0; k < attrs_.size(); ++k) {
    RawAttribute& a = attrs_[k];
    const void* akey = nullptr;
    // An unprefixed attribute does not take the default namespace, so its uri stays empty and its
    // key null.
    if (!a.prefix.empty() && !Resolve(a.prefix, a.uri, akey)) return false;
    for (std::size_t j = 0; j < k; ++j) {
      if (attrs_[j].local == a.local && (attrs_[j].prefix == a.prefix || (!a.uri.empty() && attrs_[j].uri == a.uri))) {
        return false;
      }
    }
    tree.AddAttribute(el, a.local, a.prefix, a.uri, a.value, akey);
  }
  if (empty) {
    // No end tag will come for an empty element, so its bindings end here and it never enters
    // open_.
    scope_.resize(scope_mark);
  } else {
    if (open_.size() == kMaxDepth) return false;
    open_.push_back({qname, el, scope_mark});
  }
  return true;
}

bool SimpleXmlReader::EndTag() {
  i_ += 2;  // "</"
  std::string_view qname, prefix, local;
  // Compares the name as written, prefix included; another prefix for the same namespace does not
  // close the element.
  if (open_.empty() || !QName(qname, prefix, local) || qname != open_.back().qname) return false;
  SkipSpace();
  if (i_ >= b_.size() || b_[i_] != '>') return false;
  ++i_;
  scope_.resize(open_.back().scope_mark);
  open_.pop_back();
  return true;
}

// Every byte is looked at once, by the step that reads it: names, blanks,
// values and text each accept only their own plain characters, so a byte
// outside printable ASCII, tab and LF, or an "&", makes Read decline.
bool SimpleXmlReader::Read(std::string_view bytes, XmlTree& tree) {
  if (bytes.size() > kMaxBytes) return false;
  b_ = bytes;
  i_ = 0;
  // A declined document can leave entries behind, and they view a buffer that may be gone.
  scope_.clear();
  open_.clear();
  uris_.clear();
  tree.Clear();
  if (bytes.starts_with("<?xml") && !Declaration()) return false;
  SkipSpace();
  if (i_ >= b_.size() || b_[i_] != '<') return false;
  bool root_done = false;
  while (i_ < b_.size()) {
    if (b_[i_] != '<') {
      std::size_t lt = i_;
      for (; lt < b_.size() && b_[lt] != '<'; ++lt) {
        if (!Is(b_[lt], kPlain)) return false;
        if (b_[lt] == ']' && b_.substr(lt, 3) == "]]>") return false;
      }
      const std::string_view text = b_.substr(i_, lt - i_);
      i_ = lt;
      if (open_.empty()) {  // before or after the document element
        // Blanks outside the document element are passed over and do not reach the tree.
        if (!std::all_of(text.begin(), text.end(), IsSpace)) return false;
        continue;
      }
      tree.AddText(open_.back().node, text);
      continue;
    }
    if (i_ + 1 >= b_.size()) return false;
    const char next = b_[i_ + 1];
    if (next == '/') {
      if (!EndTag()) return false;
    } else if (next == '?' || next == '!' || root_done) {
      return false;
    } else if (!StartTag(tree)) {
      return false;
    }
    // Holds after an end tag as well as after an empty root element such as <a/>; from then on a
    // further start tag declines.
    if (open_.empty()) root_done = true;
  }
  if (!root_done || !open_.empty()) return false;
  // Runs last, when each text node is complete and can be judged as a whole.
  tree.DropWhitespaceText();
  return true;
}

}  // namespace service
