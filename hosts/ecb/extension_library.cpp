/*
 * Loads an extension in steps that each depend on the one before: open, resolve all three entry
 * points, then ask for the version. A failure at any step throws and leaves nothing loaded, so a
 * constructed object can be called at once. Unloading runs the other way, with TerminateExtension
 * before dlclose.
 */
#include "hosts/ecb/extension_library.h"

#include <dlfcn.h>

#include <cstring>

namespace hosts::ecb {

ExtensionLibrary::ExtensionLibrary(const std::string& path) : path_(path) {
  // RTLD_NOW: a library with unresolved symbols is refused here, not on the
  // first request that happens to need one.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    throw ExtensionLoadError("cannot load extension " + path + ": " + (why ? why : "unknown error"));
  }
  std::string missing;
  // Gathers every missing name before failing, so one message can read "HttpExtensionProc,
  // TerminateExtension".
  auto resolve = [&](const char* name) {
    void* sym = ::dlsym(handle_, name);
    if (sym == nullptr) missing += missing.empty() ? name : std::string(", ") + name;
    return sym;
  };
  get_version_ = reinterpret_cast<PFN_GETEXTENSIONVERSION>(resolve("GetExtensionVersion"));
  proc_ = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(resolve("HttpExtensionProc"));
  terminate_ = reinterpret_cast<PFN_TERMINATEEXTENSION>(resolve("TerminateExtension"));
  if (!missing.empty()) {
    ::dlclose(handle_);
    // The destructor doesn't run for a constructor that throws, so the handle has to be closed
    // here.
    handle_ = nullptr;
    throw ExtensionLoadError("not an extension: " + path + " does not export " + missing);
  }
  HSE_VERSION_INFO info{};
  if (get_version_(&info) == 0) {
    ::dlclose(handle_);
    handle_ = nullptr;
    throw ExtensionLoadError("extension " + path + " refused to load (GetExtensionVersion returned FALSE)");
  }
  version_ = info.dwExtensionVersion;
  // The length is bounded by the array, so a description that fills it without a NUL is not read
  // past its end.
  description_.assign(info.lpszExtensionDesc, ::strnlen(info.lpszExtensionDesc, sizeof info.lpszExtensionDesc));
}

bool ExtensionLibrary::terminate() {
  if (terminated_ || handle_ == nullptr) return true;
  // Set before the call, so a refusal is not retried: later calls return true without asking the
  // extension again.
  terminated_ = true;
  return terminate_(HSE_TERM_MUST_UNLOAD) != 0;
}

ExtensionLibrary::~ExtensionLibrary() {
  if (handle_ == nullptr) return;
  // Must come before dlclose, which may unmap the code it calls. Its result doesn't stop the
  // unload.
  terminate();
  ::dlclose(handle_);
}

}  // namespace hosts::ecb
