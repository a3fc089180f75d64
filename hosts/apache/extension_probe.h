#pragma once
// Whether a library can serve as an extension, found out in a process of
// its own: a forked child loads it, resolves the three entry points, calls
// GetExtensionVersion and TerminateExtension, and exits. The caller never
// maps the library, so nothing of it (static state, libraries it pulls in,
// a library that cannot be unloaded) outlives the check.
#include <optional>
#include <string>

namespace hosts::apache {

// nullopt when the library can serve; otherwise why not, naming the file.
std::optional<std::string> probe_extension(const std::string& path);

}  // namespace hosts::apache
