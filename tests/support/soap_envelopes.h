#pragma once
// Request and reply envelopes of the SOAP endpoint, the replies byte for
// byte as clients get them: written out here once for every test that sends
// or compares envelopes.
#include <string>
#include <string_view>

namespace test_support {

inline constexpr std::string_view kEnvelopeOpen =
    "<?xml version=\"1.0\"?>"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">";

// The whole response envelope of fncRetotnaValor with `text` in return.
inline std::string double_response(std::string_view text) {
  return std::string(kEnvelopeOpen) +
         "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
         "<NS1:fncRetotnaValorResponse xmlns:NS1=\"urn:wsTarvelIntf-IwsTarvel\">"
         "<return xsi:type=\"xsd:double\">" +
         std::string(text) + "</return></NS1:fncRetotnaValorResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The converter's fault envelope with the "SOAP-ENV:Server" code (answered
// with status 200); `escaped` is the fault string as it stands in the XML.
inline std::string server_fault(std::string_view escaped) {
  return std::string(kEnvelopeOpen) +
         "<SOAP-ENV:Body><SOAP-ENV:Fault><faultactor/><faultcode>SOAP-ENV:Server</faultcode><faultstring>" +
         std::string(escaped) + "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// A request envelope with `body_content` inside its Body.
inline std::string request_envelope(std::string_view body_content) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
         std::string(body_content) + "</soap:Body></soap:Envelope>";
}

// A call of fncRetotnaValor with `text` as pDoubleValue.
inline std::string double_request(std::string_view text) {
  return request_envelope("<fncRetotnaValor><pDoubleValue>" + std::string(text) + "</pDoubleValue></fncRetotnaValor>");
}

// The SOAP dispatcher's own fault with a fixed text around `escaped`
// (answered with status 500).
inline std::string fixed_text_fault(std::string_view escaped) {
  return "<?xml version=\"1.0\" encoding='UTF-8'?> "
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" >"
         "<SOAP-ENV:Body> <SOAP-ENV:Fault> <faultcode>SOAP-ENV:Server</faultcode><faultstring>" +
         std::string(escaped) + "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

}  // namespace test_support
