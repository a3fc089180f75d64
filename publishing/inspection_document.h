#pragma once
// The WS-Inspection 1.0 document at /inspection.wsil: one service per listed
// port type, each pointing at its WSDL document.
#include <span>
#include <string>
#include <string_view>

#include "publishing/listed_port_types.h"

namespace publishing {

// Unindented XML, split into lines that each end in CR LF.
std::string inspection_document(std::string_view base_url, std::span<const ListedPortType> listed);

}  // namespace publishing
