#pragma once
// A registry of its own with the service units' port types (InquireSoap and
// IwsTarvel), and the envelope texts the tests send and expect.
#include <string>
#include <string_view>

#include "app/wsTarvelImpl.h"
#include "service/inquire_v1.h"
#include "service/invoke_registry.h"
#include "service/remotable_types.h"
#include "service/soap_converter.h"
#include "service/soap_invocation.h"
#include "tests/support/soap_envelopes.h"

namespace service::testing {

using test_support::double_response;
using test_support::kEnvelopeOpen;
using test_support::server_fault;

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
    app::RegisterwsTarvel(registry);
  }
  const InvRegIntfEntry& Tarvel() const { return *registry.FindByName("IwsTarvel"); }
  // The reply envelope for a request to IwsTarvel.
  std::string Call(std::string_view envelope) {
    std::string reply;
    invoke_soap_request(converter, Tarvel(), envelope, reply, registry);
    return reply;
  }

  TInvokableClassRegistry registry;
  TRemotableTypeRegistry types;
  TOPToSoapDomConvert converter{registry, types};
};

}  // namespace service::testing
