/*
 * Keeps a process-wide list of loaded modules, identified by base address and guarded by a mutex.
 * A TModuleRegistration object finds the module that holds a given address, lists it on
 * construction, and on destruction removes it along with its components and classes.
 */
#include "platform/rtl/module_list.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>

#include "platform/rtl/class_registry.h"
#include "platform/rtl/palette.h"

namespace platform::rtl {

namespace {

struct ModuleList {
  std::mutex mutex;
  std::vector<TLibModule> modules;
};

ModuleList& module_list() {
  // Never destroyed, like the class registry: libraries unmapped at exit
  // still remove their records.
  static ModuleList* list = new ModuleList;
  return *list;
}

}  // namespace

TLibModule ModuleOf(const void* address) {
  Dl_info info{};
  // An address in no known module gives an empty record, whose null base registering and
  // unregistering both ignore.
  if (!address || dladdr(address, &info) == 0 || !info.dli_fbase) return {};
  return {info.dli_fname ? info.dli_fname : "", info.dli_fbase};
}

void RegisterModule(const TLibModule& module) {
  if (!module.base) return;
  ModuleList& list = module_list();
  std::scoped_lock lock(list.mutex);
  auto listed = std::any_of(list.modules.begin(), list.modules.end(),
                            [&](const TLibModule& m) { return m.base == module.base; });
  if (!listed) list.modules.push_back(module);
}

void UnregisterModule(const void* module_base) {
  if (!module_base) return;
  {
    // The lock ends with this block, so the registries below are not called while it is held.
    ModuleList& list = module_list();
    std::scoped_lock lock(list.mutex);
    std::erase_if(list.modules, [&](const TLibModule& m) { return m.base == module_base; });
  }
  // Nothing may keep pointing into a library that is about to be unmapped.
  UnRegisterModuleComponents(module_base);
  UnRegisterModuleClasses(module_base);
}

std::vector<TLibModule> LoadedModules() {
  ModuleList& list = module_list();
  std::scoped_lock lock(list.mutex);
  // Returns a copy, which stays valid when the list changes afterwards.
  return list.modules;
}

TModuleRegistration::TModuleRegistration(const void* address_in_module) {
  TLibModule module = ModuleOf(address_in_module);
  base_ = module.base;
  RegisterModule(module);
}

TModuleRegistration::~TModuleRegistration() { UnregisterModule(base_); }

}  // namespace platform::rtl
