#pragma once
// Loading and unloading package libraries, as the development environment
// and applications built with packages do.
//
// Loading maps the library (which adds its module record), checks that it
// is a package, runs Initialize and, when loaded for design, Register.
// Unloading runs Finalize and unmaps the library (which removes its module
// record, and with it its classes and palette entries). Components created
// from a package's classes must be destroyed before the package is unloaded.
#include <memory>
#include <string>

#include "platform/rtl/package_info.h"

namespace platform::rtl {

enum class TPackageUse { ForDesign, ForRunTime };

class TPackage {
 public:
  // A path without a slash names a file in the current folder. The file
  // is read and checked before it is mapped (see elf_file.h), so that a
  // truncated or malformed one is refused rather than ending the process.
  // EPackageError ("Cannot load package "<path>": <file>: <reason>") when
  // it is no regular file, is larger than kMaxLibraryFileBytes or fails
  // those checks; also when it cannot be mapped (the message carries the
  // loader's reason, which names a missing required library), is not a
  // package, or fails in Initialize or Register. Nothing stays loaded then.
  static std::unique_ptr<TPackage> Load(const std::string& path, TPackageUse use = TPackageUse::ForDesign);
  ~TPackage();
  TPackage(const TPackage&) = delete;
  TPackage& operator=(const TPackage&) = delete;

  const std::string& FileName() const noexcept { return path_; }
  // The library's load address, as in its module record.
  const void* ModuleBase() const noexcept { return base_; }
  const TPackageUnitTable& UnitTable() const noexcept { return *units_; }

 private:
  TPackage(std::string path, void* handle);
  void close() noexcept;

  std::string path_;
  void* handle_;
  const void* base_ = nullptr;
  const TPackageUnitTable* units_ = nullptr;
  void (*finalize_)() = nullptr;
  bool initialized_ = false;
};

// Runs the initializations of the table's units in table order; when one
// raises, the units already initialized are finalized in reverse order and
// the exception goes on. `initialized` counts the units initialized.
void InitializePackageUnits(const TPackageUnitTable& table, std::uint32_t& initialized);
// Finalizes the first `initialized` units in reverse order; sets it to 0.
void FinalizePackageUnits(const TPackageUnitTable& table, std::uint32_t& initialized) noexcept;

}  // namespace platform::rtl
