#pragma once
// Request and reply envelopes of the SOAP endpoint, as clients see them.
#include <string>
#include <string_view>

#include "tests/support/soap_envelopes.h"

namespace extension_tests {

using test_support::DoubleResponse;
using test_support::kEnvelopeOpen;

inline std::string RequestEnvelope(std::string_view body_content) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
         std::string(body_content) + "</soap:Body></soap:Envelope>";
}

inline std::string DoubleRequest(std::string_view text) {
  return RequestEnvelope("<fncRetotnaValor><pDoubleValue>" + std::string(text) + "</pDoubleValue></fncRetotnaValor>");
}

// The converter's fault envelope (status 200).
inline std::string EnvelopeFault(std::string_view escaped) { return test_support::ServerFault(escaped); }

// The dispatcher's own fixed-text fault (status 500).
inline std::string DispatcherFault(std::string_view escaped) {
  return "<?xml version=\"1.0\" encoding='UTF-8'?> "
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" >"
         "<SOAP-ENV:Body> <SOAP-ENV:Fault> <faultcode>SOAP-ENV:Server</faultcode><faultstring>" +
         std::string(escaped) + "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

}  // namespace extension_tests
