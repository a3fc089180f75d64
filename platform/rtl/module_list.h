#pragma once
// The list of loaded modules: every package library adds its record when it
// is mapped into the process and removes it when it is unmapped, so that the
// runtime knows which library a class comes from and can forget the
// classes of a library that is gone.
#include <string>
#include <vector>

namespace platform::rtl {

struct TLibModule {
  std::string file_name;    // the library's path as the loader mapped it
  const void* base = nullptr;  // its load address; identifies the module
};

// The record of the module that holds `address` (code or data), or an
// empty record (base null) when the address is in no mapped object.
TLibModule ModuleOf(const void* address);

// Adds the record; a module already listed is not added twice.
void RegisterModule(const TLibModule& module);
// Removes the record of the module at `module_base`, and with it the
// classes and palette entries that came from that module.
void UnregisterModule(const void* module_base);
// The listed modules, oldest first.
std::vector<TLibModule> LoadedModules();

// A library's own registration for as long as it is mapped: a library
// defines one object of this type at namespace scope, which the loader
// constructs when it maps the library and destroys when it unmaps it.
class TModuleRegistration {
 public:
  // `address_in_module`: any function or object of the library itself.
  explicit TModuleRegistration(const void* address_in_module);
  ~TModuleRegistration();
  TModuleRegistration(const TModuleRegistration&) = delete;
  TModuleRegistration& operator=(const TModuleRegistration&) = delete;

 private:
  const void* base_;
};

}  // namespace platform::rtl
