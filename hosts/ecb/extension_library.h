#pragma once
// An extension library loaded with dlopen: its three entry points, found and
// checked at load, GetExtensionVersion called once, TerminateExtension and
// dlclose at unload.
#include <stdexcept>
#include <string>

#include "platform/isapi/isapi.h"

namespace hosts::ecb {

// Why a library could not be taken into service; the message says it plainly.
class ExtensionLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ExtensionLibrary {
 public:
  // Loads the library, resolves the three entry points and calls
  // GetExtensionVersion. Throws ExtensionLoadError when the library cannot be
  // opened, lacks an entry point, or refuses (GetExtensionVersion FALSE).
  explicit ExtensionLibrary(const std::string& path);
  ExtensionLibrary(const ExtensionLibrary&) = delete;
  ExtensionLibrary& operator=(const ExtensionLibrary&) = delete;
  // Terminates (if not done yet) and unloads.
  ~ExtensionLibrary();

  uint32_t http_extension_proc(EXTENSION_CONTROL_BLOCK& ecb) const { return proc_(&ecb); }
  // TerminateExtension(HSE_TERM_MUST_UNLOAD), once.
  bool terminate();

  uint32_t version() const { return version_; }
  const std::string& description() const { return description_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  PFN_GETEXTENSIONVERSION get_version_ = nullptr;
  PFN_HTTPEXTENSIONPROC proc_ = nullptr;
  PFN_TERMINATEEXTENSION terminate_ = nullptr;
  uint32_t version_ = 0;
  std::string description_;
  bool terminated_ = false;
};

}  // namespace hosts::ecb
