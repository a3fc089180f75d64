#pragma once
// Where the extension lives: its own library file gives the module name that
// page titles show and the port configuration file beside it.
#include <string>
#include <string_view>

namespace publishing {

// Full path of the loaded file that holds this code (the extension library,
// or the program it is linked into), found once; empty when it cannot be told.
const std::string& own_module_path();

// The file name without directory and extension: "/srv/prjTarvel.so" gives "prjTarvel".
std::string module_name_of(std::string_view module_path);

// The full path with its extension removed, followed by "_WSDLADMIN.INI".
std::string port_config_path_of(std::string_view module_path);

}  // namespace publishing
