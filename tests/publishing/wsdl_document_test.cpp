// The WSDL documents of our port types, and IWSDLPublish through the SOAP
// endpoint's converter.
#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <string>

#include "app/startup.h"
#include "app/wsTarvelIntf.h"
#include "publishing/WSDLPub.h"
#include "publishing/wsdl_document.h"
#include "service/soap_invocation.h"
#include "service/xml_writer.h"

namespace publishing {
namespace {

using service::InvRegIntfEntry;

class Wsdl : public ::testing::Test {
 protected:
  Wsdl() {
    app::register_all(registry);
    app::register_invokables();  // the process-wide registry, for the calls through the endpoint
  }
  const InvRegIntfEntry& Entry(std::string_view name) { return *registry.FindByName(name); }
  std::string Generate(std::string_view name, std::string_view tns, std::vector<WsdlPort> ports) {
    return GenerateWSDL(Entry(name), tns, ports, registry, types);
  }
  // Through the process-wide registry, which TWSDLPublish instances serve.
  static std::string CallPublisher(std::string_view body) {
    app::register_invokables();
    service::TOPToSoapDomConvert converter;
    std::string reply;
    service::invoke_soap_request(converter, *service::InvRegistry().FindByName("IWSDLPublish"), body, reply);
    return reply;
  }
  static std::string Request(std::string_view body) {
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" + std::string(body) +
           "</soap:Body></soap:Envelope>";
  }

  service::TInvokableClassRegistry registry;
  service::TRemotableTypeRegistry types;
};

// Message names end in the position of the method within the port type. That keeps the two
// overloads of fncRetornaValor apart, as fncRetornaValor0Request with an int and
// fncRetornaValor1Request with a string, although operation name and soapAction are the same for
// both. The parameters are simple XML Schema types, so there is no types section.
const char* const kTarvelWsdl =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
    "name=\"IwsTarvelservice\" targetNamespace=\"http://tarvel.test/ns\" xmlns:tns=\"http://tarvel.test/ns\" "
    "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:mime=\"http://schemas.xmlsoap.org/wsdl/mime/\">\r\n"
    "  <message name=\"fncRetornaValor0Request\">\r\n"
    "    <part name=\"pIntegerValue\" type=\"xs:int\"/>\r\n"
    "  </message>\r\n"
    "  <message name=\"fncRetornaValor0Response\">\r\n"
    "    <part name=\"return\" type=\"xs:int\"/>\r\n"
    "  </message>\r\n"
    "  <message name=\"fncRetornaValor1Request\">\r\n"
    "    <part name=\"pStringValue\" type=\"xs:string\"/>\r\n"
    "  </message>\r\n"
    "  <message name=\"fncRetornaValor1Response\">\r\n"
    "    <part name=\"return\" type=\"xs:string\"/>\r\n"
    "  </message>\r\n"
    "  <message name=\"fncRetotnaValor2Request\">\r\n"
    "    <part name=\"pDoubleValue\" type=\"xs:double\"/>\r\n"
    "  </message>\r\n"
    "  <message name=\"fncRetotnaValor2Response\">\r\n"
    "    <part name=\"return\" type=\"xs:double\"/>\r\n"
    "  </message>\r\n"
    "  <portType name=\"IwsTarvel\">\r\n"
    "    <operation name=\"fncRetornaValor\">\r\n"
    "      <input message=\"tns:fncRetornaValor0Request\"/>\r\n"
    "      <output message=\"tns:fncRetornaValor0Response\"/>\r\n"
    "    </operation>\r\n"
    "    <operation name=\"fncRetornaValor\">\r\n"
    "      <input message=\"tns:fncRetornaValor1Request\"/>\r\n"
    "      <output message=\"tns:fncRetornaValor1Response\"/>\r\n"
    "    </operation>\r\n"
    "    <operation name=\"fncRetotnaValor\">\r\n"
    "      <input message=\"tns:fncRetotnaValor2Request\"/>\r\n"
    "      <output message=\"tns:fncRetotnaValor2Response\"/>\r\n"
    "    </operation>\r\n"
    "  </portType>\r\n"
    "  <binding name=\"IwsTarvelbinding\" type=\"tns:IwsTarvel\">\r\n"
    "    <soap:binding style=\"rpc\" transport=\"http://schemas.xmlsoap.org/soap/http\"/>\r\n"
    "    <operation name=\"fncRetornaValor\">\r\n"
    "      <soap:operation soapAction=\"urn:wsTarvelIntf-IwsTarvel#fncRetornaValor\" style=\"rpc\"/>\r\n"
    "      <input message=\"tns:fncRetornaValor0Request\">\r\n"
    "        <soap:body use=\"encoded\" encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "namespace=\"urn:wsTarvelIntf-IwsTarvel\"/>\r\n"
    "      </input>\r\n"
    "      <output message=\"tns:fncRetornaValor0Response\">\r\n"
    "        <soap:body use=\"encoded\" encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "namespace=\"urn:wsTarvelIntf-IwsTarvel\"/>\r\n"
    "      </output>\r\n"
    "    </operation>\r\n"
    "    <operation name=\"fncRetornaValor\">\r\n"
    "      <soap:operation soapAction=\"urn:wsTarvelIntf-IwsTarvel#fncRetornaValor\" style=\"rpc\"/>\r\n"
    "      <input message=\"tns:fncRetornaValor1Request\">\r\n"
    "        <soap:body use=\"encoded\" encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "namespace=\"urn:wsTarvelIntf-IwsTarvel\"/>\r\n"
    "      </input>\r\n"
    "      <output message=\"tns:fncRetornaValor1Response\">\r\n"
    "        <soap:body use=\"encoded\" encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "namespace=\"urn:wsTarvelIntf-IwsTarvel\"/>\r\n"
    "      </output>\r\n"
    "    </operation>\r\n"
    "    <operation name=\"fncRetotnaValor\">\r\n"
    "      <soap:operation soapAction=\"urn:wsTarvelIntf-IwsTarvel#fncRetotnaValor\" style=\"rpc\"/>\r\n"
    "      <input message=\"tns:fncRetotnaValor2Request\">\r\n"
    "        <soap:body use=\"encoded\" encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "namespace=\"urn:wsTarvelIntf-IwsTarvel\"/>\r\n"
    "      </input>\r\n"
    "      <output message=\"tns:fncRetotnaValor2Response\">\r\n"
    "        <soap:body use=\"encoded\" encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "namespace=\"urn:wsTarvelIntf-IwsTarvel\"/>\r\n"
    "      </output>\r\n"
    "    </operation>\r\n"
    "  </binding>\r\n"
    "  <service name=\"IwsTarvelservice\">\r\n"
    "    <port name=\"IwsTarvelPort\" binding=\"tns:IwsTarvelbinding\">\r\n"
    "      <soap:address location=\"http://h.test:8080/prjTarvel/soap/IwsTarvel\"/>\r\n"
    "    </port>\r\n"
    "  </service>\r\n"
    "</definitions>\r\n";

TEST_F(Wsdl, DescribesIwsTarvelExactly) {
  // Compares the whole text, so indentation, attribute order and line ends are fixed as well.
  EXPECT_EQ(Generate("IwsTarvel", "http://tarvel.test/ns",
                     {{"IwsTarvelPort", "http://h.test:8080/prjTarvel/soap/IwsTarvel"}}),
            kTarvelWsdl);
}

// The document up to the opening of portType. The array type brings in the prefix ns1 and a types
// section, both absent from the document for IwsTarvel. A method without parameters still has a
// request message, written as an empty element such as GetPortTypeList0Request.
const char* const kPublishHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
    "name=\"IWSDLPublishservice\" targetNamespace=\"urn:t\" xmlns:tns=\"urn:t\" "
    "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:mime=\"http://schemas.xmlsoap.org/wsdl/mime/\" xmlns:ns1=\"urn:TarvelTypes\">\r\n"
    "  <types>\r\n"
    "    <xs:schema targetNamespace=\"urn:TarvelTypes\">\r\n"
    "      <xs:complexType name=\"TWideStringDynArray\">\r\n"
    "        <xs:complexContent>\r\n"
    "          <xs:restriction base=\"soapenc:Array\">\r\n"
    "            <xs:sequence/>\r\n"
    "            <xs:attribute ref=\"soapenc:arrayType\" n1:arrayType=\"xs:string[]\" "
    "xmlns:n1=\"http://schemas.xmlsoap.org/wsdl/\"/>\r\n"
    "          </xs:restriction>\r\n"
    "        </xs:complexContent>\r\n"
    "      </xs:complexType>\r\n"
    "    </xs:schema>\r\n"
    "  </types>\r\n"
    "  <message name=\"GetPortTypeList0Request\"/>\r\n"
    "  <message name=\"GetPortTypeList0Response\">\r\n"
    "    <part name=\"return\" type=\"ns1:TWideStringDynArray\"/>\r\n"
    "  </message>\r\n"
    "  <message name=\"GetWSDLForPortType1Request\">\r\n"
    "    <part name=\"PortType\" type=\"xs:string\"/>\r\n"
    "  </message>\r\n"
    "  <message name=\"GetWSDLForPortType1Response\">\r\n"
    "    <part name=\"return\" type=\"xs:string\"/>\r\n"
    "  </message>\r\n"
    "  <message name=\"GetTypeSystemsList2Request\"/>\r\n"
    "  <message name=\"GetTypeSystemsList2Response\">\r\n"
    "    <part name=\"return\" type=\"ns1:TWideStringDynArray\"/>\r\n"
    "  </message>\r\n"
    "  <message name=\"GetXSDForTypeSystem3Request\">\r\n"
    "    <part name=\"TypeSystem\" type=\"xs:string\"/>\r\n"
    "  </message>\r\n"
    "  <message name=\"GetXSDForTypeSystem3Response\">\r\n"
    "    <part name=\"return\" type=\"xs:string\"/>\r\n"
    "  </message>\r\n"
    "  <portType name=\"IWSDLPublish\">\r\n";

TEST_F(Wsdl, DescribesIWSDLPublishWithItsTypes) {
  const std::string doc = Generate("IWSDLPublish", "urn:t", {{"IWSDLPublishPort", "http://h/v/soap/IWSDLPublish"}});
  // Cuts the document to the length of the expected head. A document that is too short yields what
  // it has and fails the comparison.
  EXPECT_EQ(doc.substr(0, std::string_view(kPublishHead).size()), kPublishHead);
  // The soapAction is the port type's DefaultSOAPAction without a method name, whereas IwsTarvel
  // has #fncRetornaValor appended to its own. The number 3 in the message name is the position of
  // the fourth method, counted from zero.
  EXPECT_NE(doc.find("    <operation name=\"GetXSDForTypeSystem\">\r\n"
                     "      <soap:operation soapAction=\"urn:TarvelTypes-IWSDLPublish\" style=\"rpc\"/>\r\n"
                     "      <input message=\"tns:GetXSDForTypeSystem3Request\">\r\n"
                     "        <soap:body use=\"encoded\" encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                     "namespace=\"urn:TarvelTypes\"/>\r\n"),
            std::string::npos);
  // The binding name in the port carries the tns prefix, since a target namespace was passed.
  EXPECT_NE(doc.find("  <service name=\"IWSDLPublishservice\">\r\n"
                     "    <port name=\"IWSDLPublishPort\" binding=\"tns:IWSDLPublishbinding\">\r\n"
                     "      <soap:address location=\"http://h/v/soap/IWSDLPublish\"/>\r\n"
                     "    </port>\r\n"
                     "  </service>\r\n"
                     "</definitions>"),
            std::string::npos);
}

TEST_F(Wsdl, PortsComeAsGivenAndEveryDocumentParses) {
  // Without ports the service element remains and is closed at once. It is not left out, and no
  // default port is made up at this level.
  const std::string none = Generate("IwsTarvel", "urn:t", {});
  EXPECT_NE(none.find("  <service name=\"IwsTarvelservice\"/>\r\n</definitions>"), std::string::npos);
  // Ports keep the order of the list and share one binding. The ampersand in the first address has
  // to be escaped, or the document would not be well-formed.
  const std::string two = Generate("IwsTarvel", "urn:t", {{"a", "http://x/1?a&b"}, {"b", "http://y/2"}});
  EXPECT_NE(two.find("    <port name=\"a\" binding=\"tns:IwsTarvelbinding\">\r\n"
                     "      <soap:address location=\"http://x/1?a&amp;b\"/>\r\n"
                     "    </port>\r\n"
                     "    <port name=\"b\" binding=\"tns:IwsTarvelbinding\">\r\n"),
            std::string::npos);
  // Also InquireSoap, which is never listed, has a document.
  for (std::string_view name : {"IwsTarvel", "IWSDLPublish", "InquireSoap"}) {
    // An empty target namespace takes away the declaration as well as the prefixes, so both forms
    // need to be parsed. A prefix left without its declaration would be a namespace error.
    for (std::string_view tns : {"urn:t", ""}) {
      const std::string doc = Generate(name, tns, {{"p", "http://h/soap"}});
      // The parser may not use the network and prints no messages of its own; a null result is how
      // it reports a document that is not well-formed.
      xmlDocPtr parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr,
                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
      EXPECT_NE(parsed, nullptr) << name << " tns=" << tns;
      // xmlFreeDoc accepts null, so the loop can go on after a failed parse and report the other
      // combinations too.
      xmlFreeDoc(parsed);
    }
  }
}

TEST_F(Wsdl, WithoutTargetNamespaceReferencesHaveNoPrefix) {
  const std::string doc = Generate("IwsTarvel", "", {});
  EXPECT_EQ(doc.find("targetNamespace"), std::string::npos);
  // Searches the whole text, so it covers the declaration xmlns:tns as well as the prefix in
  // references.
  EXPECT_EQ(doc.find("tns"), std::string::npos);
  EXPECT_NE(doc.find("<input message=\"fncRetotnaValor2Request\"/>"), std::string::npos);
  EXPECT_NE(doc.find("<binding name=\"IwsTarvelbinding\" type=\"IwsTarvel\">"), std::string::npos);
}

TEST_F(Wsdl, StartUpRegistersInOrder) {
  auto all = registry.GetInterfaces();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->Name, "InquireSoap");
  EXPECT_EQ(all[1]->Name, "IWSDLPublish");
  EXPECT_EQ(all[2]->Name, "IwsTarvel");
  const auto& pub = *all[1];
  EXPECT_EQ(pub.UnitName, "WSDLPub");
  EXPECT_EQ(pub.Namespace, "urn:TarvelTypes");
  EXPECT_TRUE(pub.HasNameSpace);
  EXPECT_EQ(pub.DefaultSOAPAction, "urn:TarvelTypes-IWSDLPublish");
  EXPECT_EQ(pub.Documentation, "Lists all the PortTypes published by this Service");
  EXPECT_EQ(pub.Impl, &TWSDLPublish::ClassInfo());
  EXPECT_EQ(registry.FindBySOAPAction("\"urn:TarvelTypes-IWSDLPublish\""), &pub);

  // The process-wide registry is filled once however often start-up runs.
  app::register_invokables();
  app::register_invokables();
  EXPECT_EQ(service::InvRegistry().GetInterfaces().size(), 3u);
}

// The common opening of the expected replies, up to and including the Body tag; each test adds the
// content and the closing tags. It is a std::string so that literals can be appended with the plus
// operator.
const std::string kEnvelopeOpen =
    "<?xml version=\"1.0\"?>"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";

TEST_F(Wsdl, GetPortTypeListAnswersWithAStringArray) {
  // The number in arrayType must equal the number of items, here 3. InquireSoap is included
  // although the HTML pages do not list it.
  EXPECT_EQ(CallPublisher(Request("<GetPortTypeList/>")),
            kEnvelopeOpen +
                "<NS1:GetPortTypeListResponse xmlns:NS1=\"urn:TarvelTypes\">"
                "<return xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[3]\">"
                "<item>InquireSoap</item><item>IWSDLPublish</item><item>IwsTarvel</item></return>"
                "</NS1:GetPortTypeListResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>");
}

TEST_F(Wsdl, GetWSDLForPortTypeIgnoresCaseAndHasNoPorts) {
  // The expected document has an empty target namespace and no ports, since the service object is
  // given neither a host nor a path to build an address from. The entry comes from the
  // process-wide registry, which the call below uses too.
  const std::string expected_doc = GenerateWSDL(*service::InvRegistry().FindByName("IwsTarvel"), "", {});
  std::string escaped;
  // The document travels as text inside another XML document, so its own markup must be escaped: <
  // becomes &lt;.
  service::AppendEscapedText(escaped, expected_doc);
  // The request spells the name in lower case, while the document carries the registered spelling
  // IwsTarvel, because it is generated from the entry that was found.
  EXPECT_EQ(CallPublisher(Request("<GetWSDLForPortType><PortType>iwstarvel</PortType></GetWSDLForPortType>")),
            kEnvelopeOpen + "<NS1:GetWSDLForPortTypeResponse xmlns:NS1=\"urn:TarvelTypes\"><return xsi:type=\"xsd:string\">" +
                escaped + "</return></NS1:GetWSDLForPortTypeResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>");
  // An unknown name is not a SOAP fault. The method returns an empty text, which is written as a
  // return element closed at once.
  EXPECT_EQ(CallPublisher(Request("<GetWSDLForPortType><PortType>NoSuchPort</PortType></GetWSDLForPortType>")),
            kEnvelopeOpen + "<NS1:GetWSDLForPortTypeResponse xmlns:NS1=\"urn:TarvelTypes\"><return xsi:type=\"xsd:string\"/>"
                            "</NS1:GetWSDLForPortTypeResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>");
}

TEST_F(Wsdl, TypeSystemsAndTheirSchemas) {
  app::register_invokables();
  auto pub = service::MakeInvokable<TWSDLPublish>();
  const auto systems = pub->GetTypeSystemsList();
  ASSERT_GE(systems.size(), 2u);
  EXPECT_EQ(systems[0], "http://www.w3.org/2001/XMLSchema");
  EXPECT_EQ(systems[1], "urn:TarvelTypes");
  EXPECT_EQ(pub->GetXSDForTypeSystem("urn:none"), "");
  EXPECT_EQ(pub->GetXSDForTypeSystem("urn:TarvelTypes"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" targetNamespace=\"urn:TarvelTypes\" "
            "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
            "  <xs:complexType name=\"TWideStringDynArray\">\r\n"
            "    <xs:complexContent>\r\n"
            "      <xs:restriction base=\"soapenc:Array\">\r\n"
            "        <xs:sequence/>\r\n"
            "        <xs:attribute ref=\"soapenc:arrayType\" n1:arrayType=\"xs:string[]\" "
            "xmlns:n1=\"http://schemas.xmlsoap.org/wsdl/\"/>\r\n"
            "      </xs:restriction>\r\n"
            "    </xs:complexContent>\r\n"
            "  </xs:complexType>\r\n"
            "</xs:schema>");
  // Through the endpoint the array of namespaces is written like the port type list.
  const std::string reply = CallPublisher(Request("<GetTypeSystemsList/>"));
  EXPECT_NE(reply.find("SOAP-ENC:arrayType=\"xsd:string[" + std::to_string(systems.size()) +
                       "]\"><item>http://www.w3.org/2001/XMLSchema</item><item>urn:TarvelTypes</item>"),
            std::string::npos)
      << reply;
}

}  // namespace
}  // namespace publishing
