/*
 * Brings a package library into the process and takes it out again. Load checks the file's bytes,
 * maps it, looks up its entry points by name and runs them; close() undoes this, calling Finalize
 * only if Initialize had returned. The two unit functions walk a package's unit table and share a
 * caller-owned counter, which records how far initialization got and so what has to be finalized.
 */
#include "platform/rtl/package_loader.h"

#include <dlfcn.h>

#include "platform/rtl/elf_file.h"
#include "platform/rtl/files.h"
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
    // The caller's counter is the loop index and advances only after a unit succeeds. If unit 2
    // raises, it is still 2, so the handler finalizes units 1 and 0 but not the failed one.
    for (; initialized < table.unit_count; ++initialized)
      if (auto init = table.units[initialized].initialization) init();
  } catch (...) {
    FinalizePackageUnits(table, initialized);
    throw;
  }
}

void FinalizePackageUnits(const TPackageUnitTable& table, std::uint32_t& initialized) noexcept {
  while (initialized > 0) {
    // Lowered before the call, so a unit whose finalization raises is not finalized again.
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

// Finalize has to run before dlclose, because finalize_ points into the mapped library. Clearing
// both members makes a repeated call do nothing.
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
  // A package is named by its file: one without a slash is in the current
  // folder, not somewhere on the library search path.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  std::string image;
  std::string why = read_regular_file(file, kMaxLibraryFileBytes, image);
  if (why.empty()) {
    try {
      check_loadable_library(std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
    } catch (const EPackageError& e) {
      why = e.Message();
    }
  }
  if (!why.empty()) throw EPackageError("Cannot load package \"" + path + "\": " + file + ": " + why);
  // Frees the copy of the file, needed only for the checks, before the library is mapped.
  image = {};
  // RTLD_LOCAL: packages meet through the class registry, not through
  // each other's symbols.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    throw EPackageError("Cannot load package \"" + path + "\": " + (reason ? reason : "unknown reason"));
  }
  // From here the handle has an owner: a throw below destroys the package, which closes the
  // library.
  std::unique_ptr<TPackage> package(new TPackage(path, handle));

  using TableFn = const TPackageUnitTable* (*)();
  auto get_table = symbol<TableFn>(handle, "GetPackageInfoTable");
  auto initialize = symbol<void (*)()>(handle, "Initialize");
  package->finalize_ = symbol<void (*)()>(handle, "Finalize");
  // Tested before the units_ assignment because UnitTable() dereferences that pointer.
  if (!get_table || !initialize || !package->finalize_ || !get_table())
    throw EPackageError("\"" + path + "\" is not a valid package");
  package->units_ = get_table();
  package->base_ = ModuleOf(reinterpret_cast<const void*>(get_table)).base;

  try {
    // If this raises, initialized_ is still false and Finalize is skipped. If Register raises,
    // Finalize does run. Either way the message is copied into a new exception while the library
    // is still mapped.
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
