#include "platform/rtl/package_loader.h"

#include <dlfcn.h>

#include "platform/rtl/module_list.h"

namespace platform::rtl {

namespace {

template <typename F>
F symbol(void* handle, const char* name) {
  return reinterpret_cast<F>(dlsym(handle, name));
}

}  // namespace

void InitializePackageUnits(const TPackageUnitTable& table, std::uint32_t& initialized) {
  try {
    for (; initialized < table.unit_count; ++initialized)
      if (auto init = table.units[initialized].initialization) init();
  } catch (...) {
    FinalizePackageUnits(table, initialized);
    throw;
  }
}

void FinalizePackageUnits(const TPackageUnitTable& table, std::uint32_t& initialized) noexcept {
  while (initialized > 0) {
    --initialized;
    if (auto finit = table.units[initialized].finalization) {
      try {
        finit();
      } catch (...) {
        // A failing finalization must not keep the others from running.
      }
    }
  }
}

TPackage::TPackage(std::string path, void* handle) : path_(std::move(path)), handle_(handle) {}

TPackage::~TPackage() { close(); }

void TPackage::close() noexcept {
  if (initialized_ && finalize_) {
    try {
      finalize_();
    } catch (...) {
      // Unloading goes on; the library is unmapped regardless.
    }
  }
  initialized_ = false;
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

std::unique_ptr<TPackage> TPackage::Load(const std::string& path, TPackageUse use) {
  // RTLD_LOCAL: packages meet through the class registry, not through
  // each other's symbols.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    throw EPackageError("Cannot load package \"" + path + "\": " + (reason ? reason : "unknown reason"));
  }
  std::unique_ptr<TPackage> package(new TPackage(path, handle));

  using TableFn = const TPackageUnitTable* (*)();
  auto get_table = symbol<TableFn>(handle, "GetPackageInfoTable");
  auto initialize = symbol<void (*)()>(handle, "Initialize");
  package->finalize_ = symbol<void (*)()>(handle, "Finalize");
  if (!get_table || !initialize || !package->finalize_ || !get_table())
    throw EPackageError("\"" + path + "\" is not a valid package");
  package->units_ = get_table();
  package->base_ = ModuleOf(reinterpret_cast<const void*>(get_table)).base;

  try {
    initialize();
    package->initialized_ = true;
    if (use == TPackageUse::ForDesign) {
      if (auto reg = symbol<void (*)()>(handle, "Register")) reg();
    }
  } catch (const Exception& e) {
    throw EPackageError("Package \"" + path + "\" failed to start: " + e.Message());
  } catch (const std::exception& e) {
    throw EPackageError("Package \"" + path + "\" failed to start: " + e.what());
  }
  return package;
}

}  // namespace platform::rtl
