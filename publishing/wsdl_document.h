#pragma once
// The WSDL 1.1 document of a registered port type: messages, portType,
// SOAP/HTTP RPC-encoded binding and service, with a types section for the
// complex types the operations use. Indented, two spaces per level, lines
// separated by CR LF; the text does not end with a line break (the
// publisher adds the CR LF it sends after the document).
#include <span>
#include <string>
#include <string_view>

#include "service/invoke_registry.h"
#include "service/remotable_types.h"

namespace publishing {

struct WsdlPort {
  std::string name;
  std::string address;
};

// `target_namespace` empty: no targetNamespace and no xmlns:tns are written,
// and references to the document's own messages, port type and binding are
// written without prefix.
std::string GenerateWSDL(const service::InvRegIntfEntry& port_type, std::string_view target_namespace,
                         std::span<const WsdlPort> ports,
                         const service::TInvokableClassRegistry& registry = service::InvRegistry(),
                         const service::TRemotableTypeRegistry& types = service::RemTypeRegistry());

// An XML Schema document (prefix "xs") for the type mappings under
// `type_system`: the mappings are visited in registry order and each is
// written into a fresh schema; the text of the last one is returned. Empty
// when no mapping has that namespace.
std::string GenerateXSDForTypeSystem(std::string_view type_system,
                                     const service::TRemotableTypeRegistry& types = service::RemTypeRegistry());

}  // namespace publishing
