/*
 * Keeps one process-wide list of class descriptions under a mutex and answers lookups by linear
 * search, ignoring ASCII case. Registration stores the address of each description with the base
 * of the module that contains it, so classes can be dropped singly or a module at a time. Lookups
 * hand out the stored pointers, not copies, so a result is usable only while the module holding
 * the description stays loaded.
 */
#include "platform/rtl/class_registry.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/rtl/ascii.h"
#include "platform/rtl/module_list.h"

namespace platform::rtl {

namespace {

struct Entry {
  const TClassInfo* info;
  const void* module_base;
};

struct Registry {
  std::mutex mutex;
  std::vector<Entry> entries;
};

Registry& registry() {
  // Never destroyed: a library unmapped during exit still unregisters
  // its classes after the program's own statics are gone.
  static Registry* r = new Registry;
  return *r;
}

// The caller must hold the registry mutex, and the iterator is good only until the list changes.
auto find_name(std::vector<Entry>& entries, std::string_view name) {
  return std::find_if(entries.begin(), entries.end(),
                      [&](const Entry& e) { return ascii_iequals(e.info->class_name, name); });
}

}  // namespace

void RegisterClass(const TClassInfo& info) {
  const void* base = ModuleOf(&info).base;
  Registry& r = registry();
  std::scoped_lock lock(r.mutex);
  auto it = find_name(r.entries, info.class_name);
  if (it != r.entries.end()) {
    // A class is recognised by the address of its description, so a second description with an
    // equal name is a conflict.
    if (it->info == &info) return;
    throw EFilerError("A class named " + std::string(info.class_name) + " already exists");
  }
  r.entries.push_back({&info, base});
}

void UnRegisterClass(const TClassInfo& info) {
  Registry& r = registry();
  std::scoped_lock lock(r.mutex);
  std::erase_if(r.entries, [&](const Entry& e) { return e.info == &info; });
}

void UnRegisterModuleClasses(const void* module_base) {
  // A null argument would otherwise match entries recorded with a null base.
  if (!module_base) return;
  Registry& r = registry();
  std::scoped_lock lock(r.mutex);
  std::erase_if(r.entries, [&](const Entry& e) { return e.module_base == module_base; });
}

const TClassInfo* GetClass(std::string_view class_name) {
  Registry& r = registry();
  std::scoped_lock lock(r.mutex);
  auto it = find_name(r.entries, class_name);
  return it == r.entries.end() ? nullptr : it->info;
}

const TClassInfo& FindClass(std::string_view class_name) {
  if (const TClassInfo* info = GetClass(class_name)) return *info;
  throw EClassNotFound("Class " + std::string(class_name) + " not found");
}

std::vector<const TClassInfo*> RegisteredClasses() {
  Registry& r = registry();
  std::scoped_lock lock(r.mutex);
  std::vector<const TClassInfo*> out;
  out.reserve(r.entries.size());
  // Copied under the lock, so the caller can walk the result while other threads register classes.
  for (const Entry& e : r.entries) out.push_back(e.info);
  return out;
}

std::unique_ptr<TComponent> CreateComponent(const TClassInfo& info, TComponent* owner) {
  if (!info.create)
    throw EClassNotFound("Class " + std::string(info.class_name) + " cannot be created by name");
  return info.create(owner);
}

}  // namespace platform::rtl
