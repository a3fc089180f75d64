#pragma once
// isapi-host --check-config (-t): the settings and the command line are
// read and every value and rule between options checked (by parse_options,
// before this), then the files they name: the certificate and key, the
// access log's folder, and the extension, loaded in a child process so that
// a library that faults while it loads ends only the check. Prints what
// would be served; returns the exit status, 0 or 1.
#include <string>
#include <vector>

#include "hosts/embedded/options.h"

namespace hosts::embedded {

// args: the command line, without the program name.
int check_config(const Options& options, const std::vector<std::string>& args);

// Set in the environment of the child that loads the extension.
inline constexpr const char* kCheckExtensionEnvironment = "ISAPI_HOST_CHECK_EXTENSION";

// What that child does: loads, describes, terminates, unloads.
int check_extension(const Options& options);

}  // namespace hosts::embedded
