#pragma once
// A reader for the plain documents that nearly every SOAP client sends: it
// builds the same XmlTree that the libxml2 path builds, in a fraction of the
// time, and declines (returns false) as soon as a document uses anything
// beyond the plain form, so that libxml2 reads it instead. Declining is
// always safe; accepting is done only where the result is certain.
//
// The plain form: at most 64 KiB of printable ASCII, tabs and LFs (no CR, no
// "&", no "]]>"); an optional XML declaration with version "1.0" and an
// optional encoding "UTF-8"; one element tree without comments, CDATA,
// processing instructions or a document type declaration; names of ASCII
// letters, digits, "_", "-" and "." with at most one prefix; attribute
// values without "<", tabs or LFs; namespace declarations whose value is a
// plain absolute URI; no prefix "xml" or "xmlns" in use; no duplicate
// attribute; nesting of at most 64 elements, at most 32 attributes (namespace
// declarations included) a tag, at most 64 distinct namespace names.
#include <cstddef>
#include <string_view>
#include <vector>

#include "service/xml_dom.h"

namespace service {

class SimpleXmlReader {
 public:
  // Reads `bytes` into `tree` (cleared first) and returns true, or returns
  // false, leaving `tree` in no particular state, when the document is not
  // of the plain form (or is not well-formed).
  bool Read(std::string_view bytes, XmlTree& tree);

 private:
  struct Binding {
    std::string_view prefix, uri;
    const void* key;
  };
  struct RawAttribute {
    std::string_view prefix, local, value, uri;
  };
  struct Open {
    std::string_view qname;
    XmlNodeId node;
    std::size_t scope_mark;
  };

  bool Declaration();
  bool StartTag(XmlTree& tree);
  bool EndTag();
  bool QName(std::string_view& qname, std::string_view& prefix, std::string_view& local);
  bool QuotedValue(std::string_view& value);
  void SkipSpace();
  bool Resolve(std::string_view prefix, std::string_view& uri, const void*& key) const;
  const void* UriKey(std::string_view uri);

  std::string_view b_;
  std::size_t i_ = 0;
  // Kept between documents: the reader serves one request at a time.
  std::vector<Binding> scope_;  // the declarations in scope, innermost last
  std::vector<Open> open_;
  std::vector<RawAttribute> attrs_;
  std::vector<std::string_view> uris_;  // one storage key per distinct URI
};

}  // namespace service
