#include "service/soap_converter.h"

#include <functional>
#include <unordered_map>
#include <vector>

#include "platform/rtl/ascii.h"
#include "platform/rtl/cp1252.h"
#include "service/echo_text.h"
#include "service/soap_exceptions.h"
#include "service/xml_dom.h"
#include "service/xml_writer.h"
#include "service/xsd_numbers.h"

namespace service {

using platform::rtl::ascii_iequals;

namespace {

// Fails unless the element's SOAP-ENV:encodingStyle is absent or exactly the
// SOAP 1.1 encoding namespace.
void CheckEncodingStyle(const XmlTree& t, XmlNodeId el) {
  const auto style = t.Attribute(el, "encodingStyle", kSOAPEnvelopeNamespace);
  // An empty attribute value counts as present and is refused.
  if (style && *style != kSOAPEncodingNamespace) {
    throw ESOAPDomConvertError("Unsupported SOAP encodingStyle " + echo_text(*style));
  }
}

// The first element child bearing each id, per parent: built on the first
// href of a request, so that every reference costs a few lookups however
// many elements and references the envelope holds.
class IdIndex {
 public:
  explicit IdIndex(const XmlTree& t) : t_(t) {}

  // Only direct children of `parent` count; a deeper element is filed under its own parent.
  // kNoNode means no match.
  XmlNodeId ChildWithId(XmlNodeId parent, std::string_view id) {
    if (!built_) Build();
    const auto it = first_.find(Key{parent, id});
    return it == first_.end() ? kNoNode : it->second;
  }

 private:
  struct Key {
    XmlNodeId parent;
    // A view of text held by the tree, so an index must not be used after the tree is parsed into
    // again.
    std::string_view id;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::string_view>{}(k.id) * 31 + k.parent;
    }
  };

  // Walks with an explicit stack, so deep nesting costs heap and not call stack. The order in
  // which parents are taken does not matter, because each key carries its parent; within one
  // parent the children come in document order and try_emplace keeps the first of duplicate ids.
  void Build() {
    built_ = true;
    std::vector<XmlNodeId> pending{XmlTree::kDocument};
    while (!pending.empty()) {
      const XmlNodeId parent = pending.back();
      pending.pop_back();
      for (XmlNodeId c = t_.FirstChild(parent); c != kNoNode; c = t_.Next(c)) {
        if (!t_.IsElement(c)) continue;
        if (const auto id = t_.Attribute(c, "id", "")) first_.try_emplace(Key{parent, *id}, c);
        if (t_.FirstChild(c) != kNoNode) pending.push_back(c);
      }
    }
  }

  const XmlTree& t_;
  bool built_ = false;
  std::unordered_map<Key, XmlNodeId, KeyHash> first_;
};

// An element with a non-empty href stands for the element whose id, prefixed
// with "#", equals it: searched among the children of the element's parent
// and of the parent's parent, then one level up at a time, to the top.
XmlNodeId ResolveHref(const XmlTree& t, IdIndex& ids, XmlNodeId el) {
  const auto href = t.Attribute(el, "href", "");
  // An href without a leading "#" is not a reference within the envelope, so the element stands
  // for itself.
  if (!href || href->empty() || href->front() != '#') return el;
  const std::string_view id = href->substr(1);
  // For a parameter with href "#1", the first round looks among the method element's children and
  // then among the Body's, where multi-reference elements usually sit; later rounds reach the
  // Envelope's children. The nearest match wins.
  for (XmlNodeId level = t.Parent(el); level != kNoNode; level = t.Parent(level)) {
    if (XmlNodeId hit = ids.ChildWithId(level, id); hit != kNoNode) return hit;
    if (XmlNodeId up = t.Parent(level); up != kNoNode) {
      if (XmlNodeId hit = ids.ChildWithId(up, id); hit != kNoNode) return hit;
    }
  }
  // An unresolved reference is no failure: the element's own content is read instead.
  return el;
}

// The value text: the only child when that is text, else the markup of all
// children.
std::string ValueText(const XmlTree& t, XmlNodeId el, TTypeKind kind) {
  const XmlNodeId only = t.FirstChild(el);
  if (only != kNoNode && t.Next(only) == kNoNode && t.Kind(only) == XmlNodeKind::Text) {
    return std::string(t.Content(only));
  }
  // Markup holds a "<" and so is never a number: of a number's markup only
  // what its fault quotes is written (escaped text can be five times the
  // body, and entities add more).
  const bool number = kind == TTypeKind::Integer || kind == TTypeKind::Double;
  std::string markup;
  // One byte over the quoted limit is enough to tell overlong markup from markup that fits; the
  // latter is returned and left to the number parser to judge. An element without children adds
  // nothing and yields an empty string.
  t.AppendChildrenMarkup(el, markup, number ? kMaxEchoBytes + 1 : SIZE_MAX);
  if (number && markup.size() > kMaxEchoBytes) {
    if (kind == TTypeKind::Integer) throw_bad_integer(trim_control(markup));
    throw_bad_double(trim_control(markup));
  }
  return markup;
}

// The text arrives as UTF-8. AnsiString values are held in code page 1252 and WriteResponse
// converts them back; WideString values stay UTF-8 throughout.
TValue ConvertValue(std::string text, TTypeKind kind) {
  switch (kind) {
    case TTypeKind::Integer: return parse_integer(text);
    case TTypeKind::Double: return parse_double(text);
    case TTypeKind::AnsiString: return platform::rtl::utf8_to_cp1252(text);
    case TTypeKind::WideString: return text;
    case TTypeKind::WideStringDynArray: return std::vector<std::string>{};  // never read
  }
  return ZeroValue(kind);
}

void HandleHeaderEntry(const XmlTree& t, IdIndex& ids, XmlNodeId entry) {
  entry = ResolveHref(t, ids, entry);
  // No header handlers exist: an unprefixed mustUnderstand "1"/"true" cannot
  // be honoured.
  const auto must = t.Attribute(entry, "mustUnderstand", "");
  // Throwing here stops the request before its operation runs, because the caller invokes only
  // after ReadRequest has returned. WriteFault turns the code into "SOAP-ENV:MustUnderstand".
  if (must && (*must == "1" || ascii_iequals(*must, "true"))) {
    throw ERemotableException("Soap header " + std::string(t.LocalName(entry)) +
                                  " with attribute 'mustUnderstand' set to true was not handled",
                              "MustUnderstand", "");
  }
}

// Leaves the Envelope element open for the caller to write the Body into. The prefixes declared
// here are spelled out literally in later element names and attribute values, so they must not
// change alone.
void StartEnvelope(XmlWriter& w) {
  w.Declaration("1.0");
  w.StartElement("SOAP-ENV:Envelope");
  w.DeclareNamespace("SOAP-ENV", kSOAPEnvelopeNamespace);
  w.DeclareNamespace("xsd", kXMLSchemaNamespace);
  w.DeclareNamespace("xsi", kXMLSchemaInstanceNamespace);
  w.DeclareNamespace("SOAP-ENC", kSOAPEncodingNamespace);
}

}  // namespace

// Keeps references to both registries, so they must outlive the converter.
TOPToSoapDomConvert::TOPToSoapDomConvert(const TInvokableClassRegistry& registry, TRemotableTypeRegistry& types)
    : registry_(registry),
      types_(types),
      parser_(std::make_unique<XmlParser>()),
      tree_(std::make_unique<XmlTree>()) {}

// Defined here because the header only declares XmlParser and XmlTree, and unique_ptr needs the
// complete types to delete them.
TOPToSoapDomConvert::~TOPToSoapDomConvert() = default;

// Options outlives a request, so the flag has to be cleared as well as set; otherwise one
// document-style port type would mark the requests after it.
void TOPToSoapDomConvert::SetDocumentStyle(bool on) {
  if (on) {
    Options.Include(TSOAPConvertOption::soDocument);
  } else {
    Options.Exclude(TSOAPConvertOption::soDocument);
  }
}

TSOAPRequest TOPToSoapDomConvert::ReadRequest(const InvRegIntfEntry& port_type, std::string_view envelope) {
  XmlTree& t = *tree_;
  // The request takes copies of what it needs, so the tree of a large
  // document is let go here rather than at the next request: every idle
  // web module of the pool would keep one otherwise.
  struct LetGoOfLarge {
    XmlTree& t;
    ~LetGoOfLarge() {
      if (t.HeldBytes() > XmlTree::kKeepBytes) t.Clear();
    }
  } let_go{t};
  parser_->Parse(envelope, t);
  const XmlNodeId root = t.DocumentElement();
  if (root == kNoNode || t.LocalName(root) != "Envelope" || t.NamespaceURI(root) != kSOAPEnvelopeNamespace ||
      t.FirstChild(root) == kNoNode) {
    throw ESOAPDomConvertError("Invalid SOAP request");
  }
  TSOAPRequest request;
  IdIndex ids(t);
  bool body_seen = false;
  for (XmlNodeId child = t.FirstChild(root); child != kNoNode; child = t.Next(child)) {
    if (!t.IsElement(child)) continue;
    const std::string_view name = t.LocalName(child);
    if (name == "Header") {
      for (XmlNodeId h = t.FirstChild(child); h != kNoNode; h = t.Next(h)) {
        if (t.IsElement(h)) HandleHeaderEntry(t, ids, h);
      }
    } else if (name == "Body") {
      if (body_seen) throw ESOAPDomConvertError("Multiple body elements not supported");
      body_seen = true;
      CheckEncodingStyle(t, root);
      const XmlNodeId method = t.FirstElementChild(child);
      if (method == kNoNode) continue;
      CheckEncodingStyle(t, method);

      // The operation: same name (ASCII case ignored) and as many input
      // parameters as the method element has element children; failing
      // that, the name alone. Two candidates are never told apart.
      const std::string_view method_name = t.LocalName(method);
      const auto& ops = port_type.Info->operations;
      const std::size_t count = t.ElementChildCount(method);
      const TOperationInfo* found = nullptr;
      std::size_t found_index = 0, matches = 0;
      for (std::size_t i = 0; i < ops.size(); ++i) {
        if (ascii_iequals(ops[i].name, method_name) && ops[i].InputParamCount() == count) {
          ++matches;
          found = &ops[i];
          found_index = i;
        }
      }
      if (matches == 0) {
        for (std::size_t i = 0; i < ops.size(); ++i) {
          if (ascii_iequals(ops[i].name, method_name)) {
            ++matches;
            found = &ops[i];
            found_index = i;
          }
        }
      }
      if (matches != 1) {
        throw ESOAPDomConvertError("No method named '" + std::string(method_name) + "' is supported by interface '" +
                                   port_type.Name + "'");
      }
      request.operation = found;
      request.operation_index = found_index;
      request.params.clear();
      for (const TParamInfo& p : found->params) {
        TValue value = ZeroValue(p.type);
        for (XmlNodeId c = t.FirstChild(method); c != kNoNode; c = t.Next(c)) {
          if (!t.IsElement(c) || !ascii_iequals(t.LocalName(c), p.name)) continue;
          CheckEncodingStyle(t, c);
          value = ConvertValue(ValueText(t, ResolveHref(t, ids, c), p.type), p.type);
          break;
        }
        request.params.push_back(std::move(value));
      }
    }
  }
  if (!request.operation) throw ESOAPDomConvertError("The SOAP request names no operation");
  return request;
}

// `result` must hold the alternative that fits the operation's result kind: std::get throws
// otherwise, with part of the envelope already in `out`. invoke_soap_request cuts that part off
// before it writes the fault.
void TOPToSoapDomConvert::WriteResponse(const InvRegIntfEntry& port_type, const TOperationInfo& operation,
                                        const TValue& result, std::string& out) {
  XmlWriter w(out, writer_buffers_);
  StartEnvelope(w);
  w.StartElement("SOAP-ENV:Body");
  w.Attribute("SOAP-ENV:encodingStyle", kSOAPEncodingNamespace);
  const std::string prefix = w.NewPrefix();
  std::string qname;
  // The 9 covers ":" and "Response".
  qname.reserve(prefix.size() + operation.name.size() + 9);
  qname += prefix;
  qname += ':';
  qname += operation.name;
  qname += "Response";
  w.StartElement(qname);
  // The reply's namespace is the one registered first for this GUID, not
  // necessarily the entry's own: a second description of the interface
  // (its own table, another namespace) answers in the first one's
  // namespace, as every lookup by GUID in the registry does; an entry of
  // another registry than the converter's answers with none.
  const InvRegIntfEntry* owner = registry_.FindByGUID(port_type.GUID);
  // The prefix is already used in the name of the element just opened; a namespace declaration
  // also covers the element that bears it. A GUID without an entry gives an empty namespace.
  w.DeclareNamespace(prefix, owner ? std::string_view(owner->Namespace) : std::string_view{});
  if (operation.result) {
    const TTypeKind kind = *operation.result;
    w.StartElement("return");
    if (kind == TTypeKind::WideStringDynArray) {
      const auto& items = std::get<std::vector<std::string>>(result);
      w.Attribute("xsi:type", "SOAP-ENC:Array");
      // Two items give "xsd:string[2]"; an empty array gives "xsd:string[0]" and no item elements.
      std::string array_type = "xsd:string[";
      array_type += std::to_string(items.size());
      array_type += ']';
      w.Attribute("SOAP-ENC:arrayType", array_type);
      for (const auto& item : items) w.TextElement("item", item);
    } else {
      // The fixed "xsd:" prefix fits because the array, the one kind TypeOf places outside the XML
      // Schema namespace, took the other branch. An Integer result gives "xsd:int".
      std::string type = "xsd:";
      type += types_.TypeOf(kind).name;
      w.Attribute("xsi:type", type);
      std::string text;
      switch (kind) {
        case TTypeKind::Integer: append_integer(text, std::get<std::int32_t>(result)); break;
        case TTypeKind::Double: append_double(text, std::get<double>(result)); break;
        case TTypeKind::AnsiString: text = platform::rtl::cp1252_to_utf8(std::get<std::string>(result)); break;
        case TTypeKind::WideString: text = std::get<std::string>(result); break;
        case TTypeKind::WideStringDynArray: break;
      }
      if (!text.empty()) w.Text(text);
    }
    w.EndElement();
  }
  w.EndDocument();
}

void TOPToSoapDomConvert::WriteFault(const std::exception& failure, std::string& out) {
  const auto* remotable = dynamic_cast<const ERemotableException*>(&failure);
  XmlWriter w(out, writer_buffers_);
  StartEnvelope(w);
  w.StartElement("SOAP-ENV:Body");
  w.StartElement("SOAP-ENV:Fault");
  w.TextElement("faultactor", remotable ? std::string_view(remotable->FaultActor()) : std::string_view{});
  w.TextElement("faultcode", remotable ? "SOAP-ENV:" + remotable->FaultCode() : std::string("SOAP-ENV:Server"));
  w.TextElement("faultstring", failure.what());
  if (remotable) {
    w.StartElement("detail");
    // The first fault of a class enters it in the shared type registry, which is why that registry
    // is held by non-const reference. An ERemotableException gives an element of that name in
    // "urn:InvokeRegistry", unless the class was entered with another unit before.
    const TRemRegEntry type = types_.ClassEntry(remotable->ClassName(), remotable->UnitName());
    const std::string prefix = w.NewPrefix();
    const std::string qname = prefix + ":" + type.XMLName;
    w.StartElement(qname);
    w.DeclareNamespace(prefix, type.URI);
    w.Attribute("xsi:type", qname);
    // These two calls close the class element and then the detail; Fault, Body and Envelope are
    // left to EndDocument.
    w.EndElement();
    w.EndElement();
  }
  w.EndDocument();
}

}  // namespace service
