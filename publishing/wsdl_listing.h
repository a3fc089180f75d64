#pragma once
// The HTML listing of the published port types at /wsdl, with a link to the
// WSDL document of each.
#include <span>
#include <string>
#include <string_view>

#include "publishing/listed_port_types.h"

namespace publishing {

// listing_url: the base URL followed by the request's path info without its
// trailing "/"; links are listing_url + "/" + the port type's name.
std::string wsdl_listing(std::string_view module_name, std::string_view listing_url,
                         std::span<const ListedPortType> listed);

}  // namespace publishing
