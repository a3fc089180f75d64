#pragma once
// What the SOAP dispatcher asks of its invoker: one request envelope in, one
// reply envelope out.
#include <string>
#include <string_view>

namespace service::http {

// How the request body carries its envelope: the whole body (plain), or the
// root part of a multipart/related message (MIME).
enum class TWebServiceBindingType { btSOAP, btMIME };

class IHTTPSoapDispatch {
 public:
  virtual ~IHTTPSoapDispatch() = default;
  // Fills `reply` with a complete envelope (response or fault) and returns
  // normally, or throws when the request cannot be bound to a port type.
  // `binding` comes in as the request's binding kind; the invoker sets it to
  // the kind of its reply.
  virtual void DispatchSOAP(std::string_view path, std::string_view soap_action, std::string_view request,
                            std::string& reply, TWebServiceBindingType& binding) = 0;
};

}  // namespace service::http
