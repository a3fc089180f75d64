// Feeds arbitrary bytes, as the file of a package library, to the reader of
// the package and version information and to the checks a library passes
// before it is mapped. Every input is read or refused with EPackageError
// (anything else escaping is a finding); information that is read encodes
// and decodes back to itself.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/elf_file.h"
#include "platform/rtl/package_info.h"

namespace {

using namespace platform::rtl;

// The description of an encoded note: after the 12-byte header and the
// owner name padded to 4 bytes.
std::span<const std::uint8_t> description(const std::vector<std::uint8_t>& note) {
  const std::size_t size = note[4] | note[5] << 8 | note[6] << 16 | static_cast<std::size_t>(note[7]) << 24;
  return std::span(note).subspan(20, size);
}

void check_package_info(const TPackageInfo& info) {
  std::vector<std::string_view> required(info.required.begin(), info.required.end());
  std::vector<TContainedUnitView> contains;
  for (const TContainedUnit& u : info.contains) contains.push_back({u.name, u.flags});
  const std::vector<std::uint8_t> note =
      EncodePackageInfoNote({info.flags, info.kind, required, contains, info.name});
  const TPackageInfo again = DecodePackageInfo(description(note));
  if (again.flags != info.flags || again.kind != info.kind || again.required != info.required ||
      again.contains != info.contains || again.name != info.name)
    std::abort();
}

void check_version_info(const TVersionInfo& info) {
  std::vector<std::pair<std::string_view, std::string_view>> strings(info.strings.begin(), info.strings.end());
  const std::vector<std::uint8_t> note =
      EncodeVersionInfoNote({info.file_version, info.product_version, info.file_flags, info.os, info.file_type,
                             info.language, info.code_page, strings});
  const TVersionInfo again = DecodeVersionInfo(description(note));
  if (again.file_version != info.file_version || again.product_version != info.product_version ||
      again.file_flags != info.file_flags || again.os != info.os || again.file_type != info.file_type ||
      again.language != info.language || again.code_page != info.code_page || again.strings != info.strings)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes become a file, read by its path as a host reads a package.
  static const int fd = memfd_create("package", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  try {
    check_loadable_library(std::span(data, size));
  } catch (const EPackageError&) {
  }
  TPackageResources resources;
  try {
    resources = ReadPackageResources(path);
  } catch (const EPackageError&) {
    return 0;
  }
  try {
    if (resources.package_info) check_package_info(*resources.package_info);
    if (resources.version_info) check_version_info(*resources.version_info);
  } catch (const EPackageError&) {
    std::abort();  // what was read cannot be read again once encoded
  }
  return 0;
}
