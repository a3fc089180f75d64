#pragma once
// The parts of a 64-bit ELF file that the host reads before it lets the
// dynamic loader map a package library.
//
// The loader maps each loadable segment straight from the file, whether or
// not the file reaches as far as the segment: the pages beyond the end of a
// truncated file are mapped all the same, and the first touch of one ends
// the process with SIGBUS. So the file is read first, and its header,
// program header table and segments are checked against its size.
#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::rtl {

// No package library is larger than this; a larger file is refused.
inline constexpr std::size_t kMaxLibraryFileBytes = std::size_t{256} << 20;

struct ElfHeaders {
  Elf64_Ehdr header;
  std::vector<Elf64_Phdr> segments;  // the program headers, in file order
};

// The header and program header table of a 64-bit little-endian ELF file,
// both checked to lie within it. EPackageError with the reason otherwise.
ElfHeaders read_elf_headers(std::span<const std::uint8_t> file);

// Returns when the dynamic loader can map the file without reaching past
// its end: a shared object for this machine, whose loadable segments lie
// within the file as they claim, and whose dynamic section, thread-local
// image and property notes lie within what they map. EPackageError with the
// reason otherwise.
void check_loadable_library(std::span<const std::uint8_t> file);

}  // namespace platform::rtl
