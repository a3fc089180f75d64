#include "publishing/module_name.h"

#include <dlfcn.h>

namespace publishing {
namespace {

std::string locate_self() {
  Dl_info info{};
  // Any address inside this library names the file it was loaded from.
  if (dladdr(reinterpret_cast<const void*>(&locate_self), &info) == 0 || info.dli_fname == nullptr)
    return {};
  return info.dli_fname;
}

// Position of the extension's dot in the last path segment, or npos.
std::size_t extension_dot(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return dot;
  if (slash != std::string_view::npos && dot < slash) return std::string_view::npos;
  return dot;
}

}  // namespace

const std::string& own_module_path() {
  static const std::string path = locate_self();
  return path;
}

std::string module_name_of(std::string_view module_path) {
  std::string_view stem = module_path.substr(0, extension_dot(module_path));
  if (const std::size_t slash = stem.rfind('/'); slash != std::string_view::npos)
    stem.remove_prefix(slash + 1);
  return std::string(stem);
}

std::string port_config_path_of(std::string_view module_path) {
  std::string path(module_path.substr(0, extension_dot(module_path)));
  path.append("_WSDLADMIN.INI");
  return path;
}

}  // namespace publishing
