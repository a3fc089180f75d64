#pragma once
// The SOAP invoker of the web module (its component HTTPSoapMoxterInvoker1):
// binds a request to a registered port type by its SOAPAction or its path,
// then reads the envelope, calls the operation on a fresh implementation
// instance and writes the response; failures of those steps are answered
// with fault envelopes.
#include <string>
#include <string_view>

#include "service/http/soap_http_dispatch.h"
#include "service/invoke_registry.h"
#include "service/soap_converter.h"

namespace service::http {

class THTTPSoapMoxterInvoker final : public IHTTPSoapDispatch {
 public:
  explicit THTTPSoapMoxterInvoker(const TInvokableClassRegistry& registry = InvRegistry());

  // The converter, with the web module's options.
  TOPToSoapDomConvert Converter;

  // The port type for a request: by the SOAPAction when it is usable (not
  // empty and not `""`), else by the last segment of `path`. Fails with
  // EInvalidPortType when none is registered or it has no implementing
  // class.
  const InvRegIntfEntry& ChoosePortType(std::string_view path, std::string_view soap_action) const;

  void DispatchSOAP(std::string_view path, std::string_view soap_action, std::string_view request,
                    std::string& reply, TWebServiceBindingType& binding) override;

 private:
  const TInvokableClassRegistry& registry_;
};

}  // namespace service::http
