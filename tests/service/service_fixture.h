#pragma once
// A registry of its own with the service units' port types (InquireSoap and
// IwsTarvel), and the envelope texts the tests send and expect.
#include <string>
#include <string_view>

#include "service/invoke_registry.h"
#include "service/remotable_types.h"
#include "service/soap_converter.h"
#include "service/soap_invocation.h"

namespace service::testing {

inline constexpr std::string_view kEnvelopeOpen =
    "<?xml version=\"1.0\"?>"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">";

// The whole response envelope of fncRetotnaValor with `text` in return.
inline std::string DoubleResponse(std::string_view text) {
  return std::string(kEnvelopeOpen) +
         "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
         "<NS1:fncRetotnaValorResponse xmlns:NS1=\"urn:wsTarvelIntf-IwsTarvel\">"
         "<return xsi:type=\"xsd:double\">" +
         std::string(text) + "</return></NS1:fncRetotnaValorResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The whole fault envelope with the "SOAP-ENV:Server" code; `escaped` is the
// fault string as it appears in the XML.
inline std::string ServerFault(std::string_view escaped) {
  return std::string(kEnvelopeOpen) +
         "<SOAP-ENV:Body><SOAP-ENV:Fault><faultactor/><faultcode>SOAP-ENV:Server</faultcode><faultstring>" +
         std::string(escaped) + "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// A request envelope around `body_content`, with the SOAP 1.1 namespace on
// the prefix "soap".
inline std::string Request(std::string_view body_content, std::string_view before_body = {}) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" +
         std::string(before_body) + "<soap:Body>" + std::string(body_content) + "</soap:Body></soap:Envelope>";
}

inline std::string DoubleRequest(std::string_view value_text) {
  return Request("<fncRetotnaValor><pDoubleValue>" + std::string(value_text) + "</pDoubleValue></fncRetotnaValor>");
}

class ServiceFixture {
 public:
  ServiceFixture() {
    RegisterInquireSoap(registry);
    RegisterwsTarvel(registry);
  }
  const InvRegIntfEntry& Tarvel() const { return *registry.FindByName("IwsTarvel"); }
  // The reply envelope for a request to IwsTarvel.
  std::string Call(std::string_view envelope) {
    std::string reply;
    InvokeSoapRequest(converter, Tarvel(), envelope, reply, registry);
    return reply;
  }

  TInvokableClassRegistry registry;
  TRemotableTypeRegistry types;
  TOPToSoapDomConvert converter{registry, types};
};

}  // namespace service::testing
