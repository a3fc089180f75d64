#include "service/soap_converter.h"

#include <libxml/tree.h>

#include "platform/rtl/cp1252.h"
#include "service/detail/ascii.h"
#include "service/soap_exceptions.h"
#include "service/xml_dom.h"
#include "service/xml_writer.h"
#include "service/xsd_numbers.h"

namespace service {

using detail::EqualsIgnoreAsciiCase;

namespace {

xmlNodePtr FirstElementChild(xmlNodePtr node) {
  for (xmlNodePtr c = node->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) return c;
  }
  return nullptr;
}

std::size_t ElementChildCount(xmlNodePtr node) {
  std::size_t n = 0;
  for (xmlNodePtr c = node->children; c; c = c->next) n += c->type == XML_ELEMENT_NODE;
  return n;
}

// Fails unless the element's SOAP-ENV:encodingStyle is absent or exactly the
// SOAP 1.1 encoding namespace.
void CheckEncodingStyle(xmlNodePtr el) {
  bool present = false;
  std::string style = AttributeValue(el, "encodingStyle", kSOAPEnvelopeNamespace, &present);
  if (present && style != kSOAPEncodingNamespace) {
    throw ESOAPDomConvertError("Unsupported SOAP encodingStyle " + style);
  }
}

xmlNodePtr ChildWithId(xmlNodePtr parent, std::string_view href) {
  for (xmlNodePtr c = parent->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    bool has = false;
    std::string id = AttributeValue(c, "id", "", &has);
    if (has && href.size() == id.size() + 1 && href[0] == '#' && href.substr(1) == id) return c;
  }
  return nullptr;
}

// An element with a non-empty href stands for the element whose id, prefixed
// with "#", equals it: searched among the children of the element's parent
// and of the parent's parent, then one level up at a time, to the top.
xmlNodePtr ResolveHref(xmlNodePtr el) {
  std::string href = AttributeValue(el, "href", "");
  if (href.empty()) return el;
  for (xmlNodePtr level = el->parent; level; level = level->parent) {
    if (xmlNodePtr hit = ChildWithId(level, href)) return hit;
    if (level->parent) {
      if (xmlNodePtr hit = ChildWithId(level->parent, href)) return hit;
    }
  }
  return el;
}

std::string ValueText(xmlDocPtr doc, xmlNodePtr el) {
  xmlNodePtr only = el->children;
  if (only && !only->next && only->type == XML_TEXT_NODE) {
    return only->content ? reinterpret_cast<const char*>(only->content) : "";
  }
  std::string markup;
  AppendChildrenMarkup(doc, el, markup);
  return markup;
}

TValue ConvertValue(std::string text, TTypeKind kind) {
  switch (kind) {
    case TTypeKind::Integer: return ParseInteger(text);
    case TTypeKind::Double: return ParseDouble(text);
    case TTypeKind::AnsiString: return platform::rtl::utf8_to_cp1252(text);
    case TTypeKind::WideString: return text;
    case TTypeKind::WideStringDynArray: return std::vector<std::string>{};  // never read
  }
  return ZeroValue(kind);
}

void HandleHeaderEntry(xmlNodePtr entry) {
  entry = ResolveHref(entry);
  // No header handlers exist: an unprefixed mustUnderstand "1"/"true" cannot
  // be honoured.
  bool present = false;
  std::string must = AttributeValue(entry, "mustUnderstand", "", &present);
  if (present && (must == "1" || EqualsIgnoreAsciiCase(must, "true"))) {
    throw ERemotableException("Soap header " + std::string(LocalName(entry)) +
                                  " with attribute 'mustUnderstand' set to true was not handled",
                              "MustUnderstand", "");
  }
}

void StartEnvelope(XmlWriter& w) {
  w.Declaration("1.0");
  w.StartElement("SOAP-ENV:Envelope");
  w.DeclareNamespace("SOAP-ENV", kSOAPEnvelopeNamespace);
  w.DeclareNamespace("xsd", kXMLSchemaNamespace);
  w.DeclareNamespace("xsi", kXMLSchemaInstanceNamespace);
  w.DeclareNamespace("SOAP-ENC", kSOAPEncodingNamespace);
}

}  // namespace

TOPToSoapDomConvert::TOPToSoapDomConvert(const TInvokableClassRegistry& registry, TRemotableTypeRegistry& types)
    : registry_(registry), types_(types), parser_(std::make_unique<XmlParser>()) {}

TOPToSoapDomConvert::~TOPToSoapDomConvert() = default;

void TOPToSoapDomConvert::SetDocumentStyle(bool on) {
  if (on) {
    Options.Include(TSOAPConvertOption::soDocument);
  } else {
    Options.Exclude(TSOAPConvertOption::soDocument);
  }
}

TSOAPRequest TOPToSoapDomConvert::ReadRequest(const InvRegIntfEntry& port_type, std::string_view envelope) {
  XmlDocPtr doc = parser_->Parse(envelope);
  xmlNodePtr root = RootElement(doc.get());
  if (!root || LocalName(root) != "Envelope" || NamespaceURI(root) != kSOAPEnvelopeNamespace || !root->children) {
    throw ESOAPDomConvertError("Invalid SOAP request");
  }
  TSOAPRequest request;
  bool body_seen = false;
  for (xmlNodePtr child = root->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    const std::string_view name = LocalName(child);
    if (name == "Header") {
      for (xmlNodePtr h = child->children; h; h = h->next) {
        if (h->type == XML_ELEMENT_NODE) HandleHeaderEntry(h);
      }
    } else if (name == "Body") {
      if (body_seen) throw ESOAPDomConvertError("Multiple body elements not supported");
      body_seen = true;
      CheckEncodingStyle(root);
      xmlNodePtr method = child->children ? FirstElementChild(child) : nullptr;
      if (!method) continue;
      CheckEncodingStyle(method);

      // The operation: same name (ASCII case ignored) and as many input
      // parameters as the method element has element children; failing
      // that, the name alone. Two candidates are never told apart.
      const std::string_view method_name = LocalName(method);
      const auto& ops = port_type.Info->operations;
      const std::size_t count = ElementChildCount(method);
      const TOperationInfo* found = nullptr;
      std::size_t found_index = 0, matches = 0;
      for (std::size_t i = 0; i < ops.size(); ++i) {
        if (EqualsIgnoreAsciiCase(ops[i].name, method_name) && ops[i].InputParamCount() == count) {
          ++matches;
          found = &ops[i];
          found_index = i;
        }
      }
      if (matches == 0) {
        for (std::size_t i = 0; i < ops.size(); ++i) {
          if (EqualsIgnoreAsciiCase(ops[i].name, method_name)) {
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
        for (xmlNodePtr c = method->children; c; c = c->next) {
          if (c->type != XML_ELEMENT_NODE || !EqualsIgnoreAsciiCase(LocalName(c), p.name)) continue;
          CheckEncodingStyle(c);
          value = ConvertValue(ValueText(doc.get(), ResolveHref(c)), p.type);
          break;
        }
        request.params.push_back(std::move(value));
      }
    }
  }
  if (!request.operation) throw ESOAPDomConvertError("The SOAP request names no operation");
  return request;
}

void TOPToSoapDomConvert::WriteResponse(const InvRegIntfEntry& port_type, const TOperationInfo& operation,
                                        const TValue& result, std::string& out) {
  XmlWriter w(out);
  StartEnvelope(w);
  w.StartElement("SOAP-ENV:Body");
  w.Attribute("SOAP-ENV:encodingStyle", kSOAPEncodingNamespace);
  const std::string prefix = w.NewPrefix();
  std::string qname;
  qname.reserve(prefix.size() + operation.name.size() + 9);
  qname += prefix;
  qname += ':';
  qname += operation.name;
  qname += "Response";
  w.StartElement(qname);
  const InvRegIntfEntry* owner = registry_.FindByGUID(port_type.GUID);
  w.DeclareNamespace(prefix, owner ? std::string_view(owner->Namespace) : std::string_view{});
  if (operation.result) {
    const TTypeKind kind = *operation.result;
    w.StartElement("return");
    if (kind == TTypeKind::WideStringDynArray) {
      const auto& items = std::get<std::vector<std::string>>(result);
      w.Attribute("xsi:type", "SOAP-ENC:Array");
      std::string array_type = "xsd:string[";
      array_type += std::to_string(items.size());
      array_type += ']';
      w.Attribute("SOAP-ENC:arrayType", array_type);
      for (const auto& item : items) w.TextElement("item", item);
    } else {
      std::string type = "xsd:";
      type += types_.TypeOf(kind).name;
      w.Attribute("xsi:type", type);
      std::string text;
      switch (kind) {
        case TTypeKind::Integer: AppendInteger(text, std::get<std::int32_t>(result)); break;
        case TTypeKind::Double: AppendDouble(text, std::get<double>(result)); break;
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
  XmlWriter w(out);
  StartEnvelope(w);
  w.StartElement("SOAP-ENV:Body");
  w.StartElement("SOAP-ENV:Fault");
  w.TextElement("faultactor", remotable ? std::string_view(remotable->FaultActor()) : std::string_view{});
  w.TextElement("faultcode", remotable ? "SOAP-ENV:" + remotable->FaultCode() : std::string("SOAP-ENV:Server"));
  w.TextElement("faultstring", failure.what());
  if (remotable) {
    w.StartElement("detail");
    const TRemRegEntry type = types_.ClassEntry(remotable->ClassName(), remotable->UnitName());
    const std::string prefix = w.NewPrefix();
    const std::string qname = prefix + ":" + type.XMLName;
    w.StartElement(qname);
    w.DeclareNamespace(prefix, type.URI);
    w.Attribute("xsi:type", qname);
    w.EndElement();
    w.EndElement();
  }
  w.EndDocument();
}

void TOPToSoapDomConvert::WriteFault(std::exception_ptr failure, std::string& out) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    WriteFault(e, out);
  } catch (...) {
    WriteFault(Exception("Unknown Error"), out);
  }
}

}  // namespace service
