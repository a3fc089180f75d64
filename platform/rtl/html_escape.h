#pragma once
// HTML escaping of the values pages insert: request text (host, path info,
// query values), registry names and failure messages.
#include <string>
#include <string_view>

namespace platform::rtl {

// Appends text with & < > " written as their character entity references.
void append_html_escaped(std::string& out, std::string_view text);
std::string html_escape(std::string_view text);

}  // namespace platform::rtl
