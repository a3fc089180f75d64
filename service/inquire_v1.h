#pragma once
// The UDDI version 1 inquiry port type InquireSoap: a client-side interface
// without an implementation. Its registry entry shows in lookups and lists.
#include "service/intf_info.h"

namespace service {

inline constexpr TGUID IID_InquireSoap = TGUID::Parse("{C2AD6D0F-0875-EF31-4035-8D59DF59CBFA}");

const TInterfaceInfo& InquireSoapInfo();

class TInvokableClassRegistry;
// Registers InquireSoap: namespace "urn:uddi-org:api", UTF-8, document and
// literal invoke options, an empty default SOAPAction.
void RegisterInquireSoap(TInvokableClassRegistry& registry);

}  // namespace service
