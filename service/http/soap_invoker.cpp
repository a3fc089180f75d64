/*
 * Binds a request to a registered port type and has its envelope answered. DispatchSOAP first
 * chooses the entry, then takes the envelope out of its multipart wrapping if there is one, and
 * hands both to invoke_soap_request. Failures of the first two steps leave as exceptions for the
 * caller to answer. The registry is held by reference and must outlive the invoker.
 */
#include "service/http/soap_invoker.h"

#include "service/http/mime_parts.h"
#include "service/soap_exceptions.h"
#include "service/soap_invocation.h"

namespace service::http {
namespace {

std::string no_class_message(const InvRegIntfEntry& entry, std::string_view source) {
  std::string m = "No invokable class registered that implements interface ";
  m.append(entry.UnitName).append(".").append(entry.Name).append(" of (soap action/path) ").append(source);
  return m;
}

}  // namespace

THTTPSoapMoxterInvoker::THTTPSoapMoxterInvoker(const TInvokableClassRegistry& registry)
    : Converter(registry), registry_(registry) {
  Converter.Options = TOPToSoapDomConvert::kDefaultOptions;
}

const InvRegIntfEntry& THTTPSoapMoxterInvoker::ChoosePortType(std::string_view path,
                                                              std::string_view soap_action) const {
  // A usable SOAPAction decides alone: when it matches no entry, the request fails without a try
  // by path.
  if (!soap_action.empty() && soap_action != "\"\"") {
    const InvRegIntfEntry* entry = registry_.FindBySOAPAction(soap_action);
    if (!entry)
      throw EInvalidPortType("No interface  registered for soap action '" + std::string(soap_action) + "'");
    if (!entry->Impl) throw EInvalidPortType(no_class_message(*entry, soap_action));
    return *entry;
  }
  const InvRegIntfEntry* entry = registry_.FindByURLPath(path);
  if (!entry) throw EInvalidPortType("No interface  registered for URL '" + std::string(path) + "'");
  if (!entry->Impl) throw EInvalidPortType(no_class_message(*entry, path));
  return *entry;
}

void THTTPSoapMoxterInvoker::DispatchSOAP(std::string_view path, std::string_view soap_action,
                                          std::string_view request, std::string& reply,
                                          TWebServiceBindingType& binding) {
  const InvRegIntfEntry& port_type = ChoosePortType(path, soap_action);
  // Must come before binding is reset, since it reads the request's kind. If MimeRootPart throws,
  // the caller still sees btMIME.
  const std::string_view envelope = binding == TWebServiceBindingType::btMIME ? MimeRootPart(request) : request;
  // No operation takes attachments, so every reply from here on is a plain
  // envelope.
  binding = TWebServiceBindingType::btSOAP;
  invoke_soap_request(Converter, port_type, envelope, reply, registry_);
}

}  // namespace service::http
