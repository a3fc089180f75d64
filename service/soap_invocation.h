#pragma once
// One SOAP call on a chosen port type, from request envelope to reply
// envelope: read the request, get a fresh implementation instance, invoke the
// operation, write the response. Any failure of these steps is answered with
// a fault envelope (which the HTTP side sends with status 200).
#include <string>
#include <string_view>

#include "service/invoke_registry.h"
#include "service/soap_converter.h"

namespace service {

// Appends the reply envelope (response or fault) to `reply`. Does not throw
// for failures of reading, invoking or writing; the port type must have an
// implementing class (choosing the port type is the caller's job).
void invoke_soap_request(TOPToSoapDomConvert& converter, const InvRegIntfEntry& port_type,
                       std::string_view envelope, std::string& reply,
                       const TInvokableClassRegistry& registry = InvRegistry());

}  // namespace service
