/*
 * Validates an ELF image held in memory before it is handed to the dynamic loader. Reading copies
 * out the file header and the program header table, refusing a table that does not fit; the
 * library check builds on that and goes on to type, machine and segments. Every refusal is an
 * EPackageError, so a normal return is the only sign of success.
 */
#include "platform/rtl/elf_file.h"

#include <cstring>
#include <string>

#include "platform/rtl/package_info.h"

namespace platform::rtl {

namespace {

#if defined(__x86_64__)
constexpr Elf64_Half kThisMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half kThisMachine = EM_AARCH64;
#else
#error "the machine the package libraries are built for is not named here"
#endif

// Whether [offset, offset + size) lies within [0, limit), without overflow.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  // Comparing size with what is left after offset avoids the sum, which could wrap round. With
  // limit 25, offset 10 and size 20, 20 exceeds 15 and the range is refused. The first test keeps
  // the subtraction from going below zero.
  return offset <= limit && size <= limit - offset;
}

// Whether the file-backed part of `inner`, at its address, lies within the
// file-backed part of a loadable segment.
bool mapped_from_file(const Elf64_Phdr& inner, const std::vector<Elf64_Phdr>& segments) {
  for (const Elf64_Phdr& load : segments) {
    // The address comparison must come before the subtraction, which is unsigned and would wrap
    // for an address below the segment. Sizes in the file are compared, not sizes in memory,
    // because memory past p_filesz is zero-filled and holds nothing from the file.
    if (load.p_type == PT_LOAD && inner.p_vaddr >= load.p_vaddr &&
        within(inner.p_vaddr - load.p_vaddr, inner.p_filesz, load.p_filesz))
      return true;
  }
  return false;
}

}  // namespace

ElfHeaders read_elf_headers(std::span<const std::uint8_t> file) {
  // The size test comes first, so that the magic and the class and data bytes below are read
  // within the buffer.
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
    throw EPackageError("Not an ELF file");
  if (file[EI_CLASS] != ELFCLASS64 || file[EI_DATA] != ELFDATA2LSB)
    throw EPackageError("Not a 64-bit little-endian ELF file");
  ElfHeaders h{};
  if (file.size() < sizeof h.header) throw EPackageError("ELF file is truncated");
  // Copied rather than cast, since the bytes of the span need not be aligned for the structure.
  std::memcpy(&h.header, file.data(), sizeof h.header);
  if (h.header.e_phnum > 0 && h.header.e_phentsize != sizeof(Elf64_Phdr))
    throw EPackageError("Unexpected ELF program header size");
  if (!within(h.header.e_phoff, std::uint64_t{h.header.e_phnum} * sizeof(Elf64_Phdr), file.size()))
    throw EPackageError("ELF program headers lie beyond the end of the file");
  h.segments.resize(h.header.e_phnum);
  // With no entries the vector may have a null data pointer, which memcpy must not be given.
  if (h.header.e_phnum > 0)
    std::memcpy(h.segments.data(), file.data() + h.header.e_phoff, h.segments.size() * sizeof(Elf64_Phdr));
  return h;
}

void check_loadable_library(std::span<const std::uint8_t> file) {
  const ElfHeaders h = read_elf_headers(file);
  if (h.header.e_ident[EI_VERSION] != EV_CURRENT || h.header.e_version != EV_CURRENT)
    throw EPackageError("Unknown ELF version");
  if (h.header.e_type != ET_DYN) throw EPackageError("Not a shared library");
  if (h.header.e_machine != kThisMachine) throw EPackageError("Built for another machine");
  bool loadable = false;
  for (std::size_t i = 0; i < h.segments.size(); ++i) {
    const Elf64_Phdr& seg = h.segments[i];
    if (seg.p_type != PT_LOAD) continue;
    loadable = true;
    // The number is the index in the whole program header table, so the first loadable segment
    // need not be called 0.
    const std::string which = "Loadable segment " + std::to_string(i);
    if (seg.p_filesz > seg.p_memsz) throw EPackageError(which + " holds more bytes in the file than in memory");
    if (!within(seg.p_offset, seg.p_filesz, file.size()))
      throw EPackageError(which + " lies beyond the end of the file (" + std::to_string(file.size()) +
                          " bytes): the file is truncated");
  }
  if (!loadable) throw EPackageError("No loadable segment");
  // The loader reads these from the mapped image, not from the file.
  for (const Elf64_Phdr& seg : h.segments) {
    const char* what = seg.p_type == PT_DYNAMIC        ? "The dynamic section"
                       : seg.p_type == PT_TLS          ? "The thread-local data"
                       : seg.p_type == PT_GNU_PROPERTY ? "The property notes"
                                                       : nullptr;
    if (what && !mapped_from_file(seg, h.segments))
      throw EPackageError(std::string(what) + " lies outside the loadable segments");
  }
}

}  // namespace platform::rtl
