#pragma once
// Request and reply envelopes of the SOAP endpoint, as clients see them.
#include <string>
#include <string_view>

namespace extension_tests {

inline constexpr std::string_view kEnvelopeOpen =
    "<?xml version=\"1.0\"?>"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">";

inline std::string RequestEnvelope(std::string_view body_content) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
         std::string(body_content) + "</soap:Body></soap:Envelope>";
}

inline std::string DoubleRequest(std::string_view text) {
  return RequestEnvelope("<fncRetotnaValor><pDoubleValue>" + std::string(text) + "</pDoubleValue></fncRetotnaValor>");
}

inline std::string DoubleResponse(std::string_view text) {
  return std::string(kEnvelopeOpen) +
         "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
         "<NS1:fncRetotnaValorResponse xmlns:NS1=\"urn:wsTarvelIntf-IwsTarvel\">"
         "<return xsi:type=\"xsd:double\">" +
         std::string(text) + "</return></NS1:fncRetotnaValorResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The converter's fault envelope (status 200); `escaped` as it stands in the
// XML.
inline std::string EnvelopeFault(std::string_view escaped) {
  return std::string(kEnvelopeOpen) +
         "<SOAP-ENV:Body><SOAP-ENV:Fault><faultactor/><faultcode>SOAP-ENV:Server</faultcode><faultstring>" +
         std::string(escaped) + "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The dispatcher's own fixed-text fault (status 500).
inline std::string DispatcherFault(std::string_view escaped) {
  return "<?xml version=\"1.0\" encoding='UTF-8'?> "
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" >"
         "<SOAP-ENV:Body> <SOAP-ENV:Fault> <faultcode>SOAP-ENV:Server</faultcode><faultstring>" +
         std::string(escaped) + "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

}  // namespace extension_tests
