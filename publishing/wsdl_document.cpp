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

// What every section of one port type's document refers to.
class WsdlWriter {
 public:
  WsdlWriter(XmlWriter& w, const service::InvRegIntfEntry& port_type, std::string_view target_namespace,
             const service::TRemotableTypeRegistry& types)
      : w_(w),
        port_type_(port_type),
        ops_(port_type.Info->operations),
        ext_name_(port_type.ExternalName()),
        binding_name_(std::string(ext_name_) + "binding"),
        target_namespace_(target_namespace),
        tns_(target_namespace.empty() ? std::string{} : std::string("tns:")),
        types_(types) {
    for (const auto& op : ops_) {
      for (const auto& p : op.params) NoteComplex(p.type);
      if (op.result) NoteComplex(*op.result);
    }
  }

  // The root element with its namespaces, one "nsN" prefix per namespace
  // of complex types.
  void StartDefinitions() {
    w_.Declaration("1.0", "utf-8");
    w_.StartElement("definitions");
    w_.DeclareNamespace("", kWSDLNamespace);
    w_.DeclareNamespace("xs", service::kXMLSchemaNamespace);
    w_.Attribute("name", port_type_.Name + "service");
    if (!target_namespace_.empty()) {
      w_.Attribute("targetNamespace", target_namespace_);
      w_.DeclareNamespace("tns", target_namespace_);
    }
    w_.DeclareNamespace("soap", kWSDLSoapNamespace);
    w_.DeclareNamespace("soapenc", service::kSOAPEncodingNamespace);
    w_.DeclareNamespace("mime", kWSDLMimeNamespace);
    for (std::size_t i = 0, n = 1; i < complex_.size(); ++i) {
      std::string prefix;
      do {
        prefix = "ns" + std::to_string(n++);
      } while (w_.IsPrefixBound(prefix));
      complex_[i].prefix = prefix;
      w_.DeclareNamespace(prefix, complex_[i].uri);
    }
  }

  // One schema per namespace of complex types; nothing when there are none.
  void WriteTypes() {
    if (complex_.empty()) return;
    w_.StartElement("types");
    for (const auto& c : complex_) {
      w_.StartElement("xs:schema");
      w_.Attribute("targetNamespace", c.uri);
      for (const auto& [name, kind] : c.types) WriteTypeDefinition(w_, name, kind);
      w_.EndElement();
    }
    w_.EndElement();
  }

  // A request and a response message per operation.
  void WriteMessages() {
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      const auto& op = ops_[i];
      w_.StartElement("message");
      w_.Attribute("name", MessageName(op, i, "Request"));
      for (const auto& p : op.params) {
        if (p.flag != service::TParamFlag::pfOut) WritePart(p.name, p.type);
      }
      w_.EndElement();
      w_.StartElement("message");
      w_.Attribute("name", MessageName(op, i, "Response"));
      for (const auto& p : op.params) {
        if (p.flag == service::TParamFlag::pfVar || p.flag == service::TParamFlag::pfOut) WritePart(p.name, p.type);
      }
      if (op.result) WritePart("return", *op.result);
      w_.EndElement();
    }
  }

  void WritePortType() {
    w_.StartElement("portType");
    w_.Attribute("name", ext_name_);
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      w_.StartElement("operation");
      w_.Attribute("name", ops_[i].name);
      w_.StartElement("input");
      w_.Attribute("message", tns_ + MessageName(ops_[i], i, "Request"));
      w_.EndElement();
      w_.StartElement("output");
      w_.Attribute("message", tns_ + MessageName(ops_[i], i, "Response"));
      w_.EndElement();
      w_.EndElement();
    }
    w_.EndElement();
  }

  // SOAP over HTTP, RPC style, every body encoded in the port type's
  // namespace.
  void WriteBinding(const service::TInvokableClassRegistry& registry) {
    w_.StartElement("binding");
    w_.Attribute("name", binding_name_);
    w_.Attribute("type", tns_ + std::string(ext_name_));
    w_.StartElement("soap:binding");
    w_.Attribute("style", "rpc");
    w_.Attribute("transport", kSOAPHttpTransport);
    w_.EndElement();
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      w_.StartElement("operation");
      w_.Attribute("name", ops_[i].name);
      w_.StartElement("soap:operation");
      w_.Attribute("soapAction", registry.GetActionURIOfInfo(port_type_, ops_[i].name, i));
      w_.Attribute("style", "rpc");
      w_.EndElement();
      w_.StartElement("input");
      w_.Attribute("message", tns_ + MessageName(ops_[i], i, "Request"));
      WriteSoapBody();
      w_.EndElement();
      w_.StartElement("output");
      w_.Attribute("message", tns_ + MessageName(ops_[i], i, "Response"));
      WriteSoapBody();
      w_.EndElement();
      w_.EndElement();
    }
    w_.EndElement();
  }

  void WriteService(std::span<const WsdlPort> ports) {
    w_.StartElement("service");
    w_.Attribute("name", std::string(ext_name_) + "service");
    for (const auto& port : ports) {
      w_.StartElement("port");
      w_.Attribute("name", port.name);
      w_.Attribute("binding", tns_ + binding_name_);
      w_.StartElement("soap:address");
      w_.Attribute("location", port.address);
      w_.EndElement();
      w_.EndElement();
    }
    w_.EndElement();
  }

 private:
  // Complex types used by the operations, grouped by namespace.
  void NoteComplex(TTypeKind kind) {
    if (!IsComplex(kind, types_)) return;
    auto t = types_.TypeOf(kind);
    ComplexNamespace* ns = nullptr;
    for (auto& c : complex_) {
      if (c.uri == t.ns) ns = &c;
    }
    if (!ns) ns = &complex_.emplace_back(ComplexNamespace{std::string(t.ns), {}, {}});
    for (auto& seen : ns->types) {
      if (seen.first == t.name) return;
    }
    ns->types.emplace_back(t.name, kind);
  }

  std::string TypeRef(TTypeKind kind) const {
    auto t = types_.TypeOf(kind);
    for (const auto& c : complex_) {
      if (c.uri == t.ns) return c.prefix + ":" + std::string(t.name);
    }
    return "xs:" + std::string(t.name);
  }

  static std::string MessageName(const service::TOperationInfo& op, std::size_t i, std::string_view suffix) {
    return std::string(op.name) + std::to_string(i) + std::string(suffix);
  }

  void WritePart(std::string_view name, TTypeKind type) {
    w_.StartElement("part");
    w_.Attribute("name", name);
    w_.Attribute("type", TypeRef(type));
    w_.EndElement();
  }

  void WriteSoapBody() {
    w_.StartElement("soap:body");
    w_.Attribute("use", "encoded");
    w_.Attribute("encodingStyle", service::kSOAPEncodingNamespace);
    w_.Attribute("namespace", port_type_.Namespace);
    w_.EndElement();
  }

  XmlWriter& w_;
  const service::InvRegIntfEntry& port_type_;
  const std::vector<service::TOperationInfo>& ops_;
  std::string_view ext_name_;
  std::string binding_name_;
  std::string_view target_namespace_;
  std::string tns_;
  const service::TRemotableTypeRegistry& types_;
  std::vector<ComplexNamespace> complex_;
};

}  // namespace

std::string GenerateWSDL(const service::InvRegIntfEntry& port_type, std::string_view target_namespace,
                         std::span<const WsdlPort> ports, const service::TInvokableClassRegistry& registry,
                         const service::TRemotableTypeRegistry& types) {
  std::string out;
  out.reserve(4096);
  XmlWriter w(out, XmlWriter::Layout::Indented);
  WsdlWriter wsdl(w, port_type, target_namespace, types);
  wsdl.StartDefinitions();
  wsdl.WriteTypes();
  wsdl.WriteMessages();
  wsdl.WritePortType();
  wsdl.WriteBinding(registry);
  wsdl.WriteService(ports);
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
