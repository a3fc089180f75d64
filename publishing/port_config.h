#pragma once
// The optional port configuration file beside the extension: an INI text with
// one section per port type, each line "port name=address" declaring one port
// of that port type's service. Only ever read.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "publishing/wsdl_document.h"

namespace publishing {

// The ports of the section named `section` (section names compare without
// regard to ASCII letter case, as in any INI file), in file order. nullopt
// when there is no regular file at the path, it cannot be opened, or it has
// no such section; an empty list for a section without lines.
std::optional<std::vector<WsdlPort>> read_port_section(const std::string& file_path,
                                                        std::string_view section);

// The same over the file's text, for callers that already hold it.
std::optional<std::vector<WsdlPort>> parse_port_section(std::string_view ini_text,
                                                         std::string_view section);

}  // namespace publishing
