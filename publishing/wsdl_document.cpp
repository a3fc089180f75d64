/*
 * Writes WSDL and XML Schema text through an XmlWriter. GenerateWSDL first walks the operations to
 * collect their complex types by namespace, because the prefixes must be declared on the root
 * element before anything refers to them. It then writes types, messages, portType, binding and
 * service in that order. These sections find each other by name, so names used in more than one
 * place come from shared helpers. GenerateXSDForTypeSystem writes stand-alone schemas and shares
 * the array definition with the WSDL path.
 */
#include "publishing/wsdl_document.h"

#include <vector>

#include "service/xml_writer.h"

namespace publishing {

using service::TTypeKind;
using service::XmlWriter;

namespace {

constexpr std::string_view kWSDLNamespace = "http://schemas.xmlsoap.org/wsdl/";
constexpr std::string_view kWSDLSoapNamespace = "http://schemas.xmlsoap.org/wsdl/soap/";
constexpr std::string_view kWSDLMimeNamespace = "http://schemas.xmlsoap.org/wsdl/mime/";
constexpr std::string_view kSOAPHttpTransport = "http://schemas.xmlsoap.org/soap/http";

// The string array counts as complex whatever namespace it is registered under. Another kind does
// so when its mapping lies outside the XML Schema namespace.
bool IsComplex(TTypeKind kind, const service::TRemotableTypeRegistry& types) {
  return kind == TTypeKind::WideStringDynArray || types.TypeOf(kind).ns != service::kXMLSchemaNamespace;
}

// The definition of one complex type, for a schema whose "xs" and "soapenc"
// prefixes are bound.
void WriteTypeDefinition(XmlWriter& w, std::string_view name, TTypeKind kind) {
  if (kind != TTypeKind::WideStringDynArray) return;
  w.StartElement("xs:complexType");
  w.Attribute("name", name);
  w.StartElement("xs:complexContent");
  w.StartElement("xs:restriction");
  w.Attribute("base", "soapenc:Array");
  w.StartElement("xs:sequence");
  w.EndElement();
  w.StartElement("xs:attribute");
  w.Attribute("ref", "soapenc:arrayType");
  // The n1 prefix is used one call before it is declared. XML allows this, as a declaration holds
  // for the whole start tag, but both calls must come before the element gets content or ends.
  w.Attribute("n1:arrayType", "xs:string[]");
  w.DeclareNamespace("n1", kWSDLNamespace);
  w.EndElement();
  w.EndElement();
  w.EndElement();
  w.EndElement();
}

// One schema of the types section. The prefix stays empty while types are collected and is filled
// in once the root element is open.
struct ComplexNamespace {
  std::string uri;
  std::string prefix;
  std::vector<std::pair<std::string_view, TTypeKind>> types;  // in first-use order
};

}  // namespace

std::string GenerateWSDL(const service::InvRegIntfEntry& port_type, std::string_view target_namespace,
                         std::span<const WsdlPort> ports, const service::TInvokableClassRegistry& registry,
                         const service::TRemotableTypeRegistry& types) {
  const auto& ops = port_type.Info->operations;
  const std::string_view ext_name = port_type.ExternalName();
  // Carries the colon with it, so tns + "Echo0Request" gives "tns:Echo0Request", or just
  // "Echo0Request" without a target namespace.
  const std::string tns = target_namespace.empty() ? std::string{} : std::string("tns:");

  // Complex types used by the operations, grouped by namespace.
  std::vector<ComplexNamespace> complex;
  // Adds a type once per namespace and name: two parameters of the same array type leave one
  // entry, and so one definition in the schema.
  auto note = [&](TTypeKind kind) {
    if (!IsComplex(kind, types)) return;
    auto t = types.TypeOf(kind);
    ComplexNamespace* ns = nullptr;
    for (auto& c : complex) {
      if (c.uri == t.ns) ns = &c;
    }
    // The pointer into the vector is used within this call alone, since a later emplace_back may
    // move the elements.
    if (!ns) ns = &complex.emplace_back(ComplexNamespace{std::string(t.ns), {}, {}});
    for (auto& seen : ns->types) {
      if (seen.first == t.name) return;
    }
    ns->types.emplace_back(t.name, kind);
  };
  // Parameters come before the result, and this visiting order decides the order of the schemas
  // and the numbering of their prefixes.
  for (const auto& op : ops) {
    for (const auto& p : op.params) note(p.type);
    if (op.result) note(*op.result);
  }

  std::string out;
  out.reserve(4096);
  XmlWriter w(out, XmlWriter::Layout::Indented);
  w.Declaration("1.0", "utf-8");
  w.StartElement("definitions");
  w.DeclareNamespace("", kWSDLNamespace);
  w.DeclareNamespace("xs", service::kXMLSchemaNamespace);
  w.Attribute("name", port_type.Name + "service");
  if (!target_namespace.empty()) {
    w.Attribute("targetNamespace", target_namespace);
    w.DeclareNamespace("tns", target_namespace);
  }
  w.DeclareNamespace("soap", kWSDLSoapNamespace);
  w.DeclareNamespace("soapenc", service::kSOAPEncodingNamespace);
  w.DeclareNamespace("mime", kWSDLMimeNamespace);
  // The counter runs on across namespaces and skips a prefix that is already bound. Two namespaces
  // normally get ns1 and ns2; were ns1 taken, they would get ns2 and ns3.
  for (std::size_t i = 0, n = 1; i < complex.size(); ++i) {
    std::string prefix;
    do {
      prefix = "ns" + std::to_string(n++);
    } while (w.IsPrefixBound(prefix));
    complex[i].prefix = prefix;
    w.DeclareNamespace(prefix, complex[i].uri);
  }

  // Usable only after the loop above has set the prefixes. A type whose namespace was not
  // collected is written as a built-in one, such as "xs:int".
  auto type_ref = [&](TTypeKind kind) {
    auto t = types.TypeOf(kind);
    for (const auto& c : complex) {
      if (c.uri == t.ns) return c.prefix + ":" + std::string(t.name);
    }
    return "xs:" + std::string(t.name);
  };

  // The section is left out when all types are built in. The schemas bind no prefixes themselves
  // and rely on xs and soapenc from the root element.
  if (!complex.empty()) {
    w.StartElement("types");
    for (const auto& c : complex) {
      w.StartElement("xs:schema");
      w.Attribute("targetNamespace", c.uri);
      for (const auto& [name, kind] : c.types) WriteTypeDefinition(w, name, kind);
      w.EndElement();
    }
    w.EndElement();
  }

  // The operation's index keeps overloads apart: Echo at positions 0 and 1 gives "Echo0Request"
  // and "Echo1Request". The messages, portType and binding must all pass the same index, or their
  // references lead nowhere.
  auto message_name = [](const service::TOperationInfo& op, std::size_t i, std::string_view suffix) {
    return std::string(op.name) + std::to_string(i) + std::string(suffix);
  };

  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& op = ops[i];
    w.StartElement("message");
    w.Attribute("name", message_name(op, i, "Request"));
    for (const auto& p : op.params) {
      // Out parameters carry nothing to the server. With a plain a, a var b and an out c, the
      // request has parts a and b, and the response has b and c.
      if (p.flag == service::TParamFlag::pfOut) continue;
      w.StartElement("part");
      w.Attribute("name", p.name);
      w.Attribute("type", type_ref(p.type));
      w.EndElement();
    }
    w.EndElement();
    w.StartElement("message");
    w.Attribute("name", message_name(op, i, "Response"));
    for (const auto& p : op.params) {
      if (p.flag != service::TParamFlag::pfVar && p.flag != service::TParamFlag::pfOut) continue;
      w.StartElement("part");
      w.Attribute("name", p.name);
      w.Attribute("type", type_ref(p.type));
      w.EndElement();
    }
    // The result follows the parameters under the fixed name "return"; an operation without one
    // adds no part.
    if (op.result) {
      w.StartElement("part");
      w.Attribute("name", "return");
      w.Attribute("type", type_ref(*op.result));
      w.EndElement();
    }
    w.EndElement();
  }

  w.StartElement("portType");
  w.Attribute("name", ext_name);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    w.StartElement("operation");
    w.Attribute("name", ops[i].name);
    w.StartElement("input");
    w.Attribute("message", tns + message_name(ops[i], i, "Request"));
    w.EndElement();
    w.StartElement("output");
    w.Attribute("message", tns + message_name(ops[i], i, "Response"));
    w.EndElement();
    w.EndElement();
  }
  w.EndElement();

  // Kept in a variable because each port of the service refers to the binding by this name.
  const std::string binding_name = std::string(ext_name) + "binding";
  w.StartElement("binding");
  w.Attribute("name", binding_name);
  w.Attribute("type", tns + std::string(ext_name));
  w.StartElement("soap:binding");
  w.Attribute("style", "rpc");
  w.Attribute("transport", kSOAPHttpTransport);
  w.EndElement();
  // Input and output share the same body. Its namespace is that of the port type, not
  // target_namespace, so it is written even when the latter is empty.
  auto soap_body = [&] {
    w.StartElement("soap:body");
    w.Attribute("use", "encoded");
    w.Attribute("encodingStyle", service::kSOAPEncodingNamespace);
    w.Attribute("namespace", port_type.Namespace);
    w.EndElement();
  };
  for (std::size_t i = 0; i < ops.size(); ++i) {
    w.StartElement("operation");
    w.Attribute("name", ops[i].name);
    w.StartElement("soap:operation");
    // The index goes along with the name, since overloads have the same name.
    w.Attribute("soapAction", registry.GetActionURIOfInfo(port_type, ops[i].name, i));
    w.Attribute("style", "rpc");
    w.EndElement();
    w.StartElement("input");
    w.Attribute("message", tns + message_name(ops[i], i, "Request"));
    soap_body();
    w.EndElement();
    w.StartElement("output");
    w.Attribute("message", tns + message_name(ops[i], i, "Response"));
    soap_body();
    w.EndElement();
    w.EndElement();
  }
  w.EndElement();

  w.StartElement("service");
  w.Attribute("name", std::string(ext_name) + "service");
  // With no ports the service element is still written, just without port children.
  for (const auto& port : ports) {
    w.StartElement("port");
    w.Attribute("name", port.name);
    w.Attribute("binding", tns + binding_name);
    w.StartElement("soap:address");
    w.Attribute("location", port.address);
    w.EndElement();
    w.EndElement();
  }
  w.EndElement();
  // The definitions element has no EndElement call of its own and is closed here.
  w.EndDocument();
  // Every line of the document ends with CR LF, "</definitions>" too.
  out += "\r\n";
  return out;
}

std::string GenerateXSDForTypeSystem(std::string_view type_system, const service::TRemotableTypeRegistry& types) {
  // Overwritten by each match and still empty if none is found.
  std::string last;
  for (const auto& e : types.GetEntries()) {
    if (e.URI != type_system) continue;
    std::string doc;
    XmlWriter w(doc, XmlWriter::Layout::Indented);
    w.Declaration("1.0", "utf-8");
    w.StartElement("xs:schema");
    w.DeclareNamespace("xs", service::kXMLSchemaNamespace);
    w.Attribute("targetNamespace", e.URI);
    w.DeclareNamespace("soapenc", service::kSOAPEncodingNamespace);
    if (e.Kind == service::TTypeKindLabel::tkDynArray) {
      WriteTypeDefinition(w, e.XMLName, TTypeKind::WideStringDynArray);
    } else if (e.Kind == service::TTypeKindLabel::tkClass) {
      w.StartElement("xs:complexType");
      w.Attribute("name", e.XMLName);
      w.StartElement("xs:sequence");
      w.EndElement();
      w.EndElement();
    }
    w.EndDocument();
    // The move has to follow EndDocument, because the writer appends to this string until then.
    last = std::move(doc);
  }
  return last;
}

}  // namespace publishing
